/*
 * Tests the scene document's JSON form, its strict and lenient decoding and its identity defaults,
 * then checks the built-in authoring documents as data. The format tests work on small inline
 * texts and compare whole output strings, so key order and omitted keys count. The built-in
 * documents are read by name from the embedded templates, decoded strictly, and then put through a
 * round trip, the shared rules of ExpectWellFormed and a comparison with the default asset
 * catalog.
 */
#include "internal/simulation/scene_document.h"

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/simulation/file_tree.h"
#include "internal/simulation/scene_asset_catalog.h"
#include "pkg/core/json.h"

namespace talveron::simulation {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The free maps are deliberately out of order here (model before category, size before mass,
// timestep before gravity), so the expected output shows that writing sorts them. The layout and
// scene ids are left out to show that they come back as empty strings.
constexpr std::string_view kMinimal = R"({
  "id": "scene-doc-1", "project_id": "p", "name": "Doc", "scene_kind": "scene_document", "revision": 2,
  "status": "draft", "version": 0,
  "assets": [{"id": "a", "asset_key": "k.xml", "kind": "object", "metadata": {"model": "m", "category": "c"}}],
  "nodes": [{"id": "n", "name": "N", "kind": "object", "asset_id": "a",
             "transform": {"position": [1, 2, 3], "quaternion_xyzw": [0, 0, 0, 1], "scale": [1, 1, 1]},
             "properties": {"size": [1, 1, 1], "mass": 2}}],
  "regions": [], "physics": {"timestep_seconds": 0.002, "gravity_m_s2": [0, 0, -9.81]},
  "created_at": "2026-01-02T03:04:05.5Z", "updated_at": "2026-01-02T03:04:05Z"})";

// A name added here enters both built-in tests, and unless it gets a branch of its own it must
// have the three fixed nodes and four catalog assets.
std::vector<std::string> BuiltinDocumentNames() {
  return {"scene-template.json", "layout001.json", "layout002.json", "layout003.json", "layout_smoke.json"};
}

// A function that returns a value cannot use ASSERT, so a missing file is recorded as a failure
// and yields an empty text, which the callers' decode check then refuses.
std::string BuiltinDocument(const std::string& name) {
  auto text = BuiltinTemplates().Read("scenes.d/authoring/depalletizing-r1pro/" + name);
  EXPECT_TRUE(text) << name;
  return text ? *text : std::string();
}

// Covers a filled document and a default one, since the two differ in which keys are omitted.
TEST(SceneDocument, WritesItsJsonForm) {
  auto doc = DecodeSceneDocument(kMinimal, /*strict=*/true);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->revision, 2);
  EXPECT_EQ(doc->nodes[0].transform.position[2], 3);
  // Decoding leaves a missing tags key as an absent list; the empty list comes from normalizing.
  EXPECT_FALSE(doc->tags);
  EXPECT_EQ(core::Marshal(ToJson(*doc)),
            R"({"id":"scene-doc-1","project_id":"p","scene_id":"","layout_id":"","layout_name":"","name":"Doc",)"
            R"("scene_kind":"scene_document","revision":2,"status":"draft","version":0,"assets":[{"id":"a",)"
            R"("asset_key":"k.xml","kind":"object","metadata":{"category":"c","model":"m"}}],"nodes":[{"id":"n",)"
            R"("name":"N","kind":"object","asset_id":"a","transform":{"position":[1,2,3],"quaternion_xyzw":[0,0,0,1],)"
            R"("scale":[1,1,1]},"properties":{"mass":2,"size":[1,1,1]}}],"regions":[],"physics":{"gravity_m_s2":)"
            R"([0,0,-9.81],"timestep_seconds":0.002},"created_at":"2026-01-02T03:04:05.5Z",)"
            R"("updated_at":"2026-01-02T03:04:05Z"})");

  // A default document shows which keys survive without data: physics stays as null and the three
  // lists as [], while tags, extensions and authoring drop out.
  SceneDocument empty;
  EXPECT_EQ(core::Marshal(ToJson(empty)),
            R"({"id":"","project_id":"","scene_id":"","layout_id":"","layout_name":"","name":"","scene_kind":"",)"
            R"("revision":0,"status":"","version":0,"assets":[],"nodes":[],"regions":[],"physics":null,)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
}

