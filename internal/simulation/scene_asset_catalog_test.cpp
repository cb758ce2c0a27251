/*
 * Checks how a scene asset catalog is built in, validated, loaded from disk, chosen through the
 * environment and copied. Most tests start from the default catalog, damage some fields and
 * compare the exact message, so wording, order and separators of the problems are part of what is
 * pinned. Loader tests make the damage in the JSON form instead, write it to a temporary
 * assets.json and read it back. Entries are addressed by position, so a reordering of the built-in
 * list breaks tests well beyond the first one.
 */
#include "internal/simulation/scene_asset_catalog.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/simulation/simulation_testing.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::simulation {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using testing::TempDir;

// Gives an empty string for a valid catalog, so a test can compare validity and messages with one
// EXPECT_EQ. The problems arrive as one text joined with "; ".
std::string Problems(const SceneAssetCatalog& catalog) {
  auto s = ValidateSceneAssetCatalog(catalog);
  return s ? std::string() : s.error().Message();
}

// The built-in catalog as file text, with edit applied to its JSON form.
template <typename Edit>
std::string CatalogText(Edit edit) {
  // The edit works on JSON rather than on the struct, which lets a test write unknown keys or
  // wrongly typed values that the C++ type could not hold.
  core::Json value = ToJson(DefaultSceneAssetCatalog());
  edit(value);
  return core::Marshal(value);
}
std::string CatalogText() {
  return CatalogText([](core::Json&) {});
}

// Each call writes the same file name in dir, so a later text replaces the earlier one and a path
// quoted once by the test fits all of its messages. The "(loaded)" result stands for success.
std::string LoadError(const TempDir& dir, std::string_view text) {
  auto path = dir.Write("assets.json", text);
  auto r = LoadSceneAssetCatalog(path.string());
  return r ? std::string("(loaded)") : r.error().Message();
}

TEST(DefaultSceneAssetCatalog, HoldsTheFourBuiltInEntries) {
  auto catalog = DefaultSceneAssetCatalog();
  EXPECT_EQ(Problems(catalog), "");
  EXPECT_EQ(catalog.schema_version, "1");
  EXPECT_EQ(catalog.catalog_version, "0.4.0-dev.0");
  std::vector<std::string> ids;
  for (const auto& e : catalog.entries) {
    ids.push_back(e.catalog_id);
    EXPECT_EQ(e.source, "unknown");
    EXPECT_EQ(e.license, "pending");
    EXPECT_EQ(e.distribution_status, "internal-only");
    EXPECT_FALSE(e.visual);
    EXPECT_EQ(e.preview.shape, "box");
    EXPECT_TRUE(e.preview.placeholder);
  }
  // The order matters here: other tests rely on index 1 being the box, 2 the pallet and 3 the
  // target.
  EXPECT_THAT(ids, ElementsAre("r1-pro-chassis", "box", "pallet", "target"));
  // Comparing the marshalled text pins key order and number form as well as values: a size of 1
  // must be written as 1, not 1.0.
  EXPECT_EQ(
      core::Marshal(ToJson(catalog.entries[2])),
      R"({"catalog_id":"pallet","label":"Pallet","node_kind":"object","tags":["native-mujoco","depalletizing"],)"
      R"("asset":{"id":"object-pallet-v1","asset_key":"assets/objects/box.xml","kind":"object",)"
      R"("metadata":{"category":"pallet","model":"box"}},"preview":{"shape":"box","size":[1.2,1,0.15],)"
      R"("color":"#5f6f93","placeholder":true},"default_properties":{"category":"pallet","collision":)"
      R"({"enabled":true,"friction":[1.2,0.01,0.0001]},"interactive":false,"material":{"rgba":[0.15,0.22,0.4,1]},)"
      R"("model":"box","size":[1.2,1,0.15],"static":true},"source":"unknown","license":"pending",)"
      R"("distribution_status":"internal-only"})");
  EXPECT_EQ(core::Marshal(catalog.entries[0].default_properties),
            R"({"model":"r1_pro_chassis","sensor_names":["camera"]})");
}

