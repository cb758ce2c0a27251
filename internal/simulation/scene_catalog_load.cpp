/*
 * Reads YAML catalog files from disk or from a built-in file tree and builds the catalog service
 * from them. Each loader finds the catalog files and passes their text to
 * SceneCatalogBuilder::MergeFile with a reader that resolves references relative to that file.
 * MergeFile decodes and checks the text, loads the authoring documents of each entry and then adds
 * the entry. Finish sorts the ids and hands the service over, so it must be the last call on a
 * builder. Any error ends the whole load, and the caller gets no partial catalog.
 */
#include "internal/simulation/scene_catalog_load.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "internal/simulation/file_tree.h"
#include "internal/simulation/manifest.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"
#include "pkg/yamlstrict/decoder.h"
#include "pkg/yamlstrict/document.h"

namespace talveron::simulation {

namespace {
namespace scene_catalog_load_detail {

// Catalog files hold a few scenes; anything this large is not one.
constexpr size_t kMaxCatalogFileBytes = 16 * 1024 * 1024;

using yamlstrict::Node;

// Turns YAML nodes into catalog records, with one method for each record type. Map calls back with
// each key, its value and its path; a key that no branch takes goes to Unknown. The first failure
// is kept in the base class's error, which the caller must check after File. Keys are compared
// exactly here, unlike in the JSON reading of the same records.
class CatalogDecoder : public yamlstrict::StrictDecoder {
 public:
  void File(const Node& n, SceneCatalogFile& out) {
    Map(n, "", [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "schema_version") return Int(v, path, out.schema_version);
      if (key == "catalog_version") return Text(v, path, out.catalog_version);
      if (key == "entries") return Records(v, path, out.entries, &CatalogDecoder::Entry);
      return Unknown(v, path);
    });
  }

 private:
  // Reads a list of records with the given member function, so entries, versions and variants
  // share one loop.
  template <typename T>
  void Records(const Node& n, const std::string& path, std::vector<T>& out,
               void (CatalogDecoder::*read)(const Node&, const std::string&, T&)) {
    std::vector<T> list;
    Sequence(n, path, [&](const Node& item, const std::string& p) {
      T rec{};
      (this->*read)(item, p, rec);
      list.push_back(std::move(rec));
    });
    // The list is built aside and moved in only when no error is set, so out never receives a
    // partly read list.
    if (!error) out = std::move(list);
  }

  // Keeps null apart from an empty list: null leaves the optional unset, while an empty list sets
  // it to an empty vector.
  void OptTextList(const Node& n, const std::string& path, std::optional<std::vector<std::string>>& out) {
    if (n.kind == Node::Kind::kNull) {
      out.reset();
      return;
    }
    std::vector<std::string> list;
    TextList(n, path, list);
    if (!error) out = std::move(list);
  }

  void Entry(const Node& n, const std::string& prefix, SceneCatalogEntry& out) {
    Map(n, prefix, [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "scene_id") return Text(v, path, out.scene_id);
      if (key == "name") return Text(v, path, out.name);
      if (key == "description") return Text(v, path, out.description);
      if (key == "tags") return OptTextList(v, path, out.tags);
      if (key == "engine") return Text(v, path, out.engine);
      if (key == "loader") return Text(v, path, out.loader);
      if (key == "source") return Text(v, path, out.source);
      if (key == "compatible_runtime_profile") return Text(v, path, out.compatible_runtime_profile);
      if (key == "preview") return Text(v, path, out.preview);
      if (key == "versions") return Records(v, path, out.versions, &CatalogDecoder::Version);
      return Unknown(v, path);
    });
  }

  void Version(const Node& n, const std::string& prefix, SceneCatalogVersion& out) {
    Map(n, prefix, [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "version") return Text(v, path, out.version);
      if (key == "runtime_scene_key") return Text(v, path, out.runtime_scene_key);
      if (key == "published") return Bool(v, path, out.published);
      if (key == "robot_models") return OptTextList(v, path, out.robot_models);
      if (key == "variants") return Records(v, path, out.variants, &CatalogDecoder::Variant);
      if (key == "capabilities") return OptTextList(v, path, out.capabilities);
      if (key == "evaluation") {
        // A null block counts as no evaluation and passes the entry check. Any other value creates
        // the descriptor before it is read, so a block without a provider is refused later by
        // ValidateSceneCatalogEntry.
        if (v.kind == Node::Kind::kNull) return out.evaluation.reset();
        return Evaluation(v, path, out.evaluation.emplace());
      }
      if (key == "authoring") return Authoring(v, path, out.authoring);
      return Unknown(v, path);
    });
  }

