// The robot's request for its agent's decision, as recorded in the
// execution's log, and the reply that answers it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/store/robots.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::store {
class RobotExecutions;
}

namespace talveron::workflow {

// The reply to the robot, with exactly the keys "execution_id",
// "skill_name", "stage", "decision_key", "decision_revision", "payload" and
// "decision_attempts". A "stage" or "decision_key" that is not a string is
// answered as the empty string.
core::Json RobotDecisionReply(const store::RobotExecution& execution, const core::Json& request,
                              const core::Json& decision, int attempts);

// A request's "decision_revision" as a 64-bit integer: an integer as it is,
// a floating-point number cut toward zero; 0 for anything else and for
// values outside the 64-bit range (also NaN and infinities).
int64_t DecisionRevision(const core::Json& value);

// A copy of the request whose "context" (a new object when it is missing
// or not an object) holds the answer as "interaction_answer".
core::Json RequestWithInteractionAnswer(const core::Json& request, const core::Json& answer);

// The payload of the newest "agent.requested" in the execution's whole
// log, read from its newest end; nullopt when there is none.
core::Result<std::optional<core::Json>> NewestRobotAgentRequest(store::RobotExecutions& executions,
                                                                const std::string& execution_id);

}  // namespace talveron::workflow
