/*
 * Gives the shared error values of robot management their single definition and message text; the
 * header declares them extern, so its users refer to these same objects. StopDirectRunExecutions,
 * for example, compares with ErrExecutionNotActive to pass over an execution that can no longer be
 * stopped.
 */
#include "internal/robot/errors.h"

namespace talveron::robot {

const core::Error ErrRobotBusy = core::Error::New("Robot 已有活动 Execution");
const core::Error ErrPilotOffline = core::Error::New("Pilot 当前不在线");
const core::Error ErrExecutionNotActive = core::Error::New("Robot Execution 当前不可停止");
const core::Error ErrSkillUnavailable = core::Error::New("Robot Skill 未在 Pilot 安装并启用");
const core::Error ErrAbilityTaskUnknown = core::Error::New("Ability 实例未声明该调试 Task");
const core::Error ErrRequestConflict = core::Error::New("request_key 已用于不同的 Robot Skill 请求");
const core::Error ErrTransferUnavailable = core::Error::New("传输不存在或已经失效");
const core::Error ErrSkillOutsideTask = core::Error::New("Robot Skill 不在当前已批准 SubTask 范围内");
const core::Error ErrSkillInputInvalid = core::Error::New("Robot Skill 输入不满足声明模型");
const core::Error ErrDirectRunScope = core::Error::New("直接 Robot 请求不属于当前有效 Robot Agent Run");
const core::Error ErrInvalidRequest = core::Error::New("Robot 请求参数无效");

}  // namespace talveron::robot
