/*
 * Turns a bundle's YAML manifest into a checked record, opens the folder it describes and writes
 * the record back as JSON or YAML. Opening runs as a chain: OpenBundle calls LoadManifest, which
 * hands the text to DecodeManifest; there Decoder fills the record, and Validate then applies the
 * rules that span fields. After that OpenBundle looks on disk for the paths collected by
 * ReferencedFiles. The key names appear twice, in Decoder and in ToJson, and the two must agree
 * for an encoded manifest to be readable. The functions share no state beyond the record passed
 * between them.
 */
#include "pkg/robotinstance/manifest.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "pkg/core/files.h"
#include "pkg/core/paths.h"
#include "pkg/core/text.h"
#include "pkg/robotinstance/api_version.h"
#include "pkg/robotinstance/common.h"
#include "pkg/yamlstrict/decoder.h"
#include "pkg/yamlstrict/document.h"
#include "pkg/yamlstrict/writer.h"

namespace talveron::robotinstance {

namespace {
namespace manifest_detail {

using yamlstrict::Node;

// Walks the node tree, one method per mapping of the manifest. A method passes Map a lambda that
// picks the target field by key and carries the dotted path along for messages. Nothing is
// returned: a failure lands in the inherited error member, which DecodeManifest reads after
// Document. A missing key is no failure here; its field keeps its default, and Validate decides
// whether that is acceptable.
class Decoder : public yamlstrict::StrictDecoder {
 public:
  // The prefix is empty at the top, so paths in messages start with the key itself, as in
  // "spec.artifacts.viewer".
  void Document(const Node& n, Manifest& out) {
    Map(n, "", [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "apiVersion") return Text(v, path, out.api_version);
      if (key == "kind") return Text(v, path, out.kind);
      if (key == "metadata") return Metadata(v, path, out.metadata);
      if (key == "spec") return Spec(v, path, out.body);
      return Unknown(v, path);
    });
  }

 private:
  void Metadata(const Node& n, const std::string& prefix, BundleMetadata& out) {
    Map(n, prefix, [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "name") return Text(v, path, out.name);
      if (key == "version") return Text(v, path, out.version);
      if (key == "description") return Text(v, path, out.description);
      // Label keys are free, so there is no Unknown branch for them, but the values must be
      // readable as text: a number 2 becomes "2", while a list is refused.
      if (key == "labels") return TextMap(v, path, out.labels);
      return Unknown(v, path);
    });
  }

  void Spec(const Node& n, const std::string& prefix, BundleSpec& out) {
    Map(n, prefix, [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "robot") return Robot(v, path, out.robot);
      if (key == "platform") return Platform(v, path, out.platform);
      if (key == "artifacts") return Artifacts(v, path, out.artifacts);
      if (key == "templates") return Templates(v, path, out.templates);
      if (key == "runtime") return Runtime(v, path, out.runtime);
      return Unknown(v, path);
    });
  }

