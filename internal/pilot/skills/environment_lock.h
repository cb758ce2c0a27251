// The preparation lock of one skill environment: a lock inside this process
// (threads of one pilot) and an open-file-description lock on a file in the
// environment folder (other programs, such as a local skill run), so that
// two preparations of one environment never run side by side.
#pragma once

#include <optional>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/keyed_mutex.h"

namespace talveron::pilot::skills {

// The lock file inside an environment folder.
inline constexpr const char* kEnvironmentLockFile = ".talveron-lock";

class EnvironmentLock {
 public:
  // Creates the environment folder (mode 0755) when missing and waits for
  // both locks; ends early with ctx's error when ctx ends first.
  static core::Result<EnvironmentLock> Acquire(const core::Context& ctx, const std::string& environment);

  EnvironmentLock(EnvironmentLock&& other) noexcept;
  EnvironmentLock& operator=(EnvironmentLock&&) = delete;
  EnvironmentLock(const EnvironmentLock&) = delete;
  EnvironmentLock& operator=(const EnvironmentLock&) = delete;
  // Releases both locks.
  ~EnvironmentLock();

 private:
  EnvironmentLock(core::KeyedMutex::Guard guard, int fd) : guard_(std::move(guard)), fd_(fd) {}

  std::optional<core::KeyedMutex::Guard> guard_;
  int fd_;  // the open lock file; closing it drops the file lock
};

}  // namespace talveron::pilot::skills