  void Variant(const Node& n, const std::string& prefix, SceneCatalogVariant& out) {
    Map(n, prefix, [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "variant_id") return Text(v, path, out.variant_id);
      if (key == "name") return Text(v, path, out.name);
      if (key == "kind") return Text(v, path, out.kind);
      if (key == "description") return Text(v, path, out.description);
      if (key == "preview") return Text(v, path, out.preview);
      if (key == "authoring_ref") return Text(v, path, out.authoring_ref);
      if (key == "parameters") return AnyMap(v, path, out.parameters);
      if (key == "runtime_scene_key") return Text(v, path, out.runtime_scene_key);
      if (key == "runtime_bundle_id") return Text(v, path, out.runtime_bundle_id);
      if (key == "runtime_layout") return Text(v, path, out.runtime_layout);
      return Unknown(v, path);
    });
  }

  void Evaluation(const Node& n, const std::string& prefix, EvaluationDescriptor& out) {
    Map(n, prefix, [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "provider") return Text(v, path, out.provider);
      if (key == "evaluation_kind") return Text(v, path, out.evaluation_kind);
      if (key == "metrics") return OptTextList(v, path, out.metrics);
      if (key == "supports_comparison") return Bool(v, path, out.supports_comparison);
      if (key == "available_variants") return TextList(v, path, out.available_variants);
      return Unknown(v, path);
    });
  }

  void Authoring(const Node& n, const std::string& prefix, SceneAuthoringDescriptor& out) {
    Map(n, prefix, [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "mode") return Text(v, path, out.mode);
      if (key == "template_ref") return Text(v, path, out.template_ref);
      if (key == "asset_catalog_version") return Text(v, path, out.asset_catalog_version);
      if (key == "allowed_asset_tags") return TextList(v, path, out.allowed_asset_tags);
      if (key == "locked_nodes") return TextList(v, path, out.locked_nodes);
      if (key == "preview_camera") return AnyMap(v, path, out.preview_camera);
      return Unknown(v, path);
    });
  }
};

// Looks at the last ending only and minds case: "a.yaml" and "a.b.yml" match, "a.yaml.bak" and
// "a.YAML" do not.
bool IsCatalogFileName(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = name.substr(dot);
  return ext == ".yaml" || ext == ".yml";
}

// "scenes.d/a.yaml" gives "scenes.d"; a bare "a.yaml" gives ".", so that a reference can still be
// appended with a slash.
std::string ParentOf(const std::string& slash_path) {
  size_t slash = slash_path.rfind('/');
  return slash == std::string::npos ? std::string(".") : slash_path.substr(0, slash);
}

// Walks a folder tree depth first, the entries of each folder in name
// order, calling file(path) for every entry that is not a folder.
core::Status WalkCatalogTree(const std::filesystem::path& path,
                             const std::function<core::Status(const std::filesystem::path&)>& file) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder goes to file() like a plain file
  // and cannot send the walk round in a circle.
  auto status = std::filesystem::symlink_status(path, ec);
  if (ec) return core::Fail(fmt::format("lstat {}: {}", path.string(), core::ErrnoText(ec.value())));
  // A path that is itself a file is handled here too, so the walk also accepts a single catalog
  // file.
  if (!std::filesystem::is_directory(status)) return file(path);
  std::vector<std::filesystem::path> children;
  std::filesystem::directory_iterator it(path, ec);
  // An error while listing ends the loop; the check below then fails the walk, so a partly listed
  // folder is never used.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) children.push_back(it->path());
  if (ec) return core::Fail(fmt::format("open {}: {}", path.string(), core::ErrnoText(ec.value())));
  // directory_iterator gives no fixed order. Sorting makes the merge order, and with it the file
  // blamed for a duplicate scene_id, the same on every run.
  std::sort(children.begin(), children.end(),
            [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
  for (const auto& child : children) {
    if (auto s = WalkCatalogTree(child, file); !s) return s;
  }
  return core::Ok();
}

}  // namespace scene_catalog_load_detail
}  // namespace

