// The instance lock: an exclusive, never-waiting lock on one byte at offset 0
// of an open file.
//
// It is an open-file-description lock (F_OFD_SETLK): it belongs to the open
// file, not to the process, so two opens of the same file exclude each other
// even inside one process, and it is dropped when the file's last descriptor
// closes or the holding process ends. It excludes classic POSIX record locks
// (fcntl F_SETLK, lockf) on the same byte as well. The descriptor must be
// open for writing.
#pragma once

#include <string_view>

#include "pkg/core/error.h"

namespace talveron::ports::filelock {

extern const core::Error ErrBusy;     // "instance lock is already held"
extern const core::Error ErrInvalid;  // "invalid argument"

// Takes the lock on fd, the open file named name, or fails at once. A lock
// held through another open fails with "lock <name>: instance lock is already
// held", which Is ErrBusy; other failures read "lock <name>: <system text>".
// A negative fd (no file) is ErrInvalid.
core::Status TryLock(int fd, std::string_view name);

// Releases the lock taken with TryLock; failures read "unlock <name>: ...".
core::Status Unlock(int fd, std::string_view name);

}  // namespace talveron::ports::filelock
