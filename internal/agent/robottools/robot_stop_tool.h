// "robot.stop": asks the robot service to stop one execution of the
// calling run's project safely. An execution that can no longer be
// stopped is no failure: the answer says {"accepted": false} with the
// reason. An execution of another project is never described.
//
// Refusals (never retryable):
//   BAD_ARGUMENTS                  the decoder's text
//   EXECUTION_SCOPE_MISSING        "robot.stop 只能在 Project Run 中使用"
//   ROBOT_EXECUTION_OUTSIDE_SCOPE  "Execution 不属于当前 Project 与 Robot"
//                                  (a run bound to a robot)
//   the robot service's refusals   RobotToolError (errors.h)
#pragma once

#include <string>
#include <string_view>

#include "internal/tool/tool.h"

namespace talveron::store {
class RobotExecutions;
}

namespace talveron::robot {
class ToolPort;
}

namespace talveron::agent::robottools {

class RobotStopTool final : public tool::Tool {
 public:
  // robots and executions (which tell an execution's project and robot)
  // must outlive the tool.
  RobotStopTool(robot::ToolPort& robots, store::RobotExecutions& executions)
      : robots_(robots), executions_(executions) {}
  tool::Definition Def() const override;
  core::Result<std::string> Run(const core::Context& ctx, std::string_view args_json) override;

 private:
  robot::ToolPort& robots_;
  store::RobotExecutions& executions_;
};

}  // namespace talveron::agent::robottools
