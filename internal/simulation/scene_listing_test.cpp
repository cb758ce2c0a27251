/*
 * Checks the listings against the built-in scene and asset catalogs, from the query down to the
 * JSON. The catalog tests call ListSceneCatalog with a fake refresher or none and compare ids in
 * order. The asset tests change entries of a catalog copy and look at which visuals
 * ProjectVisualCatalog fills in and which it leaves. Each test loads its own catalog, so changes
 * made in one do not reach another.
 */
#include "internal/simulation/scene_listing.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/simulation/errors.h"
#include "internal/simulation/file_tree.h"
#include "internal/simulation/scene_catalog_load.h"
#include "pkg/core/json.h"

namespace talveron::simulation {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps the listing's order, so the ElementsAre checks below also fix the order of the scenes.
std::vector<std::string> ListedIds(const std::vector<SceneCatalogEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.scene_id);
  return ids;
}

// Notes each project id it is asked for and fails with error when that is set. It installs nothing
// in a catalog, so a test that wants project entries must put them there itself.
class FakeRefresher : public ProjectSceneCatalogRefresher {
 public:
  core::Result<std::vector<SceneCatalogEntry>> RefreshProjectPublishedSceneCatalog(
      const std::string& project_id) override {
    calls.push_back(project_id);
    if (error) return core::Fail(*error);
    return std::vector<SceneCatalogEntry>{};
  }
  std::vector<std::string> calls;
  std::optional<core::Error> error;
};

std::unique_ptr<SceneCatalogService> Builtin() {
  auto catalog = LoadSceneCatalogFS(BuiltinTemplates(), "scenes.d");
  // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(catalog);
  return std::move(*catalog);
}

TEST(ListSceneCatalog, ListsTheBuiltInScenes) {
  auto catalog = Builtin();
  auto all = ListSceneCatalog(catalog.get(), nullptr, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->catalog_version, "0.4.0-dev.0");
  EXPECT_THAT(ListedIds(all->scenes),
              ElementsAre("depalletizing-r1pro", "libero-spatial-0", "robosuite-lift", "robosuite-stack"));
  auto json = ToJson(*all);
  EXPECT_EQ(json["catalog_version"], "0.4.0-dev.0");
  EXPECT_EQ(json["scenes"].size(), 4u);
  EXPECT_EQ(json["scenes"][0]["scene_id"], "depalletizing-r1pro");

  // The engine is compared with its letter case, so "MuJoCo" matches none of the four scenes,
  // while the next query shows that blanks around "mujoco" are trimmed.
  EXPECT_THAT(ListedIds(ListSceneCatalog(catalog.get(), nullptr, {"", "", "MuJoCo"})->scenes), IsEmpty());
  EXPECT_EQ(ListSceneCatalog(catalog.get(), nullptr, {"", "", " mujoco "})->scenes.size(), 4u);
  // The profile is trimmed before the catalog is asked, and it narrows four scenes to one.
  EXPECT_THAT(ListedIds(ListSceneCatalog(catalog.get(), nullptr, {"", " libero-robosuite-1.4 ", ""})->scenes),
              ElementsAre("libero-spatial-0"));

  // A missing catalog is an empty listing, not an error.
  auto none = ListSceneCatalog(nullptr, nullptr, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->catalog_version, "");
  EXPECT_THAT(none->scenes, IsEmpty());
}

TEST(ListSceneCatalog, ProjectsSeeTheirOwnEntriesOnly) {
  auto catalog = Builtin();
  auto entry = catalog->Get("robosuite-lift").value();
  // Both projects get a copy of the same built-in scene under their own id, so the listings below
  // can differ only by the source filter.
  for (const char* project : {"p1", "p2"}) {
    std::vector<SceneCatalogEntry> entries = {entry};
    entries[0].scene_id = std::string("own-") + project;
    // The source must be the prefix and the bare id, exactly the text SceneCatalogForProject
    // compares with.
    ASSERT_TRUE(catalog->ReplaceSourceEntries(std::string("project:") + project, entries));
  }
  FakeRefresher refresher;
  // The blanks around p1 are trimmed before both the refresh and the filter: the refresher notes
  // "p1", and own-p1 is listed while own-p2 is not.
  auto p1 = ListSceneCatalog(catalog.get(), &refresher, {" p1 ", "robosuite-1.5", ""});
  ASSERT_TRUE(p1);
  EXPECT_THAT(ListedIds(p1->scenes), ElementsAre("own-p1", "robosuite-lift", "robosuite-stack"));
  EXPECT_THAT(refresher.calls, ElementsAre("p1"));
  EXPECT_THAT(ListedIds(ListSceneCatalog(catalog.get(), &refresher, {"", "robosuite-1.5", ""})->scenes),
              ElementsAre("robosuite-lift", "robosuite-stack"));
  EXPECT_THAT(refresher.calls, ElementsAre("p1"));  // no project, no refresh
  EXPECT_THAT(ListedIds(SceneCatalogForProject(catalog.get(), "p2", "robosuite-1.5")),
              ElementsAre("own-p2", "robosuite-lift", "robosuite-stack"));
  EXPECT_THAT(ListedIds(SceneCatalogForProject(catalog.get(), " p2", "robosuite-1.5")),
              ElementsAre("robosuite-lift", "robosuite-stack"));  // the project id is compared untrimmed here

  // The conflict is wrapped in a message of its own, so this passes only if the check looks
  // through the wrapping to ErrConflict.
  refresher.error = WrapSentinel(ErrConflict, "Project 尚未选择 Runtime Profile");
  EXPECT_TRUE(ListSceneCatalog(catalog.get(), &refresher, {"p1", "", ""}));
  // An error that is not a conflict ends the listing and reaches the caller with its message
  // unchanged.
  refresher.error = core::Error::New("磁盘坏了");
  auto failed = ListSceneCatalog(catalog.get(), &refresher, {"p1", "", ""});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "磁盘坏了");
}

