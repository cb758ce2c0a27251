/*
 * Streams a runtime installation record through one YAML emitter, top to bottom, and returns the
 * collected text. The helpers share that emitter and hold no state of their own, so the order of
 * the calls is the order of the keys in the output. Each key has to be followed by exactly one
 * value, a scalar or a complete sequence or map, before the next key is written. Strings from the
 * record, map keys included, go through one quoting rule.
 */
#include "internal/simulation/manifest_write.h"

#include <yaml-cpp/yaml.h>

#include "pkg/config/yaml.h"

namespace talveron::simulation {

namespace {

// Leaves a string plain only if ResolvePlainTag gives it the tag !!str. A string that resolves to
// another tag, and the empty string, are double-quoted so that they stay strings when read.
void Text(YAML::Emitter& out, const std::string& value) {
  if (value.empty() || config::ResolvePlainTag(value) != "!!str") {
    out << YAML::DoubleQuoted << value;
  } else {
    out << value;
  }
}

void Key(YAML::Emitter& out, const char* key) { out << YAML::Key << key << YAML::Value; }

// An empty list is written as [] so that its key still has a sequence as its value.
void TextList(YAML::Emitter& out, const std::vector<std::string>& list) {
  if (list.empty()) {
    out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    return;
  }
  out << YAML::BeginSeq;
  for (const auto& item : list) Text(out, item);
  out << YAML::EndSeq;
}

// std::map iterates in key order, so equal maps give the same text. Keys pass through Text too,
// since a key can look like another type just as a value can.
void TextMap(YAML::Emitter& out, const std::map<std::string, std::string>& map) {
  if (map.empty()) {
    out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
    return;
  }
  out << YAML::BeginMap;
  for (const auto& [k, v] : map) {
    out << YAML::Key;
    Text(out, k);
    out << YAML::Value;
    Text(out, v);
  }
  out << YAML::EndMap;
}

void Capability(YAML::Emitter& out, const RuntimeCapability& c) {
  out << YAML::BeginMap;
  Key(out, "editable_scene");
  out << c.editable_scene;
  Key(out, "native_evaluator");
  out << c.native_evaluator;
  Key(out, "viewer");
  out << c.viewer;
  Key(out, "viewer_camera_modes");
  TextList(out, c.viewer_camera_modes);
  Key(out, "scene_step");
  out << c.scene_step;
  Key(out, "scene_reset");
  out << c.scene_reset;
  Key(out, "robot_models");
  TextList(out, c.robot_models);
  Key(out, "sensor_kinds");
  TextList(out, c.sensor_kinds);
  out << YAML::EndMap;
}

void Profile(YAML::Emitter& out, const RuntimeProfile& p) {
  out << YAML::BeginMap;
  // The pairs hold pointers to the profile's strings, so nothing is copied, and their order here
  // is the order in the file.
  for (auto [key, value] :
       {std::pair{"runtime_profile_id", &p.runtime_profile_id}, std::pair{"name", &p.name},
        std::pair{"engine", &p.engine}, std::pair{"loader", &p.loader}, std::pair{"api_version", &p.api_version}}) {
    Key(out, key);
    Text(out, *value);
  }
  Key(out, "scene_kinds");
  TextList(out, p.scene_kinds);
  Key(out, "capabilities");
  Capability(out, p.capabilities);
  if (!p.environment.empty()) {
    Key(out, "environment");
    Text(out, p.environment);
  }
  Key(out, "environment_ready");
  out << p.environment_ready;
  Key(out, "available");
  out << p.available;
  Key(out, "availability_known");
  out << p.availability_known;
  if (!p.unavailable_reason.empty()) {
    Key(out, "unavailable_reason");
    Text(out, p.unavailable_reason);
  }
  out << YAML::EndMap;
}

}  // namespace

std::string MarshalRuntimeInstallationYAML(const RuntimeInstallation& r) {
  YAML::Emitter out;
  out.SetIndent(2);
  out.SetBoolFormat(YAML::TrueFalseBool);
  out << YAML::BeginMap;
  Key(out, "schema_version");
  out << r.schema_version;
  Key(out, "installation_id");
  Text(out, r.installation_id);
  Key(out, "profile");
  Profile(out, r.profile);
  // Writes key and value together or not at all: a key emitted before the empty check would be
  // left without its value.
  auto optional_text = [&](const char* key, const std::string& value) {
    if (value.empty()) return;
    Key(out, key);
    Text(out, value);
  };
  optional_text("pack_id", r.pack_id);
  optional_text("pack_version", r.pack_version);
  optional_text("runner", r.runner);
  Key(out, "launch_mode");
  Text(out, r.launch_mode);
  optional_text("environment_path", r.environment_path);
  optional_text("pack_path", r.pack_path);
  optional_text("scene_catalog_path", r.scene_catalog_path);
  if (!r.content_refs.empty()) {
    Key(out, "content_refs");
    TextMap(out, r.content_refs);
  }
  if (!r.accepted_licenses.empty()) {
    Key(out, "accepted_licenses");
    TextList(out, r.accepted_licenses);
  }
  // Only true is ever written here; false is expressed by the missing key.
  if (r.development) {
    Key(out, "development");
    out << true;
  }
  Key(out, "endpoint");
  Text(out, r.endpoint);
  Key(out, "workdir");
  Text(out, r.workdir);
  Key(out, "image");
  Text(out, r.image);
  Key(out, "command");
  TextList(out, r.command);
  Key(out, "environment_refs");
  TextMap(out, r.environment_refs);
  Key(out, "asset_data_mounts");
  if (r.asset_data_mounts.empty()) {
    out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
  } else {
    out << YAML::BeginSeq;
    for (const auto& m : r.asset_data_mounts) {
      out << YAML::BeginMap;
      Key(out, "kind");
      Text(out, m.kind);
      Key(out, "source");
      Text(out, m.source);
      Key(out, "target");
      Text(out, m.target);
      Key(out, "read_only");
      out << m.read_only;
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
  }
  Key(out, "hardware_requirements");
  TextMap(out, r.hardware_requirements);
  Key(out, "enabled");
  out << r.enabled;
  Key(out, "installed_version");
  Text(out, r.installed_version);
  out << YAML::EndMap;
  // The emitter owns the buffer behind c_str(), so the text is copied into a string before out
  // goes away. The newline ends the last line.
  return std::string(out.c_str()) + "\n";
}

}  // namespace talveron::simulation
