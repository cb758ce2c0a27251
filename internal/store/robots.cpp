#include <algorithm>
#include <filesystem>
#include <fmt/format.h>

#include "internal/store/robot_bodies.h"
#include "internal/store/store.h"
#include "pkg/core/jsondecode.h"

namespace talveron::store {
namespace {

core::Json TextList(const std::vector<std::string>& list) {
  core::Json a = core::Json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

std::string TimeText(const core::Time& t) { return t.FormatRFC3339Nano(); }

}  // namespace

// ---- JSON forms ----

core::Json ToJson(const RobotSkillPackage& p) {
  core::Json j = core::Json::object();
  j["name"] = p.name;
  j["version"] = p.version;
  j["description"] = p.description;
  j["category"] = p.category;
  j["package_path"] = p.package_path;
  if (!p.applicable_models.empty()) j["applicable_models"] = TextList(p.applicable_models);
  j["required_actions"] = p.required_actions;
  j["stop_actions"] = p.stop_actions;
  j["published_at"] = TimeText(p.published_at);
  return j;
}

core::Status FromJson(const core::Json& value, RobotSkillPackage& out) {
  return core::JsonFields(value, "RobotSkillPackage")
      .Text("name", out.name)
      .Text("version", out.version)
      .Text("description", out.description)
      .Text("category", out.category)
      .Text("package_path", out.package_path)
      .TextList("applicable_models", out.applicable_models)
      .ObjectList("required_actions", out.required_actions)
      .ObjectList("stop_actions", out.stop_actions)
      .Time("published_at", out.published_at)
      .Done();
}

core::Json ToJson(const RobotPilot& p) {
  core::Json j = core::Json::object();
  j["pilot_instance_id"] = p.pilot_instance_id;
  j["robot_id"] = p.robot_id;
  core::SetOmitEmpty(j, "display_name", p.display_name);
  j["robot_model"] = p.robot_model;
  j["backend"] = p.backend;
  j["pilot_version"] = p.pilot_version;
  j["status"] = p.status;
  j["robot_status"] = p.robot_status;
  j["ability_framework_status"] = p.ability_framework_status;
  j["skill_catalog_revision"] = p.skill_catalog_revision;
  j["ability_catalog_revision"] = p.ability_catalog_revision;
  core::SetOmitEmpty(j, "current_execution_id", p.current_execution_id);
  core::SetOmitEmpty(j, "abilities", p.abilities);
  core::SetOmitEmpty(j, "sensors", p.sensors);
  core::SetOmitEmpty(j, "configuration", p.configuration);
  if (!p.desired_skills.empty()) {
    core::Json skills = core::Json::array();
    for (const auto& s : p.desired_skills) skills.push_back(ToJson(s));
    j["desired_skills"] = std::move(skills);
  }
  if (p.runtime_instance) j["runtime_instance"] = robotruntime::ToJson(*p.runtime_instance);
  j["revision"] = p.revision;
  j["last_seen_at"] = TimeText(p.last_seen_at);
  return j;
}

core::Status FromJson(const core::Json& value, RobotPilot& out) {
  return core::JsonFields(value, "RobotPilot")
      .Text("pilot_instance_id", out.pilot_instance_id)
      .Text("robot_id", out.robot_id)
      .Text("display_name", out.display_name)
      .Text("robot_model", out.robot_model)
      .Text("backend", out.backend)
      .Text("pilot_version", out.pilot_version)
      .Text("status", out.status)
      .Text("robot_status", out.robot_status)
      .Text("ability_framework_status", out.ability_framework_status)
      .Int("skill_catalog_revision", out.skill_catalog_revision)
      .Int("ability_catalog_revision", out.ability_catalog_revision)
      .Text("current_execution_id", out.current_execution_id)
      .ObjectList("abilities", out.abilities)
      .ObjectList("sensors", out.sensors)
      .Object("configuration", out.configuration)
      .Records("desired_skills", out.desired_skills,
               [](const core::Json& v, RobotDesiredSkill& s) { return FromJson(v, s); })
      .Record("runtime_instance", out.runtime_instance,
              [](const core::Json& v, robotruntime::RuntimeInstance& r) { return robotruntime::FromJson(v, r); })
      .Int("revision", out.revision)
      .Time("last_seen_at", out.last_seen_at)
      .Done();
}

core::Json ToJson(const RobotPilotSkill& s) {
  core::Json j = core::Json::object();
  j["pilot_instance_id"] = s.pilot_instance_id;
  j["name"] = s.name;
  j["version"] = s.version;
  j["enabled"] = s.enabled;
  j["status"] = s.status;
  core::SetOmitEmpty(j, "error", s.error);
  j["updated_at"] = TimeText(s.updated_at);
  return j;
}

core::Status FromJson(const core::Json& value, RobotPilotSkill& out) {
  return core::JsonFields(value, "RobotPilotSkill")
      .Text("pilot_instance_id", out.pilot_instance_id)
      .Text("name", out.name)
      .Text("version", out.version)
      .Bool("enabled", out.enabled)
      .Text("status", out.status)
      .Text("error", out.error)
      .Time("updated_at", out.updated_at)
      .Done();
}

core::Json ToJson(const RobotArtifactMapping& m) {
  core::Json j = core::Json::object();
  j["pilot_instance_id"] = m.pilot_instance_id;
  j["local_artifact_id"] = m.local_artifact_id;
  core::SetOmitEmpty(j, "server_artifact_id", m.server_artifact_id);
  j["execution_id"] = m.execution_id;
  core::SetOmitEmpty(j, "action_id", m.action_id);
  core::SetOmitEmpty(j, "observation_id", m.observation_id);
  j["media_type"] = m.media_type;
  j["summary"] = m.summary;
  j["size_bytes"] = m.size_bytes;
  j["status"] = m.status;
  j["updated_at"] = TimeText(m.updated_at);
  return j;
}

core::Status FromJson(const core::Json& value, RobotArtifactMapping& out) {
  return core::JsonFields(value, "RobotArtifactMapping")
      .Text("pilot_instance_id", out.pilot_instance_id)
      .Text("local_artifact_id", out.local_artifact_id)
      .Text("server_artifact_id", out.server_artifact_id)
      .Text("execution_id", out.execution_id)
      .Text("action_id", out.action_id)
      .Text("observation_id", out.observation_id)
      .Text("media_type", out.media_type)
      .Text("summary", out.summary)
      .Int("size_bytes", out.size_bytes)
      .Text("status", out.status)
      .Time("updated_at", out.updated_at)
      .Done();
}

core::Json ToJson(const RobotExecution& e) {
  core::Json j = core::Json::object();
  j["id"] = e.id;
  j["project_id"] = e.project_id;
  core::SetOmitEmpty(j, "workflow_id", e.workflow_id);
  core::SetOmitEmpty(j, "task_id", e.task_id);
  core::SetOmitEmpty(j, "subtask_id", e.subtask_id);
  core::SetOmitEmpty(j, "run_id", e.run_id);
  j["robot_id"] = e.robot_id;
  j["pilot_instance_id"] = e.pilot_instance_id;
  j["skill_name"] = e.skill_name;
  j["skill_version"] = e.skill_version;
  j["request_key"] = e.request_key;
  core::SetOmitEmpty(j, "request_digest", e.request_digest);
  j["status"] = e.status;
  core::SetOmitEmpty(j, "stage", e.stage);
  if (e.progress) j["progress"] = *e.progress;
  j["input"] = e.input;
  j["artifact_refs"] = e.artifact_refs ? TextList(*e.artifact_refs) : core::Json(nullptr);
  if (!e.artifact_sync.empty()) {
    core::Json sync = core::Json::array();
    for (const auto& m : e.artifact_sync) sync.push_back(ToJson(m));
    j["artifact_sync"] = std::move(sync);
  }
  core::SetOmitEmpty(j, "result", e.result);
  core::SetOmitEmpty(j, "error", e.error);
  j["revision"] = e.revision;
  j["created_at"] = TimeText(e.created_at);
  j["updated_at"] = TimeText(e.updated_at);
  return j;
}

core::Status FromJson(const core::Json& value, RobotExecution& out) {
  return core::JsonFields(value, "RobotExecution")
      .Text("id", out.id)
      .Text("project_id", out.project_id)
      .Text("workflow_id", out.workflow_id)
      .Text("task_id", out.task_id)
      .Text("subtask_id", out.subtask_id)
      .Text("run_id", out.run_id)
      .Text("robot_id", out.robot_id)
      .Text("pilot_instance_id", out.pilot_instance_id)
      .Text("skill_name", out.skill_name)
      .Text("skill_version", out.skill_version)
      .Text("request_key", out.request_key)
      .Text("request_digest", out.request_digest)
      .Text("status", out.status)
      .Text("stage", out.stage)
      .Number("progress", out.progress)
      .Object("input", out.input)
      .TextList("artifact_refs", out.artifact_refs)
      .Records("artifact_sync", out.artifact_sync,
               [](const core::Json& v, RobotArtifactMapping& m) { return FromJson(v, m); })
      .Object("result", out.result)
      .Object("error", out.error)
      .Int("revision", out.revision)
      .Time("created_at", out.created_at)
      .Time("updated_at", out.updated_at)
      .Done();
}

core::Json ToJson(const RobotExecutionEvent& e) {
  core::Json j = core::Json::object();
  j["execution_id"] = e.execution_id;
  j["sequence"] = e.sequence;
  j["type"] = e.type;
  j["payload"] = e.payload;
  j["created_at"] = TimeText(e.created_at);
  return j;
}

core::Status FromJson(const core::Json& value, RobotExecutionEvent& out) {
  return core::JsonFields(value, "RobotExecutionEvent")
      .Text("execution_id", out.execution_id)
      .Int("sequence", out.sequence)
      .Text("type", out.type)
      .Object("payload", out.payload)
      .Time("created_at", out.created_at)
      .Done();
}

// ---- skill packages ----

std::string Store::RobotSkillPackageDir() const {
  std::filesystem::path dir = std::filesystem::path(database_path_).parent_path();
  return (dir / "robot-skills" / "packages").lexically_normal().string();
}

core::Status Store::SaveRobotSkillPackage(const RobotSkillPackage& pkg) {
  auto body = bodies::Encode(pkg);
  if (!body) return core::Fail(body.error());
  auto s = db_.Acquire();
  auto r = s.Exec(
      "INSERT INTO robot_skill_packages (name, version, body) VALUES (?, ?, ?) "
      "ON CONFLICT (name, version) DO UPDATE SET body = excluded.body",
      {pkg.name, pkg.version, *body});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Result<RobotSkillPackage> Store::GetRobotSkillPackage(const std::string& name, const std::string& version) {
  auto s = db_.Acquire();
  return bodies::ReadOne<RobotSkillPackage>(
      s, "SELECT body FROM robot_skill_packages WHERE name = ? AND version = ?", {name, version});
}

core::Result<std::vector<RobotSkillPackage>> Store::ListRobotSkillPackages() {
  auto s = db_.Acquire();
  return bodies::ReadAll<RobotSkillPackage>(s, "SELECT body FROM robot_skill_packages ORDER BY name, version", {});
}

core::Status Store::DeleteRobotSkillPackage(const std::string& name, const std::string& version) {
  auto s = db_.Acquire();
  auto r = s.Exec("DELETE FROM robot_skill_packages WHERE name = ? AND version = ?", {name, version});
  if (!r) return core::Fail(r.error());
  if (*r == 0) return core::Fail(ErrNotFound);
  return core::Ok();
}

// ---- pilots ----

core::Status Store::SaveRobotPilot(const RobotPilot& pilot) {
  auto body = bodies::Encode(pilot);
  if (!body) return core::Fail(body.error());
  auto s = db_.Acquire();
  auto r = s.Exec(
      "INSERT INTO robot_pilots (pilot_instance_id, robot_id, status, last_seen_at, body) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT (pilot_instance_id) DO UPDATE SET robot_id = excluded.robot_id, status = excluded.status, "
      "last_seen_at = excluded.last_seen_at, body = excluded.body",
      {pilot.pilot_instance_id, pilot.robot_id, pilot.status, pilot.last_seen_at, *body});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Result<RobotPilot> Store::ReadRobotPilot(Conn& s, const std::string& pilot_instance_id) {
  return bodies::ReadOne<RobotPilot>(s, "SELECT body FROM robot_pilots WHERE pilot_instance_id = ?",
                                     {pilot_instance_id});
}

core::Result<RobotPilot> Store::ReadActiveRobotPilot(Conn& s, const std::string& robot_id) {
  return bodies::ReadOne<RobotPilot>(
      s, "SELECT body FROM robot_pilots WHERE robot_id = ? ORDER BY last_seen_at DESC LIMIT 1", {robot_id});
}

core::Result<RobotPilot> Store::GetRobotPilot(const std::string& pilot_instance_id) {
  auto s = db_.Acquire();
  return ReadRobotPilot(s, pilot_instance_id);
}

core::Result<RobotPilot> Store::GetActiveRobotPilot(const std::string& robot_id) {
  auto s = db_.Acquire();
  return ReadActiveRobotPilot(s, robot_id);
}

core::Result<std::vector<RobotPilot>> Store::ListRobotPilots() {
  auto s = db_.Acquire();
  return bodies::ReadAll<RobotPilot>(s, "SELECT body FROM robot_pilots ORDER BY robot_id, pilot_instance_id", {});
}

// ---- pilot skills ----

core::Status Store::SaveRobotPilotSkill(const RobotPilotSkill& skill) {
  auto body = bodies::Encode(skill);
  if (!body) return core::Fail(body.error());
  auto s = db_.Acquire();
  auto r = s.Exec(
      "INSERT INTO robot_pilot_skills (pilot_instance_id, name, version, enabled, body) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT (pilot_instance_id, name, version) DO UPDATE SET enabled = excluded.enabled, body = excluded.body",
      {skill.pilot_instance_id, skill.name, skill.version, skill.enabled, *body});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Status Store::ReplaceRobotPilotSkills(const std::string& pilot_instance_id, std::vector<RobotPilotSkill> skills) {
  // Encode everything first: a record JSON cannot hold fails before any write.
  std::vector<std::string> encoded;
  encoded.reserve(skills.size());
  for (auto& skill : skills) {
    skill.pilot_instance_id = pilot_instance_id;
    auto body = bodies::Encode(skill);
    if (!body) return core::Fail(body.error());
    encoded.push_back(std::move(*body));
  }
  auto tx = db_.Begin();
  if (!tx) return core::Fail(tx.error());
  if (auto r = tx->Exec("DELETE FROM robot_pilot_skills WHERE pilot_instance_id = ?", {pilot_instance_id}); !r) {
    return core::Fail(r.error());
  }
  for (size_t i = 0; i < skills.size(); ++i) {
    const auto& skill = skills[i];
    auto r = tx->Exec(
        "INSERT INTO robot_pilot_skills (pilot_instance_id, name, version, enabled, body) VALUES (?, ?, ?, ?, ?)",
        {pilot_instance_id, skill.name, skill.version, skill.enabled, encoded[i]});
    if (!r) return core::Fail(r.error());
  }
  return tx->Commit();
}

core::Result<RobotPilotSkill> Store::GetRobotPilotSkill(const std::string& pilot_instance_id, const std::string& name,
                                                        const std::string& version) {
  auto s = db_.Acquire();
  return bodies::ReadOne<RobotPilotSkill>(
      s, "SELECT body FROM robot_pilot_skills WHERE pilot_instance_id = ? AND name = ? AND version = ?",
      {pilot_instance_id, name, version});
}

core::Result<std::vector<RobotPilotSkill>> Store::ListRobotPilotSkills(const std::string& pilot_instance_id) {
  auto s = db_.Acquire();
  return bodies::ReadAll<RobotPilotSkill>(
      s, "SELECT body FROM robot_pilot_skills WHERE pilot_instance_id = ? ORDER BY name, version",
      {pilot_instance_id});
}

// ---- executions ----

core::Status Store::SaveRobotExecution(const RobotExecution& exec) {
  auto body = bodies::Encode(exec);
  if (!body) return core::Fail(body.error());
  auto s = db_.Acquire();
  auto r = s.Exec(
      "INSERT INTO robot_executions (id, project_id, robot_id, request_key, status, revision, updated_at, body, "
      "subtask_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (id) DO UPDATE SET status = excluded.status, revision = excluded.revision, "
      "updated_at = excluded.updated_at, body = excluded.body, subtask_id = excluded.subtask_id",
      {exec.id, exec.project_id, exec.robot_id, exec.request_key, exec.status, exec.revision, exec.updated_at, *body,
       exec.subtask_id});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Status Store::InsertRobotExecution(Conn& s, const RobotExecution& exec) {
  auto body = bodies::Encode(exec);
  if (!body) return core::Fail(body.error());
  auto r = s.Exec(
      "INSERT INTO robot_executions (id, project_id, robot_id, request_key, status, revision, updated_at, body, "
      "subtask_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {exec.id, exec.project_id, exec.robot_id, exec.request_key, exec.status, exec.revision, exec.updated_at, *body,
       exec.subtask_id});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Result<std::vector<RobotArtifactMapping>> Store::ReadRobotArtifactMappings(Conn& s,
                                                                                 const std::string& execution_id) {
  return bodies::ReadAll<RobotArtifactMapping>(
      s, "SELECT body FROM robot_artifact_mappings WHERE json_extract(body, '$.execution_id') = ? ORDER BY rowid",
      {execution_id});
}

core::Status Store::AttachRobotExecutionArtifacts(Conn& s, RobotExecution& exec) {
  auto mappings = ReadRobotArtifactMappings(s, exec.id);
  if (!mappings) return core::Fail(mappings.error());
  exec.artifact_sync.clear();
  for (auto& m : *mappings) {
    if (m.execution_id != exec.id || m.pilot_instance_id != exec.pilot_instance_id) continue;
    if (m.status == kArtifactSynced && !m.server_artifact_id.empty()) {
      std::string ref = std::string(kArtifactRefPrefix) + m.server_artifact_id;
      if (!exec.artifact_refs) exec.artifact_refs.emplace();
      auto& refs = *exec.artifact_refs;
      if (std::find(refs.begin(), refs.end(), ref) == refs.end()) refs.push_back(std::move(ref));
    }
    exec.artifact_sync.push_back(std::move(m));
  }
  return core::Ok();
}

core::Result<RobotExecution> Store::ReadRobotExecution(Conn& s, std::string_view sql, const std::vector<Arg>& args,
                                                       bool attach) {
  auto exec = bodies::ReadOne<RobotExecution>(s, sql, args);
  if (!exec) return exec;
  if (attach) {
    if (auto st = AttachRobotExecutionArtifacts(s, *exec); !st) return core::Fail(st.error());
  }
  return exec;
}

core::Result<std::vector<RobotExecution>> Store::QueryRobotExecutions(Conn& s, std::string_view sql,
                                                                      const std::vector<Arg>& args) {
  // All rows are read (and the statement reset) before the per-row queries.
  auto list = bodies::ReadAll<RobotExecution>(s, sql, args);
  if (!list) return list;
  for (auto& exec : *list) {
    if (auto st = AttachRobotExecutionArtifacts(s, exec); !st) return core::Fail(st.error());
  }
  return list;
}

core::Result<RobotExecution> Store::ReadRobotExecutionByRequest(Conn& s, const std::string& project_id,
                                                                const std::string& request_key, bool attach) {
  return ReadRobotExecution(s, "SELECT body FROM robot_executions WHERE project_id = ? AND request_key = ?",
                            {project_id, request_key}, attach);
}

core::Result<RobotExecution> Store::GetRobotExecution(const std::string& id) {
  auto s = db_.Acquire();
  return ReadRobotExecution(s, "SELECT body FROM robot_executions WHERE id = ?", {id}, true);
}

core::Result<RobotExecution> Store::GetRobotExecutionByRequest(const std::string& project_id,
                                                               const std::string& request_key) {
  auto s = db_.Acquire();
  return ReadRobotExecutionByRequest(s, project_id, request_key, true);
}

core::Result<RobotExecution> Store::GetRobotExecutionBySubTask(const std::string& subtask_id) {
  auto s = db_.Acquire();
  // Executions outside a task carry an empty subtask id; they belong to no subtask.
  return ReadRobotExecution(
      s,
      "SELECT body FROM robot_executions WHERE subtask_id = ? AND subtask_id <> '' ORDER BY updated_at DESC LIMIT 1",
      {subtask_id}, true);
}

core::Result<std::vector<RobotExecution>> Store::ListRobotExecutions(const std::string& project_id,
                                                                     const std::string& robot_id, int limit) {
  if (limit < 1 || limit > 200) limit = 100;
  auto s = db_.Acquire();
  return QueryRobotExecutions(s,
                              "SELECT body FROM robot_executions WHERE (? = '' OR project_id = ?) "
                              "AND (? = '' OR robot_id = ?) ORDER BY updated_at DESC LIMIT ?",
                              {project_id, project_id, robot_id, robot_id, limit});
}

// ---- execution events ----

core::Status Store::AppendRobotExecutionEvent(const RobotExecutionEvent& event) {
  auto body = bodies::Encode(event);
  if (!body) return core::Fail(body.error());
  auto s = db_.Acquire();
  auto r = s.Exec(
      "INSERT INTO robot_execution_events (execution_id, sequence, body) VALUES (?, ?, ?) "
      "ON CONFLICT (execution_id, sequence) DO NOTHING",
      {event.execution_id, event.sequence, *body});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Result<std::vector<RobotExecutionEvent>> Store::ListRobotExecutionEvents(const std::string& execution_id,
                                                                               int64_t after_sequence, int limit) {
  if (limit < 1 || limit > 1000) limit = 500;
  auto s = db_.Acquire();
  return bodies::ReadAll<RobotExecutionEvent>(
      s,
      "SELECT body FROM robot_execution_events WHERE execution_id = ? AND sequence > ? ORDER BY sequence ASC LIMIT ?",
      {execution_id, after_sequence, limit});
}

core::Result<int64_t> Store::NextRobotExecutionEventSequence(const std::string& execution_id) {
  auto s = db_.Acquire();
  int64_t next = 1;
  auto found = s.QueryRow("SELECT COALESCE(MAX(sequence), 0) + 1 FROM robot_execution_events WHERE execution_id = ?",
                          {execution_id}, [&](const Row& r) {
                            next = r.Int(0);
                            return core::Ok();
                          });
  if (!found) return core::Fail(core::Error::Wrap("next robot event sequence", found.error()));
  return next;
}

// ---- artifact mappings ----

core::Status Store::SaveRobotArtifactMapping(const RobotArtifactMapping& m) {
  auto body = bodies::Encode(m);
  if (!body) return core::Fail(body.error());
  auto s = db_.Acquire();
  auto r = s.Exec(
      "INSERT INTO robot_artifact_mappings (pilot_instance_id, local_artifact_id, server_artifact_id, status, body) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT (pilot_instance_id, local_artifact_id) DO UPDATE SET "
      "server_artifact_id = excluded.server_artifact_id, status = excluded.status, body = excluded.body",
      {m.pilot_instance_id, m.local_artifact_id, m.server_artifact_id, m.status, *body});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Result<RobotArtifactMapping> Store::GetRobotArtifactMapping(const std::string& pilot_instance_id,
                                                                  const std::string& local_artifact_id) {
  auto s = db_.Acquire();
  return bodies::ReadOne<RobotArtifactMapping>(
      s, "SELECT body FROM robot_artifact_mappings WHERE pilot_instance_id = ? AND local_artifact_id = ?",
      {pilot_instance_id, local_artifact_id});
}

core::Result<std::vector<RobotArtifactMapping>> Store::ListRobotArtifactMappings(const std::string& execution_id) {
  auto s = db_.Acquire();
  return ReadRobotArtifactMappings(s, execution_id);
}

}  // namespace talveron::store
