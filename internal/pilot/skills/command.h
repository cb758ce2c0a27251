// Running the programs that build skill environments: to their end, with
// standard output and standard error gathered into one text.
#pragma once

#include <optional>
#include <string>

#include "internal/ports/process/output.h"
#include "internal/ports/process/process.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::pilot::skills {

// What a run left: the output (the last kMaxCommandOutput bytes when there
// was more) and, for a failed run, why.
struct CommandOutcome {
  std::string output;
  // A program that cannot be started (the start error), ctx's error when
  // ctx ended first, or a non-zero exit ("exit status 1", "signal:
  // killed", carrying ports::process::ExitState).
  std::optional<core::Error> error;
};

inline constexpr size_t kMaxCommandOutput = ports::process::kMaxCombinedOutput;

// Starts cmd (no input; its stream fields are replaced) in a process tree of
// its own and waits for its end. The end of ctx kills the tree. Whatever
// the program left running when it exited is killed too, so that nothing
// it started outlives the run.
CommandOutcome RunCombinedOutput(const core::Context& ctx, ports::process::Command cmd);

}  // namespace talveron::pilot::skills
