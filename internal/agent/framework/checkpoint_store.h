// Where interrupted runs are kept: their state as checkpoint bytes
// (checkpoint.h) under a checkpoint identifier.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/agent/framework/checkpoint.h"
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

// The state saved under id, read and decoded. Fails without a store
// ("没有配置断点存储"), without bytes under id ("断点不存在") or with bytes
// that do not decode (DecodeCheckpoint); the bytes stay as they are.
core::Result<RunState> LoadRunState(const core::Context& ctx, CheckpointStore* store, const std::string& id);

// Keeps the state under id as checkpoint bytes (EncodeCheckpoint).
core::Status SaveRunState(const core::Context& ctx, CheckpointStore& store, const std::string& id,
                          const RunState& state);

}  // namespace talveron::agent::framework
