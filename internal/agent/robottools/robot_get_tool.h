// "robot.get": what the calling agent's robot is and does. The robot's
// facts, its reported skills, its current work and physical state, and
// the run, task, execution and subtask that hold it; on request one
// skill's contract, the robot's full record, or one execution with a page
// of its events.
//
// Refusals (never retryable):
//   BAD_ARGUMENTS                  "robot.get 参数无效" (not decodable, or a
//                                  negative after_sequence);
//                                  "skill_version 必须与 skill_name 一起提供"
//   ROBOT_BINDING_MISSING          "当前 Agent 或 Task 没有绑定 Robot"
//   ROBOT_EXECUTION_OUTSIDE_SCOPE  "Execution 不属于当前 Project 与 Robot"
//   the robot service's refusals   RobotToolError (errors.h)
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/tool/tool.h"

namespace talveron::store {
class Admission;
class RobotExecutions;
class Workflows;
}  // namespace talveron::store

namespace talveron::robot {
class ToolPort;
}

namespace talveron::agent::robottools {

// The events of one execution a call shows at most.
inline constexpr std::size_t kExecutionEventPage = 100;

class RobotGetTool final : public tool::Tool {
 public:
  // Everything given must outlive the tool: the store areas tell the work
  // that holds the robot and one execution's events.
  RobotGetTool(robot::ToolPort& robots, store::RobotExecutions& executions, store::Admission& admission,
               store::Workflows& workflows)
      : robots_(robots), executions_(executions), admission_(admission), workflows_(workflows) {}
  tool::Definition Def() const override;
  core::Result<std::string> Run(const core::Context& ctx, std::string_view args_json) override;

 private:
  robot::ToolPort& robots_;
  store::RobotExecutions& executions_;
  store::Admission& admission_;
  store::Workflows& workflows_;
};

}  // namespace talveron::agent::robottools
