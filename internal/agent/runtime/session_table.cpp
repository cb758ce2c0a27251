/*
 * Keeps the cached runtimes, the active runs and the invalidation generation consistent under one
 * mutex. The cache is a map plus a list ordered by use, and each map entry holds its place in the
 * list, so both must change together. A builder notes the generation, builds without the mutex and
 * offers the result, which is refused if the generation has moved. Runs are registered by context
 * id, and their end settles stale marks, sweeps the cache and wakes the waiters.
 */
#include "internal/agent/runtime/session_table.h"

#include <utility>

#include "pkg/core/mutex.h"

namespace talveron::agent::runtime {

SessionTable::SessionTable(const core::Clock& clock, RuntimeCacheLimits limits) : clock_(clock), limits_(limits) {}

core::KeyedMutex::Guard SessionTable::LockSession(const std::string& session_id) { return locks_.Lock(session_id); }

std::optional<core::KeyedMutex::Guard> SessionTable::TryLockSession(const std::string& session_id) {
  return locks_.TryLock(session_id);
}

std::shared_ptr<const SessionRuntime> SessionTable::Cached(const std::string& session_id) {
  const core::Time now = clock_.Now();
  core::MutexLock lock(mu_);
  // An idle runtime is gone before it could be used again.
  SweepLocked(now);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return nullptr;
  TouchLocked(session_id, now);
  return it->second.runtime;
}

std::vector<std::string> SessionTable::CachedSessions() const {
  core::MutexLock lock(mu_);
  return {recent_.begin(), recent_.end()};
}

size_t SessionTable::LockCount() const { return locks_.Size(); }

uint64_t SessionTable::Generation() const {
  core::MutexLock lock(mu_);
  return generation_;
}

bool SessionTable::CacheIfCurrent(const std::string& session_id, std::shared_ptr<const SessionRuntime> runtime,
                                  uint64_t generation) {
  const core::Time now = clock_.Now();
  core::MutexLock lock(mu_);
  if (generation_ != generation) return false;
  auto [it, added] = sessions_.try_emplace(session_id);
  // Only a new entry is added to the list; a replaced runtime keeps its place, so an id is never
  // listed twice.
  if (added) it->second.recent = recent_.insert(recent_.end(), session_id);
  it->second.runtime = std::move(runtime);
  // Must come before the sweep, which reads the time of use that a new entry first gets here.
  TouchLocked(session_id, now);
  SweepLocked(now);
  return true;
}

void SessionTable::InvalidateAll() {
  core::MutexLock lock(mu_);
  // Raised even when nothing is cached, so that builds under way are refused by CacheIfCurrent.
  ++generation_;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (BusyLocked(it->first)) {
      stale_.insert(it->first);
      ++it;
    } else {
      stale_.erase(it->first);
      recent_.erase(it->second.recent);
      it = sessions_.erase(it);
    }
  }
}

void SessionTable::Drop(const std::string& session_id) {
  core::MutexLock lock(mu_);
  EraseLocked(session_id);
  stale_.erase(session_id);
}

void SessionTable::Evict(const std::string& session_id) {
  core::MutexLock lock(mu_);
  ++generation_;
  EraseLocked(session_id);
  stale_.erase(session_id);
}

void SessionTable::Register(ActiveRun run) {
  core::MutexLock lock(mu_);
  // Copied first, because run is moved from in the next statement. An entry already held by the
  // context is replaced.
  std::string key = run.context_id;
  active_[key] = std::move(run);
}

bool SessionTable::TryRegister(ActiveRun run) {
  core::MutexLock lock(mu_);
  std::string key = run.context_id;
  return active_.try_emplace(std::move(key), std::move(run)).second;
}

void SessionTable::Unregister(const std::string& context_id, const std::string& run_id, const std::string& session_id) {
  const core::Time now = clock_.Now();
  {
    core::MutexLock lock(mu_);
    // The run id is compared so that the late end of an older run cannot remove a newer one
    // registered for the same context.
    if (auto it = active_.find(context_id); it != active_.end() && it->second.run_id == run_id) active_.erase(it);
    if (stale_.erase(session_id) > 0) {
      EraseLocked(session_id);
    } else {
      TouchLocked(session_id, now);
    }
    SweepLocked(now);
  }
  // Notified after the mutex is released, so woken waiters need not block on this thread.
  ended_.notify_all();
}

std::optional<ActiveRun> SessionTable::Find(const std::string& context_id) const {
  core::MutexLock lock(mu_);
  auto it = active_.find(context_id);
  if (it == active_.end()) return std::nullopt;
  return it->second;
}

std::vector<ActiveRun> SessionTable::ActiveRuns() const {
  core::MutexLock lock(mu_);
  std::vector<ActiveRun> out;
  out.reserve(active_.size());
  for (const auto& [key, run] : active_) out.push_back(run);
  return out;
}

bool SessionTable::WaitEnded(const std::string& context_id, const std::string& run_id, std::stop_token stop,
                             std::optional<std::chrono::steady_clock::time_point> deadline) const {
  core::MutexLock lock(mu_);
  // A context without an entry counts as ended, so waiting for a run that was never registered
  // returns true at once.
  auto ended = [&]() REQUIRES(mu_) {
    auto it = active_.find(context_id);
    return it == active_.end() || it->second.run_id != run_id;
  };
  if (!deadline) return ended_.wait(lock, stop, ended);
  return ended_.wait_until(lock, stop, *deadline, ended);
}

void SessionTable::TouchLocked(const std::string& session_id, core::Time now) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return;
  it->second.used = now;
  // Splicing moves the node itself, so the iterator kept in the entry stays valid.
  recent_.splice(recent_.end(), recent_, it->second.recent);
}

void SessionTable::EraseLocked(const std::string& session_id) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return;
  recent_.erase(it->second.recent);
  sessions_.erase(it);
}

void SessionTable::SweepLocked(core::Time now) {
  for (auto id = recent_.begin(); id != recent_.end();) {
    auto it = sessions_.find(*id);
    // Worked out again on each round: with a limit of 64 and 65 entries, the first removal makes
    // this false, and the loop goes on only for idle ones.
    const bool beyond = sessions_.size() > limits_.max_runtimes;
    const bool idle = now.Sub(it->second.used) >= limits_.idle;
    // The rest were used later.
    if (!beyond && !idle) break;
    // A conversation that is answering keeps its runtime; a stale mark
    // comes only with an active run.
    if (BusyLocked(*id)) {
      // Skipping a busy conversation may cost a more recently used one its runtime, and the count
      // stays above the limit when no other can go.
      ++id;
      continue;
    }
    id = recent_.erase(id);
    sessions_.erase(it);
  }
}

// Scans all runs, since they are keyed by context and several contexts may share a conversation.
bool SessionTable::BusyLocked(const std::string& session_id) const {
  for (const auto& [key, run] : active_) {
    if (run.session_id == session_id) return true;
  }
  return false;
}

bool SessionTable::Busy(const std::string& session_id) const {
  core::MutexLock lock(mu_);
  return BusyLocked(session_id);
}

size_t SessionTable::ActiveCount() const {
  core::MutexLock lock(mu_);
  return active_.size();
}

std::string SessionTable::LeaderID() const {
  core::MutexLock lock(mu_);
  return leader_id_.empty() ? "leader" : leader_id_;
}

void SessionTable::SetLeaderID(std::string id) {
  core::MutexLock lock(mu_);
  leader_id_ = std::move(id);
}

}  // namespace talveron::agent::runtime
