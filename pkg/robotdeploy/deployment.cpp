/*
 * Reads a robot deployment document from YAML into a RobotDeployment and writes such a record back
 * as YAML. Reading goes through one Decoder with two modes: the strict one refuses unknown keys
 * and fills in defaults, the lenient one passes over unknown keys, checks the ability framework's
 * endpoint and lets an environment variable replace the SDK endpoint. In both, the decoder
 * collects a failure in its error member, and the caller must look at that before it uses the
 * record. Writing first builds a JSON tree, leaving out most optional values that are empty, and
 * then turns the tree into YAML. A new field has to be added to the decoder and to the matching
 * ToJson.
 */
#include "pkg/robotdeploy/deployment.h"

#include <utility>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "pkg/core/env.h"
#include "pkg/core/text.h"
#include "pkg/yamlstrict/decoder.h"
#include "pkg/yamlstrict/document.h"
#include "pkg/yamlstrict/writer.h"

namespace talveron::robotdeploy {

namespace {
namespace deployment_detail {

// The documents are a few kilobytes.
constexpr size_t kMaxDocumentBytes = 1024 * 1024;

// The key of an ability role's settings that names its instance.
constexpr const char* kInstanceIDKey = "instance_id";

using yamlstrict::Node;

// Reads the document into the record. Strict, a key the format does not
// define is an error; lenient (the pilot's reading), it is passed over. A
// value of the wrong type fails either way.
class Decoder : public yamlstrict::StrictDecoder {
 public:
  // The mode is fixed for the life of a decoder; each Decode function makes its own, so no error
  // carries over from one document to the next.
  explicit Decoder(bool lenient) : lenient_(lenient) {}

  // Map calls the lambda for the entries of a mapping and hands it the key, the value and the
  // value's path for messages. Fields are written straight into out, so after an error out may be
  // half filled. A key that does not occur leaves its field at the default.
  void Document(const Node& n, RobotDeployment& out) {
    Map(n, "", [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "api_version") return Int(v, path, out.api_version);
      if (key == "robot") return RobotBlock(v, path, out.robot);
      if (key == "ability_framework") return Framework(v, path, out.ability_framework);
      if (key == "abilities") return Abilities(v, path, out.abilities);
      if (key == "pilot") return PilotBlock(v, path, out.pilot);
      if (key == "robot_skills") return Skills(v, path, out.robot_skills);
      return Other(v, path);
    });
  }

 private:
  void RobotBlock(const Node& n, const std::string& prefix, Robot& out) {
    Map(n, prefix, [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "id") return Text(v, path, out.id);
      if (key == "display_name") return Text(v, path, out.display_name);
      if (key == "model") return Text(v, path, out.model);
      if (key == "backend") return Text(v, path, out.backend);
      if (key == "sdk") return SDKBlock(v, path, out.sdk);
      if (key == "frames") return AnyMap(v, path, out.frames);
      if (key == "tools") return Tools(v, path, out.tools);
      if (key == "kinematics") return KinematicsBlock(v, path, out.kinematics);
      if (key == "safety") return AnyMap(v, path, out.safety);
      return Other(v, path);
    });
  }

  void SDKBlock(const Node& n, const std::string& prefix, SDK& out) {
    Map(n, prefix, [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "package") return Text(v, path, out.package);
      if (key == "endpoint") return Text(v, path, out.endpoint);
      if (key == "backend_profile") return Text(v, path, out.backend_profile);
      if (key == "firmware_profile") return Text(v, path, out.firmware_profile);
      if (key == "scene_instance_id") return Text(v, path, out.scene_instance_id);
      if (key == "providers") return TextMap(v, path, out.providers);
      if (key == "options") return AnyMap(v, path, out.options);
      return Other(v, path);
    });
  }

  // Reads into a local list and replaces out only when no error has been recorded, so out never
  // holds part of a list.
  void Tools(const Node& n, const std::string& path, std::vector<Tool>& out) {
    std::vector<Tool> tools;
    Sequence(n, path, [&](const Node& item, const std::string& item_path) {
      // A fresh Tool for each item: keys that an item leaves out keep their defaults and do not
      // take over the values of the item before.
      Tool tool;
      Map(item, item_path, [&](const std::string& key, const Node& v, const std::string& p) {
        if (key == "tool_ref") return Text(v, p, tool.tool_ref);
        if (key == "side") return Text(v, p, tool.side);
        if (key == "kind") return Text(v, p, tool.kind);
        if (key == "frame") return Text(v, p, tool.frame);
        if (key == "joint") return Text(v, p, tool.joint);
        if (key == "travel_m") return Float(v, p, tool.travel_m);
        if (key == "normal_force_n") return Float(v, p, tool.normal_force_n);
        if (key == "maximum_force_n") return Float(v, p, tool.maximum_force_n);
        return Other(v, p);
      });
      tools.push_back(std::move(tool));
    });
    if (!error) out = std::move(tools);
  }

