// The scene instance routes: the runtimes' scenes, starting an instance,
// reading and operating it, its snapshot, map sync, source links and
// evaluation, and the robots inside it.
#include <charconv>
#include <initializer_list>
#include <string_view>

#include "internal/server/http/handlers/decode.h"
#include "internal/server/http/write.h"
#include "internal/server/simapi/handler.h"
#include "internal/simulation/scene_service.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"

namespace talveron::server::simapi {
namespace {

// Both bounds are inclusive. The message in HandleSceneOperation spells out the same two numbers
// and has to change with them.
constexpr int kMinSteps = 1;
constexpr int kMaxSteps = 1000;

// FromJson of a record that reads unknown keys silently, with the body's
// unknown keys refused first.
template <typename T>
core::Status DecodeKnownKeys(const core::Json& value, std::initializer_list<std::string_view> keys, T& out) {
  // A value that is not an object has no keys to check and goes straight to FromJson, which
  // decides what to do with it.
  if (value.is_object()) {
    for (const auto& [key, _] : value.items()) {
      bool known = false;
      // Compares the whole key exactly, capitals included. A start body {"request_id":"r1","x":1}
      // fails at x and is answered with 400 instead of being accepted with x dropped.
      for (std::string_view k : keys) known = known || k == key;
      if (!known) return core::Fail("unknown key \"" + key + "\"");
    }
  }
  // Unqualified, so it is found in the record's own namespace when the template is instantiated:
  // for a SceneStartRequest that is simulation::FromJson.
  return FromJson(value, out);
}

struct StepRequest {
  // The decoder does not check the range. HandleSceneOperation does, so a value left at 0 is
  // refused there.
  int64_t steps = 0;
};

core::Status FromJson(const core::Json& value, StepRequest& out) {
  core::JsonFields f(value, "StepRequest", http::handlers::BodyKeyRules());
  f.Int("steps", out.steps);
  return f.Done();
}

struct HoldRequest {
  int64_t scene_generation = 0;
};

core::Status FromJson(const core::Json& value, HoldRequest& out) {
  core::JsonFields f(value, "HoldRequest", http::handlers::BodyKeyRules());
  f.Int("scene_generation", out.scene_generation);
  return f.Done();
}

// A base-10 64-bit integer above 0, the whole text.
std::optional<int64_t> PositiveInteger(const std::string& text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars accepts neither a leading space nor a plus sign, and reports overflow through ec.
  // ptr tells where it stopped: for "1x" the value is 1 but ptr stands on the x and not at the
  // end, so the text is refused. "-3" parses to its end and fails the sign test instead.
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

// Counterpart of HaveAuthoring for the scene service: on false the error is already written and
// the caller has to return. The handlers run it after the project check and after checking their
// body or query.
bool SimulationHandler::HaveScenes(http::ResponseWriter& w, const http::Request& r) {
  if (deps_.scenes != nullptr) return true;
  WriteError(w, r, core::Error::New("仿真场景服务尚未装配"));
  return false;
}

void SimulationHandler::HandleListScenes(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectOwned(w, r) || !HaveScenes(w, r)) return;
  auto scenes = deps_.scenes->ListScenes(r.ctx);
  if (!scenes) return WriteError(w, r, scenes.error());
  core::Json list = core::Json::array();
  for (const auto& scene : *scenes) list.push_back(simulation::ToJson(scene));
  http::WriteJSON(w, 200, core::Json{{"scenes", std::move(list)}});
}

void SimulationHandler::HandleStartScene(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectWritable(w, r)) return;
  simulation::SceneStartRequest request;
  // The accepted keys are listed here because the record's own FromJson passes over unknown ones.
  // A field added to SceneStartRequest has to be added to this list as well, or bodies that use it
  // are refused.
  const bool decoded = http::handlers::DecodeJSONWith(w, r, kBodyLimit, [&request](const core::Json& value) {
    return DecodeKnownKeys(value,
                           {"request_id", "runtime_profile_id", "runtime_installation_id", "runtime_bundle_id",
                            "layout", "seed", "headless", "render_backend"},
                           request);
  });
  if (!decoded || !HaveScenes(w, r)) return;
  const std::string project_id = r.Param("id");
  auto instance = deps_.scenes->StartScene(r.ctx, project_id, r.Param("scene_key"), request);
  if (!instance) return WriteError(w, r, instance.error());
  core::Json json = simulation::ToJson(*instance);
  // The revision is the fixed number 1, while later operations publish the instance's generation.
  // json is used here before it is moved into the answer.
  Publish(project_id, "scene_instance", instance->instance_id, 1, "simulation.scene.started", json);
  http::WriteJSON(w, 201, core::Json{{"instance", std::move(json)}});
}

void SimulationHandler::HandleScene(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectOwned(w, r) || !HaveScenes(w, r)) return;
  auto instance = deps_.scenes->Scene(r.ctx, r.Param("id"), r.Param("instance_id"));
  if (!instance) return WriteError(w, r, instance.error());
  http::WriteJSON(w, 200, core::Json{{"instance", simulation::ToJson(*instance)}});
}