// Breaks nearly each checked field at once to show that validation goes on after the first problem
// and reports in entry order, then in field order within an entry.
TEST(ValidateSceneAssetCatalog, ListsEveryProblemInOrder) {
  auto catalog = DefaultSceneAssetCatalog();
  catalog.schema_version = "2";
  catalog.catalog_version = "v1.0.0";
  auto& a = catalog.entries[0];
  a.catalog_id = "R1";
  a.label = " ";
  a.node_kind = "arm";
  a.tags = {"ok", "Bad Tag"};
  // The kind is "object" while node_kind is now "arm", so the mismatch is reported in addition to
  // the bad node_kind.
  a.asset.kind = "object";
  a.asset.asset_key = "./a.xml";
  // A model of blanks only counts as empty. The number 3 given to entries[1] below yields the same
  // message, so missing text and a wrong type are not told apart.
  a.asset.metadata = core::Json{{"model", "  "}};
  a.preview = {"cone", {0, 0, 0}, "#abc", false};
  a.source = "";
  a.license = "";
  a.distribution_status = "public";
  auto& b = catalog.entries[1];
  b.catalog_id = "pallet";  // repeats entries[2]'s id, which comes later
  b.asset.id = "";
  b.asset.metadata = core::Json{{"model", 3}};
  // An unconfirmed license is accepted by itself; the problem comes from joining it with
  // "redistributable" on the next line.
  b.license = "unknown";
  b.distribution_status = "redistributable";
  // This is the pallet's asset id. Duplicates are reported on the later holder, so entries[3] is
  // named and entries[2] is not.
  catalog.entries[3].asset.id = "object-pallet-v1";
  EXPECT_EQ(Problems(catalog),
            "schema_version 必须是 \"1\"，当前为 \"2\"; catalog_version 必须是 SemVer 版本; "
            "entries[0].catalog_id 必须是稳定的小写标识; entries[0].label 不能为空; "
            "entries[0].node_kind 必须是 robot 或 object; entries[0].tags 必须是稳定的小写标识; "
            "entries[0].asset.kind 必须与 node_kind 一致; "
            "entries[0].asset.asset_key 必须是使用正斜杠的规范相对路径; "
            "entries[0].asset.metadata.model 必须是非空字符串; entries[0].preview.shape 不受支持; "
            "entries[0].preview.size 三个分量必须大于零; entries[0].preview.color 必须是 #RRGGBB 或 #RRGGBBAA; "
            "entries[0].preview.placeholder 必须为 true；当前 Studio 只提供几何占位预览; "
            "entries[0].source 不能为空，未知来源请明确写 unknown; "
            "entries[0].license 不能为空，未确认请明确写 pending; "
            "entries[0].distribution_status 必须是 redistributable、internal-only 或 pending; "
            "entries[1].asset.id 不能为空; entries[1].asset.metadata.model 必须是非空字符串; "
            "entries[1].license 未确认时不能标记为 redistributable; entries[2].catalog_id 重复: pallet; "
            "entries[3].asset.id 重复: object-pallet-v1");
  catalog = DefaultSceneAssetCatalog();
  // With no entries there is nothing further to check, so exactly one problem is expected.
  catalog.entries.clear();
  EXPECT_EQ(Problems(catalog), "entries 不能为空");
}

