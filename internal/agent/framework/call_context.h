// What the agent puts into the context of each tool call: the resume state
// of a re-run call and where an agent run inside the call sends its events.
// Private to the framework.
#pragma once

#include <any>
#include <memory>
#include <string>

#include "internal/agent/framework/agent.h"
#include "internal/agent/framework/checkpoint.h"
#include "internal/agent/framework/interrupt.h"
#include "pkg/core/context.h"

namespace talveron::agent::framework::detail {

// The data of an interrupt signal (Interrupt, or an agent tool's stopped
// inner run).
struct InterruptSignal {
  std::any info;
  std::shared_ptr<RunState> nested;
};

// Set on every tool call; resumed only for re-runs of interrupted calls.
struct CallResume {
  bool resumed = false;
  std::string interrupt_id;
  std::shared_ptr<const ResumeData> data;
  std::shared_ptr<RunState> nested;
};

// Set on every tool call: sink is empty when the agent does not pass
// internal events on.
struct CallEvents {
  EventSink sink;
  bool streaming = false;
};

core::Context WithCallResume(const core::Context& ctx, CallResume resume);
const CallResume* CallResumeOf(const core::Context& ctx);
core::Context WithCallEvents(const core::Context& ctx, CallEvents events);
const CallEvents* CallEventsOf(const core::Context& ctx);

// The interrupt signal that carries a stopped inner run.
core::Error NestedInterrupt(std::shared_ptr<RunState> nested);

}  // namespace talveron::agent::framework::detail
