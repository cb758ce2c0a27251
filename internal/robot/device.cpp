// The device view, the device snapshot and the device event stream.
#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <utility>

#include "fmt/format.h"
#include "internal/robot/device.h"
#include "internal/robot/execution_status.h"
#include "internal/robot/service.h"
#include "internal/store/admission.h"
#include "internal/store/enrollments.h"
#include "internal/store/errors.h"
#include "internal/store/robot_executions.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/robot_skill_packages.h"
#include "internal/store/runs.h"
#include "internal/store/runtime_instances.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"

namespace talveron::robot {

namespace {

// The ToJson overload is picked by the element type, so one helper serves skills, desires,
// packages and executions.
template <typename T>
core::Json JsonList(const std::vector<T>& items) {
  // Starts as an array and not as null, so an empty vector is written as [].
  core::Json out = core::Json::array();
  for (const auto& item : items) out.push_back(ToJson(item));
  return out;
}

// Whether an ability entry counts as healthy: its boolean "healthy" when it
// has one, else "health" "healthy", else "state" "Running".
bool AbilityHealthy(const core::Json& entry) {
  if (!entry.is_object()) return false;
  // A boolean "healthy" settles the matter, even when it is false: {"healthy": false, "state":
  // "Running"} is not healthy. A "healthy" of another type is passed over and the other keys
  // decide.
  if (auto h = entry.find("healthy"); h != entry.end() && h->is_boolean()) return h->get<bool>();
  // Another "health" value does not end the search: {"health": "unknown", "state": "Running"}
  // still counts as healthy through its state.
  if (auto h = entry.find("health"); h != entry.end() && h->is_string() && h->get<std::string>() == "healthy") {
    return true;
  }
  auto s = entry.find("state");
  return s != entry.end() && s->is_string() && s->get<std::string>() == "Running";
}

// Turns a missing list into [] for the clients. Any other value passes through unchanged, even one
// that is not an array, which is why DeviceView checks is_array before it walks the abilities.
core::Json ListOrEmpty(const core::Json& value) { return value.is_null() ? core::Json::array() : value; }

// "YYYYMMDDTHHMMSS.nnnnnnnnn" in UTC.
std::string EventStamp(core::Time t) {
  std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  // gmtime_r fills the caller's own tm, so events published at the same time on several threads do
  // not share a buffer.
  gmtime_r(&secs, &tm);
  // tm counts years from 1900 and months from 0, so January 2026 arrives as 126 and 0 and is
  // written as 202601. The nanoseconds are padded to nine digits: 5 becomes 000000005.
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}.{:09d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, t.Nanosecond());
}

}  // namespace

core::Json ToJson(const DeviceEvent& e) {
  // The assignments below set the order of the keys in the output, so moving one changes what
  // clients receive.
  core::Json out = core::Json::object();
  out["id"] = e.id;
  out["sequence"] = e.sequence;
  out["resource_type"] = e.resource_type;
  out["resource_id"] = e.resource_id;
  out["resource_revision"] = e.resource_revision;
  out["type"] = e.type;
  out["occurred_at"] = e.occurred_at.FormatRFC3339Nano();
  out["payload"] = e.payload;
  return out;
}

core::Json ToJson(const DeviceSnapshot& s) {
  core::Json out = core::Json::object();
  out["snapshot_version"] = s.snapshot_version;
  out["event_sequence"] = s.event_sequence;
  // Assigned before the loop, so that a snapshot without robots has [] here. The views are JSON
  // already and need no conversion.
  out["robots"] = core::Json::array();
  for (const auto& view : s.robots) out["robots"].push_back(view);
  out["skill_packages"] = JsonList(s.skill_packages);
  out["executions"] = JsonList(s.executions);
  return out;
}

// The view of a robot known through a runtime instance alone. It uses the keys of DeviceView so
// that clients can read both alike, except that "configuration" is left out, and it fills what a
// pilot would report with zeros and empty lists.
core::Json Service::RuntimeDeviceView(const robotruntime::RuntimeInstance& inst) {
  const std::string& status = inst.status.String();
  // An ended instance has no pilot to wait for, so its pilot is shown as "offline". In the other
  // states the pilot is shown as "connecting".
  const bool ended = status == "failed" || status == "stopped" || status == "interrupted";
  core::Json view = core::Json::object();
  view["robot_id"] = inst.robot_id;
  view["display_name"] = inst.robot_id;
  view["model"] = inst.robot_model;
  view["backend"] = inst.backend;
  view["environment"] = inst.kind.empty() ? "unknown" : inst.kind;
  view["status"] = status;
  view["revision"] = inst.revision;
  view["pilot"] = {{"instance_id", inst.pilot_instance_id}, {"status", ended ? "offline" : "connecting"}};
  // With no pilot to report on the framework, the instance's own status is shown, and no abilities
  // are counted.
  view["ability_framework"] = {{"status", status}, {"healthy_instances", 0}, {"total_instances", 0}};
  view["skill_catalog_revision"] = 0;
  view["ability_catalog_revision"] = 0;
  view["installed_skills"] = core::Json::array();
  view["desired_skills"] = core::Json::array();
  view["abilities"] = core::Json::array();
  view["sensors"] = core::Json::array();
  view["runtime_instance"] = robotruntime::ToJson(inst);
  view["current_execution_id"] = "";
  view["progress"] = nullptr;
  return view;
}

