/*
 * Keeps the connection state of robot pilots in step between the session table, the stored records
 * and the published events. Registration puts a new session in the table, evicts the robot's older
 * ones, then saves and announces the pilot; heartbeats merge reports into the session's copy, and
 * the end of the connection turns that copy into an offline record. Execution marks overwrite the
 * copy as well. The common pattern is to change the session under mu_, release it, and then save,
 * publish and notify from a local copy. Sessions are told apart by pointer, so a replaced
 * connection cannot end its successor.
 */
#include "internal/robot/service.h"

#include <algorithm>
#include <utility>

#include "internal/robot/errors.h"
#include "internal/robot/skill_packages.h"
#include "internal/store/enrollments.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/runtime_instances.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"

namespace talveron::robot {

namespace {

constexpr const char* kOnline = "online";
constexpr const char* kOffline = "offline";

bool Blank(const std::string& s) { return core::TrimUnicodeSpace(s).empty(); }

core::Json DesiredSkillsJson(const std::vector<store::RobotDesiredSkill>& skills) {
  core::Json out = core::Json::array();
  for (const auto& s : skills) out.push_back(store::ToJson(s));
  return out;
}

// An absent instance becomes JSON null, so gaining or losing one counts as a change in
// PilotStatusChanged.
core::Json RuntimeJson(const std::optional<robotruntime::RuntimeInstance>& inst) {
  return inst ? robotruntime::ToJson(*inst) : core::Json(nullptr);
}

}  // namespace

bool IsSkillCommandType(std::string_view type) {
  return std::find(std::begin(kSkillCommandTypes), std::end(kSkillCommandTypes), type) != std::end(kSkillCommandTypes);
}

// Every area pointer is dereferenced here, so a null one breaks construction itself and not some
// later call.
Service::Service(StoreAreas store, robot::EventSink& events, const core::Clock& clock, log::Logger logger)
    : pilots_(*store.pilots),
      executions_(*store.executions),
      skill_packages_(*store.skill_packages),
      enrollments_(*store.enrollments),
      runtime_instances_(*store.runtime_instances),
      store_admission_(*store.admission),
      runs_(*store.runs),
      workflows_(*store.workflows),
      projects_(*store.projects),
      artifacts_(*store.artifacts),
      events_(events),
      clock_(clock),
      logger_(std::move(logger)) {}

// Waits in the body, before any member is destroyed, so background tasks end while the service is
// still whole.
Service::~Service() { background_.Wait(); }

core::Time Service::Now() const { return clock_.Now(); }

// The status alone is not enough: Heartbeat cannot clear current_execution_id, so a pilot
// reporting "idle" while its record still names an execution stays unavailable until MarkPilot
// empties the id.
bool Service::PilotAvailable(const store::RobotPilot& p) {
  return p.status == "online" && p.robot_status == "idle" && p.current_execution_id.empty() &&
         p.ability_framework_status == "ready";
}

// Heartbeat raises the revision and publishes only when this is true. A new field of the record
// must be added here, or its changes will be saved without an event. The order of the desired
// skills counts, since they are compared as arrays.
bool Service::PilotStatusChanged(const store::RobotPilot& a, const store::RobotPilot& b) {
  return a.pilot_instance_id != b.pilot_instance_id || a.robot_id != b.robot_id || a.display_name != b.display_name ||
         a.robot_model != b.robot_model || a.backend != b.backend || a.pilot_version != b.pilot_version ||
         a.status != b.status || a.robot_status != b.robot_status ||
         a.ability_framework_status != b.ability_framework_status ||
         a.skill_catalog_revision != b.skill_catalog_revision ||
         a.ability_catalog_revision != b.ability_catalog_revision || a.current_execution_id != b.current_execution_id ||
         a.abilities != b.abilities || a.sensors != b.sensors || a.configuration != b.configuration ||
         DesiredSkillsJson(a.desired_skills) != DesiredSkillsJson(b.desired_skills) ||
         RuntimeJson(a.runtime_instance) != RuntimeJson(b.runtime_instance);
}

core::Result<PilotRegistration> Service::Connect(store::RobotPilot pilot) {
  return ConnectPilot(std::move(pilot), {}, false);
}

core::Result<PilotRegistration> Service::ConnectWithSkillSnapshot(store::RobotPilot pilot,
                                                                  std::vector<store::RobotPilotSkill> skills) {
  return ConnectPilot(std::move(pilot), std::move(skills), true);
}

// Shared by both ways to connect. skills_reported separates "no report", which leaves the stored
// skills alone, from an empty report, which replaces them with nothing.
core::Result<PilotRegistration> Service::ConnectPilot(store::RobotPilot pilot,
                                                      std::vector<store::RobotPilotSkill> skills,
                                                      bool skills_reported) {
  if (Blank(pilot.pilot_instance_id) || Blank(pilot.robot_id)) return core::Fail("pilot_instance_id 和 robot_id 必填");
  const core::Time t = Now();
  const std::string id = pilot.pilot_instance_id;

  // The runtime instance is the server's to know, never the pilot's to say.
  pilot.runtime_instance.reset();
  auto latest = runtime_instances_.GetLatestRuntimeByRobot(core::Context::Background(), pilot.robot_id);
  // Only an instance that belongs to this very pilot is checked and attached; one started for
  // another pilot of the robot neither refuses the registration nor appears in the record.
  if (latest && latest->pilot_instance_id == id) {
    const std::string& status = latest->status.String();
    if (status != "starting" && status != "ready" && status != "degraded") {
      return core::Fail("Runtime Instance 不接受 Pilot 注册: " + status);
    }
    pilot.runtime_instance = *latest;
  }

  // Continues the stored numbering: stored revision 7 gives 8. Without a stored record a reported
  // 3 stays 3, and 0 becomes 1. An execution the pilot does not mention is taken over from the
  // store, so a reconnect does not make a busy robot look free.
  if (auto stored = pilots_.GetRobotPilot(id); stored) {
    pilot.revision = stored->revision + 1;
    if (pilot.current_execution_id.empty()) pilot.current_execution_id = stored->current_execution_id;
  } else if (pilot.revision < 1) {
    pilot.revision = 1;
  }
  pilot.status = kOnline;
  pilot.last_seen_at = t;

  auto session = std::make_shared<PilotSession>();
  session->pilot = pilot;
  std::vector<std::shared_ptr<PilotSession>> evicted;
  {
    core::MutexLock lock(mu_);
    // Every other session of the robot is checked before any is touched, so
    // a refused registration leaves the table as it was.
    for (const auto& [other_id, other] : sessions_) {
      if (other_id == id || other->pilot.robot_id != pilot.robot_id) continue;
      if (!other->pilot.current_execution_id.empty()) {
        return core::Fail(core::Error::Wrap("Robot " + pilot.robot_id + " 尚有未确认执行", ErrRobotBusy));
      }
    }
    if (auto same = sessions_.find(id); same != sessions_.end()) {
      evicted.push_back(same->second);
      // Commands queued on the old session would otherwise stay pending and keep
      // SendSkillCommandOnce from sending the same skill command to the new one.
      RemoveSkillCommandsLocked(id);
    }
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->first != id && it->second->pilot.robot_id == pilot.robot_id) {
        evicted.push_back(it->second);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    sessions_[id] = session;
  }
  // Closed only after the table holds the new session: when an old connection then runs its
  // disconnect, Disconnect finds another pointer or none and publishes no "pilot.offline".
  for (const auto& old : evicted) old->Close();

  // The session is already in the table when the store is written, so each later failure must take
  // it out again. No offline event is needed, because "pilot.online" goes out only after the last
  // of these steps.
  auto undo = [&](core::Error err) -> core::Result<PilotRegistration> {
    DropSession(id, session);
    return core::Fail(std::move(err));
  };
  if (auto saved = pilots_.SaveRobotPilot(pilot); !saved) return undo(saved.error());
  if (skills_reported) {
    for (auto& skill : skills) {
      skill.pilot_instance_id = id;
      skill.updated_at = t;
    }
    if (auto replaced = pilots_.ReplaceRobotPilotSkills(id, std::move(skills)); !replaced)
      return undo(replaced.error());
  }
  auto desired = enrollments_.ListRobotDesiredSkills(pilot.robot_id);
  if (!desired) return undo(desired.error());
  // The pilot's own list only seeds an empty store; once the robot has stored desires, they win
  // and the reported ones are not saved.
  if (desired->empty()) {
    for (store::RobotDesiredSkill skill : pilot.desired_skills) {
      skill.robot_id = pilot.robot_id;
      skill.updated_at = t;
      if (auto saved = enrollments_.SaveRobotDesiredSkill(skill); !saved) return undo(saved.error());
    }
  }

  PublishPilotEvent("pilot.online", pilot);
  NotifyRobotAvailable(pilot);
  // Comes after the desires are stored and the session is in the table, since a pass reads the
  // former and needs the latter to send commands.
  StartDesiredSkillPass(pilot.robot_id);

  PilotRegistration reg;
  reg.commands = session->send;
  reg.closed = session->Closed();
  // Holds the session weakly, so keeping the registration's callback does not keep the session
  // alive. It uses the service through this and must not run after the service is gone.
  reg.disconnect = [this, id, weak = std::weak_ptr<PilotSession>(session)] {
    if (auto s = weak.lock()) Disconnect(id, s);
  };
  return reg;
}

void Service::DropSession(const std::string& pilot_instance_id, const std::shared_ptr<PilotSession>& expected) {
  {
    core::MutexLock lock(mu_);
    auto it = sessions_.find(pilot_instance_id);
    if (it != sessions_.end() && it->second == expected) sessions_.erase(it);
  }
  // Closes the session even when the table no longer holds it, so whoever waits on its closed
  // signal is released.
  expected->Close();
}

void Service::RemoveSkillCommandsLocked(const std::string& pilot_instance_id) {
  std::erase_if(commands_, [&](const auto& entry) {
    return entry.second.pilot_instance_id == pilot_instance_id && IsSkillCommandType(entry.second.command.type);
  });
}

void Service::Disconnect(const std::string& pilot_instance_id, const std::shared_ptr<PilotSession>& expected) {
  store::RobotPilot offline;
  {
    core::MutexLock lock(mu_);
    auto it = sessions_.find(pilot_instance_id);
    // Makes a repeated or late call harmless: once the session is removed or replaced, nothing is
    // saved or published for it.
    if (it == sessions_.end() || it->second != expected) return;
    sessions_.erase(it);
    RemoveSkillCommandsLocked(pilot_instance_id);
    expected->Close();
    offline = expected->pilot;
  }
  // current_execution_id is left as it was, so ConnectPilot can pick it up from the stored record
  // when the pilot returns. The revision goes on from the session's copy, for example 4 to 5.
  offline.status = kOffline;
  offline.robot_status = kOffline;
  offline.ability_framework_status = kOffline;
  offline.revision++;
  offline.last_seen_at = Now();
  // The offline record is best effort: the session has ended either way.
  (void)pilots_.SaveRobotPilot(offline);
  PublishPilotEvent("pilot.offline", offline);
}

core::Status Service::Heartbeat(const std::string& pilot_instance_id, const store::RobotPilot& update) {
  const core::Time t = Now();
  store::RobotPilot previous;
  store::RobotPilot merged;
  bool changed = false;
  {
    core::MutexLock lock(mu_);
    auto it = sessions_.find(pilot_instance_id);
    if (it == sessions_.end() || it->second->IsClosed()) return core::Fail(ErrPilotOffline);
    previous = it->second->pilot;
    merged = previous;
    merged.pilot_instance_id = pilot_instance_id;
    // An empty text means "not reported" and keeps the old value, so a heartbeat can change these
    // fields but not clear them. Null abilities or sensors and an empty desired skill list are
    // treated the same way.
    auto text = [](std::string& into, const std::string& value) {
      if (!value.empty()) into = value;
    };
    text(merged.display_name, update.display_name);
    text(merged.robot_model, update.robot_model);
    text(merged.backend, update.backend);
    text(merged.pilot_version, update.pilot_version);
    text(merged.robot_status, update.robot_status);
    text(merged.ability_framework_status, update.ability_framework_status);
    text(merged.current_execution_id, update.current_execution_id);
    if (!update.abilities.is_null()) merged.abilities = update.abilities;
    if (!update.sensors.is_null()) merged.sensors = update.sensors;
    if (!update.desired_skills.empty()) merged.desired_skills = update.desired_skills;
    if (update.runtime_instance) merged.runtime_instance = update.runtime_instance;
    // Unlike the fields above, the configuration is taken as reported, even when it is null.
    merged.configuration = update.configuration;
    // Catalog revisions never go back: 7 in the session and 5 in the report leaves 7.
    merged.skill_catalog_revision = std::max(previous.skill_catalog_revision, update.skill_catalog_revision);
    merged.ability_catalog_revision = std::max(previous.ability_catalog_revision, update.ability_catalog_revision);
    merged.status = kOnline;
    changed = PilotStatusChanged(previous, merged);
    // A heartbeat that brings nothing new keeps the revision and only refreshes last_seen_at.
    if (changed) merged.revision = previous.revision + 1;
    merged.last_seen_at = t;
    it->second->pilot = merged;
  }
  if (auto saved = pilots_.SaveRobotPilot(merged); !saved) return saved;
  if (changed) PublishPilotEvent("pilot.status", merged);
  // Tells the observer on the step from unavailable to available only, not on every heartbeat of
  // an idle robot; NotifyRobotAvailable checks the merged record itself.
  if (!PilotAvailable(previous)) NotifyRobotAvailable(merged);
  return core::Ok();
}

bool Service::IsOnline(const std::string& pilot_instance_id) const {
  core::ReaderLock lock(mu_);
  auto it = sessions_.find(pilot_instance_id);
  return it != sessions_.end() && !it->second->IsClosed();
}

// An empty id gives "idle", "robot.idle" and an availability notice; an id such as "e7" gives
// "busy" and "robot.busy" without one.
void Service::SetPilotExecution(const std::string& execution_id, store::RobotPilot pilot) {
  const bool idle = execution_id.empty();
  MarkPilot(execution_id, std::move(pilot), idle ? "idle" : "busy", idle ? "robot.idle" : "robot.busy", idle);
}

void Service::SetPilotInterrupted(const std::string& execution_id, store::RobotPilot pilot) {
  MarkPilot(execution_id, std::move(pilot), "interrupted", "robot.interrupted", false);
}

void Service::MarkPilot(std::string execution_id, store::RobotPilot pilot, const char* robot_status,
                        const char* event_type, bool notify) {
  pilot.current_execution_id = std::move(execution_id);
  pilot.robot_status = robot_status;
  pilot.last_seen_at = Now();
  pilot.revision++;
  // The mark stands in the session and the events even when the save fails.
  (void)pilots_.SaveRobotPilot(pilot);
  {
    core::MutexLock lock(mu_);
    // The whole session copy is replaced by the caller's record, so that record should be freshly
    // read. Without a session the mark is only saved and published.
    if (auto it = sessions_.find(pilot.pilot_instance_id); it != sessions_.end()) it->second->pilot = pilot;
  }
  PublishPilotView(event_type, "robot", pilot);
  if (notify) NotifyRobotAvailable(pilot);
}

void Service::PublishPilotEvent(const std::string& event_type, const store::RobotPilot& pilot) {
  events_.PublishRobotEvent("", "pilot", pilot.pilot_instance_id, event_type, pilot.revision, store::ToJson(pilot));
  PublishPilotView(event_type, "robot", pilot);
}

void Service::NotifyRobotAvailable(const store::RobotPilot& pilot) {
  // Loaded once, so the null check and the task use the same observer. The task captures copies of
  // the pointer and the robot id and depends on neither the pilot record nor the caller's
  // lifetime.
  AvailabilityObserver* observer = availability_;
  if (observer == nullptr || !PilotAvailable(pilot)) return;
  background_.Spawn([observer, robot_id = pilot.robot_id] {
    observer->OnRobotAvailabilityChanged(core::Context::Background(), robot_id);
  });
}

core::Result<SkillPackageDetail> Service::GetInstalledSkillPackageDetail(const std::string& robot_id,
                                                                         std::string_view name,
                                                                         std::string_view version) {
  return SkillPackages(skill_packages_, pilots_, clock_).GetInstalledSkillPackageDetail(robot_id, name, version);
}

}  // namespace talveron::robot