  void Robot(const Node& n, const std::string& prefix, RobotSpec& out) {
    Map(n, prefix, [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "model") return Text(v, path, out.model);
      if (key == "sdkPackage") return Text(v, path, out.sdk_package);
      if (key == "backendProfiles") return Profiles(v, path, out.backend_profiles);
      // Kept as JSON with its nesting, since the manifest does not define which options exist.
      if (key == "defaultSDKOptions") return AnyMap(v, path, out.default_sdk_options);
      return Unknown(v, path);
    });
  }

  // Collects the list in a local vector and hands it over at the end, so out is untouched once
  // error is set, even if an earlier part of the document set it.
  void Profiles(const Node& n, const std::string& path, std::vector<BackendProfile>& out) {
    std::vector<BackendProfile> profiles;
    Sequence(n, path, [&](const Node& item, const std::string& item_path) {
      // A fresh record per item: a key left out stays empty instead of inheriting the previous
      // item's text, and Validate then refuses the empty value.
      BackendProfile profile;
      Map(item, item_path, [&](const std::string& key, const Node& v, const std::string& p) {
        if (key == "backend") return Text(v, p, profile.backend);
        if (key == "profile") return Text(v, p, profile.profile);
        return Unknown(v, p);
      });
      profiles.push_back(std::move(profile));
    });
    if (!error) out = std::move(profiles);
  }

  void Platform(const Node& n, const std::string& prefix, PlatformSpec& out) {
    Map(n, prefix, [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "os") return Text(v, path, out.os);
      if (key == "arch") return Text(v, path, out.arch);
      return Unknown(v, path);
    });
  }

  void Artifacts(const Node& n, const std::string& prefix, ArtifactSpec& out) {
    Map(n, prefix, [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "instanceLauncher") return Text(v, path, out.instance_launcher);
      if (key == "abilityFramework") return Text(v, path, out.ability_framework);
      if (key == "pilot") return Text(v, path, out.pilot);
      if (key == "robotSkillSDK") return Text(v, path, out.robot_skill_sdk);
      if (key == "pythonExecutable") return Text(v, path, out.python_executable);
      if (key == "pythonWheels") return TextList(v, path, out.python_wheels);
      if (key == "abilities") return Abilities(v, path, out.abilities);
      return Unknown(v, path);
    });
  }

  // Built aside and handed over like Profiles, in the order of the YAML list. The item's path
  // carries its zero-based index, so a stray key "size" in the first entry is reported as
  // "spec.artifacts.abilities[0].size".
  void Abilities(const Node& n, const std::string& path, std::vector<AbilityArtifact>& out) {
    std::vector<AbilityArtifact> abilities;
    Sequence(n, path, [&](const Node& item, const std::string& item_path) {
      AbilityArtifact ability;
      Map(item, item_path, [&](const std::string& key, const Node& v, const std::string& p) {
        if (key == "role") return Text(v, p, ability.role);
        if (key == "template") return Text(v, p, ability.template_name);
        if (key == "abilityName") return Text(v, p, ability.ability_name);
        if (key == "file") return Text(v, p, ability.file);
        return Unknown(v, p);
      });
      abilities.push_back(std::move(ability));
    });
    if (!error) out = std::move(abilities);
  }

  void Templates(const Node& n, const std::string& prefix, TemplateSpec& out) {
    Map(n, prefix, [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "robotDeployment") return Text(v, path, out.robot_deployment);
      if (key == "abilityFramework") return Text(v, path, out.ability_framework);
      if (key == "modelRegistry") return Text(v, path, out.model_registry);
      return Unknown(v, path);
    });
  }

  // The durations stay text here. PositiveDuration checks them later and DurationOr parses them on
  // use, so encoding can write back the spelling that was read.
  void Runtime(const Node& n, const std::string& prefix, RuntimePolicy& out) {
    Map(n, prefix, [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "readinessTimeout") return Text(v, path, out.readiness_timeout);
      if (key == "shutdownTimeout") return Text(v, path, out.shutdown_timeout);
      return Unknown(v, path);
    });
  }
};

// The comments on RuntimePolicy and on the two accessors in the header quote these numbers, and so
// do the tests; change them together.
constexpr core::Duration kDefaultReadinessTimeout = std::chrono::seconds(30);
constexpr core::Duration kDefaultShutdownTimeout = std::chrono::seconds(10);

// Cannot fail: text that does not parse gives the fallback just as empty text does. There is no
// sign check here; a zero or negative value that parses is returned as it is, and refusing it is
// Validate's part.
core::Duration DurationOr(const std::string& text, core::Duration fallback) {
  if (text.empty()) return fallback;
  auto d = core::ParseDuration(text);
  return d ? *d : fallback;
}

// Empty text passes because it selects the default. Otherwise the text must parse and exceed zero,
// so "500ms" passes while "0s", "soon" and a bare "10" fail. The test of d has to come before the
// dereference.
core::Status PositiveDuration(const char* label, const std::string& text) {
  if (text.empty()) return core::Ok();
  auto d = core::ParseDuration(text);
  if (!d || d->count() <= 0) return core::Fail(fmt::format("{} 必须是正数时间长度", label));
  return core::Ok();
}

