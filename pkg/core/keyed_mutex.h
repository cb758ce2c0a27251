// One lock per key (a project document, a scene), made when first asked for
// and dropped when nobody holds or waits for it, so the table only ever
// holds the keys in use.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "pkg/core/thread_annotations.h"

namespace talveron::simulation {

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
  ~KeyedMutex();
  KeyedMutex(const KeyedMutex&) = delete;
  KeyedMutex& operator=(const KeyedMutex&) = delete;

  // Blocks until the key's lock is free, then holds it.
  Guard Lock(const std::string& key) EXCLUDES(mu_);

  // The keys with a holder or a waiter (for tests).
  size_t Size() const EXCLUDES(mu_);

 private:
  void Release(const std::string& key, Entry* entry) EXCLUDES(mu_);

  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Entry>> entries_ GUARDED_BY(mu_);
};

}  // namespace talveron::simulation
