// The error values of robot management that callers compare with
// core::Is(), also through wrapping.
#pragma once

#include "pkg/core/error.h"

namespace talveron::robot {

extern const core::Error ErrRobotBusy;            // "Robot 已有活动 Execution"
extern const core::Error ErrPilotOffline;         // "Pilot 当前不在线"
extern const core::Error ErrExecutionNotActive;   // "Robot Execution 当前不可停止"
extern const core::Error ErrSkillUnavailable;     // "Robot Skill 未在 Pilot 安装并启用"
extern const core::Error ErrAbilityTaskUnknown;   // "Ability 实例未声明该调试 Task"
extern const core::Error ErrRequestConflict;      // "request_key 已用于不同的 Robot Skill 请求"
extern const core::Error ErrTransferUnavailable;  // "传输不存在或已经失效"
extern const core::Error ErrSkillOutsideTask;     // "Robot Skill 不在当前已批准 SubTask 范围内"
extern const core::Error ErrSkillInputInvalid;    // "Robot Skill 输入不满足声明模型"
extern const core::Error ErrDirectRunScope;       // "直接 Robot 请求不属于当前有效 Robot Agent Run"
// A request with a required value missing or blank. Errors of this kind
// keep their own text (core::Error::WrapText) and carry this identity.
extern const core::Error ErrInvalidRequest;  // "Robot 请求参数无效"

}  // namespace talveron::robot