  void KinematicsBlock(const Node& n, const std::string& prefix, Kinematics& out) {
    Map(n, prefix, [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "urdf_path") return Text(v, path, out.urdf_path);
      if (key == "package_directories") return TextList(v, path, out.package_directories);
      if (key == "controlled_joint_groups") return JointGroups(v, path, out.controlled_joint_groups);
      if (key == "disabled_collision_pairs") return Pairs(v, path, out.disabled_collision_pairs);
      if (key == "named_postures") return Postures(v, path, out.named_postures);
      return Other(v, path);
    });
  }

  // Turns {left: [j1, j2]} into groups["left"] = {j1, j2}. groups[key] creates the entry before
  // TextList fills it, so a group whose list reads as empty is still present.
  void JointGroups(const Node& n, const std::string& prefix, std::map<std::string, std::vector<std::string>>& out) {
    std::map<std::string, std::vector<std::string>> groups;
    Map(n, prefix,
        [&](const std::string& key, const Node& v, const std::string& path) { TextList(v, path, groups[key]); });
    if (!error) out = std::move(groups);
  }

  // Each item is itself a list of texts, kept in document order.
  void Pairs(const Node& n, const std::string& path, std::vector<std::vector<std::string>>& out) {
    std::vector<std::vector<std::string>> pairs;
    Sequence(n, path, [&](const Node& item, const std::string& item_path) {
      std::vector<std::string> pair;
      TextList(item, item_path, pair);
      pairs.push_back(std::move(pair));
    });
    if (!error) out = std::move(pairs);
  }

  // Two levels of mapping: {home: {j1: 0.5}} becomes postures["home"]["j1"] = 0.5. Here too out is
  // replaced only when there is no error.
  void Postures(const Node& n, const std::string& prefix, std::map<std::string, std::map<std::string, double>>& out) {
    std::map<std::string, std::map<std::string, double>> postures;
    Map(n, prefix, [&](const std::string& name, const Node& joints, const std::string& posture_path) {
      // The reference stays valid while more postures are added, since std::map does not move its
      // elements on insertion.
      auto& values = postures[name];
      Map(joints, posture_path,
          [&](const std::string& joint, const Node& v, const std::string& path) { Float(v, path, values[joint]); });
    });
    if (!error) out = std::move(postures);
  }

  void Framework(const Node& n, const std::string& prefix, AbilityFramework& out) {
    Map(n, prefix, [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "endpoint") return Text(v, path, out.endpoint);
      if (key == "managed_by_instance") return Bool(v, path, out.managed_by_instance);
      return Other(v, path);
    });
  }

  // The keys are role names chosen by the document, so none is unknown and Other is not used. The
  // settings below a role are kept as free JSON.
  void Abilities(const Node& n, const std::string& prefix, std::map<std::string, core::Json>& out) {
    std::map<std::string, core::Json> abilities;
    Map(n, prefix, [&](const std::string& role, const Node& v, const std::string& path) {
      core::Json settings;
      AnyMap(v, path, settings);
      // Settings that did not come out as an object, such as those of a role with nothing under
      // it, become {}. Later code can then look up keys in them without a check of its own.
      if (!settings.is_object()) settings = core::Json::object();
      // The pilot reads instance_id of each role as a text (the settings are
      // free for the launcher): a scalar keeps the text as written.
      if (lenient_ && !error && settings.contains(kInstanceIDKey) && !settings[kInstanceIDKey].is_null()) {
        // Walks the same node a second time to get the text form: an unquoted 007 gives "007",
        // whatever typed value AnyMap made of it. If Text refuses the value, the error it records
        // keeps the whole map out of the result below.
        std::string instance_id;
        Map(v, path, [&](const std::string& key, const Node& value, const std::string& key_path) {
          // The other keys are already in settings from AnyMap, so this pass skips them.
          if (key == kInstanceIDKey) Text(value, key_path, instance_id);
        });
        settings[kInstanceIDKey] = instance_id;
      }
      abilities[role] = std::move(settings);
    });
    if (!error) out = std::move(abilities);
  }

  void PilotBlock(const Node& n, const std::string& prefix, Pilot& out) {
    Map(n, prefix, [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "id") return Text(v, path, out.id);
      if (key == "robot_skill_directory") return Text(v, path, out.robot_skill_directory);
      if (key == "worker_timeout_seconds") return Int(v, path, out.worker_timeout_seconds);
      if (key == "heartbeat_interval_seconds") return Int(v, path, out.heartbeat_interval_seconds);
      if (key == "allow_ability_debug") return Bool(v, path, out.allow_ability_debug);
      return Other(v, path);
    });
  }

  // Works like Tools: a fresh record per item, and the list is handed over only when there is no
  // error.
  void Skills(const Node& n, const std::string& path, std::vector<RobotSkill>& out) {
    std::vector<RobotSkill> skills;
    Sequence(n, path, [&](const Node& item, const std::string& item_path) {
      RobotSkill skill;
      Map(item, item_path, [&](const std::string& key, const Node& v, const std::string& p) {
        if (key == "name") return Text(v, p, skill.name);
        if (key == "version") return Text(v, p, skill.version);
        if (key == "enabled") return Bool(v, p, skill.enabled);
        return Other(v, p);
      });
      skills.push_back(std::move(skill));
    });
    if (!error) out = std::move(skills);
  }

  // Every block with a fixed set of keys ends here for a key it does not know, so this is the one
  // place where the two modes part over unknown keys.
  void Other(const Node& n, const std::string& path) {
    if (!lenient_) Unknown(n, path);
  }

  // Also switches on the reading of instance_id as text in Abilities.
  bool lenient_;
};

