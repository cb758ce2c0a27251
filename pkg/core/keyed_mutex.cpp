#include "pkg/core/keyed_mutex.h"

#include <mutex>
#include <utility>

#include "pkg/core/mutex.h"

namespace talveron::core {

struct KeyedMutex::Entry {
  // The key's lock. A Guard holds it from Lock to its destruction, beyond
  // any scope the analysis sees, and it guards no member: a plain mutex.
  std::mutex mu;
  int users = 0;  // holders and waiters; counted under the table's lock
};

KeyedMutex::KeyedMutex() = default;
KeyedMutex::~KeyedMutex() = default;

KeyedMutex::Guard::Guard(Guard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      key_(std::move(other.key_)),
      entry_(std::exchange(other.entry_, nullptr)) {}

KeyedMutex::Guard::~Guard() {
  if (owner_ != nullptr) owner_->Release(key_, entry_);
}

KeyedMutex::Entry* KeyedMutex::Acquire(const std::string& key) {
  core::MutexLock lock(mu_);
  auto& slot = entries_[key];
  if (!slot) slot = std::make_unique<Entry>();
  ++slot->users;
  return slot.get();
}

void KeyedMutex::Leave(const std::string& key, Entry* entry) {
  core::MutexLock lock(mu_);
  if (--entry->users == 0) entries_.erase(key);
}

KeyedMutex::Guard KeyedMutex::Lock(const std::string& key) {
  // The entry stays while this caller counts as a user.
  Entry* entry = Acquire(key);
  entry->mu.lock();
  return Guard(this, key, entry);
}

std::optional<KeyedMutex::Guard> KeyedMutex::TryLock(const std::string& key) {
  Entry* entry = Acquire(key);
  if (entry->mu.try_lock()) return Guard(this, key, entry);
  Leave(key, entry);
  return std::nullopt;
}

void KeyedMutex::Release(const std::string& key, Entry* entry) {
  entry->mu.unlock();
  Leave(key, entry);
}

size_t KeyedMutex::Size() const {
  core::MutexLock lock(mu_);
  return entries_.size();
}

bool KeyedMutex::InUse(const std::string& key) const {
  core::MutexLock lock(mu_);
  return entries_.contains(key);
}

}  // namespace talveron::core
