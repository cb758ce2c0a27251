// The runtime service's shared state under its one mutex: the cached
// leader runtime of each conversation, the runs executing in this process,
// the invalidation generation and the conversations whose cached runtime
// must go when their run ends; beside it the per-conversation locks.
//
// The mutex is held only for map reads and writes: never across a store
// call, a runtime build, a wait or a run.
//
// Nothing here lives as long as the server: a conversation's lock exists
// while someone holds or waits for it, and its cached runtime goes once the
// conversation has been idle for a while or when more conversations than
// the limit have one (the least recently used first), never while a run of
// the conversation is active. The next message builds it again, as after an
// eviction; the conversation's history is in the store.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/agent/runtime/session_runtime.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/keyed_mutex.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/core/timeutil.h"

namespace talveron::agent::runtime {

// The most conversations with a cached leader runtime (one is about 0.2 MB).
inline constexpr size_t kCachedRuntimeLimit = 64;
// How long a conversation's cached runtime outlives its last use.
inline constexpr core::Duration kCachedRuntimeIdle = std::chrono::minutes(10);

struct RuntimeCacheLimits {
  size_t max_runtimes = kCachedRuntimeLimit;
  core::Duration idle = kCachedRuntimeIdle;
};

// A run executing in this process, keyed by its context id.
struct ActiveRun {
  std::string user_id;  // the sender
  std::string project_id;
  std::string session_id;
  std::string context_id;
  std::string run_id;
  std::shared_ptr<const SessionRuntime> runtime;
  core::CancelFunc cancel;  // cancels the run context
  // Ready once the run has ended and been cleaned up.
  std::shared_future<void> done;
};

class SessionTable {
 public:
  // Idle times are measured on clock, which must outlive the table.
  explicit SessionTable(const core::Clock& clock, RuntimeCacheLimits limits = {});

  // Holds the conversation's lock until the guard is destroyed, waiting
  // while someone else holds it.
  core::KeyedMutex::Guard LockSession(const std::string& session_id);
  // The same without waiting: std::nullopt while someone holds it.
  std::optional<core::KeyedMutex::Guard> TryLockSession(const std::string& session_id);
  // Conversations whose lock someone holds or waits for.
  size_t LockCount() const;

  // The cached runtime of the conversation, if any; counts as a use of it.
  // Every call, every caching and every run's end drops the runtimes that
  // are idle or beyond the limit.
  std::shared_ptr<const SessionRuntime> Cached(const std::string& session_id) EXCLUDES(mu_);
  // The conversations with a cached runtime, the least recently used
  // first.
  std::vector<std::string> CachedSessions() const EXCLUDES(mu_);
  uint64_t Generation() const EXCLUDES(mu_);
  // Caches runtime when the generation is still the noted one; false (not
  // cached) otherwise.
  bool CacheIfCurrent(const std::string& session_id, std::shared_ptr<const SessionRuntime> runtime, uint64_t generation)
      EXCLUDES(mu_);

  // Invalidates every cached runtime: the generation rises; a conversation
  // with an active run keeps its runtime and is marked stale, the others
  // lose theirs.
  void InvalidateAll() EXCLUDES(mu_);
  // Drops the conversation's cached runtime and its stale mark.
  void Drop(const std::string& session_id) EXCLUDES(mu_);
  // Drop, and the generation rises (eviction).
  void Evict(const std::string& session_id) EXCLUDES(mu_);

  void Register(ActiveRun run) EXCLUDES(mu_);
  // Register unless the context already has an active run; false (nothing
  // changed) then.
  bool TryRegister(ActiveRun run) EXCLUDES(mu_);
  // Removes the context's entry when it still holds run_id; when the
  // conversation is marked stale, drops its cached runtime and the mark,
  // otherwise the run's end counts as a use of it.
  void Unregister(const std::string& context_id, const std::string& run_id, const std::string& session_id)
      EXCLUDES(mu_);
  std::optional<ActiveRun> Find(const std::string& context_id) const EXCLUDES(mu_);
  // A copy of every active run, ordered by context id.
  std::vector<ActiveRun> ActiveRuns() const EXCLUDES(mu_);
  // Waits until the context's entry no longer holds run_id (the run has
  // ended and been cleaned up), stop is requested or the deadline, when
  // given, passes; true when the run has ended.
  bool WaitEnded(const std::string& context_id, const std::string& run_id, std::stop_token stop,
                 std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const EXCLUDES(mu_);
  // True when an active run belongs to the conversation.
  bool Busy(const std::string& session_id) const EXCLUDES(mu_);
  size_t ActiveCount() const EXCLUDES(mu_);

  // The agent team leader's member id; "leader" when none is set.
  std::string LeaderID() const EXCLUDES(mu_);
  void SetLeaderID(std::string id) EXCLUDES(mu_);

 private:
  struct CacheEntry {
    std::shared_ptr<const SessionRuntime> runtime;
    core::Time used;                          // the last use
    std::list<std::string>::iterator recent;  // the place in recent_
  };

  bool BusyLocked(const std::string& session_id) const REQUIRES(mu_);
  // Marks the conversation's cached runtime, if any, used at now.
  void TouchLocked(const std::string& session_id, core::Time now) REQUIRES(mu_);
  void EraseLocked(const std::string& session_id) REQUIRES(mu_);
  // Drops the runtimes idle for the limit's time at now and, beyond its
  // count, the least recently used; never one of a conversation with an
  // active run.
  void SweepLocked(core::Time now) REQUIRES(mu_);

  const core::Clock& clock_;
  const RuntimeCacheLimits limits_;
  core::KeyedMutex locks_;
  mutable core::Mutex mu_;
  // Raised when an active run is unregistered.
  mutable std::condition_variable_any ended_;
  std::map<std::string, CacheEntry> sessions_ GUARDED_BY(mu_);
  // Conversations with a cached runtime, the least recently used first.
  std::list<std::string> recent_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  std::map<std::string, ActiveRun> active_ GUARDED_BY(mu_);
  std::set<std::string> stale_ GUARDED_BY(mu_);
  std::string leader_id_ GUARDED_BY(mu_);
};

}  // namespace talveron::agent::runtime
