// Ending executions from the server's side: stops, the two confirmations
// of a safe stop, and the direct runs of robot agents (execution_stop.cpp,
// direct_runs.cpp).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "internal/store/robots.h"
#include "pkg/core/error.h"

namespace talveron::robot {

// An execution as last read together with the error of the operation: the
// execution's id is empty when it was never read (or belongs elsewhere).
struct ExecutionResult {
  store::RobotExecution execution;
  std::optional<core::Error> error;
};

// The reason given to the stops of a direct run's executions.
inline constexpr std::string_view kConversationRunEnded = "conversation_run_ended";
// How long the stop of an abandoned direct run may take.
inline constexpr std::chrono::seconds kDirectRunStopLimit{10};
// The request key prefix of an execution created by an operator's stop
// confirmation.
inline constexpr std::string_view kOperatorConfirmStopKey = "operator-confirm-stop:";

// An ended execution's failures as StopAndWait reports them.
extern const core::Error ErrNoSafeStopEvidence;    // "Robot Execution 没有安全停止证据"
extern const core::Error ErrPhysicalStateUnknown;  // "Robot Execution 物理状态未知"

// Whether the execution is "stopped" with a result whose "safe" is true.
bool SafelyStopped(const store::RobotExecution& execution);

}  // namespace talveron::robot
