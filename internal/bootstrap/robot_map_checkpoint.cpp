/*
 * Decides whether a change to a robot execution calls for a map checkpoint and, if so, requests
 * it. The observer tests the execution's own fields first and only then looks up the pilot
 * backend, the subtask status and the runtime, so most unrelated changes end without a store read.
 * The store-backed records reduce each stored row to the few values those tests need.
 */
#include "internal/bootstrap/robot_map_checkpoint.h"

#include "internal/store/robot_pilots.h"
#include "internal/store/runtime_instances.h"
#include "internal/store/workflows.h"

namespace talveron::bootstrap {

namespace {

// The checkpoint reason of a completed skill, or "" for other skills.
std::string CheckpointReason(const std::string& skill_name) {
  // The reason doubles as the skill filter: the observer skips an execution whose skill gives "".
  if (skill_name == "place-object") return "robot_place_completed";
  if (skill_name == "grasp-object") return "robot_grasp_completed";
  return "";
}

class StoreCheckpointRecords final : public RobotCheckpointRecords {
 public:
  StoreCheckpointRecords(store::RobotPilots& pilots, store::Workflows& workflows, store::RuntimeInstances& runtimes)
      : pilots_(pilots), workflows_(workflows), runtimes_(runtimes) {}

  core::Result<std::string> ActivePilotBackend(const std::string& robot_id) override {
    auto pilot = pilots_.GetActiveRobotPilot(robot_id);
    if (!pilot) return core::Fail(pilot.error());
    return pilot->backend;
  }
  core::Result<std::string> SubTaskStatus(const std::string& subtask_id) override {
    auto subtask = workflows_.GetSubTask(subtask_id);
    if (!subtask) return core::Fail(subtask.error());
    return subtask->status;
  }
  core::Result<RobotScenePlace> LatestRobotRuntime(const core::Context& ctx, const std::string& robot_id) override {
    auto runtime = runtimes_.GetLatestRuntimeByRobot(ctx, robot_id);
    if (!runtime) return core::Fail(runtime.error());
    // The project id goes along so that the observer can compare it with the execution's project.
    return RobotScenePlace{runtime->project_id, runtime->scene_instance_id};
  }

 private:
  store::RobotPilots& pilots_;
  store::Workflows& workflows_;
  store::RuntimeInstances& runtimes_;
};

}  // namespace

std::unique_ptr<RobotCheckpointRecords> NewStoreCheckpointRecords(store::RobotPilots& pilots,
                                                                  store::Workflows& workflows,
                                                                  store::RuntimeInstances& runtimes) {
  return std::make_unique<StoreCheckpointRecords>(pilots, workflows, runtimes);
}

core::Status RobotMapCheckpointObserver::OnRobotExecutionChanged(const core::Context& ctx,
                                                                 const store::RobotExecution& execution,
                                                                 const std::string&, const core::Json&) {
  const std::string reason = CheckpointReason(execution.skill_name);
  // For example, a completed "place-object" with a subtask goes on with "robot_place_completed",
  // while a failed one, or one without a subtask, returns success here.
  if (execution.status != "completed" || reason.empty() || execution.subtask_id.empty()) return core::Ok();
  auto backend = records_.ActivePilotBackend(execution.robot_id);
  if (!backend) return core::Fail(backend.error());
  if (*backend != "mujoco") return core::Ok();
  auto subtask = records_.SubTaskStatus(execution.subtask_id);
  // A failed read is returned as an error, not taken as "not completed", so no checkpoint is taken
  // on an unknown status.
  if (!subtask) return core::Fail(subtask.error());
  // The workflow, after this observer, completes the subtask: a completed
  // one was handled before.
  if (*subtask == "completed") return core::Ok();
  auto runtime = records_.LatestRobotRuntime(ctx, execution.robot_id);
  if (!runtime) return core::Fail(core::Error::Wrap("查找 Robot 对应场景实例", runtime.error()));
  // The runtime was looked up by robot alone, so it may belong to another project; this keeps that
  // project's scene from being checkpointed under the execution's project.
  if (runtime->project_id != execution.project_id) return core::Fail("Robot Runtime 与 Execution Project 不一致");
  if (runtime->scene_instance_id.empty()) return core::Fail("Robot Runtime 缺少 scene_instance_id");
  return scenes_.TakeSceneCheckpoint(ctx, execution.project_id, runtime->scene_instance_id, reason);
}

}  // namespace talveron::bootstrap