// A value of nothing but white space counts as missing. The value itself is not trimmed by this
// test.
bool Blank(std::string_view s) { return core::TrimUnicodeSpace(s).empty(); }

// The endpoint must be a request target: an absolute URI whose scheme is
// followed by an authority or an absolute path, or an absolute path.
core::Status CheckRequestTarget(std::string_view endpoint) {
  // An empty endpoint gets a message of its own, since the general one below would only quote an
  // empty text.
  if (endpoint.empty()) return core::Fail("地址为空");
  bool ok = false;
  if (endpoint.starts_with('/')) {
    ok = boost::urls::parse_origin_form(endpoint).has_value();
  } else if (auto uri = boost::urls::parse_uri(endpoint)) {
    ok = uri->has_authority() || uri->encoded_path().starts_with('/');
  }
  if (ok) return core::Ok();
  return core::Fail(fmt::format("{} 既不是绝对 URI 也不是绝对路径", core::Quote(endpoint)));
}

// Leaves an empty text out altogether, so the written document has no key with "" for it.
void PutText(core::Json& object, const char* key, const std::string& value) {
  if (!value.empty()) object[key] = value;
}

// Null and {} are both left out. The type test comes first because a map that the document did not
// have need not be an object.
void PutMap(core::Json& object, const char* key, const core::Json& value) {
  if (value.is_object() && !value.empty()) object[key] = value;
}

}  // namespace deployment_detail
}  // namespace

// Decides whether ToJson writes the "kinematics" key at all. A new field must be tested here too,
// or a block in which only that field is set would vanish on writing.
bool Kinematics::Empty() const {
  return urdf_path.empty() && package_directories.empty() && controlled_joint_groups.empty() &&
         disabled_collision_pairs.empty() && named_postures.empty();
}

// The strict reading. A record it returns has the required values and the defaults filled in.
core::Result<RobotDeployment> DecodeRobotDeployment(std::string_view data) {
  auto root = yamlstrict::ParseFirstDocument(data, deployment_detail::kMaxDocumentBytes);
  if (!root) return core::Fail(core::Error::Wrap("解析 RobotDeployment", root.error()));
  RobotDeployment d;
  deployment_detail::Decoder decoder(/*lenient=*/false);
  // A text without any document leaves d at its defaults, and the check of required values below
  // then decides.
  if (*root) decoder.Document(**root, d);
  if (decoder.error) return core::Fail(core::Error::Wrap("解析 RobotDeployment", core::Error::New(*decoder.error)));

  using deployment_detail::Blank;
  // All required values are checked together and share one message, which does not tell which of
  // them is missing.
  if (d.api_version != kAPIVersion || Blank(d.robot.id) || Blank(d.robot.model) || Blank(d.robot.backend) ||
      Blank(d.robot.sdk.package) || Blank(d.ability_framework.endpoint)) {
    return core::Fail("RobotDeployment 缺少 api_version、Robot、SDK package 或 AbilityFramework endpoint");
  }
  // The defaults are built from values checked above, so this must stay after the check. Robot
  // "r1" with backend "sim" gets the pilot id "pilot-r1", the display name "r1" and the backend
  // profile "sim-v1"; values that the document gives are kept.
  if (d.pilot.id.empty()) d.pilot.id = "pilot-" + d.robot.id;
  if (d.robot.display_name.empty()) d.robot.display_name = d.robot.id;
  if (d.robot.sdk.backend_profile.empty()) d.robot.sdk.backend_profile = d.robot.backend + "-v1";
  return d;
}

