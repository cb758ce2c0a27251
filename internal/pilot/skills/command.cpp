/*
 * Wraps the process port's combined run so that the output, filled through a pointer, and the
 * error come back in one value.
 */
#include "internal/pilot/skills/command.h"

#include <utility>

#include "internal/ports/process/output.h"

namespace talveron::pilot::skills {

CommandOutcome RunCombinedOutput(const core::Context& ctx, ports::process::Command cmd) {
  CommandOutcome outcome;
  if (auto ran = ports::process::RunCombinedOutput(ctx, cmd, &outcome.output); !ran) {
    outcome.error = std::move(ran.error());
  }
  return outcome;
}

}  // namespace talveron::pilot::skills
