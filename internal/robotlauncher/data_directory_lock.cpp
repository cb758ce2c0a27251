/*
 * Marks a directory as taken by holding a flock on an open descriptor of it, which Acquire hands
 * to the returned object and Release, the destructor or a move assignment closes.
 */
#include "internal/robotlauncher/data_directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "internal/robotlauncher/instance_lock.h"
#include "pkg/core/files.h"

namespace talveron::robotlauncher {

namespace {
namespace data_directory_lock_detail {

constexpr unsigned kFolderMode = 0750;

}  // namespace data_directory_lock_detail
}  // namespace

core::Result<DataDirectoryLock> DataDirectoryLock::Acquire(const std::string& directory) {
  if (auto made = core::MkdirAll(directory, data_directory_lock_detail::kFolderMode); !made) {
    return core::Fail(made.error());
  }
  // O_CLOEXEC keeps programs executed later from inheriting the descriptor, which would hold the
  // lock on after this process closes its own.
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Fail(fmt::format("open {}: {}", directory, core::ErrnoText(errno)));
  int locked = 0;
  do {
    // LOCK_NB makes a folder locked elsewhere fail at once with EWOULDBLOCK; only an interrupted
    // call is repeated.
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    // close may change errno, so it is saved first.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return core::Fail(std::string(kInstanceManagedElsewhere));
    return core::Fail(fmt::format("锁定实例目录 {} 失败: {}", directory, core::ErrnoText(err)));
  }
  return DataDirectoryLock(fd);
}

DataDirectoryLock::DataDirectoryLock(DataDirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataDirectoryLock& DataDirectoryLock::operator=(DataDirectoryLock&& other) noexcept {
  if (this != &other) {
    // Drops the lock held so far; overwriting fd_ without this would leak its descriptor.
    Release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataDirectoryLock::~DataDirectoryLock() { Release(); }

void DataDirectoryLock::Release() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace talveron::robotlauncher
