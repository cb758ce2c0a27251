// Runtime installation records: one manifest of the runtimes folder
// (RuntimeInstallation) with the runtime profile it serves, and the public
// view in which users see an installation.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::simulation {

// What a runtime offers. The same keys serve in manifests and in JSON.
struct RuntimeCapability {
  bool editable_scene = false;
  bool native_evaluator = false;
  bool viewer = false;
  std::vector<std::string> viewer_camera_modes;
  bool scene_step = false;
  bool scene_reset = false;
  std::vector<std::string> robot_models;
  std::vector<std::string> sensor_kinds;

  friend bool operator==(const RuntimeCapability&, const RuntimeCapability&) = default;
};

// One runtime profile, as configured in a manifest or as a running runtime
// reports it.
struct RuntimeProfile {
  std::string runtime_profile_id;
  std::string name;
  std::string engine;
  std::string loader;
  std::string api_version;
  std::vector<std::string> scene_kinds;
  RuntimeCapability capabilities;
  std::string environment;  // omitted from JSON when empty
  bool environment_ready = false;
  bool available = false;
  bool availability_known = false;
  std::string unavailable_reason;  // omitted from JSON when empty

  friend bool operator==(const RuntimeProfile&, const RuntimeProfile&) = default;
};

// One entry of asset_data_mounts: declared only.
struct RuntimeMount {
  std::string kind;
  std::string source;
  std::string target;
  bool read_only = false;

  friend bool operator==(const RuntimeMount&, const RuntimeMount&) = default;
};

// Launch modes of a manifest.
inline constexpr const char* kLaunchModeUV = "uv";
inline constexpr const char* kLaunchModeProcess = "process";
inline constexpr const char* kLaunchModeRemote = "remote";
inline constexpr const char* kLaunchModeContainer = "container";

// Statuses of an installation: derived by validation, or observed.
inline constexpr const char* kStatusDisabled = "disabled";
inline constexpr const char* kStatusFailed = "failed";
inline constexpr const char* kStatusOffline = "offline";
inline constexpr const char* kStatusStarting = "starting";
inline constexpr const char* kStatusReady = "ready";
inline constexpr const char* kStatusStopping = "stopping";

// One runtime installation manifest. The last three fields are never read
// from or written to YAML.
struct RuntimeInstallation {
  int64_t schema_version = 0;
  std::string installation_id;
  RuntimeProfile profile;
  std::string pack_id;
  std::string pack_version;
  std::string runner;
  std::string launch_mode;
  std::string environment_path;
  std::string pack_path;
  std::string scene_catalog_path;
  std::map<std::string, std::string> content_refs;
  std::vector<std::string> accepted_licenses;
  bool development = false;
  std::string endpoint;
  std::string workdir;
  std::string image;
  std::vector<std::string> command;
  std::map<std::string, std::string> environment_refs;
  std::vector<RuntimeMount> asset_data_mounts;
  std::map<std::string, std::string> hardware_requirements;
  bool enabled = false;
  std::string installed_version;

  std::string status;       // derived: disabled, failed or offline
  std::string diagnostic;   // derived: why the status is failed
  std::string source_file;  // the manifest's path; empty for the built-in set

  friend bool operator==(const RuntimeInstallation&, const RuntimeInstallation&) = default;
};

// The public view of one installation: never the endpoint, paths, command,
// working folder, environment or content references.
struct RuntimeInstallationView {
  std::string installation_id;
  std::string profile_id;
  std::string pack_id;       // omitted when empty
  std::string pack_version;  // omitted when empty
  bool development = false;  // omitted when false
  std::string name;
  std::string engine;
  std::string loader;
  std::string launch_mode;
  std::string installed_version;  // omitted when empty
  bool enabled = false;
  std::string status;
  std::string diagnostic;                                    // omitted when empty
  std::map<std::string, std::string> hardware_requirements;  // omitted when empty
  RuntimeCapability capabilities;

  friend bool operator==(const RuntimeInstallationView&, const RuntimeInstallationView&) = default;
};

// The view with the derived status and diagnostic.
RuntimeInstallationView PublicView(const RuntimeInstallation& installation);

// JSON forms. Empty lists are written as null; the profile's environment
// and unavailable_reason and the view's optional keys are left out when
// empty. Reading ignores unknown keys and leaves missing ones empty.
core::Json ToJson(const RuntimeCapability& capability);
core::Json ToJson(const RuntimeProfile& profile);
core::Json ToJson(const RuntimeInstallationView& view);
core::Status FromJson(const core::Json& value, RuntimeCapability& out);
core::Status FromJson(const core::Json& value, RuntimeProfile& out);

}  // namespace talveron::simulation