// Decodes without checking the content; versions and entries are checked in MergeFile. Input
// without a document gives a default SceneCatalogFile and no error.
core::Result<SceneCatalogFile> DecodeSceneCatalogYAML(std::string_view data) {
  auto root = yamlstrict::ParseFirstDocument(data, scene_catalog_load_detail::kMaxCatalogFileBytes);
  if (!root) return core::Fail(root.error());
  SceneCatalogFile file;
  if (*root) {
    scene_catalog_load_detail::CatalogDecoder decoder;
    decoder.File(**root, file);
    if (decoder.error) return core::Fail(*decoder.error);
  }
  return file;
}

// The service exists from the start and is filled in place through friend access. Its fields are
// guarded by mu_, so the builder locks it even though nobody else has the service before Finish.
SceneCatalogBuilder::SceneCatalogBuilder() : service_(std::make_unique<SceneCatalogService>()) {}

bool SceneCatalogBuilder::empty() const {
  core::ReaderLock lock(service_->mu_);
  return service_->items_.empty();
}

// Adds one file's entries one at a time. If a later entry fails, the earlier ones and the new
// version stay in the builder, so a caller must drop the builder on error, as both loaders do.
core::Status SceneCatalogBuilder::MergeFile(std::string_view data, const std::string& path,
                                            const SceneReferenceReader& read) {
  auto file = DecodeSceneCatalogYAML(data);
  if (!file) return core::Fail(core::Error::Wrap(fmt::format("解析场景目录 {} 失败", path), file.error()));
  if (file->schema_version != 1 || core::TrimUnicodeSpace(file->catalog_version).empty()) {
    return core::Fail(fmt::format("场景目录 {} 缺少 schema_version=1 或 catalog_version", path));
  }
  {
    core::MutexLock lock(service_->mu_);
    // The greatest catalog_version of all files wins, compared as text: "v2" replaces "v1", but
    // "v10" does not replace "v2". The order in which files are merged does not matter.
    if (service_->version_.empty() || file->catalog_version > service_->version_) {
      service_->version_ = file->catalog_version;
    }
  }
  for (auto& entry : file->entries) {
    if (auto s = ValidateSceneCatalogEntry(entry); !s) {
      return core::Fail(core::Error::Wrap(fmt::format("场景目录 {} 无效", path), s.error()));
    }
    {
      core::ReaderLock lock(service_->mu_);
      // Each entry is added before the next is checked, so this finds repeats within one file as
      // well as across files.
      if (service_->items_.contains(entry.scene_id)) {
        return core::Fail(fmt::format("场景目录 scene_id 重复: {}", entry.scene_id));
      }
    }
    // LoadAuthoringDocuments locks mu_ itself, so the reader lock above has to end before this
    // call. Running it before the entry is added means that an entry in items_ has all its
    // documents.
    if (auto s = LoadAuthoringDocuments(read, entry); !s) {
      return core::Fail(core::Error::Wrap(fmt::format("场景目录 {} 的编辑模板无效", path), s.error()));
    }
    core::MutexLock lock(service_->mu_);
    service_->order_.push_back(entry.scene_id);
    // The pair copies the key before it moves the entry, as its first member is built first. The
    // push_back above must also stay ahead of the move, which empties entry.
    service_->items_.emplace(entry.scene_id, std::move(entry));
  }
  return core::Ok();
}

// Reads and stores the template and one document per variant for each layout_only version; one
// with two variants causes three reads. The entry must have passed ValidateSceneCatalogEntry,
// which ensures that the references are present and that the variant ids are non-empty and unique,
// so no document overwrites another.
core::Status SceneCatalogBuilder::LoadAuthoringDocuments(const SceneReferenceReader& read,
                                                         const SceneCatalogEntry& entry) {
  for (const auto& version : entry.versions) {
    if (version.authoring.mode != "layout_only") continue;
    std::vector<std::pair<std::string, std::string>> refs;  // variant id, reference
    // The empty variant id stands for the template, which is how
    // SceneCatalogService::AuthoringDocument finds it.
    refs.emplace_back("", version.authoring.template_ref);
    for (const auto& variant : version.variants) refs.emplace_back(variant.variant_id, variant.authoring_ref);
    for (const auto& [variant_id, ref] : refs) {
      auto data = read(ref);
      if (!data) return core::Fail(core::Error::Wrap(fmt::format("读取 {} 失败", ref), data.error()));
      auto document = DecodeSceneDocument(*data, /*strict=*/true);
      if (!document) return core::Fail(core::Error::Wrap(fmt::format("解析 {} 失败", ref), document.error()));
      // Taken only for the insert, so reading and decoding run without the lock.
      core::MutexLock lock(service_->mu_);
      service_->authoring_documents_.insert_or_assign(AuthoringDocumentKey(entry.scene_id, version.version, variant_id),
                                                      std::move(*document));
    }
  }
  return core::Ok();
}