// The size limit applies to the reading of the file as well as to the parsing. A reading error is
// passed on as it is, without the prefix that parsing errors get.
core::Result<RobotDeployment> LoadRobotDeployment(const std::string& path) {
  auto data = yamlstrict::ReadDocumentFile(path, deployment_detail::kMaxDocumentBytes);
  if (!data) return core::Fail(data.error());
  return DecodeRobotDeployment(*data);
}

// The pilot's reading. Unlike the strict one it does not require a backend or an SDK package and
// fills in no defaults, so display_name, pilot.id and backend_profile can be empty in the result.
core::Result<RobotDeployment> DecodeRobotDeploymentLeniently(std::string_view data) {
  auto root = yamlstrict::ParseFirstDocument(data, deployment_detail::kMaxDocumentBytes);
  if (!root) return core::Fail(core::Error::Wrap("解析 RobotDeployment 失败", root.error()));
  RobotDeployment d;
  deployment_detail::Decoder decoder(/*lenient=*/true);
  if (*root) decoder.Document(**root, d);
  if (decoder.error) {
    return core::Fail(core::Error::Wrap("解析 RobotDeployment 失败", core::Error::New(*decoder.error)));
  }

  using deployment_detail::Blank;
  if (d.api_version != kAPIVersion)
    return core::Fail(fmt::format("不支持 RobotDeployment api_version {}", d.api_version));
  if (Blank(d.robot.id) || Blank(d.robot.model)) return core::Fail("RobotDeployment robot.id 和 robot.model 必填");
  // The strict reading only asks that this endpoint is not blank; here its form counts as well.
  if (auto target = deployment_detail::CheckRequestTarget(d.ability_framework.endpoint); !target) {
    return core::Fail(core::Error::Wrap("RobotDeployment ability_framework.endpoint 无效", target.error()));
  }
  // The variable wins over the document once trimmed, and a blank value leaves the document's
  // endpoint in place. It replaces robot.sdk.endpoint, not the ability framework's endpoint
  // checked above, so the record can differ from the document it came from.
  const std::string override_endpoint = core::env::Get(kSDKEndpointVariable);
  if (auto endpoint = core::TrimUnicodeSpace(override_endpoint); !endpoint.empty()) {
    d.robot.sdk.endpoint = std::string(endpoint);
  }
  return d;
}

core::Result<RobotDeployment> LoadRobotDeploymentLeniently(const std::string& path) {
  auto data = yamlstrict::ReadDocumentFile(path, deployment_detail::kMaxDocumentBytes);
  if (!data) return core::Fail(data.error());
  return DecodeRobotDeploymentLeniently(*data);
}

// All keys are written, even with empty texts and zero numbers, unlike the optional values of the
// other blocks.
core::Json ToJson(const Tool& t) {
  return core::Json{{"tool_ref", t.tool_ref},
                    {"side", t.side},
                    {"kind", t.kind},
                    {"frame", t.frame},
                    {"joint", t.joint},
                    {"travel_m", t.travel_m},
                    {"normal_force_n", t.normal_force_n},
                    {"maximum_force_n", t.maximum_force_n}};
}

