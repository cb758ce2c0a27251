// The error values of the workflow subsystem. Callers compare them with
// core::Is, also through wrapping.
#pragma once

#include "pkg/core/error.h"

namespace talveron::workflow {

// Returned by the workflow's collaborators (the plan entry) while no
// workflow service is wired; no operation of the service returns it.
extern const core::Error ErrPlannerUnavailable;         // "Planning Runtime 尚未装配"
extern const core::Error ErrExecutorUnavailable;        // "Developer Task Runtime 尚未装配"
extern const core::Error ErrTaskWaitingInput;           // "Task 正在等待结构化输入"
extern const core::Error ErrTaskBusy;                   // "Task 已被另一个运行占用"
extern const core::Error ErrTaskWaitingResource;        // "Task 正在等待兼容资源"
extern const core::Error ErrRobotAgentDecisionInvalid;  // "robot_agent_decision_invalid"
extern const core::Error ErrContinuationInterrupted;    // "Interaction continuation 已中断，需要用户显式恢复"

// How often a robot agent decision is asked for before the task fails.
inline constexpr int kMaxRobotAgentDecisionAttempts = 3;

}  // namespace talveron::workflow
