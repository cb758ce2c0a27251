// The lock of a data directory while "start" prepares it: from the moment
// the folder exists until its connection and rendered files are written, one
// start per data directory. A second start fails at once, before it browses,
// claims a join code or renders anything.
//
// The lock is an exclusive flock on the folder itself, so the folder stays
// empty for the first rendering; it belongs to the open folder (a second
// open excludes it even inside one process) and goes when the holder ends.
// It is separate from the instance lock, which the supervisor, the debug
// stack and a configuration refresh take on run/instance.lock.
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace talveron::robotlauncher {

class DataDirectoryLock {
 public:
  // Creates the folder (mode 0750, parents included) and locks it. A folder
  // another start has locked fails with kInstanceManagedElsewhere.
  static core::Result<DataDirectoryLock> Acquire(const std::string& directory);

  DataDirectoryLock(DataDirectoryLock&& other) noexcept;
  DataDirectoryLock& operator=(DataDirectoryLock&& other) noexcept;
  DataDirectoryLock(const DataDirectoryLock&) = delete;
  DataDirectoryLock& operator=(const DataDirectoryLock&) = delete;
  ~DataDirectoryLock();

  // Releases the lock now (closing the folder drops it).
  void Release();

 private:
  explicit DataDirectoryLock(int fd) : fd_(fd) {}

  int fd_ = -1;
};

}  // namespace talveron::robotlauncher