TEST(ValidateSceneAssetCatalog, Patterns) {
  // The last value shows that a leading zero is accepted in the pre-release part, while "01.0.0"
  // below shows that it is refused in the main numbers.
  for (const char* good : {"1.0.0", "0.4.0-dev.0", "1.0.0-rc.1+build.5", "1.0.0-01"}) {
    EXPECT_TRUE(MatchesAssetCatalogVersion(good)) << good;
  }
  // The value ending in a newline guards against a pattern whose end anchor would also match just
  // before a final line break.
  for (const char* bad : {"1.0", "01.0.0", "v1.0.0", "1.0.0\n", ""})
    EXPECT_FALSE(MatchesAssetCatalogVersion(bad)) << bad;
  for (const char* good : {"#aabbcc", "#AABBCC80"}) EXPECT_TRUE(MatchesPreviewColor(good)) << good;
  // A color needs six or eight hex digits after the "#"; three and seven are refused.
  for (const char* bad : {"#abc", "aabbcc", "#aabbccd"}) EXPECT_FALSE(MatchesPreviewColor(bad)) << bad;
  EXPECT_TRUE(MatchesAssetCatalogID("r1-pro.v2_x"));
  EXPECT_FALSE(MatchesAssetCatalogID("-r1"));
  EXPECT_FALSE(MatchesAssetCatalogID("R1"));

  EXPECT_TRUE(ValidateAssetCatalogKey("robot/a.xml"));
  // An empty key has its own message, so it stays out of the loop below.
  EXPECT_EQ(ValidateAssetCatalogKey("").error().Message(), "不能为空");
  // Covers segments that would be normalized away (".", "//", a trailing slash), steps to a parent
  // folder, absolute and drive paths, backslashes and a leading space. A key must already be in
  // its normal form; it is refused rather than repaired.
  for (const char* bad :
       {"./a.xml", "a//b.xml", "a/", "../a.xml", "..", ".", "/a.xml", "a\\b.xml", "D:a.xml", " a.xml"}) {
    auto s = ValidateAssetCatalogKey(bad);
    // ASSERT rather than EXPECT, because error() is read next and needs a failed result.
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().Message(), "必须是使用正斜杠的规范相对路径") << bad;
  }

  auto catalog = DefaultSceneAssetCatalog();
  // A named license makes "redistributable" acceptable, the counterpart of the refusal in the
  // previous test.
  catalog.entries[1].license = "MIT";
  catalog.entries[1].distribution_status = "redistributable";
  catalog.entries[1].preview.color = "#aabbcc80";
  EXPECT_EQ(Problems(catalog), "");
}

TEST(ValidateCatalogVisual, ChecksTheDescriptor) {
  // The visual is optional, and an absent one yields no problems.
  EXPECT_TRUE(ValidateCatalogVisual("entries[0]", std::nullopt).empty());
  VisualAssetDescriptor visual;
  visual.visual_id = "box";
  visual.version = "3";
  visual.local_bounds = {1, 1, 1};
  visual.placement_anchor = "origin";
  EXPECT_TRUE(ValidateCatalogVisual("F", visual).empty());  // no contents: nothing to check
  visual.visual_id = "Box";
  visual.version = " ";
  // One content block can give two problems: the format is reported before the address, whatever
  // the order of the fields. The address begins with /api/ but is refused for its ".." segment.
  visual.editor_visual = VisualAssetContent{"/api/v1/../x.glb", "gltf"};
  // A full address is refused even though its path starts with /api/; the content has to come from
  // the same site.
  visual.map_visual = VisualAssetContent{"https://host/api/x.glb", "glb"};
  // Zero and negative parts are both refused, yet they share one message for the whole size.
  visual.local_bounds = {1, 0, -1};
  visual.placement_anchor = "top";
  EXPECT_THAT(ValidateCatalogVisual("F", visual),
              ElementsAre("F.visual.visual_id 必须是稳定的小写标识", "F.visual.version 不能为空",
                          "F.visual.editor_visual.format 必须是 glb",
                          "F.visual.editor_visual.content_url 必须是安全的站内 API 地址",
                          "F.visual.map_visual.content_url 必须是安全的站内 API 地址",
                          "F.visual.local_bounds 三个分量必须大于零",
                          "F.visual.placement_anchor 必须是 bottom_center 或 origin"));
}

TEST(ValidVisualToken, AcceptsPathSafeTokens) {
  // 128 characters is the longest token accepted. Capitals pass here, unlike in visual_id, which
  // the descriptor test refuses as "Box".
  for (const std::string& good : std::vector<std::string>{"box", "3", "a.b_c-D", std::string(128, 'a')})
    EXPECT_TRUE(ValidVisualToken(good)) << good;
  // Dots are fine inside a token, but "." and ".." alone name folders and are refused.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a b", "a/b", std::string(129, 'a'), "ü"}) {
    EXPECT_FALSE(ValidVisualToken(bad)) << bad;
  }
}

