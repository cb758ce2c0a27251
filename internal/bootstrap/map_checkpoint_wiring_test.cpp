// The map checkpoint of a simulated robot's work through the wired server:
// pilot-sim, registered on the "mujoco" backend, completes a workflow
// subtask's "place-object" execution in a scene of the fake simulation
// runtime; the project's simulation map is checkpointed before the
// workflow completes the subtask, and a runtime that cannot be reached
// keeps the workflow from nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/bootstrap/robot_task_testing.h"
#include "internal/robotruntime/records/types.h"
#include "internal/simulation/runtime_testing.h"
#include "internal/simulation/simulation_testing.h"
#include "internal/store/project_simulation.h"
#include "internal/store/runtime_instances.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap::runtime_wiring_test::map_checkpoint_wiring {
namespace {

namespace simtest = simulation::testing;

class MapCheckpointRoadTest : public RobotTaskTest {
 protected:
  void SetUp() override {
    auto fake = simtest::FakeRuntime::Start();
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
    runtimes_.Write("lab.yaml", simtest::RemoteRuntimeManifest("lab", fake_->endpoint()));
    skill_ = "place-object";
    backend_ = "mujoco";
    adjust_ = [this](config::Config& cfg) { cfg.Simulation.RuntimesDir = runtimes_.path().string(); };
  }

  // Starts the robot task up to the execution's start, then a scene of the
  // project on the fake runtime in which robot r1 stands; the execution's id.
  std::string StartInScene() {
    const std::string id = StartExecution({}, RobotStepAnswer({}, skill_));
    if (id.empty()) return "";
    EXPECT_TRUE(
        store::ProjectSimulation(app_->Store()).RememberProjectRuntimePreference(project_, "native-mujoco", ""));
    auto started = Http("POST", "/api/v1/projects/" + project_ + "/simulation/scenes/tabletop/instances",
                        R"({"request_id":"r1"})");
    EXPECT_EQ(started.status, 201) << started.body;
    auto body = core::Parse(started.body);
    if (!body) return "";
    robotruntime::RuntimeInstance runtime;
    runtime.instance_id = "runtime-r1";
    runtime.pilot_instance_id = "p1";
    runtime.robot_id = "r1";
    runtime.scene_instance_id = (*body)["instance"]["instance_id"];
    runtime.backend = "mujoco";
    runtime.status = robotruntime::kStateReady;
    runtime.project_id = project_;
    runtime.revision = 1;
    runtime.created_at = runtime.updated_at = core::Time::Now();
    EXPECT_TRUE(store::RuntimeInstances(app_->Store()).SaveRuntimeInstance(core::Context::Background(), runtime));
    return id;
  }

  // Where the checkpoint of the place stands among the events: its index.
  int PlaceCheckpointIndex() {
    return events_->IndexWhere([](const event::Envelope& e) {
      return e.type == "simulation.map.synced" && EventLog::Payload(e).value("reason", "") == "robot_place_completed";
    });
  }

  simtest::TempDir runtimes_;
  std::unique_ptr<simtest::FakeRuntime> fake_;
};

TEST_F(MapCheckpointRoadTest, APlacedObjectIsCheckpointedBeforeTheSubtaskCompletes) {
  const std::string id = StartInScene();
  ASSERT_FALSE(id.empty());
  Send(id, {{"execution.terminal", {{"status", "completed"}, {"result", {{"placed", true}}}}}});
  ASSERT_TRUE(events_->AwaitType("task.completed"));
  const int checkpoint = PlaceCheckpointIndex();
  ASSERT_NE(checkpoint, -1) << "no checkpoint of the place";
  EXPECT_LT(checkpoint, events_->IndexOf("subtask.completed"));
  EXPECT_LT(checkpoint, events_->IndexOf("task.completed"));
  const core::Json payload = EventLog::Payload(events_->Seen()[checkpoint]);
  EXPECT_EQ(payload["map_id"], "simulation_map");
  EXPECT_GE(payload["revision"].get<int64_t>(), 1);  // the fake's cup and robot were written
  EXPECT_EQ(events_->Seen()[checkpoint].project_id, project_);
  EXPECT_TRUE(capture_->Records("Execution 观察者处理失败").empty());
}

TEST_F(MapCheckpointRoadTest, AnUnreachableRuntimeDelaysNoSubtask) {
  const std::string id = StartInScene();
  ASSERT_FALSE(id.empty());
  fake_.reset();  // the runtime is gone
  Send(id, {{"execution.terminal", {{"status", "completed"}, {"result", {{"placed", true}}}}}});
  ASSERT_TRUE(events_->AwaitType("task.completed"));
  EXPECT_EQ(View(workflow_id_).subtasks.at(0).status, "completed");
  EXPECT_EQ(PlaceCheckpointIndex(), -1);
  auto warned = capture_->Records("Execution 观察者处理失败");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(warned[0]["execution_id"], id);
}

}  // namespace
}  // namespace talveron::bootstrap::runtime_wiring_test::map_checkpoint_wiring