// Leaves the key out for empty text. Reading a missing key gives empty text again, so nothing is
// lost, and an object that received no key stays empty, which ToJson uses to drop whole mappings.
void PutText(core::Json& object, const char* key, const std::string& value) {
  if (!value.empty()) object[key] = value;
}

}  // namespace manifest_detail
}  // namespace

std::string_view HostOS() { return "linux"; }

// Chosen from compiler macros, so it names the architecture the program was built for: a 32-bit
// x86 build reports "386" even on a 64-bit machine. On a target outside the list the result is
// "unknown", and a manifest that names one of the listed architectures is then refused.
std::string_view HostArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// Joins and cleans text without checking that the result stays under root: "../x" would clean to a
// sibling of the bundle. Callers are expected to pass paths that ValidateRelativePath has
// accepted.
std::string Bundle::Path(std::string_view relative) const {
  return core::CleanPath(root + "/" + std::string(relative));
}

// Judges the cleaned form, so climbing inside the bundle is fine: "bin/../bin/./p" cleans to
// "bin/p" and passes, "bin/../../x" cleans to "../x" and fails, and "bin/.." cleans to ".", the
// root itself, and fails. The disk is not consulted, and the manifest keeps the path as it was
// written.
core::Status ValidateRelativePath(std::string_view label, std::string_view value) {
  if (Blank(value)) return core::Fail(fmt::format("{} 必填", label));
  const std::string cleaned = core::CleanPath(value);
  // The prefix test includes the slash so that an ordinary name that begins with two dots, such as
  // "..data", is still accepted.
  if (value.starts_with('/') || cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) {
    return core::Fail(fmt::format("{} 必须是 bundle 内的相对路径", label));
  }
  return core::Ok();
}

