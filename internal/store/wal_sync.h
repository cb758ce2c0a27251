// The syncs that make the connection's commits durable, one for each group
// of commits.
//
// With SQLite's own syncing (synchronous = FULL in WAL mode) every commit
// syncs the WAL inside the commit, while it holds the store's one
// connection: the commits of all threads take turns, one sync each, and no
// other statement runs meanwhile. With a WalSync the connection runs at
// synchronous = NORMAL (a commit writes its frames to the WAL and returns;
// SQLite still syncs before and after each checkpoint) and the store syncs
// the WAL itself, outside the connection: a lease of the connection, once it
// has let go of it, waits until the WAL is on disk up to the last commit
// made before it ended (WaitSynced of Position). One waiter syncs at a time,
// covering every commit made so far; the leases that end meanwhile wait for
// the next sync, which covers all of them. No store call returns before what
// it wrote, or could have read, is on disk: the durability of a sync in
// every commit, at one sync per group and with no waiting window.
//
// A sync that fails leaves the fate of the commits it covered unknown
// (the system may already have dropped the pages it could not write): the
// process ends at once, before any caller is told of them, and SQLite's
// recovery at the next start keeps what reached the disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::store {

class WalSync {
 public:
  // Syncs the open file; 0, or -1 with errno set (fdatasync's contract).
  using SyncFn = std::function<int(int fd)>;

  // sync is fdatasync; tests pass their own to hold a sync or fail it.
  explicit WalSync(SyncFn sync);
  WalSync(const WalSync&) = delete;
  WalSync& operator=(const WalSync&) = delete;
  ~WalSync();

  // Opens the WAL file (which SQLite has made) for syncing.
  core::Status Open(const std::string& wal_path) EXCLUDES(mu_);
  // Waits for a sync under way and closes the file; waits return at once
  // from then on.
  void Close() EXCLUDES(mu_);

  // Counts one more commit whose frames are written to the WAL. Called by
  // the holder of the connection after the commit has returned.
  void Committed() { committed_.fetch_add(1, std::memory_order_release); }
  // The commits counted so far: the position to wait for.
  uint64_t Position() const { return committed_.load(std::memory_order_acquire); }
  // Returns once the commits up to position are on disk: syncs the WAL for
  // every commit counted so far when no sync is under way, or waits for
  // the sync that covers position. At once when the file is not open.
  void WaitSynced(uint64_t position) EXCLUDES(mu_);
  // The syncs made so far.
  uint64_t Syncs() const { return syncs_.load(std::memory_order_relaxed); }

 private:
  const SyncFn sync_;
  std::atomic<uint64_t> committed_{0};
  std::atomic<uint64_t> syncs_{0};
  core::Mutex mu_;
  core::CondVar synced_cv_;
  int fd_ GUARDED_BY(mu_) = -1;
  std::string path_ GUARDED_BY(mu_);
  // The commits known to be on disk.
  uint64_t synced_ GUARDED_BY(mu_) = 0;
  bool syncing_ GUARDED_BY(mu_) = false;
};

}  // namespace talveron::store
