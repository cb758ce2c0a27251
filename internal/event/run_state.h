// The envelope of a run's state event ("run.started", "run.waiting_input",
// "run.completed", …), whoever publishes it: the run's own loop, the
// interaction service ending a run with its question, or the workflow
// ending a task run.
#pragma once

#include <string>

#include "internal/event/envelope.h"
#include "internal/store/runs.h"
#include "pkg/core/clock.h"

namespace talveron::event {

// {"run": the run record} on the channel "dialogue" of the run's
// conversation, resource "agent_run" at the run's revision, parented by the
// run and its trace, from the run's agent (identifier and name; the role is
// left to a publisher that knows the agent's profile).
Envelope RunStateEnvelope(std::string type, const store::RunSession& run, const core::Clock& clock);

}  // namespace talveron::event
