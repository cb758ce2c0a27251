/*
 * Joins a store of raw bytes with the checkpoint encoding, so that callers load and save run
 * states and a store sees only text.
 */
#include "internal/agent/framework/checkpoint_store.h"

namespace talveron::agent::framework {

core::Result<RunState> LoadRunState(const core::Context& ctx, CheckpointStore* store, const std::string& id) {
  if (!store) return core::Fail("没有配置断点存储");
  auto bytes = store->Get(ctx, id);
  if (!bytes) return core::Fail(bytes.error());
  if (!*bytes) return core::Fail("断点不存在");
  auto state = DecodeCheckpoint(**bytes);
  if (!state) return core::Fail(state.error());
  return std::move(*state);
}

core::Status SaveRunState(const core::Context& ctx, CheckpointStore& store, const std::string& id,
                          const RunState& state) {
  auto bytes = EncodeCheckpoint(state);
  // Encoding comes first, so a state that cannot be encoded leaves the bytes already under id
  // untouched.
  if (!bytes) return core::Fail(bytes.error());
  return store.Set(ctx, id, *bytes);
}

}  // namespace talveron::agent::framework