// Stops at the first broken rule, so the order of the checks decides which message a manifest with
// several faults gets. Kind and version come first: a document of another kind fails on that
// instead of on missing fields.
core::Status Validate(const Manifest& m) {
  if (m.api_version != kManifestAPIVersion || m.kind != kManifestKind) {
    return core::Fail(fmt::format("bundle 必须使用 apiVersion={}、kind={}", kManifestAPIVersion, kManifestKind));
  }
  if (Blank(m.metadata.name) || Blank(m.metadata.version)) {
    return core::Fail("bundle metadata.name 和 metadata.version 必填");
  }
  const RobotSpec& robot = m.body.robot;
  if (Blank(robot.model) || Blank(robot.sdk_package) || robot.backend_profiles.empty()) {
    return core::Fail("bundle spec.robot.model、sdkPackage 和 backendProfiles 必填");
  }
  // Pairs are compared after trimming, so {"fake", "fake-v1"} and {" fake", "fake-v1 "} count as a
  // repeat. The trimmed copies live only in this set; the record keeps its texts, and Supports
  // compares those.
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& p : robot.backend_profiles) {
    auto pair =
        std::make_pair(std::string(core::TrimUnicodeSpace(p.backend)), std::string(core::TrimUnicodeSpace(p.profile)));
    // The empty tests must precede the insert, which moves the pair away. insert reports false in
    // second when the pair was already there.
    if (pair.first.empty() || pair.second.empty() || !pairs.insert(std::move(pair)).second) {
      return core::Fail("bundle robot.backendProfiles 不能包含空值或重复组合");
    }
  }
  const PlatformSpec& platform = m.body.platform;
  // An empty os or arch places no demand on the host, and the two are checked independently.
  if (!platform.os.empty() && platform.os != HostOS()) {
    return core::Fail(fmt::format("bundle 只支持 {}，当前系统为 {}", platform.os, HostOS()));
  }
  if (!platform.arch.empty() && platform.arch != HostArch()) {
    return core::Fail(fmt::format("bundle 只支持 {}，当前架构为 {}", platform.arch, HostArch()));
  }
  const ArtifactSpec& a = m.body.artifacts;
  const TemplateSpec& t = m.body.templates;
  // Required paths with the labels used in messages. The labels leave out the "spec." that
  // Decoder's paths carry. The entries point into m, so no text is copied. A new required path
  // belongs here, in Decoder, in ReferencedFiles and in ToJson.
  const std::pair<const char*, const std::string*> paths[] = {
      {"artifacts.instanceLauncher", &a.instance_launcher},
      {"artifacts.abilityFramework", &a.ability_framework},
      {"artifacts.pilot", &a.pilot},
      {"artifacts.robotSkillSDK", &a.robot_skill_sdk},
      {"artifacts.pythonExecutable", &a.python_executable},
      {"templates.robotDeployment", &t.robot_deployment},
      {"templates.abilityFramework", &t.ability_framework},
  };
  for (const auto& [label, value] : paths) {
    if (auto s = ValidateRelativePath(label, *value); !s) return s;
  }
  // Tested with empty() and not Blank(): an absent registry is allowed, but one consisting of
  // spaces still reaches the check and fails as missing.
  if (!t.model_registry.empty()) {
    if (auto s = ValidateRelativePath("templates.modelRegistry", t.model_registry); !s) return s;
  }
  for (size_t i = 0; i < a.python_wheels.size(); ++i) {
    if (auto s = ValidateRelativePath(fmt::format("artifacts.pythonWheels[{}]", i), a.python_wheels[i]); !s) return s;
  }
  if (a.abilities.empty()) return core::Fail("bundle 至少需要一个 Ability 包");
  // Three separate sets, because sharing a single value is already a conflict: two entries with
  // different roles and templates but the same abilityName are refused. Values are compared
  // untrimmed, and the message names the role of the later entry.
  std::set<std::string> roles, templates, names;
  for (size_t i = 0; i < a.abilities.size(); ++i) {
    const AbilityArtifact& ability = a.abilities[i];
    if (Blank(ability.role) || Blank(ability.template_name) || Blank(ability.ability_name)) {
      return core::Fail(fmt::format("artifacts.abilities[{}] 的 role、template、abilityName 必填", i));
    }
    const bool fresh_role = roles.insert(ability.role).second;
    const bool fresh_template = templates.insert(ability.template_name).second;
    const bool fresh_name = names.insert(ability.ability_name).second;
    if (!fresh_role || !fresh_template || !fresh_name) {
      return core::Fail(fmt::format("Ability role、template 和 abilityName 必须分别唯一: {}", ability.role));
    }
    if (auto s = ValidateRelativePath(fmt::format("artifacts.abilities[{}].file", i), ability.file); !s) return s;
  }
  if (auto s = manifest_detail::PositiveDuration("runtime.readinessTimeout", m.body.runtime.readiness_timeout); !s) {
    return s;
  }
  return manifest_detail::PositiveDuration("runtime.shutdownTimeout", m.body.runtime.shutdown_timeout);
}

// The steps run from syntax to meaning, and the first failure is returned. An unknown key in the
// first document is therefore reported even when a second document follows, and the rules of
// Validate are applied only to a record that was read completely.
core::Result<Manifest> DecodeManifest(std::string_view data) {
  auto root = yamlstrict::ParseFirstDocument(data, kMaxDocumentBytes);
  if (!root) return core::Fail(core::Error::Wrap("解析 bundle.yaml 失败", root.error()));
  Manifest manifest;
  manifest_detail::Decoder decoder;
  // If parsing succeeds without yielding a node, the manifest keeps its defaults and Validate
  // refuses it for its empty kind.
  if (*root) decoder.Document(**root, manifest);
  if (decoder.error) return core::Fail(core::Error::Wrap("解析 bundle.yaml 失败", core::Error::New(*decoder.error)));
  // Three outcomes: a failed result means the trailing text could not be parsed, a true value
  // means another document follows, and false means the end. Hence the test of the result before
  // the test of its value.
  auto second = yamlstrict::HasSecondDocument(data);
  if (!second) return core::Fail(core::Error::Wrap("解析 bundle.yaml 结尾失败", second.error()));
  if (*second) return core::Fail("bundle.yaml 只能包含一个 YAML 文档");
  if (auto s = Validate(manifest); !s) return core::Fail(s.error());
  return manifest;
}

