#include "internal/store/robots.h"

#include "internal/store/enrollments.h"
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

}  // namespace talveron::store
