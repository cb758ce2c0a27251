// The robot instance document (kind RobotInstance): which robot runtime
// bundle an instance uses, who the robot is, where its ability framework
// listens, how to reach the server and the pilot's identity.
//
// The document is YAML with lower camel case keys, read strictly (a key the
// records do not define is an error, outside the free options mapping, and
// the stream holds exactly one document) and validated. The same records
// have a JSON form with the same keys (ToJson), which rendering templates
// print. Values are validated but never rewritten: required texts keep their
// surrounding white space and URLs stay as written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/json.h"

namespace talveron::robotinstance {

// One entry of the body's robot.tools; every key is always written and none is
// examined by validation.
struct ToolConfig {
  std::string tool_ref;        // toolRef: reference of the tool in the robot profile
  std::string side;            // side: which side of the robot carries it
  std::string kind;            // kind: tool kind
  std::string frame;           // frame: the tool's coordinate frame
  std::string joint;           // joint: the joint that drives it
  double travel_m = 0;         // travelM: travel in metres
  double normal_force_n = 0;   // normalForceN: normal force in newtons
  double maximum_force_n = 0;  // maximumForceN: maximum force in newtons
};

// The body's robot. Keys marked "omitted when empty" are left out of the written
// document when empty.
struct RobotConfig {
  std::string id;                                // id: required
  std::string display_name;                      // displayName: required
  std::string model;                             // model: required; the bundle's model
  std::string backend;                           // backend: required; "mujoco" adds checks
  std::string backend_profile;                   // backendProfile: required
  std::string sdk_endpoint;                      // sdkEndpoint: http(s) URL; omitted when empty
  std::string firmware_profile;                  // firmwareProfile: required; omitted when empty
  std::string urdf_path;                         // urdfPath: omitted when empty
  std::vector<std::string> package_directories;  // packageDirectories: omitted when empty
  core::Json options;                            // options: free mapping; {} after validation; omitted when empty
  std::string scene_instance_id;                 // sceneInstanceId: omitted when empty
  std::vector<ToolConfig> tools;                 // tools: omitted when empty
};

// The body's abilityFramework.
struct AbilityFrameworkConfig {
  std::string endpoint;        // endpoint: http(s) base URL with an explicit port
  bool managed = false;        // managed: the launcher starts and stops it
  std::string listen_address;  // listenAddress: "127.0.0.1" after validation; omitted when empty
};

// The body's talveronServer.
struct TalveronServerConfig {
  std::string websocket_url;  // websocketURL: ws(s) URL of the pilot WebSocket
  std::string http_url;       // httpURL: http(s) base URL of the server
  std::string access_token;   // accessToken: the pilot's credential
};

// The body's pilot.
struct PilotConfig {
  std::string id;  // id: the pilot's stable identifier
};

// metadata.
struct InstanceMetadata {
  std::string name;  // name: the instance's name
};

// The document's body (key "spec").
struct InstanceSpec {
  std::string bundle;  // bundle: the bundle folder; absolute after LoadConfig
  RobotConfig robot;
  AbilityFrameworkConfig ability_framework;
  TalveronServerConfig talveron_server;
  PilotConfig pilot;
};

// The whole document.
struct Config {
  std::string api_version;  // apiVersion: kManifestAPIVersion
  std::string kind;         // kind: "RobotInstance"
  InstanceMetadata metadata;
  InstanceSpec body;
};

inline constexpr std::string_view kConfigKind = "RobotInstance";

// Reads the document at path, validates it and makes the body's bundle absolute: a
// relative bundle is joined to the document's folder, then to the current
// folder, and cleaned. An open failure is returned unchanged.
core::Result<Config> LoadConfig(const std::string& path);

// Reads and validates a document; the body's bundle is left as written. Texts over
// 1 MiB, repeated keys, unknown keys, values of the wrong type and aliases
// that expand too far fail "解析 RobotInstance 失败: …"; a second document
// fails "RobotInstance 只能包含一个 YAML 文档".
core::Result<Config> DecodeConfig(std::string_view data);

// Checks the record and fills its defaults in place (an options mapping,
// listen address "127.0.0.1"); the first failure is returned.
core::Status Validate(Config& config);

// value parses as a URL with a host and one of the schemes (compared in
// small letters): else "<label> 不是有效 URL" or "<label> 必须使用 <schemes
// joined by " 或 ">".
core::Status ValidateURL(std::string_view label, std::string_view value, const std::vector<std::string>& schemes);

// Whether the host part of a URL ("127.0.0.1:9400", "[::1]:80") carries a
// port: a non-empty run of digits after its last colon.
bool HostHasPort(std::string_view host_and_port);

struct ConfigWriteOptions {
  // Write sdkEndpoint, firmwareProfile and listenAddress even when empty, as
  // the server does for the documents of the instances it manages.
  bool always_write_profile_keys = false;
};

// The JSON form, keys in the document's order, empty keys left out as the
// format says.
core::Json ToJson(const Config& config, const ConfigWriteOptions& options = {});
core::Json ToJson(const ToolConfig& tool);

// The document as YAML text that DecodeConfig reads back to the same record.
core::Result<std::string> EncodeConfig(const Config& config, const ConfigWriteOptions& options = {});

// Writes the document to path atomically with mode 0600 (it holds the
// pilot's credential), creating its folder with mode 0750.
core::Status WriteConfig(const std::string& path, const Config& config, const ConfigWriteOptions& options = {});

}  // namespace talveron::robotinstance