// The size limit is given to the file read as well as to the parse in DecodeManifest, which also
// receives text that did not come from a file.
core::Result<Manifest> LoadManifest(const std::string& path) {
  auto data = yamlstrict::ReadDocumentFile(path, kMaxDocumentBytes);
  if (!data) return core::Fail(data.error());
  return DecodeManifest(*data);
}

// The list OpenBundle checks on disk; a path field left out of it would go unchecked. Sorting
// makes the order independent of the manifest's layout, so with several files missing the same one
// is reported.
std::vector<std::string> ReferencedFiles(const Manifest& m) {
  const ArtifactSpec& a = m.body.artifacts;
  const TemplateSpec& t = m.body.templates;
  std::vector<std::string> files = {a.instance_launcher, a.ability_framework, a.pilot,
                                    a.robot_skill_sdk,   a.python_executable, t.robot_deployment,
                                    t.ability_framework};
  files.insert(files.end(), a.python_wheels.begin(), a.python_wheels.end());
  for (const auto& ability : a.abilities) files.push_back(ability.file);
  // An empty entry would resolve to the bundle's root in OpenBundle and be refused there as not
  // being a regular file.
  if (!t.model_registry.empty()) files.push_back(t.model_registry);
  std::sort(files.begin(), files.end());
  return files;
}

core::Result<Bundle> OpenBundle(const std::string& folder) {
  auto root = AbsolutePath(folder);
  if (!root) return core::Fail(root.error());
  Bundle bundle;
  // Must be set before the next line, because Path builds on root to find bundle.yaml.
  bundle.root = *root;
  auto manifest = LoadManifest(bundle.Path(kManifestFile));
  if (!manifest) return core::Fail(manifest.error());
  bundle.manifest = std::move(*manifest);
  for (const auto& relative : ReferencedFiles(bundle.manifest)) {
    const std::string path = bundle.Path(relative);
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) {
      // The cause names the full path that was looked up, while the text wrapped around it names
      // the path as the manifest has it.
      const core::Error cause = core::Error::New(fmt::format("stat {}: {}", path, core::ErrnoText(errno)));
      return core::Fail(core::Error::Wrap(fmt::format("bundle 缺少 {}", relative), cause));
    }
    if (!S_ISREG(info.st_mode)) return core::Fail(fmt::format("bundle 文件不是普通文件: {}", relative));
  }
  return bundle;
}

core::Duration ReadinessTimeout(const Manifest& manifest) {
  return manifest_detail::DurationOr(manifest.body.runtime.readiness_timeout,
                                     manifest_detail::kDefaultReadinessTimeout);
}

core::Duration ShutdownTimeout(const Manifest& manifest) {
  return manifest_detail::DurationOr(manifest.body.runtime.shutdown_timeout, manifest_detail::kDefaultShutdownTimeout);
}

// The model is compared first, so an unknown model is reported even if the pair is unknown too.
// Nothing is trimmed or case-folded: a request for "fake " does not match "fake".
core::Status Supports(const Manifest& manifest, std::string_view model, std::string_view backend,
                      std::string_view profile) {
  if (model != manifest.body.robot.model) {
    return core::Fail(fmt::format("bundle Robot 型号为 {}，实例请求 {}", manifest.body.robot.model, model));
  }
  for (const auto& p : manifest.body.robot.backend_profiles) {
    if (p.backend == backend && p.profile == profile) return core::Ok();
  }
  return core::Fail(fmt::format("bundle {} 不支持 backend/profile {}/{}", manifest.metadata.name, backend, profile));
}

