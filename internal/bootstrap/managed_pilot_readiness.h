// Whether the pilot of a managed robot instance has connected and converged:
// connected and registered for the instance's robot, its ability framework
// ready with every ability healthy, and every desired skill of the robot
// installed with the desired enabled flag.
#pragma once

#include <optional>
#include <string>

namespace talveron::robot {
class Service;
}
namespace talveron::store {
class RobotPilots;
class Enrollments;
}  // namespace talveron::store

namespace talveron::bootstrap {

class ManagedPilotReadiness {
 public:
  // All three must outlive the object: the robot service for the online
  // test, the pilot records and reported skills, and the desired skills.
  ManagedPilotReadiness(const robot::Service& robots, store::RobotPilots& pilots, store::Enrollments& desired)
      : robots_(robots), pilots_(pilots), desired_(desired) {}

  // Nothing when ready; otherwise the first reason that fails, checked in
  // this order: "Pilot 尚未上线", "Pilot 状态尚未持久化", "Pilot 注册了不同
  // Robot", "AbilityFramework 状态为 <status>", "Pilot 尚未发现 Ability
  // 实例", "存在不健康 Ability", "读取 desired Robot Skill 失败", "读取
  // actual Robot Skill 失败", then per desired skill in stored order
  // "Robot Skill 尚未安装: <name>@<version>", "Robot Skill 状态为 <status>:
  // <name>@<version>", "Robot Skill 启用状态尚未收敛: <name>@<version>".
  std::optional<std::string> Check(const std::string& pilot_instance_id, const std::string& robot_id) const;

 private:
  const robot::Service& robots_;
  store::RobotPilots& pilots_;
  store::Enrollments& desired_;
};

}  // namespace talveron::bootstrap
