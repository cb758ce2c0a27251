// Running a program to its end and gathering what it writes, for the code
// execution tools.
#pragma once

#include <cstddef>
#include <string>

#include "internal/ports/process/process.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"

namespace talveron::agent::builtin {

struct CaptureLimits {
  // Bytes kept of each stream; the rest is read and dropped.
  size_t max_bytes = 1 << 20;
  // How long the streams may stay open after the program has exited (a
  // process it left behind may hold them).
  core::Duration pipe_grace = std::chrono::seconds(2);
};

struct Captured {
  std::string out;
  std::string err;
  bool truncated = false;  // a stream went over CaptureLimits::max_bytes
  ports::process::ExitState exit;
};

// Starts cmd (its stream fields are replaced: no input, both outputs
// gathered) as a process tree and waits until the program has exited and
// both streams are closed, or pipe_grace has passed after the exit. Every
// way out kills what is left of the tree. Ends early, with ctx's error, when
// ctx ends; a program that cannot be started fails with the start error.
core::Result<Captured> RunCaptured(const core::Context& ctx, ports::process::Command cmd,
                                   const CaptureLimits& limits = {});

}  // namespace talveron::agent::builtin
