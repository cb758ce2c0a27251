/*
 * Turns the text of a robot instance document into a checked Config, and a Config back into text.
 * On the way in, LoadConfig reads the file and hands its text to DecodeConfig, which parses it,
 * walks the nodes with a strict decoder, refuses a second document and runs Validate; LoadConfig
 * then makes the bundle path absolute. On the way out, WriteConfig calls EncodeConfig, which
 * prints the JSON form built by ToJson as YAML. The key names are spelled out on both sides, so a
 * new or renamed key has to change in the decoder and in ToJson together.
 */
#include "pkg/robotinstance/config.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "pkg/core/files.h"
#include "pkg/core/paths.h"
#include "pkg/core/text.h"
#include "pkg/robotinstance/api_version.h"
#include "pkg/robotinstance/common.h"
#include "pkg/yamlstrict/decoder.h"
#include "pkg/yamlstrict/writer.h"

namespace talveron::robotinstance {

namespace {
namespace config_detail {

using yamlstrict::Node;

// Each method hands Map a callback that sends a known key to the reader of its type and any other
// key to Unknown. The readers return nothing; a failure is left in the inherited error, which
// DecodeConfig looks at after the walk. Use a fresh decoder for each document, so that no earlier
// error is carried over.
class Decoder : public yamlstrict::StrictDecoder {
 public:
  void Document(const Node& n, Config& out) {
    // The root has the empty prefix; each level passes its path down, which is how messages come
    // to name a key in full, such as "spec.robot.colour".
    Map(n, "", [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "apiVersion") return Text(v, path, out.api_version);
      if (key == "kind") return Text(v, path, out.kind);
      if (key == "metadata") return Metadata(v, path, out.metadata);
      if (key == "spec") return Spec(v, path, out.body);
      return Unknown(v, path);
    });
  }

 private:
  void Metadata(const Node& n, const std::string& prefix, InstanceMetadata& out) {
    Map(n, prefix, [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "name") return Text(v, path, out.name);
      return Unknown(v, path);
    });
  }

  void Spec(const Node& n, const std::string& prefix, InstanceSpec& out) {
    Map(n, prefix, [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "bundle") return Text(v, path, out.bundle);
      if (key == "robot") return Robot(v, path, out.robot);
      if (key == "abilityFramework") return AbilityFramework(v, path, out.ability_framework);
      if (key == "talveronServer") return Server(v, path, out.talveron_server);
      if (key == "pilot") return Pilot(v, path, out.pilot);
      return Unknown(v, path);
    });
  }

