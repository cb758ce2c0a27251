/*
 * Converts a runtime instance to and from JSON, decides which states count as active, and defines
 * the errors for a missing instance and an unavailable port. Writer and reader must use the same
 * keys, and the state travels as its plain text.
 */
#include "internal/robotruntime/types.h"

#include "pkg/core/jsondecode.h"

namespace talveron::robotruntime {

const core::Error ErrInstanceNotFound = core::Error::New("Robot Runtime Instance 不存在");
const core::Error ErrPortUnavailable = core::Error::New("AbilityFramework 端口不可用");

// A runtime that is stopping or interrupted still counts as active, so
// MemoryRuntimeStore::GetActiveRuntimeByRobot can return it. Any other text, the empty one
// included, is inactive.
bool State::Active() const {
  return value_ == "starting" || value_ == "ready" || value_ == "degraded" || value_ == "stopping" ||
         value_ == "interrupted";
}

core::Json ToJson(const RuntimeInstance& inst) {
  core::Json j = core::Json::object();
  j["instance_id"] = inst.instance_id;
  j["pilot_instance_id"] = inst.pilot_instance_id;
  j["robot_id"] = inst.robot_id;
  // Fields set through this helper are optional in the output; those assigned directly get their
  // key even when the text is empty.
  core::SetOmitEmpty(j, "scene_instance_id", inst.scene_instance_id);
  j["bundle_name"] = inst.bundle_name;
  j["bundle_version"] = inst.bundle_version;
  j["robot_model"] = inst.robot_model;
  j["backend"] = inst.backend;
  j["kind"] = inst.kind;
  j["backend_profile"] = inst.backend_profile;
  j["status"] = inst.status.String();
  core::SetOmitEmpty(j, "failure_reason", inst.failure_reason);
  core::SetOmitEmpty(j, "ability_framework_port", inst.ability_framework_port);
  core::SetOmitEmpty(j, "ability_framework_endpoint", inst.ability_framework_endpoint);
  core::SetOmitEmpty(j, "data_directory", inst.data_directory);
  core::SetOmitEmpty(j, "project_id", inst.project_id);
  j["revision"] = inst.revision;
  j["created_at"] = inst.created_at.FormatRFC3339Nano();
  j["updated_at"] = inst.updated_at.FormatRFC3339Nano();
  return j;
}

core::Status FromJson(const core::Json& value, RuntimeInstance& out) {
  // The reader fills a string, not a State. Seeding it with the current state means that a text
  // left untouched is put back unchanged.
  std::string status = out.status.String();
  core::JsonFields f(value, "RuntimeInstance");
  f.Text("instance_id", out.instance_id)
      .Text("pilot_instance_id", out.pilot_instance_id)
      .Text("robot_id", out.robot_id)
      .Text("scene_instance_id", out.scene_instance_id)
      .Text("bundle_name", out.bundle_name)
      .Text("bundle_version", out.bundle_version)
      .Text("robot_model", out.robot_model)
      .Text("backend", out.backend)
      .Text("kind", out.kind)
      .Text("backend_profile", out.backend_profile)
      .Text("status", status)
      .Text("failure_reason", out.failure_reason)
      .Int("ability_framework_port", out.ability_framework_port)
      .Text("ability_framework_endpoint", out.ability_framework_endpoint)
      .Text("data_directory", out.data_directory)
      .Text("project_id", out.project_id)
      .Int("revision", out.revision)
      .Time("created_at", out.created_at)
      .Time("updated_at", out.updated_at);
  // The outcome of the whole chain is checked here, before the state is assigned, so a failed read
  // leaves out.status as it was.
  if (auto s = f.Done(); !s) return s;
  out.status = State(std::move(status));
  return core::Ok();
}

}  // namespace talveron::robotruntime
