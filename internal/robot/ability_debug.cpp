// Ability debugging of the robot service.
#include "internal/robot/ability_debug.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "internal/robot/errors.h"
#include "internal/robot/service.h"
#include "internal/store/errors.h"
#include "internal/store/robot_pilots.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"
#include "pkg/pilotproto/pilotproto.h"

namespace talveron::robot {

namespace {

// The text at key of an object; empty when absent or not a text.
std::string DebugText(const core::Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// The first ability entry whose "instance_id" is the text id.
const core::Json* FindAbilityInstance(const core::Json& abilities, const std::string& id) {
  // A value that is no array, null included, holds no instances, so a start fails with the same
  // ErrNotFound as for an unknown id.
  if (!abilities.is_array()) return nullptr;
  for (const auto& entry : abilities) {
    if (!entry.is_object()) continue;
    auto it = entry.find("instance_id");
    // is_string is tested before the text is read, so an entry with the number 7 does not match
    // the id "7". The result points into abilities, which must stay alive and unchanged while it
    // is used.
    if (it != entry.end() && it->is_string() && it->get<std::string>() == id) return &entry;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> DeclaredAbilityTasks(const core::Json& tasks) {
  std::vector<std::string> out;
  if (!tasks.is_array()) return out;
  // Settled over the whole array before the loop starts, because a later element can change what
  // happens to an earlier one: ["","Pick"] keeps its empty name, while ["","Pick",1] yields just
  // "Pick".
  const bool all_texts = std::all_of(tasks.begin(), tasks.end(), [](const core::Json& t) { return t.is_string(); });
  for (const auto& task : tasks) {
    if (!task.is_string()) continue;
    std::string name = task.get<std::string>();
    if (all_texts || !name.empty()) out.push_back(std::move(name));
  }
  return out;
}

int64_t AbilityDebugRevision(const core::Json& revision) {
  int64_t value = 0;
  // Unsigned values are kept out of this branch: 9223372036854775808 read as int64_t would wrap to
  // a negative number, so the next branch checks the range before it converts.
  if (revision.is_number_integer() && !revision.is_number_unsigned()) {
    value = revision.get<int64_t>();
  } else if (revision.is_number_unsigned()) {
    const uint64_t u = revision.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) value = static_cast<int64_t>(u);
  } else if (revision.is_number_float()) {
    // -2^63 and 2^63 are exact as doubles; anything outside [-2^63, 2^63)
    // has no 64-bit integer part and counts as no number.
    constexpr double kLimit = 9223372036854775808.0;
    const double d = revision.get<double>();
    // Converting a double outside the target range is undefined in C++, so the check must come
    // before the cast. The upper bound is exclusive because 2^63 is one more than the largest
    // int64_t. 7.9 becomes 7 and -0.5 becomes 0, which the last line raises to 1.
    if (std::isfinite(d) && d >= -kLimit && d < kLimit) value = static_cast<int64_t>(std::trunc(d));
  }
  return std::max<int64_t>(value, 1);
}

// The checks run from the robot down to the task and the first to fail decides the error, so a
// busy robot is reported before an unknown ability. Nothing is sent or published until all of them
// have passed.
core::Result<core::Json> Service::StartAbilityDebug(const std::string& robot_id, const std::string& ability_instance_id,
                                                    const std::string& task_name, const core::Json& input) {
  auto pilot = pilots_.GetActiveRobotPilot(robot_id);
  if (!pilot) return core::Fail(pilot.error());
  if (!IsOnline(pilot->pilot_instance_id)) return core::Fail(ErrPilotOffline);
  // Only the stored record counts: admissions and runs holding the robot
  // are the pilot's to refuse.
  if (!pilot->current_execution_id.empty() || pilot->robot_status == "busy" || pilot->robot_status == "stopping") {
    return core::Fail(ErrRobotBusy);
  }
  const core::Json* ability = FindAbilityInstance(pilot->abilities, ability_instance_id);
  if (ability == nullptr) return core::Fail(store::ErrNotFound);
  // An entry without "tasks" is treated as declaring none, so the start then fails as an unknown
  // task and not as a missing ability.
  auto tasks_value = ability->find("tasks");
  const std::vector<std::string> tasks =
      tasks_value == ability->end() ? std::vector<std::string>{} : DeclaredAbilityTasks(*tasks_value);
  const bool declared = std::find(tasks.begin(), tasks.end(), task_name) != tasks.end();
  // The two control tasks are refused even when the ability declares them.
  if (!declared || task_name == kAbilityTaskGetExecution || task_name == kAbilityTaskStopExecution) {
    return core::Fail(ErrAbilityTaskUnknown);
  }

  core::Json record = core::Json::object();
  record["id"] = core::NewID("debug-");
  record["robot_id"] = robot_id;
  record["ability_instance_id"] = ability_instance_id;
  record["task_name"] = task_name;
  record["status"] = "starting";
  // Null input is sent as {}; other values go to the pilot as given.
  record["input"] = input.is_null() ? core::Json::object() : input;
  record["revision"] = 1;
  record["started_at"] = Now().FormatRFC3339Nano();

  // Sending comes before publishing, so a full command queue fails the start without a "started"
  // event. Success means that the command was queued, hence the record's status "starting".
  if (auto sent = SendCommand(pilot->pilot_instance_id, std::string(pilotproto::kCmdAbilityDebugStart), record);
      !sent) {
    return core::Fail(sent.error());
  }
  const std::string id = record["id"].get<std::string>();
  PublishDevice(kAbilityDebugResource, id, "ability_debug.started", 1, core::Json{{"debug", record}});
  return record;
}

// Unlike a start, this checks neither the robot's status nor the debug id, so a busy robot can
// still be told to stop.
core::Result<core::Json> Service::StopAbilityDebug(const std::string& robot_id, const std::string& debug_id) {
  auto pilot = pilots_.GetActiveRobotPilot(robot_id);
  if (!pilot) return core::Fail(pilot.error());
  if (!IsOnline(pilot->pilot_instance_id)) return core::Fail(ErrPilotOffline);

  core::Json record = core::Json::object();
  record["id"] = debug_id;
  record["robot_id"] = robot_id;
  record["status"] = "stopping";
  // One above the 1 of a start; the event below must carry the same number.
  record["revision"] = 2;
  if (auto sent = SendCommand(pilot->pilot_instance_id, std::string(pilotproto::kCmdAbilityDebugStop),
                              core::Json{{"debug_id", debug_id}});
      !sent) {
    return core::Fail(sent.error());
  }
  PublishDevice(kAbilityDebugResource, debug_id, "ability_debug.stopping", 2, core::Json{{"debug", record}});
  return record;
}

core::Status Service::HandleAbilityDebugStatus(const std::string& pilot_instance_id, const core::Json& payload) {
  auto debug = payload.is_object() ? payload.find("debug") : payload.end();
  if (!payload.is_object() || debug == payload.end() || !debug->is_object()) {
    return core::Fail("ability.debug.status 缺少 debug");
  }
  auto pilot = pilots_.GetRobotPilot(pilot_instance_id);
  if (!pilot) return core::Fail(pilot.error());
  const std::string robot_id = DebugText(*debug, "robot_id");
  // A report that names no robot passes; one that names a robot must name the one on the reporting
  // pilot's record.
  if (!robot_id.empty() && robot_id != pilot->robot_id) return core::Fail("Ability debug 不属于当前 Pilot Robot");
  const std::string id = DebugText(*debug, "id");
  const std::string status = DebugText(*debug, "status");
  if (id.empty() || status.empty()) return core::Fail("Ability debug 状态缺少 id 或 status");
  auto revision = debug->find("revision");
  const int64_t resource_revision = AbilityDebugRevision(revision == debug->end() ? core::Json() : *revision);
  // The status becomes the end of the event type, so "running" gives "ability_debug.running". The
  // report is passed on whole: a revision of 7.9 stays in the payload while the event itself
  // carries 7.
  PublishDevice(kAbilityDebugResource, id, kAbilityDebugEventPrefix + status, resource_revision,
                core::Json{{"debug", *debug}});
  return core::Ok();
}

}  // namespace talveron::robot