// Joins the pilot's record with its runtime, skills, executions and conversation run. The pilot
// comes by value because the function overwrites its statuses for display; the caller's record
// must not change. A missing runtime or run is normal, while other store errors fail the whole
// view.
core::Result<core::Json> Service::DeviceView(store::RobotPilot pilot) {
  auto latest = runtime_instances_.GetLatestRuntimeByRobot(core::Context::Background(), pilot.robot_id);
  if (latest) {
    // The newest runtime in the store replaces the one the caller may have filled in. When the
    // store has none, the caller's stays.
    pilot.runtime_instance = *latest;
  } else if (!core::Is(latest.error(), robotruntime::ErrInstanceNotFound)) {
    return core::Fail(latest.error());
  }
  // Installed skills belong to the pilot instance and desires to the robot, hence the different
  // ids. A new pilot for the same robot keeps the desires but brings its own installed list.
  auto installed = pilots_.ListRobotPilotSkills(pilot.pilot_instance_id);
  if (!installed) return core::Fail(installed.error());
  auto desired = enrollments_.ListRobotDesiredSkills(pilot.robot_id);
  if (!desired) return core::Fail(desired.error());
  auto executions = executions_.ListRobotExecutions("", pilot.robot_id, kViewExecutions);
  if (!executions) return core::Fail(executions.error());

  // Points into *executions, which must stay unchanged until the fields are copied at the end.
  const store::RobotExecution* current = nullptr;
  for (const auto& e : *executions) {
    // Takes the first entry that meets either condition. In a list of e1 (active) and e2, with the
    // pilot naming e2, the choice is e1, because the loop stops there. The empty check keeps a
    // pilot without a current execution from matching by id.
    if ((!pilot.current_execution_id.empty() && e.id == pilot.current_execution_id) ||
        ActiveExecutionStatus(e.status)) {
      current = &e;
      break;
    }
  }

  // A live session decides whether the pilot is online, not the stored status, which can still say
  // "online" after the session is gone.
  const bool live = IsOnline(pilot.pilot_instance_id);
  core::Json abilities = ListOrEmpty(pilot.abilities);
  if (!live) {
    pilot.status = "offline";
    pilot.robot_status = "offline";
    pilot.ability_framework_status = "offline";
    if (abilities.is_array()) {
      // Rewrites the four keys together, so that no old "healthy" or "Running" is left to
      // contradict the offline pilot. The loop changes the local copy; entries that are not
      // objects are left as they are.
      for (auto& entry : abilities) {
        if (!entry.is_object()) continue;
        entry["status"] = "offline";
        entry["health"] = "unknown";
        entry["state"] = "Unknown";
        entry["healthy"] = false;
      }
    }
  }
  int64_t healthy = 0;
  int64_t total = 0;
  if (abilities.is_array()) {
    total = static_cast<int64_t>(abilities.size());
    // An offline pilot keeps its total but counts none as healthy: three stored abilities show as
    // 0 of 3.
    if (live) healthy = std::count_if(abilities.begin(), abilities.end(), AbilityHealthy);
  }
  std::string status = pilot.robot_status;
  // Reached with an empty status only for a live pilot, since the offline branch has already
  // filled it in.
  if (status.empty()) status = pilot.status == "online" ? "idle" : "offline";

  core::Json view = core::Json::object();
  view["robot_id"] = pilot.robot_id;
  view["display_name"] = pilot.display_name;
  view["model"] = pilot.robot_model;
  view["backend"] = pilot.backend;
  // Derived from the backend alone: "real" gives "real", and other values, such as "mujoco" or an
  // empty one, give "simulation".
  view["environment"] = pilot.backend == "real" ? "real" : "simulation";
  view["status"] = status;
  view["revision"] = pilot.revision;
  view["pilot"] = {{"instance_id", pilot.pilot_instance_id},
                   {"status", pilot.status},
                   {"version", pilot.pilot_version},
                   {"last_heartbeat_at", pilot.last_seen_at.FormatRFC3339Nano()}};
  view["ability_framework"] = {
      {"status", pilot.ability_framework_status}, {"healthy_instances", healthy}, {"total_instances", total}};
  view["skill_catalog_revision"] = pilot.skill_catalog_revision;
  view["ability_catalog_revision"] = pilot.ability_catalog_revision;
  view["installed_skills"] = JsonList(*installed);
  view["desired_skills"] = JsonList(*desired);
  view["abilities"] = abilities;
  view["sensors"] = ListOrEmpty(pilot.sensors);
  view["configuration"] = pilot.configuration;
  // null when neither the store nor the caller supplied an instance, so the key is present in both
  // cases.
  view["runtime_instance"] = pilot.runtime_instance ? robotruntime::ToJson(*pilot.runtime_instance) : core::Json();
  view["current_execution_id"] = pilot.current_execution_id;
  // Set here to fix its place among the keys. A current execution replaces the value below without
  // moving the key.
  view["progress"] = nullptr;

  auto run = store_admission_.GetRobotConversationRun(pilot.robot_id);
  if (run) {
    view["current_run"] = store::ToJson(*run);
    view["run_id"] = run->id;
    view["project_id"] = run->project_id;
    view["conversation_id"] = run->conversation_id;
    // A conversation run occupies the robot even if the pilot calls itself idle. Other statuses
    // say more than "busy" and are kept, and an offline robot stays offline.
    if (live && status == "idle") view["status"] = "busy";
  } else if (!core::Is(run.error(), store::ErrNotFound)) {
    return core::Fail(run.error());
  }
  if (current != nullptr) {
    // Comes after the run on purpose of order: when both exist, the execution's project_id
    // replaces the one from the run.
    view["project_id"] = current->project_id;
    view["task_id"] = current->task_id;
    view["current_stage"] = current->stage;
    view["progress"] = current->progress ? core::Json(*current->progress) : core::Json();
  }
  return view;
}

