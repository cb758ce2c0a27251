// The instance lock: one supervisor, debug stack or configuration refresh
// at a time per instance directory, held on <instance>/run/instance.lock
// (ports/filelock: never waits, dropped when the holder ends).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "pkg/core/error.h"

namespace talveron::robotlauncher {

// The failure when another process holds the lock; it Is
// ports::filelock::ErrBusy.
inline constexpr std::string_view kInstanceManagedElsewhere = "实例已由另一个 talveron-robot-instance 进程管理";

// <instance>/run/instance.lock.
std::string InstanceLockPath(std::string_view instance_directory);

// A held instance lock; released and its file closed when the object goes.
class InstanceLock {
 public:
  // Opens run/instance.lock of the instance directory for reading and
  // writing (created with mode 0640 when missing; the run folder must
  // exist) and takes the lock. An open failure is returned as it is
  // ("open <path>: <system text>"); a lock held elsewhere fails with
  // kInstanceManagedElsewhere; any other lock failure "锁定实例失败: …".
  static core::Result<InstanceLock> Acquire(std::string_view instance_directory);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // Releases the lock and closes the file now; the unlock's failure is
  // returned (the file is closed either way, which drops the lock).
  core::Status Release();

 private:
  InstanceLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

}  // namespace talveron::robotlauncher
