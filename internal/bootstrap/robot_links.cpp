/*
 * Adapts the robot and simulation services to the interfaces their callers use. Finish and stop
 * calls for a run are forwarded with the status handed back as it is, while the state reader
 * fetches a scene snapshot and reduces it to an observation.
 */
#include "internal/bootstrap/robot_links.h"

#include "internal/robot/service.h"
#include "internal/simulation/scene_service.h"
#include "internal/simulation/wire.h"

namespace talveron::bootstrap {

core::Status DirectRobotRuns::FinishDirectRun(const core::Context& ctx, const std::string& run_id) {
  return robots_.FinishDirectRun(ctx, run_id);
}

core::Status DirectRobotRuns::StopDirectRun(const core::Context& ctx, const std::string& run_id) {
  return robots_.StopDirectRun(ctx, run_id);
}

robot::StateObservation ObservationOf(const simulation::RobotStateSnapshot& snapshot) {
  robot::StateObservation observation;
  observation.robot_id = snapshot.robot_id;
  observation.observed_at = snapshot.observed_at;
  observation.generation = snapshot.generation;
  // An empty name leaves the field unset, so "cup" is copied but "" never becomes a held object.
  if (!snapshot.holding_object.empty()) observation.holding_object = snapshot.holding_object;
  observation.in_hold = snapshot.in_hold;
  return observation;
}

robot::StateReader SimulationStateReader(simulation::SceneService& scenes) {
  // Captured by reference; each call asks the service again, so no reading is cached here.
  return [&scenes](const core::Context& ctx, const std::string& project_id, const std::string& scene_instance_id,
                   const std::string& robot_id) -> core::Result<robot::StateObservation> {
    auto snapshot = scenes.RobotState(ctx, project_id, scene_instance_id, robot_id);
    if (!snapshot) return core::Fail(snapshot.error());
    return ObservationOf(*snapshot);
  };
}

}  // namespace talveron::bootstrap
