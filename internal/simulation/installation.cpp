/*
 * Turns installation records into the view shown to users, and views, profiles and capabilities
 * into JSON; profiles and capabilities can also be read back. On the way out PublicView comes
 * first: it copies chosen fields into a RuntimeInstallationView, whose ToJson nests that of the
 * capabilities. RuntimeInstallation itself gets no JSON form here, which keeps its endpoint, paths
 * and command out of these answers. Writers and readers spell the keys separately, so a renamed
 * key must change in both.
 */
#include "internal/simulation/installation.h"

#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"

namespace talveron::simulation {

namespace {

// Keeps the key present with null where core::Json(list) would give an empty array.
// hardware_requirements differs: its key is left out when the map is empty.
core::Json TextListOrNull(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  return core::Json(list);
}

// Shared by both readers, so nested capabilities follow the same key matching as the profile
// around them: "Engine" is read as "engine".
core::JsonFields::Options ReplyOptions() {
  core::JsonFields::Options options;
  options.match_keys_ignoring_case = true;
  return options;
}

}  // namespace

// A field added to RuntimeInstallation stays private until a line here copies it. The profile id,
// name, engine, loader and capabilities come from the nested profile, the rest from the
// installation itself.
RuntimeInstallationView PublicView(const RuntimeInstallation& in) {
  RuntimeInstallationView view;
  view.installation_id = in.installation_id;
  view.profile_id = in.profile.runtime_profile_id;
  view.pack_id = in.pack_id;
  view.pack_version = in.pack_version;
  view.development = in.development;
  view.name = in.profile.name;
  view.engine = in.profile.engine;
  view.loader = in.profile.loader;
  view.launch_mode = in.launch_mode;
  view.installed_version = in.installed_version;
  view.enabled = in.enabled;
  view.status = in.status;
  view.diagnostic = in.diagnostic;
  view.hardware_requirements = in.hardware_requirements;
  view.capabilities = in.profile.capabilities;
  return view;
}

core::Json ToJson(const RuntimeCapability& c) {
  core::Json out = core::Json::object();
  out["editable_scene"] = c.editable_scene;
  out["native_evaluator"] = c.native_evaluator;
  out["viewer"] = c.viewer;
  out["viewer_camera_modes"] = TextListOrNull(c.viewer_camera_modes);
  out["scene_step"] = c.scene_step;
  out["scene_reset"] = c.scene_reset;
  out["robot_models"] = TextListOrNull(c.robot_models);
  out["sensor_kinds"] = TextListOrNull(c.sensor_kinds);
  return out;
}

core::Json ToJson(const RuntimeProfile& p) {
  core::Json out = core::Json::object();
  out["runtime_profile_id"] = p.runtime_profile_id;
  out["name"] = p.name;
  out["engine"] = p.engine;
  out["loader"] = p.loader;
  out["api_version"] = p.api_version;
  out["scene_kinds"] = TextListOrNull(p.scene_kinds);
  out["capabilities"] = ToJson(p.capabilities);
  if (!p.environment.empty()) out["environment"] = p.environment;
  // The three flags are written even when false, unlike the two texts that vanish when empty.
  out["environment_ready"] = p.environment_ready;
  out["available"] = p.available;
  out["availability_known"] = p.availability_known;
  if (!p.unavailable_reason.empty()) out["unavailable_reason"] = p.unavailable_reason;
  return out;
}

core::Json ToJson(const RuntimeInstallationView& v) {
  core::Json out = core::Json::object();
  out["installation_id"] = v.installation_id;
  out["profile_id"] = v.profile_id;
  if (!v.pack_id.empty()) out["pack_id"] = v.pack_id;
  if (!v.pack_version.empty()) out["pack_version"] = v.pack_version;
  if (v.development) out["development"] = true;
  out["name"] = v.name;
  out["engine"] = v.engine;
  out["loader"] = v.loader;
  out["launch_mode"] = v.launch_mode;
  if (!v.installed_version.empty()) out["installed_version"] = v.installed_version;
  out["enabled"] = v.enabled;
  out["status"] = v.status;
  if (!v.diagnostic.empty()) out["diagnostic"] = v.diagnostic;
  if (!v.hardware_requirements.empty()) {
    core::Json hw = core::Json::object();
    for (const auto& [k, val] : v.hardware_requirements) hw[k] = val;
    out["hardware_requirements"] = std::move(hw);
  }
  out["capabilities"] = ToJson(v.capabilities);
  return out;
}

core::Status FromJson(const core::Json& value, RuntimeCapability& out) {
  // The calls write straight into out; the outcome of the whole chain comes from Done, so its
  // status must be returned.
  core::JsonFields f(value, "RuntimeCapability", ReplyOptions());
  f.Bool("editable_scene", out.editable_scene)
      .Bool("native_evaluator", out.native_evaluator)
      .Bool("viewer", out.viewer)
      .TextList("viewer_camera_modes", out.viewer_camera_modes)
      .Bool("scene_step", out.scene_step)
      .Bool("scene_reset", out.scene_reset)
      .TextList("robot_models", out.robot_models)
      .TextList("sensor_kinds", out.sensor_kinds);
  return f.Done();
}

core::Status FromJson(const core::Json& value, RuntimeProfile& out) {
  core::JsonFields f(value, "RuntimeProfile", ReplyOptions());
  // capabilities goes through the other FromJson, whose status the lambda hands back to the chain.
  f.Text("runtime_profile_id", out.runtime_profile_id)
      .Text("name", out.name)
      .Text("engine", out.engine)
      .Text("loader", out.loader)
      .Text("api_version", out.api_version)
      .TextList("scene_kinds", out.scene_kinds)
      .Custom("capabilities", [&](const core::Json& v) { return FromJson(v, out.capabilities); })
      .Text("environment", out.environment)
      .Bool("environment_ready", out.environment_ready)
      .Bool("available", out.available)
      .Bool("availability_known", out.availability_known)
      .Text("unavailable_reason", out.unavailable_reason);
  return f.Done();
}

}  // namespace talveron::simulation
