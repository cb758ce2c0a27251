/*
 * Identifies a process by the program file behind its /proc link and compares that with an
 * expected path. The termination check asks ManagedExecutableRunning, which reads the link through
 * ManagedProcessExecutable. A missing process becomes a plain false on the way up, while other
 * errors pass through.
 */
#include "internal/bootstrap/managed_process_checks.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "internal/ports/platform/platform.h"

namespace talveron::bootstrap {

const core::Error ErrManagedProcessMissing = core::Error::New("process not found");

core::Result<std::string> ManagedProcessExecutable(pid_t pid) {
  const std::string link = fmt::format("/proc/{}/exe", pid);
  std::string target(4096, '\0');
  while (true) {
    // readlink cuts a long target without an error and adds no terminating zero, so a result that
    // fills the buffer counts as cut: 4096 bytes in 4096 are read again with 8192.
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) {
      // Saved at once, since building the error text may change errno.
      const int err = errno;
      if (err == ENOENT || err == ESRCH) return core::Fail(ErrManagedProcessMissing);
      return core::Fail(ports::platform::SysError("readlink " + link, err));
    }
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

core::Result<bool> ManagedExecutableRunning(pid_t pid, const std::string& expected) {
  if (pid <= 0) return false;
  auto actual = ManagedProcessExecutable(pid);
  if (!actual) {
    if (core::Is(actual.error(), ErrManagedProcessMissing)) return false;
    return core::Fail(actual.error());
  }
  std::error_code ec;
  // canonical needs the file to exist, so an expected program that is gone from disk gives an
  // error here, not false.
  const std::filesystem::path resolved = std::filesystem::canonical(expected, ec);
  if (ec) return core::Fail(ports::platform::SysError("resolve " + expected, ec.value()));
  if (ports::platform::SamePath(resolved.string(), *actual)) return true;
  return core::Fail(fmt::format("PID {} executable不属于目标实例: {}", pid, *actual));
}

core::Status TerminateManagedProcessGroup(const core::Context&, pid_t pid, const std::string& expected) {
  auto running = ManagedExecutableRunning(pid, expected);
  if (!running) return core::Fail(running.error());
  if (!*running) return core::Ok();
  return core::Fail(fmt::format(
      "Windows interrupted PID {} requires reconciliation; automatic orphan retirement is unavailable", pid));
}

}  // namespace talveron::bootstrap