core::Result<DeviceSnapshot> Service::GetDeviceSnapshot() {
  DeviceSnapshot snap;
  // Read first: an event published while the lists are read is either in
  // the lists or numbered above this value.
  snap.event_sequence = device_sequence_.load();

  auto pilots = pilots_.ListRobotPilots();
  if (!pilots) return core::Fail(pilots.error());
  auto instances = runtime_instances_.ListRuntimeInstances(core::Context::Background());
  if (!instances) return core::Fail(instances.error());

  std::map<std::string, robotruntime::RuntimeInstance> runtime_by_robot;
  // try_emplace keeps the first instance listed for a robot and ignores later ones.
  for (const auto& inst : *instances) runtime_by_robot.try_emplace(inst.robot_id, inst);
  std::map<std::string, const store::RobotPilot*> kept;
  for (const auto& p : *pilots) {
    auto [it, inserted] = kept.try_emplace(p.robot_id, &p);
    // Of several pilots for one robot, the one seen last is kept; with equal times the first
    // listed stays. The pointers refer into *pilots, which is not changed while they are used.
    if (!inserted && p.last_seen_at.After(it->second->last_seen_at)) it->second = &p;
  }
  for (const auto& [robot_id, p] : kept) {
    store::RobotPilot pilot = *p;
    if (auto rt = runtime_by_robot.find(robot_id); rt != runtime_by_robot.end()) {
      pilot.runtime_instance = rt->second;
      // Removing the instance leaves in the map just the robots without a pilot, which get a
      // RuntimeDeviceView below. Without this a robot could appear twice.
      runtime_by_robot.erase(rt);
    }
    auto view = DeviceView(std::move(pilot));
    // One view that cannot be built fails the whole snapshot, so a client does not mistake a
    // missing robot for a removed one.
    if (!view) return core::Fail(view.error());
    snap.robots.push_back(std::move(*view));
  }
  for (const auto& [robot_id, inst] : runtime_by_robot) snap.robots.push_back(RuntimeDeviceView(inst));
  // Robots with pilots and robots with a runtime alone were added as two groups, each in its own
  // order. Sorting merges them by robot_id, a key that both kinds of view set.
  std::stable_sort(snap.robots.begin(), snap.robots.end(), [](const core::Json& a, const core::Json& b) {
    return a["robot_id"].get<std::string>() < b["robot_id"].get<std::string>();
  });

  auto packages = skill_packages_.ListRobotSkillPackages();
  if (!packages) return core::Fail(packages.error());
  snap.skill_packages = std::move(*packages);
  auto executions = executions_.ListRobotExecutions("", "", kSnapshotExecutions);
  if (!executions) return core::Fail(executions.error());
  snap.executions = std::move(*executions);
  return snap;
}

