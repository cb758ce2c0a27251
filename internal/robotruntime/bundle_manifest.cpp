/*
 * Turns the text of a bundle manifest into catalog entries, one for each backend profile.
 * ParseBundleManifest loads the YAML, and a ManifestReader walks down from the root, each mapping
 * handing its keys to a callback that picks the known ones and fills a Manifest. The first error
 * is kept and stops the walk; only a manifest read without one is checked for its required texts
 * and spread into bundles.
 */
#include "internal/robotruntime/bundle_manifest.h"

#include <optional>
#include <set>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "internal/robotruntime/blank.h"
#include "pkg/core/text.h"

namespace talveron::robotruntime {

namespace {

// What the catalog reads of a manifest.
struct Manifest {
  // A key that is missing or null leaves its text empty, which the check after reading then
  // refuses.
  std::string kind;
  std::string name;
  std::string version;
  std::string model;
  std::vector<std::pair<std::string, std::string>> profiles;  // backend, profile
};

std::string Where(const YAML::Node& n) {
  const auto mark = n.Mark();
  return mark.is_null() ? std::string() : "第 " + std::to_string(mark.line + 1) + " 行：";
}

std::string KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "列表";
    case YAML::NodeType::Map:
      return "映射";
    default:
      return "文本";
  }
}

// Reads the manifest's keys, stopping at the first value of the wrong kind.
// Unknown keys are skipped; a key given twice in a mapping read here fails.
class ManifestReader {
 public:
  std::optional<std::string> error;

  void Root(const YAML::Node& n, Manifest& out) {
    Map(n, "", [&](const std::string& key, const YAML::Node& v, const std::string& path) {
      if (key == "kind") Text(v, path, out.kind);
      if (key == "metadata") {
        Map(v, path, [&](const std::string& k, const YAML::Node& mv, const std::string& p) {
          if (k == "name") Text(mv, p, out.name);
          if (k == "version") Text(mv, p, out.version);
        });
      }
      if (key == "spec") {
        Map(v, path, [&](const std::string& k, const YAML::Node& sv, const std::string& p) {
          if (k == "robot") Robot(sv, p, out);
        });
      }
    });
  }

 private:
  void Robot(const YAML::Node& n, const std::string& path, Manifest& out) {
    Map(n, path, [&](const std::string& key, const YAML::Node& v, const std::string& p) {
      if (key == "model") Text(v, p, out.model);
      if (key == "backendProfiles") Profiles(v, p, out);
    });
  }

  void Profiles(const YAML::Node& n, const std::string& path, Manifest& out) {
    // No profiles is not an error here; the manifest then yields no bundles.
    if (n.IsNull()) return;
    if (!n.IsSequence()) {
      Fail(n, path + " 应为列表，而不是" + KindName(n));
      return;
    }
    for (size_t i = 0; i < n.size() && !error; ++i) {
      std::pair<std::string, std::string> entry;
      // The index goes into the path, so a message can name spec.robot.backendProfiles[0].backend.
      Map(n[i], path + "[" + std::to_string(i) + "]",
          [&](const std::string& key, const YAML::Node& v, const std::string& p) {
            if (key == "backend") Text(v, p, entry.first);
            if (key == "profile") Text(v, p, entry.second);
          });
      // Added even when reading the entry failed. That does no harm, because the caller drops the
      // whole manifest once error is set.
      out.profiles.push_back(std::move(entry));
    }
  }

  // A null value reads as an empty mapping.
  template <typename Fn>
  void Map(const YAML::Node& n, const std::string& prefix, Fn&& field) {
    if (error || !n.IsDefined() || n.IsNull()) return;
    if (!n.IsMap()) {
      Fail(n, (prefix.empty() ? std::string("文档") : prefix) + " 应为映射，而不是" + KindName(n));
      return;
    }
    std::set<std::string> seen;
    for (auto it = n.begin(); it != n.end() && !error; ++it) {
      // Keys that are lists or mappings cannot be any of the known names, so they are skipped
      // before the check for duplicates.
      if (!it->first.IsScalar()) continue;
      const std::string key = it->first.Scalar();
      const std::string path = prefix.empty() ? key : prefix + "." + key;
      // Checked before the callback sees the key, so an unknown key given twice fails as well.
      if (!seen.insert(key).second) {
        Fail(it->first, "键 " + path + " 重复");
        return;
      }
      field(key, it->second, path);
    }
  }

  // A scalar as its text; null reads as "".
  void Text(const YAML::Node& n, const std::string& path, std::string& out) {
    if (error || n.IsNull()) return;
    if (!n.IsScalar()) {
      Fail(n, path + " 应为文本，而不是" + KindName(n));
      return;
    }
    // The text is taken as written, whatever it looks like: an unquoted version 1.10 stays "1.10"
    // and does not become a number.
    out = n.Scalar();
  }

  void Fail(const YAML::Node& n, std::string text) {
    // Keeps the first error, the one nearest to the cause.
    if (!error) error = Where(n) + std::move(text);
  }
};

}  // namespace

core::Result<std::vector<Bundle>> ParseBundleManifest(std::string_view text, const std::string& path,
                                                      const std::string& folder) {
  auto parse_error = [&](const std::string& cause) {
    return core::Fail(core::Error::Wrap("解析 " + path, core::Error::New(cause)));
  };
  Manifest manifest;
  try {
    // Only the first document of the text is read.
    const YAML::Node root = YAML::Load(std::string(text));
    ManifestReader reader;
    reader.Root(root, manifest);
    if (reader.error) return parse_error(*reader.error);
  } catch (const YAML::Exception& e) {
    // Line and column also count from 0 in the library, hence the two additions.
    const std::string where = e.mark.is_null() ? std::string()
                                               : "第 " + std::to_string(e.mark.line + 1) + " 行第 " +
                                                     std::to_string(e.mark.column + 1) + " 列：";
    return parse_error(where + e.msg);
  }
  // The kind must match exactly. The other three only must not be blank and are passed on
  // untrimmed, in line with the exact comparison of match keys.
  if (manifest.kind != "RobotRuntimeBundle" || IsBlank(manifest.name) || IsBlank(manifest.version) ||
      IsBlank(manifest.model)) {
    return core::Fail(path + " 不是有效 RobotRuntimeBundle");
  }
  std::vector<Bundle> bundles;
  bundles.reserve(manifest.profiles.size());
  // A backend or profile that is missing is passed on as an empty text; nothing here refuses it.
  for (auto& [backend, profile] : manifest.profiles) {
    bundles.push_back(Bundle{manifest.name, manifest.version, folder, MatchKey{manifest.model, backend, profile}});
  }
  return bundles;
}

}  // namespace talveron::robotruntime
