/*
 * Serialises work per id: a Guard fetches the id's mutex from a counted table and locks it only
 * after mu_ is released, so waiting for one id never blocks the others.
 */
#include "internal/pilot/runtime/record_locks.h"

#include <utility>

#include "pkg/core/mutex.h"

namespace talveron::pilot::runtime {

// lock_ is initialised from owner_ and id_, so it must stay declared after both.
RecordLocks::Guard::Guard(RecordLocks& owner, std::string id)
    : owner_(owner), id_(std::move(id)), lock_(owner_.Acquire(id_)) {
  lock_->lock();
}

RecordLocks::Guard::~Guard() {
  lock_->unlock();
  owner_.Release(id_);
}

std::shared_ptr<std::mutex> RecordLocks::Acquire(const std::string& id) {
  core::MutexLock lock(mu_);
  Entry& entry = entries_[id];
  // Counted before the caller waits; otherwise the holder's release could erase the entry, and a
  // newcomer would lock a different mutex for the same id.
  ++entry.users;
  return entry.lock;
}

void RecordLocks::Release(const std::string& id) {
  core::MutexLock lock(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end() && --it->second.users == 0) entries_.erase(it);
}

size_t RecordLocks::Size() const {
  core::MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace talveron::pilot::runtime
