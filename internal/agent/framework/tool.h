// What an agent calls: a tool with a model-side description and a
// synchronous invocation.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/agent/kernel/tool_info.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::agent::framework {

// Tools are called from the threads of many runs at once and must be safe
// for that.
class Tool {
 public:
  virtual ~Tool() = default;

  // The name the model calls the tool by, its description and its
  // parameter schema. Must not fail.
  virtual kernel::ToolInfo Info(const core::Context& ctx) const = 0;

  // Runs one call with the argument text as the model wrote it and returns
  // the result text the model reads. An error ends the run, except the
  // interrupt signal (interrupt.h), which stops it for a resume.
  virtual core::Result<std::string> InvokableRun(const core::Context& ctx, std::string_view arguments) = 0;
};

// One tool call as the middleware chain runs it: the rest of the chain and
// then the tool.
using ToolEndpoint = std::function<core::Result<std::string>(const core::Context& ctx, std::string_view arguments)>;

}  // namespace talveron::agent::framework
