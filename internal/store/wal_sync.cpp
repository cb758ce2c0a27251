#include "internal/store/wal_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "pkg/core/files.h"

namespace talveron::store {

WalSync::WalSync(SyncFn sync) : sync_(std::move(sync)) {}

WalSync::~WalSync() { Close(); }

core::Status WalSync::Open(const std::string& wal_path) {
  // Only synced, never written: SQLite writes the file through its own
  // descriptor. Closing this one drops no lock of SQLite's either, as
  // SQLite locks the database and its shared-memory file, never the WAL.
  const int fd = ::open(wal_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return core::Fail(fmt::format("打开 WAL 文件 {} 失败: {}", wal_path, core::ErrnoText(err)));
  }
  Close();
  core::MutexLock lock(mu_);
  fd_ = fd;
  path_ = wal_path;
  synced_ = committed_.load(std::memory_order_acquire);
  return core::Ok();
}

void WalSync::Close() {
  core::MutexLock lock(mu_);
  synced_cv_.Wait(lock, [&]() REQUIRES(mu_) { return !syncing_; });
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  synced_cv_.NotifyAll();
}

void WalSync::WaitSynced(uint64_t position) {
  core::MutexLock lock(mu_);
  while (fd_ >= 0 && synced_ < position) {
    if (syncing_) {
      synced_cv_.Wait(lock);
      continue;
    }
    // This waiter syncs, for every commit counted so far: their frames
    // were written before they were counted.
    syncing_ = true;
    const uint64_t target = committed_.load(std::memory_order_acquire);
    const int fd = fd_;
    lock.Unlock();
    int rc = 0;
    int err = 0;
    do {
      rc = sync_(fd);
      err = rc == 0 ? 0 : errno;
    } while (rc != 0 && err == EINTR);
    syncs_.fetch_add(1, std::memory_order_relaxed);
    lock.Lock();
    syncing_ = false;
    if (rc != 0) {
      std::fputs(fmt::format("fatal: syncing the store's WAL {} failed: {}\n", path_, core::ErrnoText(err)).c_str(),
                 stderr);
      std::abort();
    }
    synced_ = std::max(synced_, target);
    synced_cv_.NotifyAll();
  }
}

}  // namespace talveron::store
