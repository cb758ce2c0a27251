#include "internal/bootstrap/robot_map_checkpoint.h"

#include "internal/store/robot_pilots.h"
#include "internal/store/runtime_instances.h"
#include "internal/store/workflows.h"

namespace talveron::bootstrap {

namespace {

// The checkpoint reason of a completed skill, or "" for other skills.
std::string CheckpointReason(const std::string& skill_name) {
  if (skill_name == "place-object") return "robot_place_completed";
  if (skill_name == "grasp-object") return "robot_grasp_completed";
  return "";
}

}  // namespace

core::Status RobotMapCheckpointObserver::OnRobotExecutionChanged(const core::Context& ctx,
                                                                 const store::RobotExecution& execution,
                                                                 const std::string&, const core::Json&) {
  const std::string reason = CheckpointReason(execution.skill_name);
  if (execution.status != "completed" || reason.empty() || execution.subtask_id.empty()) return core::Ok();
  auto pilot = pilots_.GetActiveRobotPilot(execution.robot_id);
  if (!pilot) return core::Fail(pilot.error());
  if (pilot->backend != "mujoco") return core::Ok();
  auto subtask = workflows_.GetSubTask(execution.subtask_id);
  if (!subtask) return core::Fail(subtask.error());
  // The workflow, after this observer, completes the subtask: a completed
  // one was handled before.
  if (subtask->status == "completed") return core::Ok();
  auto runtime = runtimes_.GetLatestRuntimeByRobot(ctx, execution.robot_id);
  if (!runtime) return core::Fail(core::Error::Wrap("查找 Robot 对应场景实例", runtime.error()));
  if (runtime->project_id != execution.project_id) return core::Fail("Robot Runtime 与 Execution Project 不一致");
  if (runtime->scene_instance_id.empty()) return core::Fail("Robot Runtime 缺少 scene_instance_id");
  return scenes_.TakeSceneCheckpoint(ctx, execution.project_id, runtime->scene_instance_id, reason);
}

}  // namespace talveron::bootstrap