  void Robot(const Node& n, const std::string& prefix, RobotConfig& out) {
    Map(n, prefix, [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "id") return Text(v, path, out.id);
      if (key == "displayName") return Text(v, path, out.display_name);
      if (key == "model") return Text(v, path, out.model);
      if (key == "backend") return Text(v, path, out.backend);
      if (key == "backendProfile") return Text(v, path, out.backend_profile);
      if (key == "sdkEndpoint") return Text(v, path, out.sdk_endpoint);
      if (key == "firmwareProfile") return Text(v, path, out.firmware_profile);
      if (key == "urdfPath") return Text(v, path, out.urdf_path);
      if (key == "packageDirectories") return TextList(v, path, out.package_directories);
      // The keys inside options are free, so they go to AnyMap as a whole and not through a
      // callback that ends in Unknown.
      if (key == "options") return AnyMap(v, path, out.options);
      if (key == "sceneInstanceId") return Text(v, path, out.scene_instance_id);
      if (key == "tools") return Tools(v, path, out.tools);
      return Unknown(v, path);
    });
  }

  // Builds the list aside and hands it over only when no error has been recorded, so out does not
  // end up with half-read tools. A key left out of an entry keeps the default of ToolConfig: an
  // empty text or 0.
  void Tools(const Node& n, const std::string& path, std::vector<ToolConfig>& out) {
    std::vector<ToolConfig> tools;
    Sequence(n, path, [&](const Node& item, const std::string& item_path) {
      ToolConfig tool;
      Map(item, item_path, [&](const std::string& key, const Node& v, const std::string& p) {
        if (key == "toolRef") return Text(v, p, tool.tool_ref);
        if (key == "side") return Text(v, p, tool.side);
        if (key == "kind") return Text(v, p, tool.kind);
        if (key == "frame") return Text(v, p, tool.frame);
        if (key == "joint") return Text(v, p, tool.joint);
        if (key == "travelM") return Float(v, p, tool.travel_m);
        if (key == "normalForceN") return Float(v, p, tool.normal_force_n);
        if (key == "maximumForceN") return Float(v, p, tool.maximum_force_n);
        return Unknown(v, p);
      });
      tools.push_back(std::move(tool));
    });
    if (!error) out = std::move(tools);
  }

  void AbilityFramework(const Node& n, const std::string& prefix, AbilityFrameworkConfig& out) {
    Map(n, prefix, [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "endpoint") return Text(v, path, out.endpoint);
      if (key == "managed") return Bool(v, path, out.managed);
      if (key == "listenAddress") return Text(v, path, out.listen_address);
      return Unknown(v, path);
    });
  }

  void Server(const Node& n, const std::string& prefix, TalveronServerConfig& out) {
    Map(n, prefix, [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "websocketURL") return Text(v, path, out.websocket_url);
      if (key == "httpURL") return Text(v, path, out.http_url);
      if (key == "accessToken") return Text(v, path, out.access_token);
      return Unknown(v, path);
    });
  }

  void Pilot(const Node& n, const std::string& prefix, PilotConfig& out) {
    Map(n, prefix, [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "id") return Text(v, path, out.id);
      return Unknown(v, path);
    });
  }
};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The labels and values of the keys that must not be blank, in order.
std::vector<std::pair<const char*, const std::string*>> RequiredKeys(const Config& c) {
  // The pointers refer into c, so the list must not outlive it. Validate reports the first blank
  // entry, so the order here decides which message a document with several gaps gets.
  return {
      {"metadata.name", &c.metadata.name},
      {"spec.bundle", &c.body.bundle},
      {"spec.robot.id", &c.body.robot.id},
      {"spec.robot.displayName", &c.body.robot.display_name},
      {"spec.robot.model", &c.body.robot.model},
      {"spec.robot.backend", &c.body.robot.backend},
      {"spec.robot.backendProfile", &c.body.robot.backend_profile},
      {"spec.robot.firmwareProfile", &c.body.robot.firmware_profile},
      {"spec.abilityFramework.endpoint", &c.body.ability_framework.endpoint},
      {"spec.talveronServer.websocketURL", &c.body.talveron_server.websocket_url},
      {"spec.talveronServer.httpURL", &c.body.talveron_server.http_url},
      {"spec.talveronServer.accessToken", &c.body.talveron_server.access_token},
      {"spec.pilot.id", &c.body.pilot.id},
  };
}

// Leaves the key out when the value is empty, unless always is set; the key then appears with an
// empty text.
void Put(core::Json& object, const char* key, const std::string& value, bool always) {
  if (always || !value.empty()) object[key] = value;
}

}  // namespace config_detail
}  // namespace

core::Status ValidateURL(std::string_view label, std::string_view value, const std::vector<std::string>& schemes) {
  auto parsed = boost::urls::parse_uri(value);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
    return core::Fail(fmt::format("{} 不是有效 URL", label));
  }
  const std::string scheme = config_detail::Lower(parsed->scheme());
  if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) {
    return core::Fail(fmt::format("{} 必须使用 {}", label, fmt::join(schemes, " 或 ")));
  }
  return core::Ok();
}