void SimulationHandler::HandleSceneOperation(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectWritable(w, r)) return;
  const std::string operation = r.Param("operation");
  std::optional<core::Json> payload;
  // Step is the one operation whose body is read. For the others payload stays empty and the
  // service receives a null pointer.
  if (operation == "step") {
    StepRequest step;
    if (!http::handlers::DecodeJSON(w, r, step, kBodyLimit)) return;
    if (step.steps < kMinSteps || step.steps > kMaxSteps) {
      return http::WriteError(w, 400, "BAD_REQUEST", "steps 必须在 1 到 1000 之间");
    }
    payload = core::Json{{"steps", step.steps}};
  }
  if (!HaveScenes(w, r)) return;
  const std::string project_id = r.Param("id");
  // The operation goes on just as it stood in the path. The payload pointer refers to a local of
  // this function, so it is valid only for the length of the call.
  auto result =
      deps_.scenes->SceneOperation(r.ctx, project_id, r.Param("instance_id"), operation, payload ? &*payload : nullptr);
  if (!result) return WriteError(w, r, result.error());
  // Failure has two layers: without a result there is no value at all, while result->error comes
  // along with one. Both are answered as errors, and the event below is sent only when neither is
  // set.
  if (result->error) return WriteError(w, r, *result->error);
  core::Json json = simulation::ToJson(result->value);
  // The event type is built from the operation, so a reset publishes simulation.scene.reset. The
  // revision is the instance's generation.
  Publish(project_id, "scene_instance", result->value.instance_id, result->value.generation,
          "simulation.scene." + operation, json);
  http::WriteJSON(w, 200, core::Json{{"instance", std::move(json)}});
}

void SimulationHandler::HandleSceneSnapshot(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectOwned(w, r) || !HaveScenes(w, r)) return;
  auto snapshot = deps_.scenes->GetSceneSnapshot(r.ctx, r.Param("id"), r.Param("instance_id"));
  if (!snapshot) return WriteError(w, r, snapshot.error());
  http::WriteJSON(w, 200, core::Json{{"snapshot", simulation::ToJson(*snapshot)}});
}

void SimulationHandler::HandleSyncSceneMap(http::ResponseWriter& w, http::Request& r) {
  // Asks for a writable project although the answer is a snapshot like that of
  // HandleSceneSnapshot. No event is published for a sync.
  if (!ProjectWritable(w, r) || !HaveScenes(w, r)) return;
  auto synced = deps_.scenes->SyncSceneMap(r.ctx, r.Param("id"), r.Param("instance_id"));
  if (!synced) return WriteError(w, r, synced.error());
  if (synced->error) return WriteError(w, r, *synced->error);
  http::WriteJSON(w, 200, core::Json{{"snapshot", simulation::ToJson(synced->value)}, {"synced", true}});
}

void SimulationHandler::HandleSourceLink(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectOwned(w, r)) return;
  // Checked before the service is, so a malformed generation gets its 400 even when no scene
  // service is wired. A missing parameter takes the same path as a malformed one.
  const auto generation = PositiveInteger(r.query.Get("generation"));
  if (!generation) return http::WriteError(w, 400, "SIMULATION_SOURCE_LINK_INVALID", "generation 必须是正整数");
  if (!HaveScenes(w, r)) return;
  auto link =
      deps_.scenes->ResolveSourceLink(r.Param("id"), *generation, r.query.Get("source_id"), r.query.Get("entity_id"));
  if (!link) return WriteError(w, r, link.error());
  http::WriteJSON(w, 200, core::Json{{"source_link", simulation::ToJson(*link)}});
}

void SimulationHandler::HandleSceneEvaluation(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectOwned(w, r) || !HaveScenes(w, r)) return;
  auto evaluation = deps_.scenes->GetSceneEvaluation(r.ctx, r.Param("id"), r.Param("instance_id"));
  if (!evaluation) return WriteError(w, r, evaluation.error());
  // The evaluation carries its own error beside the value, as in HandleSceneOperation. Without
  // this test a value that comes with an error would be answered as a 200.
  if (evaluation->error) return WriteError(w, r, *evaluation->error);
  http::WriteJSON(w, 200, core::Json{{"evaluation", simulation::ToJson(evaluation->value)}});
}

void SimulationHandler::HandleRobots(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectOwned(w, r) || !HaveScenes(w, r)) return;
  auto robots = deps_.scenes->Robots(r.ctx, r.Param("id"), r.Param("instance_id"));
  if (!robots) return WriteError(w, r, robots.error());
  core::Json list = core::Json::array();
  for (const auto& robot : *robots) list.push_back(robotruntime::ToJson(robot));
  http::WriteJSON(w, 200, core::Json{{"robots", std::move(list)}});
}

