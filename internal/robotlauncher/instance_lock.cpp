/*
 * Ties a lock on an open file to a move-only object. An fd_ of -1 means nothing is held, after a
 * release or a move, and turns Release into a no-op, so an explicit release may be followed by the
 * destructor.
 */
#include "internal/robotlauncher/instance_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "internal/ports/filelock/filelock.h"
#include "pkg/core/files.h"
#include "pkg/core/paths.h"

namespace talveron::robotlauncher {

std::string InstanceLockPath(std::string_view instance_directory) {
  return core::CleanPath(std::string(instance_directory) + "/run/instance.lock");
}

core::Result<InstanceLock> InstanceLock::Acquire(std::string_view instance_directory) {
  std::string path = InstanceLockPath(instance_directory);
  // O_CLOEXEC keeps the descriptor out of programs started with exec, which could otherwise hold
  // the file open after this object is gone.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return core::Fail(fmt::format("open {}: {}", path, core::ErrnoText(errno)));
  // No InstanceLock owns fd yet, so a failure has to close it here.
  if (auto taken = ports::filelock::TryLock(fd, path); !taken) {
    ::close(fd);
    if (core::Is(taken.error(), ports::filelock::ErrBusy)) {
      return core::Fail(core::Error::WrapText(std::string(kInstanceManagedElsewhere), taken.error()));
    }
    return core::Fail(core::Error::Wrap("锁定实例失败", taken.error()));
  }
  return InstanceLock(fd, std::move(path));
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  // Without this test a self-move would release the very lock it should keep.
  if (this != &other) {
    (void)Release();  // the old lock goes either way; nobody waits on its unlock
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  (void)Release();  // closing the file drops the lock even when the unlock failed
}

core::Status InstanceLock::Release() {
  if (fd_ < 0) return core::Ok();
  auto unlocked = ports::filelock::Unlock(fd_, path_);
  ::close(fd_);
  fd_ = -1;
  return unlocked;
}

}  // namespace talveron::robotlauncher
