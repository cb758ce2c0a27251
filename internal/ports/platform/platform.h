// Small operating-system helpers shared by the process, stop and file-lock
// ports: path checks, system-error values and reading /proc.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/paths.h"

namespace talveron::ports::platform {

// True when a file with this information can be started as a program: it is
// not a folder and carries at least one execute permission bit.
bool Runnable(const std::filesystem::file_status& info);

// True when both paths are equal after lexical cleaning (repeated and
// trailing separators, "." and resolvable ".." removed). Comparison is
// case-sensitive, as Linux file systems are.
bool SamePath(std::string_view a, std::string_view b);

using core::CleanPath;

// The payload of every system error made here: the errno value. Callers test
// it with err.As<platform::Errno>().
struct Errno {
  int value = 0;
};

// "<op>: <system text>" carrying Errno{err}; op may be empty, then the text
// is the system text alone.
core::Error SysError(std::string_view op, int err);

// The fields of /proc/<pid>/stat this system reads.
struct ProcStat {
  char state = 0;                // field 3: R, S, D, Z, X, ...
  pid_t ppid = 0;                // field 4: parent process
  pid_t pgrp = 0;                // field 5: process group
  unsigned long long start = 0;  // field 22: start time, clock ticks since boot
};

// Reads /proc/<pid>/stat. A missing process fails with the system error of
// the open ("open /proc/<pid>/stat: No such file or directory").
core::Result<ProcStat> ReadProcStat(pid_t pid);

// True for the states of a process that has ended and only waits to be
// reaped (zombie, dead).
inline bool Ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

}  // namespace talveron::ports::platform