// Each key is written only when it has content, so an empty Kinematics gives {}. The caller tests
// Empty() first and leaves the whole block out in that case.
core::Json ToJson(const Kinematics& k) {
  core::Json kinematics = core::Json::object();
  deployment_detail::PutText(kinematics, "urdf_path", k.urdf_path);
  if (!k.package_directories.empty()) kinematics["package_directories"] = k.package_directories;
  if (!k.controlled_joint_groups.empty()) {
    core::Json groups = core::Json::object();
    for (const auto& [name, joints] : k.controlled_joint_groups) groups[name] = joints;
    kinematics["controlled_joint_groups"] = std::move(groups);
  }
  if (!k.disabled_collision_pairs.empty()) kinematics["disabled_collision_pairs"] = k.disabled_collision_pairs;
  if (!k.named_postures.empty()) {
    core::Json postures = core::Json::object();
    for (const auto& [name, joints] : k.named_postures) {
      // Starting from an explicit object keeps a posture without joints as {} and not null.
      core::Json values = core::Json::object();
      for (const auto& [joint, value] : joints) values[joint] = value;
      postures[name] = std::move(values);
    }
    kinematics["named_postures"] = std::move(postures);
  }
  return kinematics;
}

// Puts the document together block by block. Values filled in on reading are written like any
// others, so a document that is read strictly and written again now spells out pilot.id,
// display_name and backend_profile.
core::Json ToJson(const RobotDeployment& d) {
  using deployment_detail::PutMap;
  using deployment_detail::PutText;
  const Robot& r = d.robot;

  core::Json sdk = core::Json::object();
  sdk["package"] = r.sdk.package;
  PutText(sdk, "endpoint", r.sdk.endpoint);
  PutText(sdk, "backend_profile", r.sdk.backend_profile);
  // Written even when empty, as package is, while the texts around it are left out when empty.
  sdk["firmware_profile"] = r.sdk.firmware_profile;
  PutText(sdk, "scene_instance_id", r.sdk.scene_instance_id);
  if (!r.sdk.providers.empty()) {
    core::Json providers = core::Json::object();
    for (const auto& [k, v] : r.sdk.providers) providers[k] = v;
    sdk["providers"] = std::move(providers);
  }
  PutMap(sdk, "options", r.sdk.options);

  core::Json robot = core::Json::object();
  robot["id"] = r.id;
  robot["display_name"] = r.display_name;
  robot["model"] = r.model;
  robot["backend"] = r.backend;
  robot["sdk"] = std::move(sdk);
  PutMap(robot, "frames", r.frames);
  if (!r.tools.empty()) {
    core::Json tools = core::Json::array();
    for (const auto& t : r.tools) tools.push_back(ToJson(t));
    robot["tools"] = std::move(tools);
  }
  if (!r.kinematics.Empty()) robot["kinematics"] = ToJson(r.kinematics);
  PutMap(robot, "safety", r.safety);

  core::Json abilities = core::Json::object();
  for (const auto& [role, settings] : d.abilities) {
    // The same rule as on reading: a role always has an object, and a role without settings is
    // written as {} so that its name is not lost.
    abilities[role] = settings.is_object() ? settings : core::Json::object();
  }

  core::Json pilot = core::Json::object();
  pilot["id"] = d.pilot.id;
  PutText(pilot, "robot_skill_directory", d.pilot.robot_skill_directory);
  // 0 stands for not set, so the key is left out and no zero timeout or interval appears in the
  // document.
  if (d.pilot.worker_timeout_seconds != 0) pilot["worker_timeout_seconds"] = d.pilot.worker_timeout_seconds;
  if (d.pilot.heartbeat_interval_seconds != 0) pilot["heartbeat_interval_seconds"] = d.pilot.heartbeat_interval_seconds;
  pilot["allow_ability_debug"] = d.pilot.allow_ability_debug;

  // Always written, as [] when there are no skills, unlike the tools, whose key is left out when
  // the list is empty.
  core::Json skills = core::Json::array();
  for (const auto& s : d.robot_skills) {
    skills.push_back(core::Json{{"name", s.name}, {"version", s.version}, {"enabled", s.enabled}});
  }

  // The top-level blocks are moved in, so the local trees must not be used after this.
  core::Json out = core::Json::object();
  out["api_version"] = d.api_version;
  out["robot"] = std::move(robot);
  out["ability_framework"] = core::Json{{"endpoint", d.ability_framework.endpoint},
                                        {"managed_by_instance", d.ability_framework.managed_by_instance}};
  out["abilities"] = std::move(abilities);
  out["pilot"] = std::move(pilot);
  out["robot_skills"] = std::move(skills);
  return out;
}

// Does not check the record. The keys that ToJson writes are all known to Decoder, which is what
// lets the strict reading accept the output; a key added to only one of them would break that.
core::Result<std::string> EncodeRobotDeployment(const RobotDeployment& deployment) {
  return yamlstrict::JsonToYAML(ToJson(deployment));
}

}  // namespace talveron::robotdeploy
