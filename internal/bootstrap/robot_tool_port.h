// The robot tools' port over the robot service and its skill packages.
#pragma once

#include <string>
#include <string_view>

#include "internal/agent/robottools/robots.h"

namespace talveron::robot {
// Declarations are enough here because the port only holds references to both classes; the source
// file includes their full definitions.
class Service;
class SkillPackages;
}  // namespace talveron::robot

namespace talveron::bootstrap {

// Adapter that lets the robot tools work against the Robots interface without depending on the two
// classes behind it. Since the methods are marked override, a changed signature in the interface
// fails to compile here instead of leaving a method that is never called. A new operation needs
// the declaration here and a forwarding body in the source file.
class RobotToolPort final : public agent::robottools::Robots {
 public:
  // robots and packages must outlive the port.
  RobotToolPort(robot::Service& robots, const robot::SkillPackages& packages) : robots_(robots), packages_(packages) {}

  core::Status ValidateDirectRunScope(const std::string& project_id, const std::string& run_id,
                                      const std::string& agent_id, const std::string& robot_id) override;
  core::Result<robot::RobotWithSkills> GetRobot(const std::string& robot_id) override;
  core::Result<core::Json> Device(const std::string& robot_id) override;
  robot::StateReading ReadRobotState(const core::Context& ctx, const std::string& project_id,
                                     const std::string& robot_id) override;
  core::Result<robot::SkillPackageDetail> GetInstalledSkillPackageDetail(const std::string& robot_id,
                                                                         std::string_view name,
                                                                         std::string_view version) override;
  core::Status ValidateTaskSkillScope(const robot::RunRequest& request) override;
  robot::RunResult Run(const core::Context& ctx, const robot::RunRequest& request) override;
  robot::ExecutionResult WaitDirectExecution(const core::Context& ctx, const store::RobotExecution& execution) override;
  robot::ExecutionResult Stop(const core::Context& ctx, const std::string& project_id, const std::string& execution_id,
                              const std::string& reason) override;

 private:
  // Being references, both members are bound once at construction and cannot be null or pointed
  // elsewhere later, which also means a port cannot be assigned to.
  robot::Service& robots_;
  // Const, so the port can only call const methods of the packages.
  const robot::SkillPackages& packages_;
};

}  // namespace talveron::bootstrap
