// The reasons that the robot reactions and the stop procedure write, and
// the status rules they share.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "internal/store/workflows.h"

namespace talveron::workflow::robot_stop {

// A robot execution ended: how its subtask and task were settled.
inline constexpr std::string_view kReasonFailed = "robot_execution_failed";
inline constexpr std::string_view kReasonStopped = "robot_execution_stopped";
inline constexpr std::string_view kReasonFailedBeforeAction = "robot_execution_failed_before_action";
inline constexpr std::string_view kReasonCompletedDuringStop = "robot_execution_completed_during_stop";
inline constexpr std::string_view kReasonOperatorConfirmed = "operator_confirmed_stop";
inline constexpr std::string_view kReasonStateUnknown = "execution_state_unknown";
// Stops: of a workflow and its tasks, of a task's subtasks, and the reason
// given to the robot service.
inline constexpr std::string_view kReasonUserStopped = "user_stopped";
inline constexpr std::string_view kReasonTaskStopped = "task_stopped";
inline constexpr std::string_view kReasonWorkflowStopped = "workflow_stopped";

inline bool StatusIn(std::string_view status, std::initializer_list<std::string_view> statuses) {
  for (auto candidate : statuses) {
    if (status == candidate) return true;
  }
  return false;
}

// Every subtask "completed", "stopped" or "failed" (also when none).
inline bool AllSubTasksEnded(const std::vector<store::SubTask>& subtasks) {
  for (const auto& subtask : subtasks) {
    if (!store::IsTerminalWorkStatus(subtask.status)) return false;
  }
  return true;
}

}  // namespace talveron::workflow::robot_stop
