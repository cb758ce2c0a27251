/*
 * Hands the calls of the robot tools on to the robot service, and the lookup of an installed skill
 * package to the package store. Arguments, contexts and results pass through unchanged, so a
 * failure reaches the tool just as the service returned it. The port adds no check, retry, timeout
 * or lock, and it keeps no state between calls. Validating a scope and starting a run are
 * therefore separate calls, and their order is up to the caller.
 */
#include "internal/bootstrap/robot_tool_port.h"

#include "internal/robot/service.h"
#include "internal/robot/skill_packages.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap {

core::Status RobotToolPort::ValidateDirectRunScope(const std::string& project_id, const std::string& run_id,
                                                   const std::string& agent_id, const std::string& robot_id) {
  return robots_.ValidateDirectRunScope(project_id, run_id, agent_id, robot_id);
}

core::Result<robot::RobotWithSkills> RobotToolPort::GetRobot(const std::string& robot_id) {
  return robots_.GetRobot(robot_id);
}

core::Result<core::Json> RobotToolPort::Device(const std::string& robot_id) { return robots_.Device(robot_id); }

robot::StateReading RobotToolPort::ReadRobotState(const core::Context& ctx, const std::string& project_id,
                                                  const std::string& robot_id) {
  return robots_.ReadRobotState(ctx, project_id, robot_id);
}

// The one call answered by packages_ instead of robots_. The views are passed on without a copy,
// so the caller's text must stay alive until the call returns.
core::Result<robot::SkillPackageDetail> RobotToolPort::GetInstalledSkillPackageDetail(const std::string& robot_id,
                                                                                      std::string_view name,
                                                                                      std::string_view version) {
  return packages_.GetInstalledSkillPackageDetail(robot_id, name, version);
}

core::Status RobotToolPort::ValidateTaskSkillScope(const robot::RunRequest& request) {
  return robots_.ValidateTaskSkillScope(request);
}

// Does not call ValidateTaskSkillScope first, although both take the same request.
robot::RunResult RobotToolPort::Run(const core::Context& ctx, const robot::RunRequest& request) {
  return robots_.Run(ctx, request);
}

robot::ExecutionResult RobotToolPort::WaitDirectExecution(const core::Context& ctx,
                                                          const store::RobotExecution& execution) {
  return robots_.WaitDirectExecution(ctx, execution);
}

robot::ExecutionResult RobotToolPort::Stop(const core::Context& ctx, const std::string& project_id,
                                           const std::string& execution_id, const std::string& reason) {
  return robots_.Stop(ctx, project_id, execution_id, reason);
}

}  // namespace talveron::bootstrap