void SimulationHandler::HandleRobotState(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectOwned(w, r) || !HaveScenes(w, r)) return;
  auto state = deps_.scenes->RobotState(r.ctx, r.Param("id"), r.Param("instance_id"), r.Param("robot_id"));
  if (!state) return WriteError(w, r, state.error());
  http::WriteJSON(w, 200, core::Json{{"state", simulation::ToJson(*state)}});
}

void SimulationHandler::HandleRobotSensors(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectOwned(w, r) || !HaveScenes(w, r)) return;
  auto sensors = deps_.scenes->RobotSensors(r.ctx, r.Param("id"), r.Param("instance_id"), r.Param("robot_id"));
  if (!sensors) return WriteError(w, r, sensors.error());
  core::Json list = core::Json::array();
  for (const auto& sensor : *sensors) list.push_back(simulation::ToJson(sensor));
  http::WriteJSON(w, 200, core::Json{{"sensors", std::move(list)}});
}

void SimulationHandler::HandleRobotCommand(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectWritable(w, r)) return;
  simulation::RobotDebugCommand command;
  // Robot commands have a body limit of their own, since a trajectory can hold many points. The
  // key list has to follow the fields of RobotDebugCommand, as in HandleStartScene.
  const bool decoded = http::handlers::DecodeJSONWith(w, r, kRobotCommandBodyLimit, [&command](const core::Json& v) {
    return DecodeKnownKeys(v,
                           {"command_id", "scene_generation", "type", "timeout_seconds", "joint_trajectory",
                            "base_trajectory", "gripper_command"},
                           command);
  });
  if (!decoded || !HaveScenes(w, r)) return;
  const std::string project_id = r.Param("id");
  auto record =
      deps_.scenes->SubmitRobotCommand(r.ctx, project_id, r.Param("instance_id"), r.Param("robot_id"), command);
  if (!record) return WriteError(w, r, record.error());
  core::Json json = simulation::ToJson(*record);
  // The event says accepted, and the status is 202: the command has been taken over but need not
  // be finished. Clients follow it through HandleRobotCommandState with the command_id from the
  // record.
  Publish(project_id, "robot_command", record->command_id, record->scene_generation,
          "simulation.robot.command.accepted", json);
  http::WriteJSON(w, 202, core::Json{{"command", std::move(json)}});
}

void SimulationHandler::HandleRobotCommandState(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectOwned(w, r) || !HaveScenes(w, r)) return;
  auto record = deps_.scenes->RobotCommand(r.ctx, r.Param("id"), r.Param("instance_id"), r.Param("robot_id"),
                                           r.Param("command_id"));
  if (!record) return WriteError(w, r, record.error());
  http::WriteJSON(w, 200, core::Json{{"command", simulation::ToJson(*record)}});
}

void SimulationHandler::HandleRobotCommandStop(http::ResponseWriter& w, http::Request& r) {
  // Stopping takes no body; the path names the command completely. It needs a writable project,
  // whereas reading the same command's state needs ownership only.
  if (!ProjectWritable(w, r) || !HaveScenes(w, r)) return;
  const std::string project_id = r.Param("id");
  auto record = deps_.scenes->StopRobotCommand(r.ctx, project_id, r.Param("instance_id"), r.Param("robot_id"),
                                               r.Param("command_id"));
  if (!record) return WriteError(w, r, record.error());
  core::Json json = simulation::ToJson(*record);
  Publish(project_id, "robot_command", record->command_id, record->scene_generation, "simulation.robot.command.stopped",
          json);
  http::WriteJSON(w, 200, core::Json{{"command", std::move(json)}});
}

void SimulationHandler::HandleRobotHold(http::ResponseWriter& w, http::Request& r) {
  if (!ProjectWritable(w, r)) return;
  HoldRequest request;
  if (!http::handlers::DecodeJSON(w, r, request, kBodyLimit) || !HaveScenes(w, r)) return;
  const std::string project_id = r.Param("id");
  // A hold is recorded like any other robot command, so the answer, the event's resource type and
  // its revision have the same shape as for a submitted one. The generation from the body tells
  // the service which run of the scene the caller means.
  auto record =
      deps_.scenes->HoldRobot(r.ctx, project_id, r.Param("instance_id"), r.Param("robot_id"), request.scene_generation);
  if (!record) return WriteError(w, r, record.error());
  core::Json json = simulation::ToJson(*record);
  Publish(project_id, "robot_command", record->command_id, record->scene_generation, "simulation.robot.hold", json);
  http::WriteJSON(w, 200, core::Json{{"command", std::move(json)}});
}

}  // namespace talveron::server::simapi
