// The robot runtime bundle: a read-only folder with everything one robot
// model needs (instance launcher, ability framework, pilot, robot skill SDK,
// Python and its wheels, ability packages, rendering templates), described
// by its manifest bundle.yaml (kind RobotRuntimeBundle).
//
// The manifest is YAML with lower camel case keys, read strictly (a key the
// records do not define is an error, outside the free labels and
// defaultSDKOptions mappings, and the stream holds exactly one document) and
// validated. Paths in it are relative to the bundle's root and stay inside it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/json.h"
#include "pkg/core/timeutil.h"

namespace talveron::robotinstance {

// One supported pair of backend and backend profile.
struct BackendProfile {
  std::string backend;  // backend: required
  std::string profile;  // profile: required
};

// metadata.
struct BundleMetadata {
  std::string name;                           // name: required
  std::string version;                        // version: required; the version given to the pilot
  std::string description;                    // description: omitted when empty
  std::map<std::string, std::string> labels;  // labels: free; omitted when empty
};

// The body's robot.
struct RobotSpec {
  std::string model;                             // model: required; the robot model served
  std::string sdk_package;                       // sdkPackage: required
  std::vector<BackendProfile> backend_profiles;  // backendProfiles: at least one, no repeated pair
  core::Json default_sdk_options;                // defaultSDKOptions: free mapping (or null); omitted when empty
};

// The body's platform; an empty value is not checked.
struct PlatformSpec {
  std::string os;    // os: must be this host's system ("linux"); omitted when empty
  std::string arch;  // arch: must be this host's architecture ("amd64" on x86-64); omitted when empty
};

// One entry of the body's artifacts.abilities.
struct AbilityArtifact {
  std::string role;           // role: unique; names the ability in messages
  std::string template_name;  // template: unique; the template the package provides
  std::string ability_name;   // abilityName: unique; reported in the heartbeat
  std::string file;           // file: the package archive, relative to the root
};

// The body's artifacts: paths relative to the bundle's root.
struct ArtifactSpec {
  std::string instance_launcher;           // instanceLauncher
  std::string ability_framework;           // abilityFramework
  std::string pilot;                       // pilot
  std::string robot_skill_sdk;             // robotSkillSDK
  std::string python_executable;           // pythonExecutable
  std::vector<std::string> python_wheels;  // pythonWheels: omitted when empty
  std::vector<AbilityArtifact> abilities;  // abilities: at least one, in activation order
};

// The body's templates: paths of the rendering templates.
struct TemplateSpec {
  std::string robot_deployment;   // robotDeployment: required
  std::string ability_framework;  // abilityFramework: required
  std::string model_registry;     // modelRegistry: omitted when empty
};

// The body's runtime: duration texts, omitted when empty.
struct RuntimePolicy {
  std::string readiness_timeout;  // readinessTimeout: 30s when empty
  std::string shutdown_timeout;   // shutdownTimeout: 10s when empty
};

// The document's body (key "spec").
struct BundleSpec {
  RobotSpec robot;
  PlatformSpec platform;  // omitted when empty
  ArtifactSpec artifacts;
  TemplateSpec templates;
  RuntimePolicy runtime;  // omitted when empty
};

// The whole manifest.
struct Manifest {
  std::string api_version;  // apiVersion: kManifestAPIVersion
  std::string kind;         // kind: "RobotRuntimeBundle"
  BundleMetadata metadata;
  BundleSpec body;
};

inline constexpr std::string_view kManifestKind = "RobotRuntimeBundle";
inline constexpr std::string_view kManifestFile = "bundle.yaml";

// The operating system and architecture this program runs on, as manifests
// name them ("linux"; "amd64", "arm64").
std::string_view HostOS();
std::string_view HostArch();

// An opened bundle; a plain value that nothing changes after OpenBundle.
struct Bundle {
  std::string root;  // absolute path of the bundle folder
  Manifest manifest;

  // root joined with a relative path, cleaned.
  std::string Path(std::string_view relative) const;
};

// Makes folder absolute, loads its bundle.yaml and requires every file the
// manifest references to exist as a regular file (links followed): "bundle
// 缺少 <path>: <cause>", "bundle 文件不是普通文件: <path>".
core::Result<Bundle> OpenBundle(const std::string& folder);

// Reads and validates the manifest at path; an open failure is returned
// unchanged.
core::Result<Manifest> LoadManifest(const std::string& path);

// Reads and validates a manifest. Texts over 1 MiB, repeated or unknown keys,
// values of the wrong type and aliases that expand too far fail "解析
// bundle.yaml 失败: …"; a second document fails "bundle.yaml 只能包含一个
// YAML 文档", text after the first one that is not YAML "解析 bundle.yaml
// 结尾失败: …".
core::Result<Manifest> DecodeManifest(std::string_view data);

// The first failure of the manifest's rules; changes nothing.
core::Status Validate(const Manifest& manifest);

// value is a non-blank relative path that stays inside the bundle after
// lexical cleaning: else "<label> 必填" or "<label> 必须是 bundle 内的相对路径".
core::Status ValidateRelativePath(std::string_view label, std::string_view value);

// Every relative path the manifest names, sorted by byte value, duplicates
// kept.
std::vector<std::string> ReferencedFiles(const Manifest& manifest);

// The body's runtime.readinessTimeout, 30s when empty (or, on a manifest that was
// never validated, not a duration).
core::Duration ReadinessTimeout(const Manifest& manifest);
// The body's runtime.shutdownTimeout, 10s when empty (or not a duration).
core::Duration ShutdownTimeout(const Manifest& manifest);

// Whether the bundle serves the robot model with the backend and profile,
// compared exactly: "bundle Robot 型号为 <bundle's>，实例请求 <requested>" or
// "bundle <name> 不支持 backend/profile <backend>/<profile>".
core::Status Supports(const Manifest& manifest, std::string_view model, std::string_view backend,
                      std::string_view profile);

// The JSON form, keys in the manifest's order, empty keys left out as the
// format says.
core::Json ToJson(const Manifest& manifest);

// The manifest as YAML text that DecodeManifest reads back to the same
// record.
core::Result<std::string> EncodeManifest(const Manifest& manifest);

}  // namespace talveron::robotinstance
