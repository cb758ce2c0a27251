/*
 * Decides whether a debug command may go to a robot by comparing it with the robot's descriptor,
 * stopping at the first failed check. The public entry runs an internal check that tests the
 * common fields, then the declared type, then the number of targets, and last the target the type
 * calls for. Both trajectory types end in the same point validation. Inner failures travel as
 * plain errors, and the entry turns them into invalid-argument errors unless they are conflicts.
 * No state is kept between calls.
 */
#include "internal/simulation/robot_command_check.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "internal/simulation/errors.h"

namespace talveron::simulation {
namespace {

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Text made up of whitespace alone gives "". Only the six ASCII whitespace characters count, so a
// full-width space stays.
std::string Trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string::npos) return "";
  const auto end = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(begin, end - begin + 1);
}

core::Status CheckJointTrajectory(const RobotDebugCommand& command, const robotruntime::VirtualRobotDescriptor& robot) {
  if (!command.joint_trajectory) return core::Fail("joint_trajectory 必须包含关节轨迹");
  const JointTrajectory& trajectory = *command.joint_trajectory;
  if (trajectory.resources.empty()) return core::Fail("joint_trajectory 必须声明至少一个冲突资源");
  // Holds the trimmed names, so "arm" and " arm " count as duplicates.
  std::set<std::string> seen;
  for (const std::string& resource : trajectory.resources) {
    std::string name = Trim(resource);
    if (name.empty()) return core::Fail("joint_trajectory resource 不能为空");
    if (!seen.insert(std::move(name)).second) return core::Fail("joint_trajectory resources 不能重复");
  }
  if (auto st = ValidateTrajectory(trajectory.points, robot.joint_names); !st) {
    return core::Fail(core::Error::Wrap("关节轨迹无效", st.error()));
  }
  return core::Ok();
}

// Declared early because ValidateRobotDebugCommand calls it above its definition. The unnamed
// namespace blocks of one source file are the same namespace, so both places mean one function.
core::Status CheckRobotDebugCommand(const RobotDebugCommand& command,
                                    const robotruntime::VirtualRobotDescriptor& robot);

}  // namespace

core::Status ValidateTrajectory(const std::vector<TrajectoryPoint>& points, const std::vector<std::string>& allowed) {
  if (points.empty()) return core::Fail("轨迹点不能为空");
  double previous = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const TrajectoryPoint& point = points[i];
    const int number = static_cast<int>(i) + 1;
    const double t = point.time_from_start_seconds;
    // The finite test is needed because NaN makes both comparisons false and would pass them. The
    // first point may be at 0; times 0, 0.5, 0.5 fail at point 3, since 0.5 <= 0.5.
    if (!std::isfinite(t) || t < 0 || (i > 0 && t <= previous)) {
      return core::Fail("第 " + std::to_string(number) + " 个轨迹点时间必须严格递增且为有限数");
    }
    previous = t;
    if (point.positions.empty()) return core::Fail("第 " + std::to_string(number) + " 个轨迹点没有目标");
    for (const auto& [name, value] : point.positions) {
      if (name.empty() || !std::isfinite(value)) {
        return core::Fail("第 " + std::to_string(number) + " 个轨迹点包含无效目标");
      }
      if (!allowed.empty() && !Contains(allowed, name)) return core::Fail("Robot 未声明资源 " + name);
    }
  }
  return core::Ok();
}

core::Status ValidateRobotDebugCommand(const RobotDebugCommand& command,
                                       const robotruntime::VirtualRobotDescriptor& robot) {
  auto checked = CheckRobotDebugCommand(command, robot);
  // A conflict keeps its kind, so callers can tell a command the robot does not support from a
  // malformed one.
  if (!checked && !core::Is(checked.error(), ErrConflict)) return core::Fail(InvalidArgument(checked.error()));
  return checked;
}

namespace {

core::Status CheckRobotDebugCommand(const RobotDebugCommand& command,
                                    const robotruntime::VirtualRobotDescriptor& robot) {
  if (command.command_id.empty() || command.scene_generation <= 0) {
    return core::Fail("command_id 和 scene_generation 不能为空");
  }
  if (!std::isfinite(command.timeout_seconds) || command.timeout_seconds < 0) {
    return core::Fail("timeout_seconds 必须是非负有限数");
  }
  // Comes before the target checks, so an undeclared type is a conflict even when its target is
  // malformed too.
  if (!Contains(robot.capabilities.commands, command.type)) {
    return core::Fail(WrapSentinel(ErrConflict, "Robot 不支持命令 " + command.type));
  }
  // Counts targets whatever the type. A gripper_command carrying only a base_trajectory counts 1
  // and passes here, then fails in its own branch below.
  const int targets =
      (command.joint_trajectory ? 1 : 0) + (command.base_trajectory ? 1 : 0) + (command.gripper_command ? 1 : 0);
  if (targets != 1) return core::Fail("Robot 调试命令必须且只能包含一个目标");
  if (command.type == "joint_trajectory") return CheckJointTrajectory(command, robot);
  if (command.type == "base_trajectory") {
    if (!command.base_trajectory) return core::Fail("base_trajectory 必须包含底盘轨迹");
    // The empty list lifts the name restriction, so base targets are not held against the robot's
    // joint names.
    if (auto st = ValidateTrajectory(command.base_trajectory->points, {}); !st) {
      return core::Fail(core::Error::Wrap("底盘轨迹无效", st.error()));
    }
    return core::Ok();
  }
  if (command.type == "gripper_command") {
    // The presence test must come first, as the second half dereferences the target. A robot
    // without grippers fails here for each id.
    if (!command.gripper_command || !Contains(robot.grippers, command.gripper_command->gripper_id)) {
      return core::Fail("gripper_command 必须指定 Robot 声明的 gripper_id");
    }
    if (!std::isfinite(command.gripper_command->position)) return core::Fail("夹爪目标必须是有限数");
    return core::Ok();
  }
  // Reached when the robot declares a command type that has no branch above.
  return core::Fail("commands 端点只接受 joint_trajectory、base_trajectory 或 gripper_command");
}

}  // namespace

}  // namespace talveron::simulation
