/*
 * Defines the error values that the workflow code shares, each with its fixed message text.
 */
#include "internal/workflow/errors.h"

namespace talveron::workflow {

// The extern declarations in the included header give these constants external linkage; a
// namespace-scope const would otherwise be private to this file.
const core::Error ErrPlannerUnavailable = core::Error::New("Planning Runtime 尚未装配");
const core::Error ErrExecutorUnavailable = core::Error::New("Developer Task Runtime 尚未装配");
const core::Error ErrTaskWaitingInput = core::Error::New("Task 正在等待结构化输入");
const core::Error ErrTaskBusy = core::Error::New("Task 已被另一个运行占用");
const core::Error ErrTaskWaitingResource = core::Error::New("Task 正在等待兼容资源");
const core::Error ErrRobotAgentDecisionInvalid = core::Error::New("robot_agent_decision_invalid");
const core::Error ErrContinuationInterrupted = core::Error::New("Interaction continuation 已中断，需要用户显式恢复");

}  // namespace talveron::workflow