TEST(ProjectSceneAssets, GivesNativeEntriesTheProjectsVisuals) {
  // The blank in the project id shows the escaping: the URLs below must contain "my%20project".
  auto listing = ProjectSceneAssets(DefaultSceneAssetCatalog(), "my project");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->schema_version, "1");
  EXPECT_EQ(listing->catalog_version, "0.4.0-dev.0");
  ASSERT_EQ(listing->assets.size(), 4u);

  const auto& pallet = listing->assets[2];
  ASSERT_TRUE(pallet.visual);
  // The whole JSON is compared, so key order counts too. The size [1.2,1,0.15] appears twice
  // because the local bounds are taken from the preview.
  EXPECT_EQ(core::Marshal(ToJson(*pallet.visual)),
            R"({"visual_id":"pallet","version":"3","editor_visual":{"content_url":)"
            R"("/api/v1/projects/my%20project/simulation/visual-assets/pallet/3.glb","format":"glb"},)"
            R"("map_visual":{"content_url":"/api/v1/projects/my%20project/simulation/visual-assets/pallet/3.glb",)"
            R"("format":"glb"},"fallback_geometry":{"shape":"box","size":[1.2,1,0.15],"color":"#5f6f93",)"
            R"("placeholder":true},"local_bounds":[1.2,1,0.15],"placement_anchor":"bottom_center",)"
            R"("runtime_bindings":{"native-mujoco":"pallet"}})");
  EXPECT_EQ(listing->assets[1].visual->visual_id, "box");
  EXPECT_EQ(listing->assets[3].visual->visual_id, "target");
  const auto& robot = listing->assets[0];
  ASSERT_TRUE(robot.visual);
  EXPECT_EQ(robot.visual->visual_id, "r1_pro_chassis");
  // The robot's bounds are the fixed ones of its id, not its preview size.
  EXPECT_THAT(robot.visual->local_bounds, ElementsAre(0.636, 0.674953, 1.695695));

  auto json = ToJson(*listing);
  EXPECT_EQ(json["schema_version"], "1");
  EXPECT_EQ(json["assets"].size(), 4u);
}

TEST(ProjectVisualCatalog, LeavesOtherEntriesAloneAndKeepsChosenSettings) {
  auto catalog = DefaultSceneAssetCatalog();
  auto& untagged = catalog.entries[1];
  // Without the "native-mujoco" tag the entry is skipped before its visual id is even worked out.
  untagged.tags = {"depalletizing"};
  auto& anonymous = catalog.entries[3];
  // Every source of an id fails here: "crate" is not one of the three categories, a model of
  // blanks trims to nothing, and the default category 7 is not read because the metadata has one.
  anonymous.asset.metadata = core::Json{{"model", "  "}, {"category", "crate"}};
  anonymous.default_properties = core::Json{{"category", 7}};
  auto& chosen = catalog.entries[2];
  // The empty category falls through to "unused", which is no known category either, so the id is
  // the trimmed model, "shelf".
  chosen.asset.metadata = core::Json{{"model", " shelf "}, {"category", ""}};
  chosen.default_properties = core::Json{{"category", "unused"}};
  chosen.visual = VisualAssetDescriptor{};
  // The old id and the bounds of 9 must be replaced, while the anchor and the bindings must stay.
  chosen.visual->visual_id = "old";
  chosen.visual->placement_anchor = "origin";
  chosen.visual->runtime_bindings = {{"other", "x"}};
  chosen.visual->local_bounds = {9, 9, 9};

  // Taken after the edits above and before the call, so the comparisons show only what
  // ProjectVisualCatalog did.
  auto before = catalog.entries;
  ProjectVisualCatalog("p", catalog.entries);
  EXPECT_EQ(ToJson(catalog.entries[1]), ToJson(before[1]));
  EXPECT_EQ(ToJson(catalog.entries[3]), ToJson(before[3]));
  ASSERT_TRUE(catalog.entries[2].visual);
  const auto& visual = *catalog.entries[2].visual;
  EXPECT_EQ(visual.visual_id, "shelf");
  EXPECT_EQ(visual.version, "3");
  EXPECT_EQ(visual.placement_anchor, "origin");
  EXPECT_EQ(visual.runtime_bindings, (std::map<std::string, std::string>{{"other", "x"}}));
  // The bounds come from the pallet's preview, which the edits above did not touch.
  EXPECT_THAT(visual.local_bounds, ElementsAre(1.2, 1.0, 0.15));
  EXPECT_EQ(visual.editor_visual->content_url, "/api/v1/projects/p/simulation/visual-assets/shelf/3.glb");

  EXPECT_EQ(NativeVisualID(before[0]), "r1_pro_chassis");
  EXPECT_EQ(NativeVisualID(before[3]), "");
}

}  // namespace
}  // namespace talveron::simulation
