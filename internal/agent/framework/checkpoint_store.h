// Where a runner keeps the bytes of interrupted runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::agent::framework {

class CheckpointStore {
 public:
  virtual ~CheckpointStore() = default;
  // The bytes kept under id; std::nullopt when there are none.
  virtual core::Result<std::optional<std::string>> Get(const core::Context& ctx, const std::string& id) = 0;
  virtual core::Status Set(const core::Context& ctx, const std::string& id, std::string_view bytes) = 0;
};

}  // namespace talveron::agent::framework
