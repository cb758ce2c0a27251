// One lock per skill execution id, held around each read-change-save of the
// execution's record, so that a change (status, checkpoint, cursors, stop
// outcome) is always made to the latest stored record and none is lost to
// a save of an older copy. Entries live only while someone holds or waits
// for them.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::pilot::runtime {

class RecordLocks {
 public:
  // Holds the lock of one id until destroyed.
  class Guard {
   public:
    Guard(RecordLocks& owner, std::string id);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    RecordLocks& owner_;
    std::string id_;
    std::shared_ptr<std::mutex> lock_;
  };

  // Blocks until the id's lock is free, then holds it.
  Guard Lock(std::string_view id) { return Guard(*this, std::string(id)); }

  // Ids with a holder or waiter (for tests).
  size_t Size() const EXCLUDES(mu_);

 private:
  struct Entry {
    std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
    size_t users = 0;
  };
  std::shared_ptr<std::mutex> Acquire(const std::string& id) EXCLUDES(mu_);
  void Release(const std::string& id) EXCLUDES(mu_);

  mutable core::Mutex mu_;  // guards the table only; never held while an entry's lock is awaited
  std::map<std::string, Entry, std::less<>> entries_ GUARDED_BY(mu_);
};

}  // namespace talveron::pilot::runtime
