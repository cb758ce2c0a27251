/*
 * Builds the scene catalog and scene asset listings and turns them into JSON. A catalog listing
 * first has the project's entries refreshed, then takes the profile's entries from the catalog,
 * drops those of other projects and last those of another engine. An asset listing works on a deep
 * copy, into which ProjectVisualCatalog writes the project's URLs, so the catalog passed in never
 * carries one project's paths. No state is kept here between calls.
 */
#include "internal/simulation/scene_listing.h"

#include <algorithm>
#include <utility>

#include "internal/simulation/errors.h"
#include "internal/simulation/http_client.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::simulation {

namespace {
namespace scene_listing_detail {

constexpr std::string_view kProjectSourcePrefix = "project:";
constexpr std::string_view kNativeVisualVersion = "3";

std::string TrimmedCopy(std::string_view s) { return std::string(core::TrimUnicodeSpace(s)); }

// The text value of key in object, or nullptr.
const std::string* TextMember(const core::Json& object, std::string_view key) {
  // Metadata and default properties may hold JSON that is not an object; such a value counts as
  // having no members.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  // The pointer leads into object itself, so it is valid only while object lives and is not
  // changed.
  return &it->get_ref<const std::string&>();
}

}  // namespace scene_listing_detail
}  // namespace

std::vector<SceneCatalogEntry> SceneCatalogForProject(const SceneCatalogService* catalog, const std::string& project_id,
                                                      const std::string& runtime_profile_id) {
  using scene_listing_detail::kProjectSourcePrefix;
  if (catalog == nullptr) return {};
  std::vector<SceneCatalogEntry> entries = catalog->List(runtime_profile_id);
  bool blank = core::TrimUnicodeSpace(project_id).empty();
  // The id goes in as given: " p2" makes "project: p2", which does not equal the source
  // "project:p2". ListSceneCatalog therefore trims before it calls.
  std::string own = std::string(kProjectSourcePrefix) + project_id;
  std::erase_if(entries, [&](const SceneCatalogEntry& entry) {
    if (!entry.source.starts_with(kProjectSourcePrefix)) return false;
    // Blank needs its own test, because an empty id makes own the bare prefix, which an entry with
    // the source "project:" would equal.
    return blank || entry.source != own;
  });
  return entries;
}

core::Json ToJson(const SceneCatalogListing& listing) {
  core::Json scenes = core::Json::array();
  for (const auto& entry : listing.scenes) scenes.push_back(ToJson(entry));
  core::Json out = core::Json::object();
  out["catalog_version"] = listing.catalog_version;
  out["scenes"] = std::move(scenes);
  return out;
}

core::Result<SceneCatalogListing> ListSceneCatalog(const SceneCatalogService* catalog,
                                                   ProjectSceneCatalogRefresher* refresher,
                                                   const SceneCatalogQuery& query) {
  using scene_listing_detail::TrimmedCopy;
  std::string project_id = TrimmedCopy(query.project_id);
  if (!project_id.empty() && refresher != nullptr) {
    // The returned entries are not used; what counts is that the refresh installs them in the
    // catalog, so it must come before SceneCatalogForProject reads it.
    auto refreshed = refresher->RefreshProjectPublishedSceneCatalog(project_id);
    // On a conflict the listing goes on with what the catalog already holds.
    if (!refreshed && !core::Is(refreshed.error(), ErrConflict)) return core::Fail(refreshed.error());
  }
  std::string engine = TrimmedCopy(query.engine);
  SceneCatalogListing listing;
  listing.scenes = SceneCatalogForProject(catalog, project_id, TrimmedCopy(query.runtime_profile_id));
  if (!engine.empty()) {
    std::erase_if(listing.scenes, [&](const SceneCatalogEntry& entry) { return entry.engine != engine; });
  }
  // Without a catalog the answer is still a success, with an empty version and no scenes.
  if (catalog != nullptr) listing.catalog_version = catalog->CatalogVersion();
  return listing;
}

core::Json ToJson(const SceneAssetListing& listing) {
  core::Json assets = core::Json::array();
  for (const auto& entry : listing.assets) assets.push_back(ToJson(entry));
  core::Json out = core::Json::object();
  out["schema_version"] = listing.schema_version;
  out["catalog_version"] = listing.catalog_version;
  out["assets"] = std::move(assets);
  return out;
}

std::string NativeVisualID(const SceneAssetCatalogEntry& entry) {
  using scene_listing_detail::TextMember;
  std::string category;
  // An empty category, or one that is not text, falls through to the default properties. A
  // non-empty one wins even if it is no visual id: "crate" here hides a default "box", and the
  // model decides.
  if (const auto* c = TextMember(entry.asset.metadata, "category"); c != nullptr && !c->empty()) {
    category = *c;
  } else if (const auto* d = TextMember(entry.default_properties, "category"); d != nullptr) {
    category = *d;
  }
  // Compared exactly and untrimmed, so "Box" goes on to the model.
  if (category == "box" || category == "pallet" || category == "target") return category;
  const auto* model = TextMember(entry.asset.metadata, "model");
  return model == nullptr ? std::string() : scene_listing_detail::TrimmedCopy(*model);
}

void ProjectVisualCatalog(std::string_view project_id, std::vector<SceneAssetCatalogEntry>& entries) {
  using scene_listing_detail::kNativeVisualVersion;
  for (auto& entry : entries) {
    if (std::find(entry.tags.begin(), entry.tags.end(), "native-mujoco") == entry.tags.end()) continue;
    std::string id = NativeVisualID(entry);
    if (id.empty()) continue;
    // Starting from the visual already there lets a chosen anchor and chosen runtime bindings
    // survive; id, version, geometry, bounds and both contents are overwritten.
    VisualAssetDescriptor visual = entry.visual.value_or(VisualAssetDescriptor{});
    visual.visual_id = id;
    visual.version = std::string(kNativeVisualVersion);
    visual.fallback_geometry = entry.preview;
    // One model has fixed bounds; the others take the size of their preview.
    visual.local_bounds =
        id == "r1_pro_chassis" ? std::array<double, 3>{0.636, 0.674953, 1.695695} : entry.preview.size;
    if (visual.placement_anchor.empty()) visual.placement_anchor = "bottom_center";
    if (visual.runtime_bindings.empty()) visual.runtime_bindings = {{"native-mujoco", id}};
    // The segments are escaped because ids may hold characters with a meaning in URLs: "my
    // project" becomes "my%20project".
    std::string url = "/api/v1/projects/" + EscapePathSegment(project_id) + "/simulation/visual-assets/" +
                      EscapePathSegment(id) + "/" + EscapePathSegment(visual.version) + ".glb";
    visual.editor_visual = VisualAssetContent{url, "glb"};
    visual.map_visual = VisualAssetContent{url, "glb"};
    entry.visual = std::move(visual);
  }
}

core::Result<SceneAssetListing> ProjectSceneAssets(const SceneAssetCatalog& catalog, std::string_view project_id) {
  auto copy = CloneSceneAssetCatalog(catalog);
  if (!copy) return core::Fail(copy.error());
  // The copy belongs to this function, so its parts can be moved out without touching catalog.
  SceneAssetListing listing{std::move(copy->schema_version), std::move(copy->catalog_version),
                            std::move(copy->entries)};
  ProjectVisualCatalog(project_id, listing.assets);
  return listing;
}

}  // namespace talveron::simulation
