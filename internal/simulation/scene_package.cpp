/*
 * Exports the published layouts of a scene as one in-memory ZIP and imports such a ZIP as new
 * drafts. Export selects documents, finds the runtime bundle behind each one, agrees on a single
 * runtime profile, then encodes the entries and hands them to the ZIP writer. Import runs the
 * other way: it checks and unpacks entries into a map by name, decodes the manifest, and uses its
 * layout list to pick files from that map. Layouts are rewritten with fresh ids, validated, and
 * saved only after the last one has passed. The manifest struct and the entry name helpers serve
 * both directions.
 */
#include "internal/simulation/scene_package.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "internal/simulation/errors.h"
#include "internal/simulation/file_store.h"
#include "internal/simulation/package_zip.h"
#include "internal/simulation/scene_authoring.h"
#include "internal/simulation/scene_validation.h"
#include "pkg/core/escape.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"
#include "pkg/yamlstrict/decoder.h"
#include "pkg/yamlstrict/document.h"

namespace talveron::simulation {

namespace {
namespace scene_package_detail {

constexpr std::string_view kLayoutsFolder = "layouts/";
constexpr std::string_view kJsonExtension = ".json";

// The manifest, keys in this order.
struct Manifest {
  // Zero stands for a missing key as well, so a manifest without schema_version fails import's
  // comparison with 1.
  int64_t schema_version = 0;
  std::string scene_id;
  std::string name;
  std::string description;        // omitted when empty
  std::string category;           // omitted when empty
  std::vector<std::string> tags;  // omitted when empty
  std::string compatible_runtime_profile;
  std::vector<std::string> layouts;
  std::string exported_at;
};

// Import reads these same keys back through ManifestDecoder, which must be extended whenever a key
// is added here, because a key it does not list goes to Unknown.
std::string EncodeManifest(const Manifest& m) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "schema_version" << YAML::Value << m.schema_version;
  out << YAML::Key << "scene_id" << YAML::Value << m.scene_id;
  out << YAML::Key << "name" << YAML::Value << m.name;
  if (!m.description.empty()) out << YAML::Key << "description" << YAML::Value << m.description;
  if (!m.category.empty()) out << YAML::Key << "category" << YAML::Value << m.category;
  if (!m.tags.empty()) out << YAML::Key << "tags" << YAML::Value << m.tags;
  out << YAML::Key << "compatible_runtime_profile" << YAML::Value << m.compatible_runtime_profile;
  out << YAML::Key << "layouts" << YAML::Value << m.layouts;
  out << YAML::Key << "exported_at" << YAML::Value << m.exported_at;
  out << YAML::EndMap;
  // The emitter ends without a line break, so one is added to finish the last line of the file.
  return std::string(out.c_str(), out.size()) + "\n";
}

// Maps the manifest's keys to fields. The first problem is kept in the base class's error member
// rather than returned, so a caller has to look at it after Decode.
class ManifestDecoder : public yamlstrict::StrictDecoder {
 public:
  // A key that is absent leaves its field at the default, which is how the keys omitted by
  // EncodeManifest come back as empty values. Required fields are therefore checked by the
  // importer, not here.
  void Decode(const yamlstrict::Node& n, Manifest& out) {
    Map(n, "", [&](const std::string& key, const yamlstrict::Node& v, const std::string& path) {
      if (key == "schema_version") return Int(v, path, out.schema_version);
      if (key == "scene_id") return Text(v, path, out.scene_id);
      if (key == "name") return Text(v, path, out.name);
      if (key == "description") return Text(v, path, out.description);
      if (key == "category") return Text(v, path, out.category);
      if (key == "tags") return TextList(v, path, out.tags);
      if (key == "compatible_runtime_profile") return Text(v, path, out.compatible_runtime_profile);
      if (key == "layouts") return TextList(v, path, out.layouts);
      if (key == "exported_at") return Text(v, path, out.exported_at);
      return Unknown(v, path);
    });
  }
};

core::Result<Manifest> DecodeManifest(std::string_view text) {
  auto root = yamlstrict::ParseFirstDocument(text, kScenePackageMaxBytes);
  if (!root) return core::Fail(root.error());
  // Two levels are tested: the outer one is a parse failure, the inner one is text that parsed but
  // held no document.
  if (!*root) return core::Fail("内容为空");
  Manifest manifest;
  ManifestDecoder decoder;
  decoder.Decode(**root, manifest);
  // The manifest may be partly filled when decoding fails, so it is dropped and only the error
  // goes out.
  if (decoder.error) return core::Fail(*decoder.error);
  return manifest;
}

// scene.json: keys in this order, the optional ones omitted when empty.
core::Json Metadata(const SceneDocument& first) {
  core::Json out = core::Json::object();
  out["scene_id"] = first.scene_id;
  out["name"] = first.name;
  if (!first.description.empty()) out["description"] = first.description;
  if (!first.category.empty()) out["category"] = first.category;
  // Tags can be unset or set to an empty list; both leave the key out.
  if (first.tags && !first.tags->empty()) out["tags"] = *first.tags;
  if (!first.preview.empty()) out["preview"] = first.preview;
  return out;
}

// Lexical cleaning of a slash-separated path: "." parts and repeated "/"
// dropped, ".." taking back the part before it where there is one, a
// trailing "/" dropped; "." for nothing.
std::string CleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t kept_dotdots = 0;  // leading ".." parts of a relative path
  size_t at = 0;
  // The bound includes the end so that the text after the last slash is handled too: for "a/b" the
  // parts start at 0 and 2, and then at becomes 4, past the size of 3.
  while (at <= path.size()) {
    size_t next = path.find('/', at);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(at, next - at);
    at = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only an ordinary part can be taken back. In "a/../../b" the first ".." removes "a", the
      // second finds nothing left and is kept, giving "../b". In a rooted path such a ".." is
      // dropped, so "/../b" becomes "/b".
      if (parts.size() > kept_dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++kept_dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  // The root slash is written once here and the joining slash only between parts, so "/a/b" does
  // not gain a double slash at the front.
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// Names are compared exactly, including case. Under the layouts folder the middle is free, so a
// layout file that the manifest never lists also passes here.
bool SupportedEntry(std::string_view name) {
  if (name == kScenePackageManifestEntry || name == kScenePackageMetadataEntry || name == kScenePackageAssetsEntry ||
      name == kScenePackagePreviewsEntry || name == kScenePackageLicensesEntry) {
    return true;
  }
  return name.starts_with(kLayoutsFolder) && name.ends_with(kJsonExtension);
}

// Export names files with this and import looks them up with it, so the two must stay in step. The
// id is inserted unchanged; on import the result is only a key into the map of accepted entries,
// so an odd id simply finds nothing.
std::string LayoutEntry(const std::string& layout_id) {
  return std::string(kLayoutsFolder) + layout_id + std::string(kJsonExtension);
}

}  // namespace scene_package_detail
}  // namespace

bool ValidScenePackagePath(std::string_view name) {
  // The length of 3 is needed because the set contains NUL, which would otherwise end the literal
  // and leave NUL unchecked.
  if (name.empty() || name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos ||
      name.starts_with('/') || !core::IsValidUTF8(name)) {
    return false;
  }
  // Comparing with the cleaned form refuses "./a", "a//b", "a/" and "a/../b" in one step instead
  // of silently repairing them.
  if (scene_package_detail::CleanPath(name) != name) return false;
  size_t at = 0;
  while (at <= name.size()) {
    size_t next = name.find('/', at);
    if (next == std::string_view::npos) next = name.size();
    std::string_view part = name.substr(at, next - at);
    // A leading ".." survives cleaning, so "../x.json" passes the comparison above and is caught
    // here. Only a whole part counts: "..a/b" is accepted.
    if (part.empty() || part == "..") return false;
    at = next + 1;
  }
  return true;
}

// Works by character, not byte, so one multi-byte character gives one hyphen. Runs are not merged:
// "My  Scene" becomes "My--Scene".
std::string SafePackageFilename(std::string_view scene_name) {
  const std::string_view name = core::TrimUnicodeSpace(scene_name);
  if (name.empty()) return "scene";
  std::string out;
  for (size_t i = 0; i < name.size();) {
    size_t len = 1;
    const int32_t c = core::DecodeUtf8(name, i, len);
    const bool kept =
        c >= 0 && c < 0x80 &&
        ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
    if (kept) {
      out += static_cast<char>(c);
    } else if (!out.empty()) {
      // Nothing is written before the first kept character, so "仓库 A_1!" builds "A_1-" and the
      // trim below leaves "A_1".
      out += '-';
    }
    i += len;
  }
  if (out.empty()) return "scene";
  const size_t first = out.find_first_not_of('-');
  // Reached when the name's own hyphens are all that was kept: "---" gives an empty stem, not
  // "scene".
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

std::vector<SceneDocument> LatestPublishedLayouts(const std::vector<SceneDocument>& documents) {
  std::vector<SceneDocument> kept;
  // Holds positions in kept rather than pointers, because push_back may move the elements.
  std::map<std::string, size_t> by_layout;
  for (const SceneDocument& document : documents) {
    if (document.status != "published") continue;
    auto it = by_layout.find(document.layout_id);
    if (it == by_layout.end()) {
      by_layout.emplace(document.layout_id, kept.size());
      kept.push_back(document);
      continue;
    }
    const SceneDocument& held = kept[it->second];
    if (document.version > held.version ||
        (document.version == held.version && document.updated_at > held.updated_at)) {
      // The newer document takes over the slot of the older one, so the position where a layout
      // was first met still decides the order among equal layout names in the stable sort.
      kept[it->second] = document;
    }
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const SceneDocument& a, const SceneDocument& b) { return a.layout_name < b.layout_name; });
  return kept;
}

std::vector<SceneAsset> CollectPackageAssets(const std::vector<SceneDocument>& documents) {
  // The map does both jobs: assignment by id lets the later document win, and iteration gives the
  // sorted output.
  std::map<std::string, SceneAsset> by_id;
  for (const SceneDocument& document : documents) {
    for (const SceneAsset& asset : document.assets) by_id[asset.id] = asset;
  }
  std::vector<SceneAsset> out;
  out.reserve(by_id.size());
  for (auto& [id, asset] : by_id) out.push_back(std::move(asset));
  return out;
}

// Fails before any ZIP work if the layouts, their bundles or their profiles do not fit together.
// Errors from the authoring service and the store are passed on unchanged, so an unknown scene is
// not turned into a conflict.
core::Result<ScenePackage> ScenePackages::ExportScenePackage(const std::string& project_id,
                                                             const std::string& scene_id) const {
  using namespace scene_package_detail;
  auto documents = authoring_->ListLayouts(project_id, scene_id);
  if (!documents) return core::Fail(documents.error());
  const std::vector<SceneDocument> layouts = LatestPublishedLayouts(*documents);
  if (layouts.empty()) return core::Fail(WrapSentinel(ErrConflict, "场景没有可导出的已发布 Layout"));

  auto bundles = store_->ListRuntimeBundles(project_id);
  if (!bundles) return core::Fail(bundles.error());
  // The pointers refer into bundles, which must stay alive and unmodified while this map is used.
  std::map<std::pair<std::string, int64_t>, const RuntimeBundle*> by_revision;
  for (const RuntimeBundle& bundle : *bundles) by_revision[{bundle.document_id, bundle.revision}] = &bundle;
  std::string profile;
  for (const SceneDocument& layout : layouts) {
    // Publishing raised the revision by one past the bundle's.
    auto it = by_revision.find({layout.id, layout.revision - 1});
    if (it == by_revision.end()) {
      return core::Fail(WrapSentinel(ErrConflict, "Layout " + layout.layout_name + " 缺少已构建 RuntimeBundle"));
    }
    const std::string& bundle_profile = it->second->runtime_profile_id;
    if (profile.empty()) {
      profile = bundle_profile;
    } else if (bundle_profile != profile) {
      return core::Fail(WrapSentinel(ErrConflict, "同一 Scene Package 不能混用 Runtime Profile"));
    }
  }

  // Scene-level fields are taken from the layout that sorts first by name, so they follow that
  // document if layouts of one scene differ.
  const SceneDocument& first = layouts.front();
  Manifest manifest;
  manifest.schema_version = 1;
  manifest.scene_id = scene_id;
  manifest.name = first.name;
  manifest.description = first.description;
  manifest.category = first.category;
  manifest.tags = first.tags.value_or(std::vector<std::string>{});
  manifest.compatible_runtime_profile = profile;
  for (const SceneDocument& layout : layouts) manifest.layouts.push_back(layout.layout_id);
  manifest.exported_at = clock_.Now().FormatRFC3339();

  core::Json assets = core::Json::array();
  for (const SceneAsset& asset : CollectPackageAssets(layouts)) assets.push_back(ToJson(asset));

  auto writer = PackageZipWriter::New();
  if (!writer) return core::Fail(writer.error());
  // The order of this list is the order of the entries in the archive.
  std::vector<std::pair<std::string, std::string>> entries;
  entries.emplace_back(kScenePackageManifestEntry, EncodeManifest(manifest));
  entries.emplace_back(kScenePackageMetadataEntry, core::MarshalIndent(Metadata(first)));
  for (const SceneDocument& layout : layouts) {
    entries.emplace_back(LayoutEntry(layout.layout_id), core::MarshalIndent(ToJson(layout)));
  }
  entries.emplace_back(kScenePackageAssetsEntry, core::MarshalIndent(assets));
  entries.emplace_back(kScenePackagePreviewsEntry, std::string(kScenePackagePreviewsText));
  entries.emplace_back(kScenePackageLicensesEntry, std::string(kScenePackageLicensesText));
  for (auto& [name, data] : entries) {
    if (auto added = writer->Add(name, std::move(data)); !added) return core::Fail(added.error());
  }
  auto bytes = writer->Finish();
  if (!bytes) return core::Fail(bytes.error());
  return ScenePackage{std::move(*bytes), SafePackageFilename(first.name) + kScenePackageSuffix};
}

// The cheap checks come first: size, archive, entry count, entries, manifest, profile, and only
// then the layouts. Each stage relies on the ones before it, so the order should be kept.
core::Result<std::vector<SceneDocument>> ScenePackages::ImportScenePackage(const std::string& project_id,
                                                                           const std::string& expected_profile_id,
                                                                           std::string_view package) const {
  using namespace scene_package_detail;
  // Exactly 64 MiB is still allowed; the check comes before the archive is opened.
  if (package.empty() || package.size() > kScenePackageMaxBytes) {
    return core::Fail(InvalidArgument("Scene Package 为空或超过 64 MiB"));
  }
  auto archive = PackageZipReader::Open(package);
  if (!archive) return core::Fail(InvalidArgument(core::Error::Wrap("Scene Package 不是合法 ZIP", archive.error())));
  const std::vector<PackageZipEntry>& entries = archive->Entries();
  if (entries.empty() || entries.size() > kScenePackageMaxEntries) {
    return core::Fail(InvalidArgument("Scene Package 文件数量非法"));
  }

  // The content of each accepted file by name. Every entry is read through
  // the limit of the size it declares, so the content held never exceeds
  // the declared total checked before each read.
  std::map<std::string, std::string> files;
  uint64_t declared_total = 0;
  uint64_t read_total = 0;
  for (const PackageZipEntry& entry : entries) {
    // Applies to folders as well, since it runs before they are skipped: a folder named "licenses"
    // is ignored, while "licenses/" is refused for its trailing slash.
    if (!ValidScenePackagePath(entry.name)) {
      return core::Fail(InvalidArgument("Scene Package 包含非法路径: " + entry.name));
    }
    if (entry.folder) continue;
    if (!SupportedEntry(entry.name)) {
      return core::Fail(InvalidArgument("Scene Package 包含不支持的文件: " + entry.name));
    }
    // Written as a subtraction so that a huge declared size cannot overflow the sum. The total
    // never exceeds the limit, so the difference cannot wrap: after an entry of 40 MiB, 24 MiB
    // remain and a second one of 40 MiB is refused.
    if (entry.declared_size > kScenePackageMaxBytes - declared_total) {
      return core::Fail(InvalidArgument("Scene Package 解压后超过 64 MiB"));
    }
    declared_total += entry.declared_size;
    PackageZipReader::Content content = archive->Read(entry, entry.declared_size);
    // A failure to open an entry keeps its own message; the other read failures share a general
    // one.
    if (content.failure == PackageZipReader::ReadFailure::kOpen) return core::Fail(InvalidArgument(content.error));
    if (content.failure != PackageZipReader::ReadFailure::kNone) {
      return core::Fail(InvalidArgument("读取 Scene Package 文件失败"));
    }
    read_total += content.data.size();
    if (read_total > kScenePackageMaxBytes) return core::Fail(InvalidArgument("Scene Package 解压后超过 64 MiB"));
    // If two entries share a name the later content replaces the earlier, though both have counted
    // towards the totals.
    files[entry.name] = std::move(content.data);
  }

  auto manifest_file = files.find(kScenePackageManifestEntry);
  // A missing manifest is decoded as empty text, so it is refused with the same kind of message as
  // an empty one.
  auto manifest = DecodeManifest(manifest_file == files.end() ? std::string_view() : manifest_file->second);
  if (!manifest) {
    return core::Fail(InvalidArgument(core::Error::Wrap("解析 talveron-scene.yaml 失败", manifest.error())));
  }
  if (manifest->schema_version != 1 || manifest->name.empty() || manifest->layouts.empty() ||
      manifest->compatible_runtime_profile.empty()) {
    return core::Fail(InvalidArgument("talveron-scene.yaml 缺少必要字段"));
  }
  // An empty expected profile matches nothing, so a project without a runtime profile cannot
  // import.
  if (expected_profile_id.empty() || expected_profile_id != manifest->compatible_runtime_profile) {
    return core::Fail(WrapSentinel(ErrConflict, "Scene Package 需要 " + manifest->compatible_runtime_profile +
                                                    "，Project Runtime 是 " + expected_profile_id));
  }

  // Drawn once, outside the loop, so that all layouts share one new scene and one timestamp.
  const std::string new_scene_id = core::NewID("scene-");
  const core::Time now = clock_.Now();
  std::vector<SceneDocument> documents;
  std::set<std::string> seen;
  for (const std::string& layout_id : manifest->layouts) {
    // Without this, one layout file listed twice would become two drafts.
    if (!seen.insert(layout_id).second) {
      return core::Fail(InvalidArgument("Scene Package layout_id 重复: " + layout_id));
    }
    auto file = files.find(LayoutEntry(layout_id));
    if (file == files.end()) return core::Fail(InvalidArgument("Scene Package 缺少 Layout: " + layout_id));
    auto decoded = DecodeSceneDocument(file->second, true);
    if (!decoded) {
      return core::Fail(InvalidArgument(core::Error::Wrap("解析 Layout " + layout_id + " 失败", decoded.error())));
    }
    SceneDocument document = std::move(*decoded);
    NormalizeSceneIdentity(document);
    // The ids, scene fields and state from the file are overwritten after decoding, so those of
    // the exporting project do not carry over. The layout name is not reassigned here.
    document.id = core::NewID(kSceneDocumentIDPrefix);
    document.project_id = project_id;
    document.scene_id = new_scene_id;
    document.layout_id = core::NewID("layout-");
    document.name = manifest->name;
    document.description = manifest->description;
    document.category = manifest->category;
    document.tags = manifest->tags;
    document.status = "draft";
    document.version = 0;
    document.revision = 1;
    document.created_at = now;
    document.updated_at = now;
    // Runs after the rewrite so that the document is judged with its new identity and draft state.
    ValidationResult validation = authoring_->Validate(document);
    if (!validation.valid) {
      return core::Fail(WrapSentinel(
          ErrConflict, "导入 Layout " + document.layout_name + " 无效: " + FormatIssues(validation.issues)));
    }
    documents.push_back(std::move(document));
  }

  // A separate loop, so that an invalid last layout is found before the first one is written.
  for (SceneDocument& document : documents) {
    if (auto saved = authoring_->Save(document); !saved) return core::Fail(saved.error());
  }
  return documents;
}

}  // namespace talveron::simulation
