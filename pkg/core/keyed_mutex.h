// One lock per key (a project document, a scene, a conversation), made when
// first asked for and dropped when nobody holds or waits for it, so the
// table only ever holds the keys in use.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::core {

class KeyedMutex {
  struct Entry;

 public:
  // Holds the lock of one key until destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    friend class KeyedMutex;
    Guard(KeyedMutex* owner, std::string key, Entry* entry) : owner_(owner), key_(std::move(key)), entry_(entry) {}

    KeyedMutex* owner_;
    std::string key_;
    Entry* entry_;
  };

  KeyedMutex();
  // Every guard must be gone by now.
  ~KeyedMutex();
  KeyedMutex(const KeyedMutex&) = delete;
  KeyedMutex& operator=(const KeyedMutex&) = delete;

  // Blocks until the key's lock is free, then holds it.
  Guard Lock(const std::string& key) EXCLUDES(mu_);
  // Holds the key's lock when it is free; std::nullopt, without waiting,
  // when someone holds it.
  std::optional<Guard> TryLock(const std::string& key) EXCLUDES(mu_);

  // The keys with a holder or a waiter.
  size_t Size() const EXCLUDES(mu_);
  // True while someone holds or waits for the key's lock.
  bool InUse(const std::string& key) const EXCLUDES(mu_);

 private:
  // Counts a user of the key's entry, making the entry when absent.
  Entry* Acquire(const std::string& key) EXCLUDES(mu_);
  // Uncounts a user; the entry goes with its last user.
  void Leave(const std::string& key, Entry* entry) EXCLUDES(mu_);
  void Release(const std::string& key, Entry* entry) EXCLUDES(mu_);

  mutable core::Mutex mu_;
  std::map<std::string, std::unique_ptr<Entry>> entries_ GUARDED_BY(mu_);
};

}  // namespace talveron::core