// A field missing from a table would show up here as an unknown key, because the decode is strict.
TEST(SceneDocument, RoundTripsTheBuiltInDocuments) {
  for (const auto& name : BuiltinDocumentNames()) {
    std::string text = BuiltinDocument(name);
    auto doc = DecodeSceneDocument(text, /*strict=*/true);
    ASSERT_TRUE(doc) << name << ": " << doc.error().Message();
    // Compares with the parsed file rather than its text, so the layout of white space does not
    // matter, but a value lost or added by the records does.
    EXPECT_EQ(ToJson(*doc), core::Parse(text).value()) << name;
    auto again = DecodeSceneDocument(EncodeSceneDocument(*doc), /*strict=*/true);
    ASSERT_TRUE(again) << name;
    // Compares encoded texts, which covers all written fields at once and shows that a second pass
    // through the records changes nothing.
    EXPECT_EQ(EncodeSceneDocument(*again), EncodeSceneDocument(*doc)) << name;
  }
}

TEST(SceneDocument, StrictDecodingRefusesUnlistedKeys) {
  struct Case {
    std::string text;
    std::string error;
  };
  // One unlisted key for each record type. The message names the record that holds the key, so a
  // bad key in regions is reported as SceneNode, and the nested cases prove that strictness
  // reaches below the top object.
  const std::vector<Case> cases = {
      {R"({"id": "x", "colour": 1})", R"(SceneDocument: unknown key "colour")"},
      {R"({"assets": [{"id": "a", "size": 1}]})", R"(SceneAsset: unknown key "size")"},
      {R"({"nodes": [{"id": "n", "transform": {"rotation": [0]}}]})", R"(Transform: unknown key "rotation")"},
      {R"({"regions": [{"id": "r", "colour": 1}]})", R"(SceneNode: unknown key "colour")"},
      {R"({"authoring": {"mode": "layout_only", "extra": 1}})", R"(ProjectLayoutAuthoring: unknown key "extra")"},
      {R"({"preview_artifact": {"path": "p", "size": 3}})", R"(LayoutPreviewArtifact: unknown key "size")"},
  };
  for (const auto& c : cases) {
    auto strict = DecodeSceneDocument(c.text, /*strict=*/true);
    ASSERT_FALSE(strict) << c.text;
    EXPECT_EQ(strict.error().Message(), c.error);
    // The same text must pass leniently, which shows that the extra key was the sole reason for
    // the refusal.
    EXPECT_TRUE(DecodeSceneDocument(c.text, /*strict=*/false)) << c.text;
  }
  // The free maps take any keys.
  EXPECT_TRUE(DecodeSceneDocument(
      R"({"physics": {"x": 1}, "extensions": {"y": {"z": 2}}, "nodes": [{"properties": {"q": 1}, "extensions": {"e": 1}}],
          "assets": [{"metadata": {"w": [1]}}]})",
      /*strict=*/true));
}

TEST(SceneDocument, DecodingRules) {
  // Only the first value is read; keys match regardless of case.
  auto doc = DecodeSceneDocument(R"(  {"ID": "scene-doc-a", "Revision": 4} trailing [not json)", /*strict=*/true);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->id, "scene-doc-a");
  EXPECT_EQ(doc->revision, 4);

  // One item for three places leaves two zeros, and four items lose the last.
  auto short_list =
      DecodeSceneDocument(R"({"nodes": [{"transform": {"position": [1], "scale": [1, 2, 3, 4]}}]})", true);
  ASSERT_TRUE(short_list);
  EXPECT_THAT(short_list->nodes[0].transform.position, ElementsAre(1, 0, 0));
  EXPECT_THAT(short_list->nodes[0].transform.scale, ElementsAre(1, 2, 3));

  // Three separate failures: no value at all, a valid value that is not an object, and an object
  // cut short.
  EXPECT_FALSE(DecodeSceneDocument("", true));
  EXPECT_FALSE(DecodeSceneDocument("[1]", true));
  EXPECT_FALSE(DecodeSceneDocument(R"({"id": )", true));
  // A number in quotes is not converted, and the error names the field by its record and key.
  auto wrong = DecodeSceneDocument(R"({"revision": "1"})", true);
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().Message(), HasSubstr("SceneDocument.revision"));
  auto physics = DecodeSceneDocument(R"({"physics": [1]})", true);
  ASSERT_FALSE(physics);
  EXPECT_THAT(physics.error().Message(), HasSubstr("physics"));
}

