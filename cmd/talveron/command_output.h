// Running an outside program (uv, git) to its end with its standard output
// and standard error gathered together, as the user would see them.
#pragma once

#include <string>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::ports::process {
struct Command;
}  // namespace talveron::ports::process

namespace talveron::cli {

// Runs cmd (its stream fields are replaced: no input, both outputs into one
// unnamed temporary file) as a process tree and waits for it. When ctx ends
// first the tree is killed and ctx's error returned. What is left of the
// tree after the program's exit is killed too. *output receives what the
// program wrote (the last 1 MiB of it) on every way out after the start.
// Errors: the start's, ctx's, or for an exit other than 0 its text
// ("exit status 2", "signal: killed").
core::Status RunCombinedOutput(const core::Context& ctx, const ports::process::Command& cmd, std::string* output);

// As RunCombinedOutput, with standard output alone gathered into *output;
// standard error is discarded.
core::Status RunOutput(const core::Context& ctx, const ports::process::Command& cmd, std::string* output);

// The folder for temporary files: $TMPDIR, else /tmp.
std::string TemporaryFolder();

}  // namespace talveron::cli
