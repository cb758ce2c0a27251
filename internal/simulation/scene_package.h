// Scene packages: one scene of a project, with the newest published
// document of each of its layouts, as a single ZIP file
// (".talveron-scene.zip") that another project can import as new drafts.
//
// Export and import work in memory. Import checks the whole package (size,
// entries, names, manifest, runtime profile, every layout's validity)
// before anything is stored; nothing from a package ever names a file: the
// entries are held by name in memory and the documents get new ids.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/simulation/scene_document.h"
#include "pkg/core/clock.h"
#include "pkg/core/error.h"

namespace talveron::simulation {

class FileStore;
class SceneAuthoringService;

// The limit of a package's bytes and of its unpacked content, each.
inline constexpr uint64_t kScenePackageMaxBytes = uint64_t{64} << 20;
inline constexpr size_t kScenePackageMaxEntries = 256;
inline constexpr const char* kScenePackageSuffix = ".talveron-scene.zip";

// The entries besides the layouts, in the order export writes them.
inline constexpr const char* kScenePackageManifestEntry = "talveron-scene.yaml";
inline constexpr const char* kScenePackageMetadataEntry = "scene.json";
inline constexpr const char* kScenePackageAssetsEntry = "asset-references.json";
inline constexpr const char* kScenePackagePreviewsEntry = "previews/README.txt";
inline constexpr const char* kScenePackageLicensesEntry = "licenses/README.txt";
inline constexpr std::string_view kScenePackagePreviewsText =
    "Preview files are referenced by scene.json and are not copied implicitly.\n";
inline constexpr std::string_view kScenePackageLicensesText =
    "Asset licenses remain attached to the referenced versioned asset catalog.\n";

struct ScenePackage {
  std::string bytes;
  std::string file_name;  // the download's name
};

// Whether an entry name is a safe relative path: not empty, valid UTF-8
// without NUL, "\" or ":", not beginning with "/", unchanged by lexical
// cleaning ("." and ".." resolved, repeated and trailing "/" dropped), and
// without an empty or ".." part.
bool ValidScenePackagePath(std::string_view name);

// The stem of a download's file name: the trimmed name with ASCII letters,
// digits, "-" and "_" kept and every other character (an invalid UTF-8
// byte counting as one) turned into "-" once something was kept, leading
// and trailing "-" removed; "scene" when the trimmed name is empty or
// nothing was kept.
std::string SafePackageFilename(std::string_view scene_name);

// The newest published document of each layout (highest version, then the
// later updated_at, then the first met), sorted by layout name.
std::vector<SceneDocument> LatestPublishedLayouts(const std::vector<SceneDocument>& documents);

// The assets of the documents, one per id (a later one replaces an earlier
// one), sorted by id.
std::vector<SceneAsset> CollectPackageAssets(const std::vector<SceneDocument>& documents);

class ScenePackages {
 public:
  // All must outlive this object.
  ScenePackages(const SceneAuthoringService* authoring, const FileStore* store, const core::Clock& clock)
      : authoring_(authoring), store_(store), clock_(clock) {}

  // The package of a scene: its newest published layouts with their
  // runtime profile (from the bundles they were published from), a
  // manifest, the scene metadata and the referenced assets. ErrConflict
  // "场景没有可导出的已发布 Layout" without published layouts, "Layout <name>
  // 缺少已构建 RuntimeBundle" for a layout without its bundle and "同一 Scene
  // Package 不能混用 Runtime Profile" for bundles of two profiles.
  core::Result<ScenePackage> ExportScenePackage(const std::string& project_id, const std::string& scene_id) const;

  // Checks the package and stores its layouts as new drafts of one new
  // scene of the project, returned in manifest order. A package for
  // another profile than expected_profile_id, or an invalid layout, is
  // ErrConflict; every other refusal of the package (its size, archive,
  // entries, manifest or layout files) is ErrInvalidArgument. Nothing is stored
  // unless every check passed; a save that fails leaves the drafts saved
  // before it.
  core::Result<std::vector<SceneDocument>> ImportScenePackage(const std::string& project_id,
                                                              const std::string& expected_profile_id,
                                                              std::string_view package) const;

 private:
  const SceneAuthoringService* authoring_;
  const FileStore* store_;
  const core::Clock& clock_;
};

}  // namespace talveron::simulation