// The first document takes all the defaults; the second shows what is kept and goes through
// CloneSceneDocument, so its source can be checked for changes.
TEST(NormalizeSceneIdentity, FillsEmptyIdentityFields) {
  SceneDocument doc;
  doc.id = "scene-doc-abc";
  doc.scene_id = " ";
  NormalizeSceneIdentity(doc);
  EXPECT_EQ(doc.scene_id, "scene-abc");
  EXPECT_EQ(doc.layout_id, "layout-default");
  EXPECT_EQ(doc.layout_name, "Default");
  ASSERT_TRUE(doc.tags);
  EXPECT_TRUE(doc.tags->empty());

  SceneDocument other;
  other.id = "plain";
  other.scene_id = "";
  // Not blank after trimming, so it is expected back with its spaces: trimming decides whether to
  // fill, it does not tidy the value.
  other.layout_id = " l ";
  other.layout_name = "Name ";
  other.tags = std::vector<std::string>{"t"};
  auto copy = CloneSceneDocument(other);
  EXPECT_EQ(copy.scene_id, "scene-plain");
  EXPECT_EQ(copy.layout_id, " l ");
  EXPECT_EQ(copy.layout_name, "Name ");
  EXPECT_THAT(*copy.tags, ElementsAre("t"));
  EXPECT_EQ(other.scene_id, "");  // the source is untouched
}

// The structural and content rules every built-in authoring document keeps.
void ExpectWellFormed(const std::string& name, const SceneDocument& doc) {
  // The property keys allowed for each node kind. The empty set for group means that a group with
  // any property fails, and a kind not listed here fails as a whole.
  static const std::map<std::string, std::set<std::string>> kAllowed = {
      {"group", {}},
      {"object",
       {"model", "category", "size", "rgba", "color_rgba", "static", "interactive", "mass", "inertia", "friction",
        "material", "collision"}},
      {"robot", {"model", "robot_id", "sensor_names"}},
      {"camera", {"robot_id", "sensor_kind", "width", "height", "fps", "intrinsics", "fovy"}},
      {"light", {"direction", "diffuse", "specular", "castshadow", "active"}},
      {"region", {"model", "category", "size", "rgba", "color_rgba", "static", "interactive", "material", "collision"}},
  };
  SCOPED_TRACE(name);
  EXPECT_EQ(doc.project_id, "public");
  EXPECT_EQ(doc.status, "published");
  // Compared as text, so an additional physics key would fail as well as a changed number.
  EXPECT_EQ(core::Marshal(doc.physics), R"({"gravity_m_s2":[0,0,-9.81],"timestep_seconds":0.001})");
  // Filled while the assets are checked and used further down to match nodes with their assets.
  // The emplace result is false for an id seen before, which is how duplicates are caught.
  std::map<std::string, std::string> asset_kinds;
  for (const auto& a : doc.assets) {
    EXPECT_TRUE(ValidateAssetCatalogKey(a.asset_key)) << a.id;
    EXPECT_TRUE(a.kind == "robot" || a.kind == "object") << a.id;
    for (const auto& [k, v] : a.metadata.items()) EXPECT_TRUE(k == "model" || k == "category") << a.id << "." << k;
    EXPECT_TRUE(asset_kinds.emplace(a.id, a.kind).second) << a.id;
  }
  // Nodes and regions share one id space. All ids are gathered before the parents are looked up,
  // because a parent may stand later in its list or in the other list.
  std::set<std::string> ids;
  for (const auto* list : {&doc.nodes, &doc.regions}) {
    for (const auto& n : *list) EXPECT_TRUE(ids.insert(n.id).second) << n.id;
  }
  for (const auto* list : {&doc.nodes, &doc.regions}) {
    for (const auto& n : *list) {
      SCOPED_TRACE(n.id);
      // Checks both directions: a region among the nodes fails, and so does another kind among the
      // regions.
      EXPECT_EQ(n.kind == "region", list == &doc.regions);
      // Ends this function, not the calling test, on an unknown kind; going on would make the at()
      // lookup below throw.
      ASSERT_TRUE(kAllowed.contains(n.kind));
      EXPECT_FALSE(n.name.empty());
      if (!n.parent_id.empty()) {
        EXPECT_TRUE(ids.contains(n.parent_id));
      }
      if (!n.asset_id.empty()) {
        // Has to come before the [] lookup, which would otherwise insert an empty kind for an
        // unknown asset. Since asset kinds are robot or object, a camera, light or region that
        // names an asset fails the comparison.
        ASSERT_TRUE(asset_kinds.contains(n.asset_id));
        EXPECT_EQ(asset_kinds[n.asset_id], n.kind);
      }
      // A rotation must have unit length: (0, 0, 0, 1) gives 1, while a node read without a
      // transform keeps four zeros, gives 0 and fails, as does its zero scale.
      const auto& q = n.transform.quaternion_xyzw;
      EXPECT_NEAR(std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]), 1.0, 1e-6);
      for (double s : n.transform.scale) EXPECT_GT(s, 0);
      for (const auto& [k, v] : n.properties.items()) EXPECT_TRUE(kAllowed.at(n.kind).contains(k)) << k;
    }
  }
}

