/*
 * Checks how published scene documents and runtime bundles become catalog entries, and which
 * capabilities a runtime profile yields. Three small builders make records that fit together by
 * default, so a test states just the field it varies. ProjectPublishedSceneEntries then receives
 * the profile, the documents and the bundles, and the tests read its entries, versions and
 * variants or its error. The builders must agree on the profile id "p" and on a document at
 * revision 2 matching a bundle at revision 1.
 */
#include "internal/simulation/project_scene_catalog.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/simulation/errors.h"

namespace talveron::simulation {
namespace {

using ::testing::ElementsAre;

RuntimeProfile Profile() {
  RuntimeProfile profile;
  profile.runtime_profile_id = "p";
  profile.engine = "mujoco";
  profile.loader = "native";
  return profile;
}

// A published document of scene s at second `at`, made from the bundle of
// its revision 1.
SceneDocument Published(std::string id, std::string layout, int64_t at, std::string scene = "s") {
  SceneDocument document;
  document.id = std::move(id);
  document.scene_id = std::move(scene);
  document.layout_id = "layout-" + layout;
  document.layout_name = std::move(layout);
  document.name = document.id;
  document.status = "published";
  // One above the revision that Bundle() sets. The fitting bundle is the one at the document's
  // revision minus 1, so changing one builder's number means changing the other's.
  document.revision = 2;
  document.updated_at = core::Time::FromUnix(at);
  return document;
}

RuntimeBundle Bundle(const std::string& document_id, std::string id = "", std::string profile = "p") {
  RuntimeBundle bundle;
  bundle.runtime_bundle_id = id.empty() ? "runtime-bundle-" + document_id : std::move(id);
  bundle.document_id = document_id;
  bundle.revision = 1;
  bundle.scene_version = 1;
  bundle.scene_key = document_id;
  bundle.runtime_profile_id = std::move(profile);
  return bundle;
}

std::vector<std::string> VariantBundles(const SceneCatalogVersion& version) {
  std::vector<std::string> ids;
  for (const auto& variant : version.variants) ids.push_back(variant.runtime_bundle_id);
  return ids;
}

TEST(ProjectSceneCatalogTest, CapabilitiesFollowTheProfileSorted) {
  EXPECT_THAT(ProjectSceneCapabilities({}), ElementsAre("layouts", "scene_details"));
  RuntimeCapability all;
  all.editable_scene = all.viewer = all.scene_reset = all.scene_step = all.native_evaluator = true;
  // Neither the native evaluator nor the sensor kinds add an entry to the expected list, though
  // both are set.
  all.sensor_kinds = {"rgb"};
  EXPECT_THAT(ProjectSceneCapabilities(all),
              ElementsAre("layouts", "reset", "scene_details", "scene_editor", "step", "viewer"));
}

TEST(ProjectSceneCatalogTest, EqualTimesOrderByIdAndTheLaterBundleOfARevisionWins) {
  // d2 and d1 share a time: d1 counts as published first.
  std::vector<SceneDocument> documents = {Published("d2", "B", 5), Published("d1", "A", 5),
                                          Published("e1", "A", 1, "t"), Published("draft", "C", 9)};
  documents.back().status = "draft";  // no bundle needed
  // Two bundles fit d1 at revision 1. The second, whose default id is "runtime-bundle-d1", must
  // replace "runtime-bundle-old".
  const std::vector<RuntimeBundle> bundles = {Bundle("d1", "runtime-bundle-old"), Bundle("d1"), Bundle("d2"),
                                              Bundle("e1")};
  auto entries = ProjectPublishedSceneEntries(Profile(), documents, bundles);
  ASSERT_TRUE(entries) << entries.error().Message();
  ASSERT_EQ(entries->size(), 2u);
  // Sorted by name: "d2" (newest of scene s) before "e1".
  const SceneCatalogEntry& s = (*entries)[0];
  EXPECT_EQ(s.scene_id, "s");
  EXPECT_EQ(s.name, "d2");
  ASSERT_EQ(s.versions.size(), 2u);
  // The version name carries the publication time in nanoseconds: second 5 becomes 5000000000. The
  // document id after it keeps d1 and d2 apart although their times are equal.
  EXPECT_EQ(s.versions[0].version, "published-5000000000-d2");
  // A version holds the layouts published up to that point. The newest one has A from d1 and B
  // from d2, the earlier one A alone.
  EXPECT_THAT(VariantBundles(s.versions[0]), ElementsAre("runtime-bundle-d1", "runtime-bundle-d2"));
  EXPECT_EQ(s.versions[1].version, "published-5000000000-d1");
  EXPECT_THAT(VariantBundles(s.versions[1]), ElementsAre("runtime-bundle-d1"));
  EXPECT_EQ((*entries)[1].scene_id, "t");
}

TEST(ProjectSceneCatalogTest, APublicationWithoutAFittingBundleIsAConflict) {
  // Bundle("d2") is in each case, so the error can come from d1 and its layout A alone.
  struct Case {
    const char* name;
    std::vector<RuntimeBundle> bundles;
    std::string message;
  } cases[] = {
      {"no bundle", {Bundle("d2")}, "仿真状态冲突: 已发布 Layout A 缺少 RuntimeBundle"},
      {"another revision's bundle",
       {[] {
          RuntimeBundle b = Bundle("d1");
          b.revision = 2;
          return b;
        }(),
        Bundle("d2")},
       "仿真状态冲突: 已发布 Layout A 缺少 RuntimeBundle"},
      {"another profile's bundle",
       {Bundle("d1", "", "other"), Bundle("d2")},
       "仿真状态冲突: 已发布 Layout A 与 Project Runtime 不兼容"},
  };
  for (const Case& c : cases) {
    auto entries =
        ProjectPublishedSceneEntries(Profile(), {Published("d1", "A", 1), Published("d2", "B", 2)}, c.bundles);
    ASSERT_FALSE(entries) << c.name;
    EXPECT_TRUE(core::Is(entries.error(), ErrConflict)) << c.name;
    EXPECT_EQ(entries.error().Message(), c.message) << c.name;
  }
  auto none = ProjectPublishedSceneEntries(Profile(), {}, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace talveron::simulation
