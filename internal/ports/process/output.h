// Running a program to its end with its standard output and standard error
// gathered into one text, as a user would see them in a terminal.
#pragma once

#include <string>

#include "internal/ports/process/process.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::ports::process {

// The most output kept: the last 1 MiB of what the program wrote.
inline constexpr size_t kMaxCombinedOutput = 1 << 20;

// Runs cmd (its stream fields are replaced: no input, both outputs into one
// unnamed temporary file in $TMPDIR, else /tmp) as a process tree and waits
// for its end. When ctx ends first the whole tree is killed, its end awaited
// and ctx's error returned; whatever the program left running in its group
// when it exited is killed too. *output (when given) receives what the
// program wrote on every way out after the start. Errors: the start's,
// ctx's, or for an exit other than 0 its text ("exit status 2", "signal:
// killed", carrying ExitState).
core::Status RunCombinedOutput(const core::Context& ctx, const Command& cmd, std::string* output);

// As RunCombinedOutput, with standard output alone gathered into *output;
// standard error is discarded.
core::Status RunOutput(const core::Context& ctx, const Command& cmd, std::string* output);

// The folder for temporary files: $TMPDIR, else /tmp.
std::string TemporaryFolder();

}  // namespace talveron::ports::process