TEST(BuiltinAuthoringDocuments, AreWellFormedAndUseTheCatalogAssets) {
  core::Json catalog_assets = core::Json::object();
  // Kept as JSON so that an asset can later be compared in one step, metadata included.
  for (const auto& e : DefaultSceneAssetCatalog().entries) catalog_assets[e.asset.id] = ToJson(e.asset);
  for (const auto& name : BuiltinDocumentNames()) {
    auto doc = DecodeSceneDocument(BuiltinDocument(name), /*strict=*/true);
    ASSERT_TRUE(doc) << name;
    ExpectWellFormed(name, *doc);
    std::set<std::string> node_ids;
    for (const auto& n : doc->nodes) node_ids.insert(n.id);
    // The smoke layout has rules of its own and leaves the loop early, so the fixed nodes, catalog
    // match and asset count below do not apply to it.
    if (name == "layout_smoke.json") {
      EXPECT_EQ(doc->regions.size(), 4u);
      for (const auto& r : doc->regions) EXPECT_EQ(r.parent_id, "pallet-place");
      EXPECT_FALSE(node_ids.contains("camera-overview"));
      EXPECT_FALSE(node_ids.contains("light-key"));
      EXPECT_FALSE(catalog_assets.contains(doc->assets[0].id));  // the tote gripper is not in the catalog
      continue;
    }
    // These ids must be nodes of the template and of the three numbered layouts; regions are not
    // searched.
    for (const char* locked : {"robot-r1-pro", "camera-overview", "light-key"}) {
      EXPECT_TRUE(node_ids.contains(locked)) << name << " " << locked;
    }
    for (const auto& a : doc->assets) {
      ASSERT_TRUE(catalog_assets.contains(a.id)) << name << " " << a.id;
      // The whole asset must equal its catalog entry, so a change to the catalog's key, kind or
      // metadata has to be made in these documents too.
      EXPECT_EQ(ToJson(a), catalog_assets[a.id]) << name << " " << a.id;
    }
    // The template holds a single asset, the numbered layouts four each.
    EXPECT_EQ(doc->assets.size(), name == "scene-template.json" ? 1u : 4u) << name;
  }
}

}  // namespace
}  // namespace talveron::simulation
