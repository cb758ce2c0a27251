// The map checkpoint of a simulated robot's work: when a workflow subtask's
// "grasp-object" or "place-object" execution on a robot whose pilot runs
// on the "mujoco" backend completes, the scene that robot stands in is
// checkpointed into the project's simulation map (reasons
// "robot_grasp_completed", "robot_place_completed"), before the workflow
// learns of the completion.
//
// It runs in the robot service's task that handles the change, so the
// scene snapshot it takes delays the rest of that handling; it keeps no
// state of its own.
#pragma once

#include <memory>
#include <string>

#include "internal/app/robot_execution_observer.h"

namespace talveron::store {
class RobotPilots;
class RuntimeInstances;
class Workflows;
}  // namespace talveron::store

namespace talveron::bootstrap {

// Takes a map checkpoint of a project's scene instance, without a new map
// generation: the simulation service.
class SceneCheckpointTaker {
 public:
  virtual ~SceneCheckpointTaker() = default;
  virtual core::Status TakeSceneCheckpoint(const core::Context& ctx, const std::string& project_id,
                                           const std::string& instance_id, const std::string& reason) = 0;
};

// Where a robot's scene is: its most recent runtime instance.
struct RobotScenePlace {
  std::string project_id;
  std::string scene_instance_id;
};

// The records the observer reads; the store's errors unchanged.
class RobotCheckpointRecords {
 public:
  virtual ~RobotCheckpointRecords() = default;
  // The backend of the robot's active pilot.
  virtual core::Result<std::string> ActivePilotBackend(const std::string& robot_id) = 0;
  virtual core::Result<std::string> SubTaskStatus(const std::string& subtask_id) = 0;
  // The robot's runtime instance updated last, whatever its status.
  virtual core::Result<RobotScenePlace> LatestRobotRuntime(const core::Context& ctx, const std::string& robot_id) = 0;
};

// The records in the store's areas, which must outlive the result.
std::unique_ptr<RobotCheckpointRecords> NewStoreCheckpointRecords(store::RobotPilots& pilots,
                                                                  store::Workflows& workflows,
                                                                  store::RuntimeInstances& runtimes);

class RobotMapCheckpointObserver final : public app::RobotExecutionObserver {
 public:
  // Both must outlive the observer.
  RobotMapCheckpointObserver(RobotCheckpointRecords& records, SceneCheckpointTaker& scenes)
      : records_(records), scenes_(scenes) {}

  // Nothing to do (success) unless the execution completed one of the two
  // skills for a subtask, its robot's active pilot runs on "mujoco" and the
  // subtask has not completed yet (a repeated completion takes no second
  // checkpoint). Then the robot's latest runtime instance names the scene:
  // "查找 Robot 对应场景实例: …" when it cannot be read, "Robot Runtime 与
  // Execution Project 不一致" for another project's, "Robot Runtime 缺少
  // scene_instance_id" without a scene. Read and checkpoint errors are
  // returned.
  core::Status OnRobotExecutionChanged(const core::Context& ctx, const store::RobotExecution& execution,
                                       const std::string& event_type, const core::Json& payload) override;

 private:
  RobotCheckpointRecords& records_;
  SceneCheckpointTaker& scenes_;
};

}  // namespace talveron::bootstrap
