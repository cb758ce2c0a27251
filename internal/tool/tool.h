// The contract every tool of the server implements.
#pragma once

#include <string>
#include <string_view>

#include "internal/tool/definition.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::tool {

// Tools are called from many threads at once and must be safe for that.
class Tool {
 public:
  virtual ~Tool() = default;

  // The tool's description. Must not call back into the registry that holds
  // the tool.
  virtual Definition Def() const = 0;

  // Runs one call with the argument object as JSON text and returns the
  // result envelope as JSON text (see result.h). A failure is turned into an
  // envelope by the executor: an error carrying a tool::Error (error.h) keeps
  // its code, message and retry flag. A tool should end soon after ctx ends.
  virtual core::Result<std::string> Run(const core::Context& ctx, std::string_view args_json) = 0;
};

}  // namespace talveron::tool
