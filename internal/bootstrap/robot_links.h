// Links of the robot service to the other services: the direct robot runs
// of conversations (the agent runtime's DirectRobotLifecycle) and the
// robot state reader over the simulation service.
#pragma once

#include <string>

#include "internal/agent/runtime/direct_robot.h"
#include "internal/robot/state_reader.h"

namespace talveron::robot {
class Service;
}
namespace talveron::simulation {
class SceneService;
struct RobotStateSnapshot;
}  // namespace talveron::simulation

namespace talveron::bootstrap {

// The source label of readings made through the simulation service.
inline constexpr const char* kSimulationRobotStateSource = "simulation.robot_state";

// How conversation runs finish and stop the robot executions they started:
// the robot service's direct runs.
class DirectRobotRuns final : public agent::runtime::DirectRobotLifecycle {
 public:
  // robots must outlive the object.
  explicit DirectRobotRuns(robot::Service& robots) : robots_(robots) {}

  core::Status FinishDirectRun(const core::Context& ctx, const std::string& run_id) override;
  core::Status StopDirectRun(const core::Context& ctx, const std::string& run_id) override;

 private:
  robot::Service& robots_;
};

// What a reading keeps of a scene robot's state: robot id, observation
// time, generation, held object (absent when the snapshot names none) and
// hold flag.
robot::StateObservation ObservationOf(const simulation::RobotStateSnapshot& snapshot);

// Reads a scene robot's state from the simulation service (which must
// outlive the reader); its failures are returned unchanged.
robot::StateReader SimulationStateReader(simulation::SceneService& scenes);

}  // namespace talveron::bootstrap
