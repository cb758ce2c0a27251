#include "internal/pilot/skills/environment_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "internal/ports/filelock/filelock.h"
#include "internal/ports/platform/platform.h"
#include "pkg/core/files.h"

namespace talveron::pilot::skills {

namespace {

// How often a held lock is tried again.
constexpr auto kLockRetry = std::chrono::milliseconds(100);

// One lock per environment folder for the whole process.
core::KeyedMutex& EnvironmentMutexes() {
  static core::KeyedMutex mutexes;
  return mutexes;
}

}  // namespace

core::Result<EnvironmentLock> EnvironmentLock::Acquire(const core::Context& ctx, const std::string& environment) {
  std::optional<core::KeyedMutex::Guard> guard;
  for (;;) {
    if (auto err = ctx.Err()) return core::Fail(*err);
    if (auto held = EnvironmentMutexes().TryLock(environment)) {
      guard.emplace(std::move(*held));
      break;
    }
    (void)ctx.SleepFor(kLockRetry);  // the next turn reports a cancellation
  }

  if (auto made = core::MkdirAll(environment, 0755); !made) return core::Fail(made.error());
  const std::string path = environment + "/" + kEnvironmentLockFile;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return core::Fail(ports::platform::SysError(fmt::format("open {}", path), errno));
  for (;;) {
    if (auto err = ctx.Err()) {
      ::close(fd);
      return core::Fail(*err);
    }
    auto locked = ports::filelock::TryLock(fd, path);
    if (locked) break;
    if (!core::Is(locked.error(), ports::filelock::ErrBusy)) {
      ::close(fd);
      return core::Fail(locked.error());
    }
    (void)ctx.SleepFor(kLockRetry);
  }
  return EnvironmentLock(std::move(*guard), fd);
}

EnvironmentLock::EnvironmentLock(EnvironmentLock&& other) noexcept
    : guard_(std::move(other.guard_)), fd_(std::exchange(other.fd_, -1)) {
  other.guard_.reset();
}

EnvironmentLock::~EnvironmentLock() {
  // Closing the last descriptor of the file drops its lock; the process
  // lock goes with the guard, after it.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace talveron::pilot::skills