TEST(LoadSceneAssetCatalog, ReadsOneStrictJsonObject) {
  TempDir dir;
  auto path = dir.path() / "assets.json";
  std::string q = core::Quote(path.string());

  // Nothing has been written yet, so opening fails. The quoted path in the message has no blanks
  // around it, which shows that the argument is trimmed first.
  auto loaded = LoadSceneAssetCatalog("  " + path.string() + " ");
  EXPECT_THAT(loaded.error().Message(), ::testing::StartsWith("读取 asset catalog " + q + " 失败: "));

  EXPECT_EQ(LoadError(dir, CatalogText() + " \n\t"), "(loaded)");
  EXPECT_EQ(LoadError(dir, CatalogText([](core::Json& v) { v["entries"][0]["asset"]["metadata"]["extra"] = 1; })),
            "(loaded)");  // metadata takes any keys
  EXPECT_EQ(LoadError(dir, CatalogText([](core::Json& v) { v["schema_version"] = 1; })),
            "解析 asset catalog " + q + " 失败: SceneAssetCatalog.schema_version: expected a string, got the number 1");
  // Unknown keys are refused at the entry, asset and preview levels, and the message names the
  // level. Only metadata was shown above to be open.
  EXPECT_EQ(LoadError(dir, CatalogText([](core::Json& v) { v["entries"][1]["colour"] = "red"; })),
            "解析 asset catalog " + q + " 失败: SceneAssetCatalogEntry: unknown key \"colour\"");
  EXPECT_EQ(LoadError(dir, CatalogText([](core::Json& v) { v["entries"][1]["asset"]["colour"] = "red"; })),
            "解析 asset catalog " + q + " 失败: SceneAsset: unknown key \"colour\"");
  EXPECT_EQ(LoadError(dir, CatalogText([](core::Json& v) { v["entries"][1]["preview"]["colour"] = "red"; })),
            "解析 asset catalog " + q + " 失败: SceneAssetPreview: unknown key \"colour\"");
  // A second complete object and a broken tail give different messages: the first parses and is
  // refused as surplus, the second fails to parse.
  EXPECT_EQ(LoadError(dir, CatalogText() + "\n{}"), "asset catalog " + q + " 只能包含一个 JSON 对象");
  EXPECT_THAT(LoadError(dir, CatalogText() + " {"), ::testing::StartsWith("解析 asset catalog " + q + " 尾部失败: "));
  // This text is well formed, so it fails in validation, after parsing, under a third prefix.
  EXPECT_EQ(LoadError(dir, CatalogText([](core::Json& v) { v["schema_version"] = "2"; })),
            "asset catalog " + q + " 无效: schema_version 必须是 \"1\"，当前为 \"2\"");
  EXPECT_THAT(LoadError(dir, ""), ::testing::StartsWith("解析 asset catalog " + q + " 失败: "));
  EXPECT_EQ(LoadSceneAssetCatalog(" ").error().Message(), "asset catalog 文件路径不能为空");
}

TEST(LoadSceneAssetCatalog, SizeLimitIsFourMebibytes) {
  TempDir dir;
  std::string text = CatalogText();
  std::string q = core::Quote((dir.path() / "assets.json").string());
  // Trailing blanks are legal, so the padding changes nothing but the length. At exactly 4 * 1024
  // * 1024 = 4194304 bytes the file loads; one byte more must fail.
  EXPECT_EQ(LoadError(dir, text + std::string(kMaxSceneAssetCatalogBytes - text.size(), ' ')), "(loaded)");
  EXPECT_EQ(LoadError(dir, text + std::string(kMaxSceneAssetCatalogBytes + 1 - text.size(), ' ')),
            "asset catalog " + q + " 超过 4194304 字节限制");
}