// Spells the keys as Decoder reads them; a key written here that Decoder lacks would make the
// output unreadable, as unknown keys are errors. Required values are written even when empty,
// optional ones are left out.
core::Json ToJson(const Manifest& m) {
  using manifest_detail::PutText;
  core::Json metadata = core::Json::object();
  metadata["name"] = m.metadata.name;
  metadata["version"] = m.metadata.version;
  PutText(metadata, "description", m.metadata.description);
  if (!m.metadata.labels.empty()) {
    core::Json labels = core::Json::object();
    for (const auto& [k, v] : m.metadata.labels) labels[k] = v;
    metadata["labels"] = std::move(labels);
  }

  const RobotSpec& r = m.body.robot;
  core::Json robot = core::Json::object();
  robot["model"] = r.model;
  robot["sdkPackage"] = r.sdk_package;
  core::Json profiles = core::Json::array();
  for (const auto& p : r.backend_profiles)
    profiles.push_back(core::Json{{"backend", p.backend}, {"profile", p.profile}});
  robot["backendProfiles"] = std::move(profiles);
  // The type test comes first because the value may be null, the default when the key was absent.
  if (r.default_sdk_options.is_object() && !r.default_sdk_options.empty()) {
    robot["defaultSDKOptions"] = r.default_sdk_options;
  }

  core::Json body = core::Json::object();
  body["robot"] = std::move(robot);
  core::Json platform = core::Json::object();
  PutText(platform, "os", m.body.platform.os);
  PutText(platform, "arch", m.body.platform.arch);
  // Works because PutText adds nothing for empty text; with neither os nor arch set, the mapping
  // is dropped altogether.
  if (!platform.empty()) body["platform"] = std::move(platform);

  const ArtifactSpec& a = m.body.artifacts;
  core::Json artifacts = core::Json::object();
  artifacts["instanceLauncher"] = a.instance_launcher;
  artifacts["abilityFramework"] = a.ability_framework;
  artifacts["pilot"] = a.pilot;
  artifacts["robotSkillSDK"] = a.robot_skill_sdk;
  artifacts["pythonExecutable"] = a.python_executable;
  if (!a.python_wheels.empty()) artifacts["pythonWheels"] = a.python_wheels;
  // Written even when empty, unlike the wheels, because at least one ability is required. The
  // order of the vector is kept, as it is the activation order.
  core::Json abilities = core::Json::array();
  for (const auto& ability : a.abilities) {
    abilities.push_back(core::Json{{"role", ability.role},
                                   {"template", ability.template_name},
                                   {"abilityName", ability.ability_name},
                                   {"file", ability.file}});
  }
  artifacts["abilities"] = std::move(abilities);
  body["artifacts"] = std::move(artifacts);

  core::Json templates = core::Json::object();
  templates["robotDeployment"] = m.body.templates.robot_deployment;
  templates["abilityFramework"] = m.body.templates.ability_framework;
  PutText(templates, "modelRegistry", m.body.templates.model_registry);
  body["templates"] = std::move(templates);

  // The texts go out as they were read, so "1m30s" is not rewritten as "90s".
  core::Json runtime = core::Json::object();
  PutText(runtime, "readinessTimeout", m.body.runtime.readiness_timeout);
  PutText(runtime, "shutdownTimeout", m.body.runtime.shutdown_timeout);
  if (!runtime.empty()) body["runtime"] = std::move(runtime);

  core::Json out = core::Json::object();
  out["apiVersion"] = m.api_version;
  out["kind"] = m.kind;
  out["metadata"] = std::move(metadata);
  out["spec"] = std::move(body);
  return out;
}

// Does not call Validate, so the text reads back only if the manifest meets its rules.
core::Result<std::string> EncodeManifest(const Manifest& manifest) { return yamlstrict::JsonToYAML(ToJson(manifest)); }

}  // namespace talveron::robotinstance
