// "robot.run": starts one installed skill on the calling agent's robot.
//
// In a workflow task run the execution is started for the running subtask
// (one per subtask: a repeated call with the same request gets the same
// execution) and the call returns at once with {"accepted", "execution_id",
// "status"}. In a robot agent's own conversation run (a direct request)
// each tool call starts its own execution and the call waits until it has
// ended or waits for its agent, then returns the execution as well, with
// "requires_attention" when it waits.
//
// Refusals (never retryable):
//   BAD_ARGUMENTS                       the decoder's text
//   ROBOT_BINDING_MISSING               "robot.run 需要当前 Robot Agent 或已绑定 Robot 的 Task"
//   ROBOT_SKILL_OUTSIDE_APPROVED_SCOPE  "规划模式不能执行 Robot 动作" (a direct
//                                       request in plan mode)
//   ROBOT_REQUEST_IDENTITY_MISSING      "直接 Robot 请求缺少工具调用身份"
//   the robot service's refusals        RobotToolError (errors.h)
// When the call's context ends while the robot service works, the
// context's error is returned unchanged.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/tool/tool.h"

namespace talveron::robot {
class ToolPort;
}

namespace talveron::agent::robottools {

// The time limit of one call: a direct request waits for the skill.
inline constexpr std::chrono::seconds kRobotRunTimeout{900};

// What a direct request answers when its execution waits for the agent.
inline constexpr std::string_view kRequiresAttention =
    "该 Execution 正等待处理。请查看执行详情或安全停止；不要重新调用 Skill 重放旧参数。";

class RobotRunTool final : public tool::Tool {
 public:
  // robots must outlive the tool.
  explicit RobotRunTool(robot::ToolPort& robots) : robots_(robots) {}
  tool::Definition Def() const override;
  core::Result<std::string> Run(const core::Context& ctx, std::string_view args_json) override;

 private:
  robot::ToolPort& robots_;
};

}  // namespace talveron::agent::robottools