std::unique_ptr<SceneCatalogService> SceneCatalogBuilder::Finish() {
  {
    core::MutexLock lock(service_->mu_);
    // Ids were added in merge order, while List promises id order. Files that add "b" and then "a"
    // end up as "a", "b", the same order ReplaceSourceEntries takes from the map.
    std::sort(service_->order_.begin(), service_->order_.end());
    if (service_->items_.empty()) service_->version_ = "empty";
  }
  // Leaves service_ null, so no other method of the builder may be called afterwards.
  return std::move(service_);
}

// Walks the path with its subfolders and merges every catalog file found. Finding none is not an
// error here: the result is a catalog without entries whose version is "empty".
core::Result<std::unique_ptr<SceneCatalogService>> LoadSceneCatalog(const std::filesystem::path& path) {
  using namespace scene_catalog_load_detail;
  SceneCatalogBuilder builder;
  auto walked = WalkCatalogTree(path, [&](const std::filesystem::path& file) -> core::Status {
    // Files with other endings are passed over, so documents may lie beside the catalogs. One
    // ending in .yaml or .yml would be merged as a catalog itself.
    if (!IsCatalogFileName(file.filename().string())) return core::Ok();
    auto data = core::ReadFile(file);
    if (!data) return core::Fail(core::Error::Wrap(fmt::format("读取场景目录 {} 失败", file.string()), data.error()));
    std::filesystem::path folder = file.parent_path();
    // The folder is that of the catalog file, not the root of the walk: "layouts/a.json" named in
    // "x/scenes.yaml" is read from "x/layouts/a.json".
    SceneReferenceReader read = [folder](const std::string& ref) -> core::Result<std::string> {
      return core::ReadFile((folder / ref).lexically_normal());
    };
    return builder.MergeFile(*data, file.string(), read);
  });
  if (!walked) return core::Fail(walked.error());
  return builder.Finish();
}

// Reads only the files directly in dir, without subfolders, and unlike LoadSceneCatalog fails when
// no entry was found.
core::Result<std::unique_ptr<SceneCatalogService>> LoadSceneCatalogFS(const FileTree& tree, std::string_view dir) {
  using namespace scene_catalog_load_detail;
  auto entries = tree.List(dir);
  if (!entries) return core::Fail(core::Error::Wrap("读取内置场景目录失败", entries.error()));
  SceneCatalogBuilder builder;
  for (const auto& entry : *entries) {
    if (entry.is_dir || !IsCatalogFileName(entry.name)) continue;
    std::string path = std::string(dir) + "/" + entry.name;
    auto data = tree.Read(path);
    if (!data) return core::Fail(core::Error::Wrap(fmt::format("读取内置场景目录 {} 失败", path), data.error()));
    std::string folder = ParentOf(path);
    SceneReferenceReader read = [&tree, folder](const std::string& ref) {
      return tree.Read(CleanPath(folder + "/" + ref));
    };
    if (auto s = builder.MergeFile(*data, path, read); !s) return core::Fail(s.error());
  }
  // Must come before Finish, which takes the service that empty() looks at.
  if (builder.empty()) return core::Fail("场景目录中没有可用条目");
  return builder.Finish();
}

// Uses the built-in catalog only when the configured folder is the default one and does not exist.
// Any other missing folder goes to LoadSceneCatalog, so a mistyped path is not quietly replaced by
// the built-in scenes.
core::Result<std::unique_ptr<SceneCatalogService>> ConfiguredSceneCatalog(const std::string& catalog_dir) {
  std::error_code ec;
  bool exists = std::filesystem::exists(catalog_dir, ec);
  // exists() also returns false when the check itself fails, for example for lack of access.
  // Testing ec keeps such a case from counting as a missing folder.
  if (!exists && !ec && CleanPath(catalog_dir) == "configs/scenes.d") {
    return LoadSceneCatalogFS(BuiltinTemplates(), "scenes.d");
  }
  return LoadSceneCatalog(catalog_dir);
}

}  // namespace talveron::simulation