// Prefers the pilot's view and falls back to the newest runtime instance. The fallback is tried
// after whatever error the pilot lookup gave, so that error comes out only when there is no
// runtime either.
core::Result<core::Json> Service::Device(const std::string& robot_id) {
  auto pilot = pilots_.GetActiveRobotPilot(robot_id);
  if (pilot) return DeviceView(std::move(*pilot));
  auto inst = runtime_instances_.GetLatestRuntimeByRobot(core::Context::Background(), robot_id);
  if (inst) return RuntimeDeviceView(*inst);
  if (!core::Is(inst.error(), robotruntime::ErrInstanceNotFound)) return core::Fail(inst.error());
  if (!core::Is(pilot.error(), store::ErrNotFound)) return core::Fail(pilot.error());
  // Both lookups found nothing, so callers can test for one error instead of two.
  return core::Fail(store::ErrNotFound);
}

core::Result<DeviceSubscription> Service::SubscribeDevices(int64_t after) {
  auto queue = std::make_shared<DeviceQueue>(kDeviceQueueSize);
  {
    core::MutexLock lock(mu_);
    // Read under the lock that publishing holds while it offers, so no
    // event numbered above the cursor can miss the new queue.
    const int64_t current = device_sequence_.load();
    // With the counter at 10, the cursors -1 and 11 are refused here and 7 is refused by the next
    // check as a gap, since past events are not kept. 10 continues without loss, and 0 means from
    // now on, whatever the counter says.
    if (after < 0 || after > current) return core::Fail("设备事件游标非法");
    if (after != 0 && after != current) return core::Fail("设备事件存在缺口，请重新读取快照");
    subscribers_.insert(queue);
  }
  DeviceSubscription sub;
  sub.events = queue;
  // The weak pointer lets the queue be freed once the set and the client have let go of it. The
  // captured this means that cancel must not be called after the service is gone.
  sub.cancel = [this, weak = std::weak_ptr<DeviceQueue>(queue)] {
    auto q = weak.lock();
    if (!q) return;
    core::MutexLock lock(mu_);
    // erase returns 0 when the queue has already been removed, so a second cancel does not close
    // it again.
    if (subscribers_.erase(q) > 0) q->Close();
  };
  return sub;
}

void Service::PublishDevice(const std::string& resource_type, const std::string& resource_id,
                            const std::string& event_type, int64_t revision, core::Json payload) {
  DeviceEvent event;
  event.resource_type = resource_type;
  event.resource_id = resource_id;
  event.resource_revision = revision;
  event.type = event_type;
  event.payload = std::move(payload);
  event.occurred_at = Now();
  // A shared lock is enough for reading the set, and lets publishers run side by side, while
  // SubscribeDevices and cancel, which change the set, wait. The rest of the event is prepared
  // before it to keep the locked part short.
  core::ReaderLock lock(mu_);
  // fetch_add returns the old value, so the first event gets 0 + 1 = 1. The counter moves even
  // without subscribers, which is how a client that reads a snapshot later notices that it has
  // missed something.
  event.sequence = device_sequence_.fetch_add(1) + 1;
  event.id = "device-event-" + EventStamp(event.occurred_at) + "-" + std::to_string(event.sequence);
  for (const auto& queue : subscribers_) (void)queue->Offer(event);  // a full queue loses the event
}

void Service::PublishPilotView(const std::string& event_type, const std::string& resource_type,
                               const store::RobotPilot& pilot) {
  auto view = DeviceView(pilot);
  // The event is dropped when its view cannot be built. No number has been taken at this point, so
  // the sequence shows no gap.
  if (!view) return;
  core::Json payload = core::Json::object();
  payload["robot"] = std::move(*view);
  PublishDevice(resource_type.empty() ? "robot" : resource_type, pilot.robot_id, event_type, pilot.revision,
                std::move(payload));
}

core::Status Service::PublishRuntimeEvent(const core::Context&, const robotruntime::Event& event) {
  core::Json payload = core::Json::object();
  payload["runtime_instance"] = robotruntime::ToJson(event.runtime_instance);
  payload["robot_id"] = event.robot_id;
  // The payload is copied here, not moved, because the project stream below sends the same one.
  PublishDevice("robot_runtime_instance", event.runtime_instance.instance_id, event.type,
                event.runtime_instance.revision, payload);
  if (!event.project_id.empty()) {
    events_.PublishRobotEvent(event.project_id, "robot_runtime_instance", event.runtime_instance.instance_id,
                              event.type, event.runtime_instance.revision, payload);
  }
  return core::Ok();
}

size_t Service::DeviceSubscribers() const {
  // The set may be changed by a subscribe or cancel on another thread, so even its size is read
  // under the lock.
  core::ReaderLock lock(mu_);
  return subscribers_.size();
}

}  // namespace talveron::robot
