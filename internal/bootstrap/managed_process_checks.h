// What the reclaim of an interrupted managed instance asks of the processes
// its state file recorded: which program a process runs, and whether it is
// still the expected one. On Linux a process's program is the target of
// /proc/<pid>/exe; paths are compared after cleaning, case-sensitively.
#pragma once

#include <sys/types.h>

#include <string>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::bootstrap {

// "process not found": no process has the id (or it has ended).
extern const core::Error ErrManagedProcessMissing;

// The full path of the program process pid runs. ErrManagedProcessMissing
// when there is no such process; other failures of reading it are returned.
core::Result<std::string> ManagedProcessExecutable(pid_t pid);

// Whether process pid runs the program at expected. A pid of 0 or less and a
// missing process are not running. The symbolic links of expected are
// resolved (a failure is returned); a process running another program fails
// "PID <pid> executable不属于目标实例: <its program>".
core::Result<bool> ManagedExecutableRunning(pid_t pid, const std::string& expected);

// Retires a leftover process of a managed instance: succeeds when pid no
// longer runs expected; when it still does, fails "Windows interrupted PID
// <pid> requires reconciliation; automatic orphan retirement is
// unavailable". The server never kills it. Errors of the check are returned
// unchanged.
core::Status TerminateManagedProcessGroup(const core::Context& ctx, pid_t pid, const std::string& expected);

}  // namespace talveron::bootstrap