bool HostHasPort(std::string_view host_and_port) {
  const auto colon = host_and_port.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view port = host_and_port.substr(colon + 1);
  return !port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks run from the general to the special: version and kind, required texts, URLs, then the
// extra needs of one backend. The defaults are filled in last, so a config that fails comes back
// without them.
core::Status Validate(Config& config) {
  if (config.api_version != kManifestAPIVersion || config.kind != kConfigKind) {
    return core::Fail(fmt::format("RobotInstance 必须使用 apiVersion={}、kind={}", kManifestAPIVersion, kConfigKind));
  }
  for (const auto& [label, value] : config_detail::RequiredKeys(config)) {
    // Blank only looks at a trimmed view: "   " is refused, while " arm-1 " passes and keeps its
    // spaces.
    if (Blank(*value)) return core::Fail(fmt::format("{} 必填", label));
  }
  const std::string& endpoint = config.body.ability_framework.endpoint;
  if (auto s = ValidateURL("spec.abilityFramework.endpoint", endpoint, {"http", "https"}); !s) return s;
  // The parse result is dereferenced unchecked because ValidateURL has just parsed the same text
  // with success; keep this step after it.
  if (!HostHasPort(boost::urls::parse_uri(endpoint)->encoded_host_and_port())) {
    return core::Fail(fmt::format("AbilityFramework endpoint 必须包含端口: {}", endpoint));
  }
  const auto& server = config.body.talveron_server;
  if (auto s = ValidateURL("spec.talveronServer.websocketURL", server.websocket_url, {"ws", "wss"}); !s) return s;
  if (auto s = ValidateURL("spec.talveronServer.httpURL", server.http_url, {"http", "https"}); !s) return s;
  RobotConfig& robot = config.body.robot;
  // The endpoint is optional for other backends, so an empty one skips the URL check here and is
  // refused below for "mujoco" only.
  if (!robot.sdk_endpoint.empty()) {
    if (auto s = ValidateURL("spec.robot.sdkEndpoint", robot.sdk_endpoint, {"http", "https"}); !s) return s;
  }
  // The comparison is exact: a backend written "MuJoCo" does not enter this branch and needs none
  // of these keys.
  if (robot.backend == "mujoco") {
    if (robot.sdk_endpoint.empty()) return core::Fail("MuJoCo 实例必须配置 spec.robot.sdkEndpoint");
    if (Blank(robot.scene_instance_id)) return core::Fail("MuJoCo 实例必须配置 spec.robot.sceneInstanceId");
    if (robot.tools.empty()) return core::Fail("MuJoCo 实例必须携带 Runtime Robot Profile 的工具描述");
    if (Blank(robot.urdf_path)) return core::Fail("R1 Pro MuJoCo 本地 IK 必须配置 spec.robot.urdfPath");
  }
  // A document without options leaves the field as it was constructed; code after validation can
  // count on a mapping.
  if (!robot.options.is_object()) robot.options = core::Json::object();
  if (config.body.ability_framework.listen_address.empty()) config.body.ability_framework.listen_address = "127.0.0.1";
  return core::Ok();
}

// The order of steps decides which error is seen: a document with an unknown key and a second
// document behind it fails for the key, and the missing or blank values come last.
core::Result<Config> DecodeConfig(std::string_view data) {
  auto root = yamlstrict::ParseFirstDocument(data, kMaxDocumentBytes);
  if (!root) return core::Fail(core::Error::Wrap("解析 RobotInstance 失败", root.error()));
  Config config;
  config_detail::Decoder decoder;
  // With no root node the config stays empty, and Validate then refuses it for its apiVersion.
  if (*root) decoder.Document(**root, config);
  if (decoder.error) {
    return core::Fail(core::Error::Wrap("解析 RobotInstance 失败", core::Error::New(*decoder.error)));
  }
  auto second = yamlstrict::HasSecondDocument(data);
  if (!second) return core::Fail(second.error());
  // The first parse reads one document only, so anything after it has to be looked for separately.
  if (*second) return core::Fail("RobotInstance 只能包含一个 YAML 文档");
  if (auto s = Validate(config); !s) return core::Fail(s.error());
  return config;
}

core::Result<Config> LoadConfig(const std::string& path) {
  auto data = yamlstrict::ReadDocumentFile(path, kMaxDocumentBytes);
  // The read error is passed on without the "解析 RobotInstance 失败" prefix, so an open failure can
  // be told from a bad document.
  if (!data) return core::Fail(data.error());
  auto config = DecodeConfig(*data);
  if (!config) return config;
  std::string bundle = config->body.bundle;
  if (!bundle.starts_with('/')) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    // For the path "i.yaml" the folder is empty. Without the "." the joined text would be "/b"
    // instead of "./b" and would point to the root. For "d/i.yaml" and "../b" the result is
    // "d/../b", cleaned to "b".
    bundle = core::CleanPath((folder.empty() ? std::string(".") : folder) + "/" + bundle);
  }
  // Runs for absolute bundles too, since it also cleans them: "/x//y/../z/" becomes "/x/z".
  auto absolute = AbsolutePath(bundle);
  if (!absolute) return core::Fail(absolute.error());
  config->body.bundle = *absolute;
  return config;
}