TEST(LoadSceneAssetCatalog, KeepsFreeValuesAndVisuals) {
  TempDir dir;
  auto path =
      dir.Write("assets.json", CatalogText([](core::Json& v) {
                  // default_properties takes keys the program does not know, and nested values
                  // must survive the round trip.
                  v["entries"][1]["default_properties"]["anything"] = {{"deep", {1, 2}}};
                  // Four numbers are given for local_bounds and three come back, [1,2,3], so the
                  // surplus one is dropped without an error. The fallback geometry repeats the
                  // entry's own preview.
                  v["entries"][1]["visual"] = {{"visual_id", "box"},
                                               {"version", "3"},
                                               {"editor_visual", {{"content_url", "/api/x.glb"}, {"format", "glb"}}},
                                               {"fallback_geometry", v["entries"][1]["preview"]},
                                               {"local_bounds", {1, 2, 3, 4}},
                                               {"placement_anchor", "origin"},
                                               {"runtime_bindings", {{"native-mujoco", "box"}}}};
                }));
  auto catalog = LoadSceneAssetCatalog(path.string());
  ASSERT_TRUE(catalog) << catalog.error().Message();
  const auto& entry = catalog->entries[1];
  EXPECT_EQ(core::Marshal(entry.default_properties["anything"]), R"({"deep":[1,2]})");
  ASSERT_TRUE(entry.visual);
  EXPECT_EQ(core::Marshal(ToJson(*entry.visual)),
            R"({"visual_id":"box","version":"3","editor_visual":{"content_url":"/api/x.glb","format":"glb"},)"
            R"("fallback_geometry":{"shape":"box","size":[0.5,0.5,0.5],"color":"#d89b45","placeholder":true},)"
            R"("local_bounds":[1,2,3],"placement_anchor":"origin","runtime_bindings":{"native-mujoco":"box"}})");
}

TEST(ConfiguredSceneAssetCatalog, ReadsTheFileTheEnvironmentNames) {
  {
    // A blank value counts as unset and selects the built-in catalog. The inner block ends this
    // setting before the second one is made.
    ScopedEnv env("TALVERON_SIMULATION_ASSET_CATALOG", "  ");
    auto catalog = ConfiguredSceneAssetCatalog();
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->entries.size(), 4u);
  }
  TempDir dir;
  auto path = dir.Write("assets.json", CatalogText([](core::Json& v) {
                          v["entries"][0]["label"] = "";
                          // One wrong node_kind produces two problems, since asset.kind still says
                          // "object" and no longer agrees with it.
                          v["entries"][1]["node_kind"] = "thing";
                        }));
  // The blank and the newline around the path must be trimmed, as the expected message quotes the
  // bare path twice: once for the variable and once for the loader.
  ScopedEnv env("TALVERON_SIMULATION_ASSET_CATALOG", " " + path.string() + "\n");
  auto catalog = ConfiguredSceneAssetCatalog();
  ASSERT_FALSE(catalog);
  std::string q = core::Quote(path.string());
  EXPECT_EQ(catalog.error().Message(),
            "加载 TALVERON_SIMULATION_ASSET_CATALOG=" + q + " 失败: asset catalog " + q +
                " 无效: entries[0].label 不能为空; entries[1].node_kind 必须是 robot 或 object; "
                "entries[1].asset.kind 必须与 node_kind 一致");
}

TEST(CloneSceneAssetCatalog, MakesAnIndependentCopy) {
  auto catalog = DefaultSceneAssetCatalog();
  auto copy = CloneSceneAssetCatalog(catalog);
  ASSERT_TRUE(copy);
  EXPECT_EQ(core::Marshal(ToJson(*copy)), core::Marshal(ToJson(catalog)));
  // Writes into a nested JSON value, where a shallow copy would show the change in the original
  // too.
  copy->entries[0].default_properties["model"] = "changed";
  EXPECT_EQ(catalog.entries[0].default_properties["model"], "r1_pro_chassis");
}

}  // namespace
}  // namespace talveron::simulation
