/*
 * Parses the manifest text into a node tree, then walks the tree and copies each known key into a
 * fresh record. The key tables here cover the installation and its mounts, while the base class
 * handles the profile and supplies the readers for single values. Problems are not returned by the
 * readers but collect in the decoder's error member, which has to be checked once the walk is
 * over.
 */
#include "internal/simulation/manifest_yaml.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/simulation/profile_yaml.h"
#include "pkg/yamlstrict/decoder.h"
#include "pkg/yamlstrict/document.h"

namespace talveron::simulation {

namespace {

// A manifest is a few kilobytes; anything this large is not one.
constexpr size_t kMaxManifestBytes = 1024 * 1024;

using yamlstrict::Node;

// Reads the tree into the record, stopping at the first problem.
class Decoder : public RuntimeProfileDecoder {
 public:
  // The root has the empty path. Each branch returns, so one key fills one field, and a key that
  // matches no branch ends in Unknown. A new manifest key needs a branch here as well as a line in
  // the writer.
  void Installation(const Node& n, RuntimeInstallation& out) {
    Map(n, "", [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "schema_version") return Int(v, path, out.schema_version);
      if (key == "installation_id") return Text(v, path, out.installation_id);
      if (key == "profile") return Profile(v, path, out.profile);
      if (key == "pack_id") return Text(v, path, out.pack_id);
      if (key == "pack_version") return Text(v, path, out.pack_version);
      if (key == "runner") return Text(v, path, out.runner);
      if (key == "launch_mode") return Text(v, path, out.launch_mode);
      if (key == "environment_path") return Text(v, path, out.environment_path);
      if (key == "pack_path") return Text(v, path, out.pack_path);
      if (key == "scene_catalog_path") return Text(v, path, out.scene_catalog_path);
      if (key == "content_refs") return TextMap(v, path, out.content_refs);
      if (key == "accepted_licenses") return TextList(v, path, out.accepted_licenses);
      if (key == "development") return Bool(v, path, out.development);
      if (key == "endpoint") return Text(v, path, out.endpoint);
      if (key == "workdir") return Text(v, path, out.workdir);
      if (key == "image") return Text(v, path, out.image);
      if (key == "command") return TextList(v, path, out.command);
      if (key == "environment_refs") return TextMap(v, path, out.environment_refs);
      if (key == "asset_data_mounts") return Mounts(v, path, out.asset_data_mounts);
      if (key == "hardware_requirements") return TextMap(v, path, out.hardware_requirements);
      if (key == "enabled") return Bool(v, path, out.enabled);
      if (key == "installed_version") return Text(v, path, out.installed_version);
      return Unknown(v, path);
    });
  }

 private:
  // A null value leaves out as it was; any other value that is not a sequence is an error.
  void Mounts(const Node& n, const std::string& path, std::vector<RuntimeMount>& out) {
    if (n.kind == Node::Kind::kNull) return;
    if (n.kind != Node::Kind::kSequence) {
      Fail(n, Label(path) + fmt::format("无法把 {} 读作列表", Describe(n)));
      return;
    }
    // The list read here replaces what out held instead of adding to it.
    out.clear();
    for (size_t i = 0; i < n.items.size() && !error; ++i) {
      // A new mount for each item, so a key missing in one item cannot take its value from the
      // item before.
      RuntimeMount mount;
      // With path "asset_data_mounts" and i = 1 the item's path is "asset_data_mounts[1]".
      std::string item_path = fmt::format("{}[{}]", path, i);
      Map(*n.items[i], item_path, [&](const std::string& key, const Node& v, const std::string& p) {
        if (key == "kind") return Text(v, p, mount.kind);
        if (key == "source") return Text(v, p, mount.source);
        if (key == "target") return Text(v, p, mount.target);
        if (key == "read_only") return Bool(v, p, mount.read_only);
        return Unknown(v, p);
      });
      // A mount whose item failed is still added, but the loop then stops and the caller drops the
      // whole record.
      out.push_back(std::move(mount));
    }
  }
};

}  // namespace

core::Result<RuntimeInstallation> DecodeRuntimeManifestYAML(std::string_view data) {
  auto root = yamlstrict::ParseFirstDocument(data, kMaxManifestBytes);
  if (!root) return core::Fail(root.error());

  RuntimeInstallation out;
  // A parse can succeed without a root node; the record then keeps its initial values.
  if (*root) {
    Decoder decoder;
    decoder.Installation(**root, out);
    if (decoder.error) return core::Fail(*decoder.error);
  }
  return out;
}

}  // namespace talveron::simulation
