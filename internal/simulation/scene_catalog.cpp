/*
 * Maps the catalog records to and from JSON, checks entries, and answers queries on an in-memory
 * catalog shared between threads. Each record type has a field table, and one macro turns the
 * tables into ToJson and FromJson. Queries take a reader lock and return copies, so a later change
 * cannot touch what a caller holds. ReplaceSourceEntries swaps the entries of one project source
 * under the writer lock, after the same check that entries from catalog files pass. The id list
 * and the entry map must name the same scenes, as List looks up each listed id in the map.
 */
#include "internal/simulation/scene_catalog.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "internal/simulation/errors.h"
#include "internal/simulation/manifest.h"
#include "pkg/core/fields.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"

namespace talveron::simulation {

namespace {
namespace scene_catalog_detail {

using core::Field;
using core::Json;

// Used by every FromJson below, so a JSON key such as "Scene_ID" is read as scene_id.
core::JsonFields::Options CatalogReadOptions() {
  core::JsonFields::Options options;
  options.match_keys_ignoring_case = true;
  return options;
}

// Writes the free maps of a record's JSON form with their keys sorted.
Json SortFreeMaps(Json out, std::initializer_list<std::string_view> keys) {
  // OmitEmpty may have dropped a key from the output, so an absent one is passed over and not
  // added.
  for (auto key : keys) {
    auto it = out.find(key);
    if (it != out.end()) *it = SortedJsonKeys(*it);
  }
  return out;
}

// Each table drives both reading and writing, so a new struct member stays out of the JSON until
// it is listed in its table.
constexpr auto kEvaluationDescriptorFields = core::Fields<EvaluationDescriptor>(
    "EvaluationDescriptor", Field("provider", &EvaluationDescriptor::provider),
    Field("evaluation_kind", &EvaluationDescriptor::evaluation_kind), Field("metrics", &EvaluationDescriptor::metrics),
    Field("supports_comparison", &EvaluationDescriptor::supports_comparison),
    Field("available_variants", &EvaluationDescriptor::available_variants).OmitEmpty());

constexpr auto kSceneAuthoringDescriptorFields = core::Fields<SceneAuthoringDescriptor>(
    "SceneAuthoringDescriptor", Field("mode", &SceneAuthoringDescriptor::mode),
    Field("template_ref", &SceneAuthoringDescriptor::template_ref).OmitEmpty(),
    Field("asset_catalog_version", &SceneAuthoringDescriptor::asset_catalog_version).OmitEmpty(),
    Field("allowed_asset_tags", &SceneAuthoringDescriptor::allowed_asset_tags).OmitEmpty(),
    Field("locked_nodes", &SceneAuthoringDescriptor::locked_nodes).OmitEmpty(),
    Field("preview_camera", &SceneAuthoringDescriptor::preview_camera).Object().OmitEmpty());

constexpr auto kSceneCatalogVariantFields = core::Fields<SceneCatalogVariant>(
    "SceneCatalogVariant", Field("variant_id", &SceneCatalogVariant::variant_id),
    Field("name", &SceneCatalogVariant::name), Field("kind", &SceneCatalogVariant::kind),
    Field("description", &SceneCatalogVariant::description).OmitEmpty(),
    Field("preview", &SceneCatalogVariant::preview).OmitEmpty(),
    Field("authoring_ref", &SceneCatalogVariant::authoring_ref).OmitEmpty(),
    Field("parameters", &SceneCatalogVariant::parameters).Object().OmitEmpty(),
    Field("runtime_scene_key", &SceneCatalogVariant::runtime_scene_key).OmitEmpty(),
    Field("runtime_bundle_id", &SceneCatalogVariant::runtime_bundle_id).OmitEmpty(),
    Field("runtime_layout", &SceneCatalogVariant::runtime_layout).OmitEmpty());

constexpr auto kSceneCatalogVersionFields = core::Fields<SceneCatalogVersion>(
    "SceneCatalogVersion", Field("version", &SceneCatalogVersion::version),
    Field("runtime_scene_key", &SceneCatalogVersion::runtime_scene_key),
    Field("published", &SceneCatalogVersion::published), Field("robot_models", &SceneCatalogVersion::robot_models),
    Field("variants", &SceneCatalogVersion::variants), Field("capabilities", &SceneCatalogVersion::capabilities),
    Field("evaluation", &SceneCatalogVersion::evaluation).OmitEmpty(),
    Field("authoring", &SceneCatalogVersion::authoring));

constexpr auto kSceneCatalogEntryFields = core::Fields<SceneCatalogEntry>(
    "SceneCatalogEntry", Field("scene_id", &SceneCatalogEntry::scene_id), Field("name", &SceneCatalogEntry::name),
    Field("description", &SceneCatalogEntry::description).OmitEmpty(), Field("tags", &SceneCatalogEntry::tags),
    Field("engine", &SceneCatalogEntry::engine), Field("loader", &SceneCatalogEntry::loader),
    Field("source", &SceneCatalogEntry::source),
    Field("compatible_runtime_profile", &SceneCatalogEntry::compatible_runtime_profile),
    Field("preview", &SceneCatalogEntry::preview).OmitEmpty(), Field("versions", &SceneCatalogEntry::versions));

std::string_view Trimmed(std::string_view s) { return core::TrimUnicodeSpace(s); }

// Checks the authoring block against its mode. A read-only version must not name a template or
// locked nodes, while a layout_only version needs a template, an asset catalog version and a
// usable reference on every variant, because the loader reads one document for each of them.
core::Status ValidateAuthoring(const std::string& scene_id, const SceneCatalogVersion& version) {
  const auto& a = version.authoring;
  std::string_view mode = Trimmed(a.mode);
  if (mode.empty() || mode == "none") {
    // Only these two fields are refused on a read-only version; asset tags or a preview camera may
    // stay.
    if (!a.template_ref.empty() || !a.locked_nodes.empty()) {
      return core::Fail(fmt::format("场景 {} 的只读版本不能声明编辑模板", scene_id));
    }
    return core::Ok();
  }
  if (mode != "layout_only")
    return core::Fail(fmt::format("场景 {} 的 authoring.mode 只允许 none 或 layout_only", scene_id));
  if (a.template_ref.empty() || a.asset_catalog_version.empty()) {
    return core::Fail(fmt::format("场景 {} 的 layout_only 版本缺少 template_ref 或 asset_catalog_version", scene_id));
  }
  if (auto r = ValidateAuthoringRef(a.template_ref); !r) {
    return core::Fail(core::Error::Wrap(fmt::format("场景 {} 的 template_ref 无效", scene_id), r.error()));
  }
  // With no variants the loop does nothing and the template alone is enough. This runs before the
  // caller checks variant ids, so the id in the message can be empty.
  for (const auto& variant : version.variants) {
    if (variant.authoring_ref.empty()) {
      return core::Fail(fmt::format("场景 {} 的可编辑 variant {} 缺少 authoring_ref", scene_id, variant.variant_id));
    }
    if (auto r = ValidateAuthoringRef(variant.authoring_ref); !r) {
      return core::Fail(core::Error::Wrap(
          fmt::format("场景 {} 的 variant {} authoring_ref 无效", scene_id, variant.variant_id), r.error()));
    }
  }
  return core::Ok();
}

}  // namespace scene_catalog_detail
}  // namespace

// The arguments after the table name the free-form maps whose keys are sorted on output. A type
// without such maps passes none, and SortFreeMaps then returns its JSON unchanged.
#define TALVERON_SCENE_CATALOG_JSON(T, table, ...)                                                       \
  core::Json ToJson(const T& rec) {                                                                      \
    return scene_catalog_detail::SortFreeMaps(scene_catalog_detail::table.ToJson(rec), {__VA_ARGS__});   \
  }                                                                                                      \
  core::Status FromJson(const core::Json& value, T& out) {                                               \
    return scene_catalog_detail::table.FromJson(value, out, scene_catalog_detail::CatalogReadOptions()); \
  }

TALVERON_SCENE_CATALOG_JSON(EvaluationDescriptor, kEvaluationDescriptorFields)
TALVERON_SCENE_CATALOG_JSON(SceneAuthoringDescriptor, kSceneAuthoringDescriptorFields, "preview_camera")
TALVERON_SCENE_CATALOG_JSON(SceneCatalogVariant, kSceneCatalogVariantFields, "parameters")
TALVERON_SCENE_CATALOG_JSON(SceneCatalogVersion, kSceneCatalogVersionFields)
TALVERON_SCENE_CATALOG_JSON(SceneCatalogEntry, kSceneCatalogEntryFields)

#undef TALVERON_SCENE_CATALOG_JSON

core::Result<std::string> ValidateAuthoringRef(std::string_view ref) {
  std::string path(core::TrimUnicodeSpace(ref));
  // Backslashes are turned before the tests, so "..\a.json" becomes "../a.json" and is refused
  // like any other path that climbs out.
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string clean = path.empty() ? std::string() : CleanPath(path);
  // The tests run on the cleaned path. A blank reference ends up empty and is refused, as are an
  // absolute path and any path with a colon, such as "C:/a.json". "layouts\a.json" passes and is
  // returned as "layouts/a.json".
  if (clean.empty() || clean == "." || clean == ".." || clean.starts_with("../") || clean.starts_with("/") ||
      clean.find(':') != std::string::npos) {
    return core::Fail("必须是场景目录内的规范相对路径");
  }
  return clean;
}

// Stops at the first problem, going version by version. Used for entries from catalog files and
// from projects alike, so a rule added here affects both.
core::Status ValidateSceneCatalogEntry(const SceneCatalogEntry& entry) {
  if (entry.scene_id.empty() || entry.name.empty() || entry.engine.empty() || entry.loader.empty() ||
      entry.compatible_runtime_profile.empty() || entry.versions.empty()) {
    return core::Fail("scene_id、name、engine、loader、compatible_runtime_profile 和 versions 不能为空");
  }
  std::set<std::string> versions;
  for (const auto& version : entry.versions) {
    // A single unpublished version makes the whole entry invalid; it is not filtered out.
    if (version.version.empty() || version.runtime_scene_key.empty() || !version.published) {
      return core::Fail(fmt::format("场景 {} 只能登记带版本和 runtime_scene_key 的已发布版本", entry.scene_id));
    }
    // insert reports false for a value already in the set, so versions "1", "2", "1" fail at the
    // third.
    if (!versions.insert(version.version).second) {
      return core::Fail(fmt::format("场景 {} 的版本 {} 重复", entry.scene_id, version.version));
    }
    if (auto s = scene_catalog_detail::ValidateAuthoring(entry.scene_id, version); !s) return s;
    // A fresh set for each version: two versions may both have a variant "a", but one version may
    // not have it twice. Non-empty ids also keep variants apart from the template, which is stored
    // under the empty id.
    std::set<std::string> variants;
    for (const auto& variant : version.variants) {
      if (variant.variant_id.empty() || variant.name.empty() || variant.kind.empty()) {
        return core::Fail(fmt::format("场景 {} 的 variant 字段不完整", entry.scene_id));
      }
      if (!variants.insert(variant.variant_id).second) {
        return core::Fail(fmt::format("场景 {} 的 variant_id {} 重复", entry.scene_id, variant.variant_id));
      }
    }
    // A missing evaluation is fine; one that is present must name its provider and kind.
    if (version.evaluation && (version.evaluation->provider.empty() || version.evaluation->evaluation_kind.empty())) {
      return core::Fail(fmt::format("场景 {} 的 EvaluationDescriptor 不完整", entry.scene_id));
    }
  }
  return core::Ok();
}

// The separators keep the parts apart: without them scene "a" with version "b1" and scene "ab"
// with version "1" would share one key. The loader and AuthoringDocument must both build their
// keys here.
std::string AuthoringDocumentKey(std::string_view scene_id, std::string_view version, std::string_view variant_id) {
  std::string key(scene_id);
  key.push_back('\0');
  key.append(version);
  key.push_back('\0');
  key.append(variant_id);
  return key;
}

std::vector<SceneCatalogEntry> SceneCatalogService::List(const std::string& runtime_profile_id) const {
  core::ReaderLock lock(mu_);
  std::vector<SceneCatalogEntry> out;
  for (const auto& id : order_) {
    // at() throws for an id that is not in items_, so code that changes one of order_ and items_
    // must change the other under the same lock.
    const auto& entry = items_.at(id);
    if (!runtime_profile_id.empty() && entry.compatible_runtime_profile != runtime_profile_id) continue;
    out.push_back(entry);
  }
  return out;
}

core::Result<SceneCatalogEntry> SceneCatalogService::Get(const std::string& scene_id) const {
  core::ReaderLock lock(mu_);
  auto it = items_.find(scene_id);
  if (it == items_.end()) return core::Fail(WrapSentinel(ErrNotFound, "场景目录项不存在: " + scene_id));
  return it->second;
}

core::Result<std::pair<SceneCatalogEntry, SceneCatalogVersion>> SceneCatalogService::Version(
    const std::string& scene_id, const std::string& version) const {
  // Get takes and releases mu_ itself, so this method must not hold the lock when calling it. The
  // search then runs on the copy, and the returned entry and version come from the same state of
  // the catalog.
  auto entry = Get(scene_id);
  if (!entry) return core::Fail(entry.error());
  for (const auto& v : entry->versions) {
    if (v.version == version) return std::make_pair(*entry, v);
  }
  return core::Fail(WrapSentinel(ErrNotFound, fmt::format("场景 {} 不存在版本 {}", scene_id, version)));
}

std::string SceneCatalogService::CatalogVersion() const {
  core::ReaderLock lock(mu_);
  return version_;
}

core::Result<SceneDocument> SceneCatalogService::AuthoringDocument(const std::string& scene_id,
                                                                   const std::string& version,
                                                                   const std::string& variant_id) const {
  core::ReaderLock lock(mu_);
  auto it = authoring_documents_.find(AuthoringDocumentKey(scene_id, version, variant_id));
  if (it == authoring_documents_.end()) return core::Fail(WrapSentinel(ErrNotFound, "场景版本没有可编辑源"));
  // The clone is made while the lock is held, so the stored document cannot be replaced during the
  // copy.
  return CloneSceneDocument(it->second);
}

// Works in two phases: all checks come first, and the catalog is changed only once none of them
// can fail any more. An empty list passes the checks and removes all entries of the source.
core::Status SceneCatalogService::ReplaceSourceEntries(const std::string& source,
                                                       std::vector<SceneCatalogEntry>& entries) {
  constexpr std::string_view kPrefix = "project:";
  // "project:p1" passes; "project:" alone or followed only by spaces does not.
  if (!source.starts_with(kPrefix) || core::TrimUnicodeSpace(std::string_view(source).substr(kPrefix.size())).empty()) {
    return core::Fail("动态场景目录来源必须是 project:<project_id>");
  }
  // Needs no lock, as it touches only the caller's list. The source is set before the check and
  // replaces whatever the entry carried.
  for (auto& entry : entries) {
    entry.source = source;
    if (auto s = ValidateSceneCatalogEntry(entry); !s) return s;
  }
  // Held from the conflict check to the end, so no other call can take a scene id in between and
  // no reader sees the source half replaced.
  core::MutexLock lock(mu_);
  for (const auto& entry : entries) {
    auto it = items_.find(entry.scene_id);
    // An id already held by this same source is no conflict, since its old entry is erased below.
    if (it != items_.end() && it->second.source != source) {
      return core::Fail(
          WrapSentinel(ErrConflict, fmt::format("scene_id {} 已由 {} 使用", entry.scene_id, it->second.source)));
    }
  }
  // Erasing first drops scenes that the new list no longer has: with "a" and "b" stored and only
  // "b" given, "a" disappears. If the list repeats an id, the last entry wins.
  std::erase_if(items_, [&](const auto& item) { return item.second.source == source; });
  for (const auto& entry : entries) items_.insert_or_assign(entry.scene_id, entry);
  // Rebuilt in full, as both removed and added ids would otherwise leave it out of step with
  // items_.
  order_.clear();
  for (const auto& [id, entry] : items_) order_.push_back(id);  // the map keeps byte order
  return core::Ok();
}

}  // namespace talveron::simulation
