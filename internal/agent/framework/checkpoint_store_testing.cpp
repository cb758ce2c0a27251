/*
 * Keeps checkpoint bytes in a map behind one mutex, with a second way in and out, Bytes and Put,
 * for tests that inspect or plant them.
 */
#include "internal/agent/framework/checkpoint_store_testing.h"

#include "pkg/core/mutex.h"

namespace talveron::agent::framework {

core::Result<std::optional<std::string>> MemoryCheckpointStore::Get(const core::Context& ctx, const std::string& id) {
  (void)ctx;
  return Bytes(id);
}

core::Status MemoryCheckpointStore::Set(const core::Context& ctx, const std::string& id, std::string_view bytes) {
  (void)ctx;
  core::MutexLock lock(mu_);
  bytes_[id] = std::string(bytes);
  // Counts writes made through the store interface, overwrites included; Put leaves the count
  // alone, so planted bytes do not disturb it.
  ++sets_;
  return core::Ok();
}

std::optional<std::string> MemoryCheckpointStore::Bytes(const std::string& id) const {
  core::MutexLock lock(mu_);
  auto it = bytes_.find(id);
  if (it == bytes_.end()) return std::nullopt;
  // Copied while the lock is held.
  return it->second;
}

void MemoryCheckpointStore::Put(const std::string& id, std::string bytes) {
  core::MutexLock lock(mu_);
  bytes_[id] = std::move(bytes);
}

int MemoryCheckpointStore::SetCount() const {
  core::MutexLock lock(mu_);
  return sets_;
}

}  // namespace talveron::agent::framework
