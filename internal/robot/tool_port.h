// What the agents' robot tools ("robot.get", "robot.run", "robot.stop") ask
// of the robot service: exactly the operations they call. The robot
// service implements it itself; the tools take this port and see nothing
// else of the service. The records that cross it are the service's own.
#pragma once

#include <string>
#include <string_view>

#include "internal/robot/execution_start.h"
#include "internal/robot/execution_stop.h"
#include "internal/robot/skill_detail.h"
#include "internal/robot/state_reader.h"
#include "internal/store/robots.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::robot {

class ToolPort {
 public:
  virtual ~ToolPort() = default;

  // robot.get.
  //
  // ErrDirectRunScope unless the run is the robot agent's running
  // conversation run of the project for this robot.
  virtual core::Status ValidateDirectRunScope(const std::string& project_id, const std::string& run_id,
                                              const std::string& agent_id, const std::string& robot_id) = 0;
  // The robot's active pilot and that pilot's skills.
  virtual core::Result<RobotWithSkills> GetRobot(const std::string& robot_id) = 0;
  // The robot's device view; the store's ErrNotFound when it has neither a
  // pilot nor a runtime instance.
  virtual core::Result<core::Json> Device(const std::string& robot_id) = 0;
  // The robot's physical state as observed inside its scene instance;
  // never fails (the reading tells every problem).
  virtual StateReading ReadRobotState(const core::Context& ctx, const std::string& project_id,
                                      const std::string& robot_id) = 0;
  // The detail of the skill version the robot's pilot has installed and
  // enabled; an empty version asks for the only one.
  virtual core::Result<SkillPackageDetail> GetInstalledSkillPackageDetail(const std::string& robot_id,
                                                                          std::string_view name,
                                                                          std::string_view version) = 0;

  // robot.run.
  //
  // ErrSkillOutsideTask unless the workflow request lies in its running,
  // confirmed workflow's scope, task and subtask.
  virtual core::Status ValidateTaskSkillScope(const RunRequest& request) = 0;
  // Stores the execution and queues its start without waiting for the
  // skill; a request key seen before answers the stored execution.
  virtual RunResult Run(const core::Context& ctx, const RunRequest& request) = 0;
  // Waits until the execution has ended or waits for its agent; when ctx
  // ends first, the execution's run is stopped and ctx's error returned.
  virtual ExecutionResult WaitDirectExecution(const core::Context& ctx, const store::RobotExecution& execution) = 0;

  // robot.stop.
  //
  // Asks the execution's pilot to stop it safely; the execution comes back
  // with the error whenever it was read and belongs to the project.
  virtual ExecutionResult Stop(const core::Context& ctx, const std::string& project_id, const std::string& execution_id,
                               const std::string& reason) = 0;
};

}  // namespace talveron::robot