core::Json ToJson(const ToolConfig& tool) {
  return core::Json{{"toolRef", tool.tool_ref},
                    {"side", tool.side},
                    {"kind", tool.kind},
                    {"frame", tool.frame},
                    {"joint", tool.joint},
                    {"travelM", tool.travel_m},
                    {"normalForceN", tool.normal_force_n},
                    {"maximumForceN", tool.maximum_force_n}};
}

// Keys are added in the order in which the written document shows them, so moving an assignment
// moves the key in the file. Only the three keys that get always from the options can be written
// empty on request; the other optional keys are left out whenever they are empty.
core::Json ToJson(const Config& config, const ConfigWriteOptions& options) {
  using config_detail::Put;
  const bool always = options.always_write_profile_keys;
  const RobotConfig& r = config.body.robot;
  core::Json robot = core::Json::object();
  robot["id"] = r.id;
  robot["displayName"] = r.display_name;
  robot["model"] = r.model;
  robot["backend"] = r.backend;
  robot["backendProfile"] = r.backend_profile;
  Put(robot, "sdkEndpoint", r.sdk_endpoint, always);
  Put(robot, "firmwareProfile", r.firmware_profile, always);
  Put(robot, "urdfPath", r.urdf_path, false);
  if (!r.package_directories.empty()) robot["packageDirectories"] = r.package_directories;
  // The type test matters for a config that has not been validated, where options may not be a
  // mapping yet.
  if (r.options.is_object() && !r.options.empty()) robot["options"] = r.options;
  Put(robot, "sceneInstanceId", r.scene_instance_id, false);
  if (!r.tools.empty()) {
    core::Json tools = core::Json::array();
    for (const auto& tool : r.tools) tools.push_back(ToJson(tool));
    robot["tools"] = std::move(tools);
  }

  const AbilityFrameworkConfig& af = config.body.ability_framework;
  core::Json framework = core::Json::object();
  framework["endpoint"] = af.endpoint;
  // Written even when false, so the file states who runs the ability framework.
  framework["managed"] = af.managed;
  Put(framework, "listenAddress", af.listen_address, always);

  const TalveronServerConfig& s = config.body.talveron_server;
  core::Json server = core::Json::object();
  server["websocketURL"] = s.websocket_url;
  server["httpURL"] = s.http_url;
  server["accessToken"] = s.access_token;

  core::Json body = core::Json::object();
  body["bundle"] = config.body.bundle;
  body["robot"] = std::move(robot);
  body["abilityFramework"] = std::move(framework);
  body["talveronServer"] = std::move(server);
  body["pilot"] = core::Json{{"id", config.body.pilot.id}};

  core::Json out = core::Json::object();
  out["apiVersion"] = config.api_version;
  out["kind"] = config.kind;
  out["metadata"] = core::Json{{"name", config.metadata.name}};
  out["spec"] = std::move(body);
  return out;
}

// Does not validate: a config without a firmware profile is encoded, but DecodeConfig would refuse
// the text.
core::Result<std::string> EncodeConfig(const Config& config, const ConfigWriteOptions& options) {
  return yamlstrict::JsonToYAML(ToJson(config, options));
}

core::Status WriteConfig(const std::string& path, const Config& config, const ConfigWriteOptions& options) {
  // Encoding comes first, so a failure there leaves no folder or file behind.
  auto text = EncodeConfig(config, options);
  if (!text) return core::Fail(text.error());
  const std::filesystem::path target(path);
  // A bare file name such as "i.yaml" has no parent path, hence no folder to create.
  if (target.has_parent_path()) {
    if (auto s = core::MkdirAll(target.parent_path(), 0750); !s) return s;
  }
  return core::WriteFileAtomic(target, *text, 0600);
}

}  // namespace talveron::robotinstance
