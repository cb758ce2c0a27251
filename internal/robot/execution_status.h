// The status machine of robot executions as pilot events drive it: which
// statuses are active, the status an event reports, the guard that keeps a
// report from reviving an ended execution or undoing a stop, and what an
// event changes in the stored record.
#pragma once

#include <string>
#include <string_view>

#include "internal/store/robots.h"
#include "pkg/core/json_fwd.h"

namespace talveron::robot {

// "queued", "starting", "running", "waiting_agent" and "stopping"; every
// other status counts as ended.
bool ActiveExecutionStatus(std::string_view status);

// The event types whose payload may carry the execution's status: every
// type beginning with "execution.", "skill.started" and
// "skill.stop.finalized".
bool ExecutionLifecycleEvent(std::string_view event_type);

// The status an event reports: "waiting_agent" for "agent.requested",
// "running" for "agent.resolved", and for a lifecycle event its non-empty
// "skill_status", else its non-empty "status"; empty when it reports none.
std::string ReportedExecutionStatus(std::string_view event_type, const core::Json& payload);

// The status after a report. An empty report keeps the status; an ended
// execution is never made active again; a stopping one stays "stopping"
// until a report ends it. An ended status may replace another ended one.
std::string GuardedExecutionStatus(std::string_view previous, std::string_view reported);

// Applies one pilot event to the execution: the guarded status, the
// payload's "stage" and "progress", for lifecycle events its "result" and
// "error" objects, for "skill.stop.finalized" its "stop_outcome" object as
// the result; a completed execution has progress 1 and no error. Values of
// another JSON type count as absent. Revision and updated_at are the
// caller's.
void ApplyExecutionEvent(store::RobotExecution& execution, std::string_view event_type, const core::Json& payload);

// A deep copy of an object; anything else gives a new empty object.
core::Json CloneMap(const core::Json& object);

}  // namespace talveron::robot
