/*
 * Turns a project's published scene documents into scene catalog entries. The refresh gathers the
 * profile, documents and bundles and passes them to ProjectPublishedSceneEntries, which groups the
 * documents by scene, orders them by publication and builds one version for each. Versions are
 * built oldest first over a growing map of layouts, so each one offers the layouts known at its
 * publication. The first missing or mismatched bundle fails the whole build, and the catalog is
 * replaced only after the build has succeeded.
 */
#include "internal/simulation/project_scene_catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "internal/simulation/errors.h"
#include "internal/simulation/file_store.h"
#include "internal/simulation/project_preference.h"
#include "internal/simulation/scene_authoring.h"

namespace talveron::simulation {

namespace {
namespace project_scene_catalog_detail {

constexpr std::string_view kProjectSourcePrefix = "project:";

// The bundle a published document was made from.
const RuntimeBundle* PublishedBundle(const SceneDocument& document,
                                     const std::map<std::string, RuntimeBundle>& bundles) {
  // A document d1 at revision 4 looks up the key "d1:3". The pointer refers into the map, so it is
  // valid only while the map keeps that element.
  auto it = bundles.find(DocumentRevisionKey(document.id, document.revision - 1));
  return it == bundles.end() ? nullptr : &it->second;
}

core::Error MissingBundle(const SceneDocument& document) {
  return WrapSentinel(ErrConflict, "已发布 Layout " + document.layout_name + " 缺少 RuntimeBundle");
}

// Carries the scene key of this publication's own bundle, while each variant carries the key of
// its layout's bundle.
SceneCatalogVersion PublishedVersion(const RuntimeProfile& profile, const SceneDocument& document,
                                     const RuntimeBundle& bundle, std::vector<SceneCatalogVariant> variants) {
  SceneCatalogVersion version;
  // The document id keeps two publications with the same time apart.
  version.version = fmt::format("published-{}-{}", document.updated_at.UnixNano(), document.id);
  version.runtime_scene_key = bundle.scene_key;
  version.published = true;
  version.robot_models = profile.capabilities.robot_models;
  version.variants = std::move(variants);
  version.capabilities = ProjectSceneCapabilities(profile.capabilities);
  return version;
}

// The versions of one scene from its published documents, oldest
// publication first in documents.
core::Result<std::vector<SceneCatalogVersion>> SceneVersions(const RuntimeProfile& profile,
                                                             const std::vector<SceneDocument>& documents,
                                                             const std::map<std::string, RuntimeBundle>& bundles) {
  std::vector<SceneCatalogVersion> versions;
  std::map<std::string, SceneDocument> layouts;
  for (const auto& document : documents) {
    const RuntimeBundle* bundle = PublishedBundle(document, bundles);
    if (bundle == nullptr) return core::Fail(MissingBundle(document));
    // A bundle built for another profile fails the build instead of being skipped, so switching
    // the project's profile makes the refresh fail while earlier publications remain.
    if (bundle->runtime_profile_id != profile.runtime_profile_id) {
      return core::Fail(
          WrapSentinel(ErrConflict, "已发布 Layout " + document.layout_name + " 与 Project Runtime 不兼容"));
    }
    // Updated before the variants are built, so a version includes its own layout. Publishing
    // layout A, then B, then A again under a new document gives the variants A, then A and B, then
    // the new A with B.
    layouts.insert_or_assign(document.layout_id, document);
    auto variants = PublishedLayoutVariants(layouts, bundles);
    if (!variants) return core::Fail(variants.error());
    versions.push_back(PublishedVersion(profile, document, *bundle, std::move(*variants)));
  }
  // The loop has to run oldest first for the layouts to build up, so the order is turned around
  // only at the end.
  std::reverse(versions.begin(), versions.end());
  return versions;
}

}  // namespace project_scene_catalog_detail
}  // namespace

std::string DocumentRevisionKey(std::string_view document_id, int64_t revision) {
  return fmt::format("{}:{}", document_id, revision);
}

// With only viewer and scene_reset set, the result is "layouts", "reset", "scene_details",
// "viewer".
std::vector<std::string> ProjectSceneCapabilities(const RuntimeCapability& capabilities) {
  std::vector<std::string> words = {"scene_details", "layouts"};
  if (capabilities.editable_scene) words.emplace_back("scene_editor");
  if (capabilities.viewer) words.emplace_back("viewer");
  if (capabilities.scene_reset) words.emplace_back("reset");
  if (capabilities.scene_step) words.emplace_back("step");
  std::sort(words.begin(), words.end());
  return words;
}

// Looks up the bundle of every layout passed in, so a single missing one fails the call and no
// partial list is returned.
core::Result<std::vector<SceneCatalogVariant>> PublishedLayoutVariants(
    const std::map<std::string, SceneDocument>& layouts, const std::map<std::string, RuntimeBundle>& bundles) {
  using namespace project_scene_catalog_detail;
  std::vector<SceneCatalogVariant> variants;
  for (const auto& [layout_id, document] : layouts) {
    const RuntimeBundle* bundle = PublishedBundle(document, bundles);
    if (bundle == nullptr) return core::Fail(MissingBundle(document));
    SceneCatalogVariant variant;
    variant.variant_id = document.layout_id;
    variant.name = document.layout_name;
    variant.kind = "layout";
    variant.description = document.description;
    variant.runtime_scene_key = bundle->scene_key;
    variant.runtime_bundle_id = bundle->runtime_bundle_id;
    // A bundle with scene_version 2 gives "version-2".
    variant.runtime_layout = fmt::format("version-{}", bundle->scene_version);
    variants.push_back(std::move(variant));
  }
  // The map yields the layouts by id, and the stable sort keeps that order among equal names, so
  // the result does not vary between refreshes.
  std::stable_sort(variants.begin(), variants.end(),
                   [](const SceneCatalogVariant& a, const SceneCatalogVariant& b) { return a.name < b.name; });
  return variants;
}

core::Result<std::vector<SceneCatalogEntry>> ProjectPublishedSceneEntries(const RuntimeProfile& profile,
                                                                          const std::vector<SceneDocument>& documents,
                                                                          const std::vector<RuntimeBundle>& bundles) {
  using namespace project_scene_catalog_detail;
  // Indexed once under the same key form that PublishedBundle looks up.
  std::map<std::string, RuntimeBundle> by_revision;
  for (const auto& bundle : bundles) {
    // Of two bundles of one revision the later in the list wins.
    by_revision.insert_or_assign(DocumentRevisionKey(bundle.document_id, bundle.revision), bundle);
  }
  std::map<std::string, std::vector<SceneDocument>> scenes;
  for (const auto& stored : documents) {
    // Normalized on a copy, since the input is const, and before scene_id is read, because the
    // grouping relies on the normalized identity.
    SceneDocument document = stored;
    NormalizeSceneIdentity(document);
    if (document.status != "published") continue;
    scenes[document.scene_id].push_back(std::move(document));
  }

  std::vector<SceneCatalogEntry> entries;
  for (auto& [scene_id, published] : scenes) {
    // Equal times are ordered by id, which keeps the version order and the choice of the newest
    // document independent of the input order.
    std::sort(published.begin(), published.end(), [](const SceneDocument& a, const SceneDocument& b) {
      if (a.updated_at != b.updated_at) return a.updated_at < b.updated_at;
      return a.id < b.id;
    });
    auto versions = SceneVersions(profile, published, by_revision);
    if (!versions) return core::Fail(versions.error());
    // The last document after the sort supplies the scene's name, description, preview and tags,
    // so older publications affect only the versions.
    const SceneDocument& newest = published.back();
    SceneCatalogEntry entry;
    entry.scene_id = scene_id;
    entry.name = newest.name;
    entry.description = newest.description;
    entry.preview = newest.preview;
    entry.tags = newest.tags;
    entry.engine = profile.engine;
    entry.loader = profile.loader;
    entry.compatible_runtime_profile = profile.runtime_profile_id;
    entry.versions = std::move(*versions);
    entries.push_back(std::move(entry));
  }
  // Entries arrive in scene id order, which stays the order among scenes of the same name.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const SceneCatalogEntry& a, const SceneCatalogEntry& b) { return a.name < b.name; });
  return entries;
}

// Every step that can fail while reading or building comes before the replacement, so such a
// failure returns with the catalog untouched.
core::Result<std::vector<SceneCatalogEntry>> ProjectSceneCatalog::RefreshProjectPublishedSceneCatalog(
    const std::string& project_id) {
  using project_scene_catalog_detail::kProjectSourcePrefix;
  // Checked before the other dependencies are used, since those are required only when both of
  // these are set. The caller gets an empty list, not an error.
  if (deps_.catalog == nullptr || deps_.authoring == nullptr) return std::vector<SceneCatalogEntry>{};
  auto profile = deps_.preferences->ProjectRuntimeProfile(project_id);
  if (!profile) return core::Fail(profile.error());
  auto documents = deps_.authoring->List(project_id);
  if (!documents) return core::Fail(documents.error());
  auto bundles = deps_.bundles->ListRuntimeBundles(project_id);
  if (!bundles) return core::Fail(bundles.error());
  auto entries = ProjectPublishedSceneEntries(*profile, *documents, *bundles);
  if (!entries) return core::Fail(entries.error());
  // Stamps the source into every entry.
  if (auto replaced = deps_.catalog->ReplaceSourceEntries(std::string(kProjectSourcePrefix) + project_id, *entries);
      !replaced) {
    return core::Fail(replaced.error());
  }
  return std::move(*entries);
}

}  // namespace talveron::simulation
