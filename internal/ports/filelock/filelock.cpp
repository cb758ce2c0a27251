/*
 * TryLock and Unlock both go through SetLock, which issues a non-waiting fcntl request for the
 * given lock type, repeats it when a signal interrupts it, and turns the result into a status.
 */
#include "internal/ports/filelock/filelock.h"

#include <fcntl.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/ports/platform/platform.h"

namespace talveron::ports::filelock {

const core::Error ErrBusy = core::Error::New("instance lock is already held");
const core::Error ErrInvalid = core::Error::New("invalid argument");

namespace {

core::Status SetLock(int fd, std::string_view op, std::string_view name, short type) {
  if (fd < 0) return core::Fail(ErrInvalid);
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;  // required for open-file-description locks
  int r;
  do {
    r = ::fcntl(fd, F_OFD_SETLK, &fl);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return core::Ok();
  // Saved before the formatting below, which may change errno.
  int err = errno;
  std::string prefix = fmt::format("{} {}", op, name);
  // A conflict can be reported as either code. Only a request to take the lock maps them to
  // ErrBusy; an unlock falls through to the system text.
  if (type != F_UNLCK && (err == EAGAIN || err == EACCES)) {
    return core::Fail(core::Error::Wrap(std::move(prefix), ErrBusy));
  }
  return core::Fail(platform::SysError(prefix, err));
}

}  // namespace

core::Status TryLock(int fd, std::string_view name) { return SetLock(fd, "lock", name, F_WRLCK); }

core::Status Unlock(int fd, std::string_view name) { return SetLock(fd, "unlock", name, F_UNLCK); }

}  // namespace talveron::ports::filelock
