#include "internal/simulation/keyed_mutex.h"

#include <utility>

namespace talveron::simulation {

struct KeyedMutex::Entry {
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

KeyedMutex::Guard KeyedMutex::Lock(const std::string& key) {
  Entry* entry = nullptr;
  {
    std::lock_guard lock(mu_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_unique<Entry>();
    entry = slot.get();
    ++entry->users;
  }
  // The entry stays while this caller counts as a user.
  entry->mu.lock();
  return Guard(this, key, entry);
}

void KeyedMutex::Release(const std::string& key, Entry* entry) {
  entry->mu.unlock();
  std::lock_guard lock(mu_);
  if (--entry->users == 0) entries_.erase(key);
}

size_t KeyedMutex::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace talveron::simulation
