// The result document of a robot subtask: what its execution ended with,
// stored as the subtask's result and its task's evidence.
#pragma once

#include <string_view>

#include "internal/store/robots.h"
#include "pkg/core/json_fwd.h"

namespace talveron::workflow {

// One object with the nine keys "artifact_refs", "error", "result",
// "robot_execution_id", "skill_name", "skill_version", "status",
// "terminal_event" and "terminal_payload", in that (lexical) order. Absent
// artifact references, result, error or payload are null. A document that
// cannot be encoded is left empty (null).
core::Json RobotExecutionResult(std::string_view event_type, const core::Json& payload,
                                const store::RobotExecution& execution);

// The value itself, a raw value parsed, null for nothing given.
core::Json PlainJson(const core::Json& value);

// Whether the execution's result holds "safe": true.
bool ExecutionIsSafe(const store::RobotExecution& execution);
// Whether the execution's result holds "confirmation_source": "operator".
bool ExecutionConfirmedByOperator(const store::RobotExecution& execution);

}  // namespace talveron::workflow
