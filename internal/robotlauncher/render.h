// Rendering a robot instance directory from a robot instance document and
// the robot runtime bundle it names: the fixed folder tree, the files made
// from the bundle's templates, a copy of the document (instance.yaml), the
// rendered bundle record (run/bundle.json) and the first state ("rendered",
// revision 1). Later, while no supervisor works in the directory, its
// configuration files can be brought up to date from a new document.
//
// Instance directory layout (folders 0750):
//   instance.yaml                  0600  the document as loaded, defaults filled in
//   robot-deployment.yaml          0640  from the bundle's robotDeployment template
//   model-registry.json            0640  a copy of the bundle's modelRegistry file, when it names one
//   run/state.json, run/bundle.json 0640
//   executions/, pilot/{artifacts,logs,python-cache}/,
//   pilot/skills/{active,packages,environments,staging}/,
//   ability-framework/config.yaml  0640  from the bundle's abilityFramework template
//   ability-framework/{packages,crs,databases,data,log,artifact-exchange}/
// A rendered file whose text holds the pilot's access token is written 0600
// instead of 0640.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/core/json.h"
#include "pkg/robotinstance/config.h"
#include "pkg/robotinstance/state.h"
#include "pkg/texttemplate/value.h"

namespace talveron::robotlauncher {

// The folders Render creates, in this order, relative to the instance
// directory (parents included).
inline constexpr std::array<std::string_view, 15> kInstanceFolders = {
    "run",
    "executions",
    "pilot/artifacts",
    "pilot/logs",
    "pilot/python-cache",
    "pilot/skills/active",
    "pilot/skills/packages",
    "pilot/skills/environments",
    "pilot/skills/staging",
    "ability-framework/packages",
    "ability-framework/crs",
    "ability-framework/databases",
    "ability-framework/data",
    "ability-framework/log",
    "ability-framework/artifact-exchange",
};

// The data every bundle template reads. Templates name the fields as the
// comments say; the document's values by the record's field names
// (.Instance.Spec.Robot.ID, see ToTemplateValue).
struct RenderData {
  robotinstance::Config instance;   // Instance: the document as loaded and validated
  std::string instance_directory;   // InstanceDirectory: absolute path of the instance directory
  std::string bundle_directory;     // BundleDirectory: the bundle's absolute root
  std::string af_host;              // AFHost: the document's ability framework listenAddress
  std::string af_port;              // AFPort: the port of its endpoint, as written
  std::string robot_state_path;     // RobotStatePath: <instance>/pilot/robot-state.sqlite
  std::string model_registry_path;  // ModelRegistryPath: <instance>/model-registry.json, or empty
  std::string skill_directory;      // SkillDirectory: <instance>/pilot/skills
  std::string sdk_package;          // SDKPackage: the bundle manifest's robot.sdkPackage
  // SDKOptions: the bundle's defaultSDKOptions with the document's options
  // over them (top-level keys; the document wins).
  core::Json sdk_options = core::Json::object();
};

// The render data as templates see it. The document is a tree of records
// with the field names APIVersion, Kind, Metadata.Name, Spec.Bundle,
// Spec.Robot (ID, DisplayName, Model, Backend, BackendProfile, SDKEndpoint,
// FirmwareProfile, URDFPath, PackageDirectories, Options, SceneInstanceID,
// Tools with ToolRef, Side, Kind, Frame, Joint, TravelM, NormalForceN,
// MaximumForceN), Spec.AbilityFramework (Endpoint, Managed, ListenAddress),
// Spec.TalveronServer (WebSocketURL, HTTPURL, AccessToken) and Spec.Pilot.ID;
// json prints it with the document's own keys (robotinstance::ToJson).
// Options and SDKOptions are maps.
texttemplate::Value ToTemplateValue(const RenderData& data);

// An ability framework endpoint, split.
struct HTTPEndpoint {
  std::string scheme;  // "http" or "https"
  std::string host;    // as written (an IPv6 literal keeps its brackets)
  std::string port;    // as written, never empty
};

// Parses the endpoint: it must be a URL with a host and the scheme "http"
// or "https" (compared exactly), else "HTTP endpoint 无效: <value>"; its host
// must carry a port, else "AbilityFramework endpoint 必须包含端口: <value>".
core::Result<HTTPEndpoint> ParseHTTPEndpoint(std::string_view value);

// Copies the bytes of source to target, creating target's folder (0750,
// parents included) and target with mode (or truncating it and setting
// mode). Not atomic. A copy failure is returned before a close failure.
core::Status CopyFile(const std::string& source, const std::string& target, unsigned mode);

// Renders the template file source with data into target, atomically, mode
// 0640 (0600 when the output holds the access token). A parse failure is
// "解析模板 <source>: …", an execution failure "render 模板 <source>: …";
// nothing is written then.
core::Status RenderTemplate(const std::string& source, const std::string& target, const RenderData& data);

// Renders the instance document at config_path (robotinstance::LoadConfig)
// and its bundle into output_directory, which may be relative and must not
// exist or be an empty folder: "实例路径不是目录: <abs>", "实例目录必须为空，
// 拒绝覆盖: <abs>". Returns the state read back from run/state.json. A failure
// part-way leaves what was made so far; clock stamps rendered_at and the
// state.
core::Result<robotinstance::State> Render(const std::string& config_path, const std::string& output_directory,
                                          const core::Clock& clock);

// Brings the configuration files of a rendered, idle instance directory up
// to date with config: refuses a directory whose state is "starting",
// "running" or "stopping" ("实例当前状态为 <status>，拒绝刷新运行中的配置")
// and holds the instance lock throughout (kInstanceManagedElsewhere when
// another process has it). Renders config into a private scratch folder
// beside the directory (templates see the instance directory's own paths),
// then replaces instance.yaml, robot-deployment.yaml,
// ability-framework/config.yaml, run/bundle.json and model-registry.json
// (removed when the new bundle names none) one by one, each atomically with
// the mode it was rendered with. run/state.json and every other file stay
// as they are. The scratch document (0600) and folder (0700) are removed on
// every way out.
core::Status RefreshRenderedConfiguration(const std::string& output_directory, const robotinstance::Config& config,
                                          const core::Clock& clock);

}  // namespace talveron::robotlauncher
