/*
 * Checks how scene catalogs are loaded, validated and served, mostly by writing small YAML
 * catalogs into a temporary folder and comparing the results or the exact error text. The helpers
 * build catalog text, scene entries and JSON documents from a few parameters, so that a case
 * differs from a valid input in one place. Loading tests go through LoadSceneCatalog, while the
 * later ones query the resulting service for entries, versions and authoring documents or replace
 * the entries of a project source. The last tests read the built-in catalog and the choice between
 * it and a folder on disk, which depends on the working directory.
 */
#include "internal/simulation/scene_catalog.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/simulation/errors.h"
#include "internal/simulation/file_tree.h"
#include "internal/simulation/scene_catalog_load.h"
#include "internal/simulation/simulation_testing.h"

namespace talveron::simulation {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;

// One catalog file with the given entries (YAML list items, indented by two).
std::string CatalogFile(std::string_view version, std::string_view entries) {
  // The version is written in quotes so that a value such as 1 stays a string and a blank one
  // reaches the loader unchanged. The entries go in as they are, so they must bring their own
  // indentation and line ends.
  return fmt::format("schema_version: 1\ncatalog_version: \"{}\"\nentries:\n{}", version, entries);
}

// A read-only scene.
std::string Scene(std::string_view id, std::string_view profile = "native-mujoco", std::string_view extra = "") {
  // The text ends with a line break even when extra is empty, so two scenes can be joined into one
  // list. Text in extra lands after the variants; indented by eight spaces it becomes a key of the
  // version. The parameter keys are deliberately out of name order, which lets a test see that
  // output sorts them.
  return fmt::format(R"(  - scene_id: {0}
    name: Scene {0}
    engine: mujoco
    loader: native
    compatible_runtime_profile: {1}
    versions:
      - version: "1.0.0"
        runtime_scene_key: key-{0}
        published: true
        variants:
          - {{variant_id: default, name: Default, kind: layout, parameters: {{seed: 3, nested: {{b: 1, a: [x]}}}}}}
{2})",
                     id, profile, extra);
}

// An editable scene whose documents live under docs/.
std::string EditableScene(std::string_view id, std::string_view variant_ref, std::string_view mode = "layout_only") {
  // The mode is quoted so that spaces around it survive YAML parsing. The template reference is
  // fixed, so a test that expects the documents to load must write docs/template.json next to its
  // catalog file.
  return fmt::format(R"(  - scene_id: {0}
    name: Editable {0}
    engine: mujoco
    loader: native
    compatible_runtime_profile: native-mujoco
    versions:
      - version: "1.0.0"
        runtime_scene_key: key
        published: true
        variants:
          - {{variant_id: v1, name: V1, kind: layout, authoring_ref: "{1}"}}
        authoring:
          mode: "{2}"
          template_ref: docs/template.json
          asset_catalog_version: 0.4.0-dev.0
          locked_nodes: [robot]
          preview_camera: {{projection: top_down, distance: 8}}
)",
                     id, variant_ref, mode);
}

// The robot node has the id that EditableScene lists in locked_nodes. Text in extra follows the
// physics object inside the root object, so it has to start with a comma. No scene_id or layout_id
// is given, which leaves them to the loader's defaults.
std::string Document(std::string_view id, std::string_view extra = "") {
  return fmt::format(R"({{"id": "{}", "project_id": "public", "name": "Doc", "status": "published", "revision": 1,
  "assets": [], "nodes": [{{"id": "robot", "name": "R", "kind": "robot",
  "transform": {{"position": [0, 0, 0], "quaternion_xyzw": [0, 0, 0, 1], "scale": [1, 1, 1]}}}}],
  "regions": [], "physics": {{"timestep_seconds": 0.001}}{}}})",
                     id, extra);
}

// Keeps the order of the entries, so comparisons with ElementsAre check the sorting as well as the
// content.
std::vector<std::string> Ids(const std::vector<SceneCatalogEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.scene_id);
  return ids;
}

// A load that succeeds gives a marker text instead of an error, so an unexpected success shows up
// as a failed comparison.
std::string LoadError(const std::filesystem::path& path) {
  auto r = LoadSceneCatalog(path);
  return r ? std::string("(loaded)") : r.error().Message();
}

// The walk meets a/nested/c.yaml, then a/z.yml, then b.yaml. The expected version stands in the
// middle file, so neither the first nor the last file decides it; the greatest string does.
TEST(LoadSceneCatalog, WalksTheTreeInNameOrderAndSkipsOtherFiles) {
  TempDir dir;
  dir.Write("b.yaml", CatalogFile("0.10.0", Scene("s-b")));
  dir.Write("a/z.yml", CatalogFile("0.9.0", Scene("s-a", "other")));
  dir.Write("a/nested/c.yaml", CatalogFile("0.1.0", Scene("s-c")));
  // An unclosed list, which would stop the load if the upper-case extension were accepted.
  dir.Write("ignored.YAML", "not: [a catalog");
  dir.Write("notes.txt", "anything");
  auto catalog = LoadSceneCatalog(dir.path());
  ASSERT_TRUE(catalog) << catalog.error().Message();
  EXPECT_EQ((*catalog)->CatalogVersion(), "0.9.0");  // byte order: "0.9.0" > "0.10.0"
  // Sorted by scene id and not by the walk, which would give s-c, s-a, s-b.
  EXPECT_THAT(Ids((*catalog)->List("")), ElementsAre("s-a", "s-b", "s-c"));
  EXPECT_THAT(Ids((*catalog)->List("native-mujoco")), ElementsAre("s-b", "s-c"));

  // Naming a file leaves its neighbours out, so the version is now that file's own 0.10.0.
  auto one = LoadSceneCatalog(dir.path() / "b.yaml");
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_THAT(Ids((*one)->List("")), ElementsAre("s-b"));
  EXPECT_EQ((*one)->CatalogVersion(), "0.10.0");
}

TEST(LoadSceneCatalog, EmptyAndMissingFolders) {
  TempDir dir;
  dir.Write("readme.md", "no catalogs here");
  // A folder that exists but holds no catalog files is a successful, empty load; a path that does
  // not exist is an error.
  auto empty = LoadSceneCatalog(dir.path());
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ((*empty)->CatalogVersion(), "empty");
  EXPECT_TRUE((*empty)->List("").empty());
  EXPECT_THAT(LoadError(dir.path() / "missing"), HasSubstr("missing"));
}

TEST(LoadSceneCatalog, FollowsLinkedFilesInsideTheFolder) {
  TempDir dir;
  // The target's .txt name keeps it out of the walk, so the scene is loaded once, through the
  // link. If both names counted, the repeated scene id would stop the load.
  auto target = dir.Write("store/real.txt", CatalogFile("1.0.0", Scene("linked")));
  std::filesystem::create_symlink(target, dir.path() / "linked.yaml");
  auto catalog = LoadSceneCatalog(dir.path());
  ASSERT_TRUE(catalog) << catalog.error().Message();
  EXPECT_THAT(Ids((*catalog)->List("")), ElementsAre("linked"));
}

TEST(LoadSceneCatalog, FileErrorsNameTheFile) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // after the file path
  };
  const std::vector<Case> cases = {
      {"unknown key", CatalogFile("1", Scene("s", "p", "        colour: red\n")),
       " 失败: 第 15 行：未知字段 \"entries[0].versions[0].colour\""},
      {"schema version text", "schema_version: \"1\"\ncatalog_version: x\n",
       " 失败: 第 1 行：schema_version: 无法把 !!str \"1\" 读作整数"},
      {"empty file", "", " 失败: 内容为空，没有 YAML 文档"},
      {"invalid UTF-8", "catalog_version: \"\xff\"\n", " 失败: 内容不是合法的 UTF-8 文本"},
      {"repeated key", "schema_version: 1\nschema_version: 1\n",
       " 失败: 第 2 行：映射键 \"schema_version\" 已在第 1 行定义"},
  };
  // A new folder per case keeps the file under test the single catalog file. The folder is what
  // gets loaded, yet the message must name the file in it.
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir.Write("c.yaml", c.text);
    EXPECT_EQ(LoadError(dir.path()), "解析场景目录 " + path.string() + c.want) << c.name;
  }
  // These files decode without trouble but carry an unusable header, which is reported with a
  // different message and no line number. A blank catalog_version counts as absent.
  TempDir dir;
  auto path = dir.Write("c.yaml", "schema_version: 2\ncatalog_version: x\n");
  EXPECT_EQ(LoadError(dir.path()), "场景目录 " + path.string() + " 缺少 schema_version=1 或 catalog_version");
  dir.Write("c.yaml", "schema_version: 1\ncatalog_version: \"  \"\n");
  EXPECT_EQ(LoadError(dir.path()), "场景目录 " + path.string() + " 缺少 schema_version=1 或 catalog_version");
}

// The message names the scene id but no file, and is the same whether the two entries come from
// two files or from one.
TEST(LoadSceneCatalog, RepeatedSceneIdsStopTheLoadWhateverTheirOrder) {
  TempDir dir;
  dir.Write("a.yaml", CatalogFile("1", Scene("same")));
  dir.Write("b.yaml", CatalogFile("1", Scene("same")));
  EXPECT_EQ(LoadError(dir.path()), "场景目录 scene_id 重复: same");
  TempDir one;
  one.Write("a.yaml", CatalogFile("1", Scene("same") + Scene("same")));
  EXPECT_EQ(LoadError(one.path()), "场景目录 scene_id 重复: same");
}

TEST(ValidateSceneCatalogEntry, RefusesIncompleteEntries) {
  // Starts with a line break and is indented by four spaces, so that it continues the list item "-
  // scene_id: s" put in front of it below. It has no versions, which makes it the first refused
  // case by itself.
  const std::string base = R"(
    name: N
    engine: mujoco
    loader: native
    compatible_runtime_profile: p
)";
  struct Case {
    std::string yaml;  // the entry after "- scene_id: s"
    std::string want;  // "" when valid
  };
  // The valid case shows where the line for read-only versions runs: with mode none,
  // asset_catalog_version, allowed_asset_tags and preview_camera are accepted, while template_ref
  // and locked_nodes are refused. An authoring block without a mode is treated as read-only too,
  // as the template_ref case shows.
  const std::vector<Case> cases = {
      {base, "scene_id、name、engine、loader、compatible_runtime_profile 和 versions 不能为空"},
      {base + "    versions: [{version: \"1\", runtime_scene_key: k, published: false}]\n",
       "场景 s 只能登记带版本和 runtime_scene_key 的已发布版本"},
      {base + "    versions: [{version: \"1\", runtime_scene_key: k, published: true},"
              " {version: \"1\", runtime_scene_key: k, published: true}]\n",
       "场景 s 的版本 1 重复"},
      {base + "    versions: [{version: \"1\", runtime_scene_key: k, published: true, authoring: {template_ref: "
              "t.json}}]\n",
       "场景 s 的只读版本不能声明编辑模板"},
      {base + "    versions: [{version: \"1\", runtime_scene_key: k, published: true, authoring: {mode: none, "
              "locked_nodes: [a]}}]\n",
       "场景 s 的只读版本不能声明编辑模板"},
      {base + "    versions: [{version: \"1\", runtime_scene_key: k, published: true, authoring: {mode: none, "
              "asset_catalog_version: \"1.0.0\", allowed_asset_tags: [x], preview_camera: {a: 1}}}]\n",
       ""},
      {base + "    versions: [{version: \"1\", runtime_scene_key: k, published: true, authoring: {mode: full}}]\n",
       "场景 s 的 authoring.mode 只允许 none 或 layout_only"},
      {base + "    versions: [{version: \"1\", runtime_scene_key: k, published: true, authoring: {mode: layout_only, "
              "template_ref: t.json}}]\n",
       "场景 s 的 layout_only 版本缺少 template_ref 或 asset_catalog_version"},
      {base + "    versions: [{version: \"1\", runtime_scene_key: k, published: true, authoring: {mode: layout_only, "
              "template_ref: ../t.json, asset_catalog_version: v}}]\n",
       "场景 s 的 template_ref 无效: 必须是场景目录内的规范相对路径"},
      {base + "    versions: [{version: \"1\", runtime_scene_key: k, published: true, variants: [{variant_id: a, name: "
              "A, kind: layout}], authoring: {mode: layout_only, template_ref: t.json, asset_catalog_version: v}}]\n",
       "场景 s 的可编辑 variant a 缺少 authoring_ref"},
      {base + "    versions: [{version: \"1\", runtime_scene_key: k, published: true, variants: [{variant_id: a, name: "
              "A, kind: layout, authoring_ref: ../x.json}], authoring: {mode: layout_only, template_ref: t.json, "
              "asset_catalog_version: v}}]\n",
       "场景 s 的 variant a authoring_ref 无效: 必须是场景目录内的规范相对路径"},
      {base + "    versions: [{version: \"1\", runtime_scene_key: k, published: true, variants: [{variant_id: a, name: "
              "A}]}]\n",
       "场景 s 的 variant 字段不完整"},
      {base + "    versions: [{version: \"1\", runtime_scene_key: k, published: true, variants: [{variant_id: a, name: "
              "A, kind: x}, {variant_id: a, name: B, kind: x}]}]\n",
       "场景 s 的 variant_id a 重复"},
      {base + "    versions: [{version: \"1\", runtime_scene_key: k, published: true, evaluation: {provider: p}}]\n",
       "场景 s 的 EvaluationDescriptor 不完整"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir.Write("c.yaml", CatalogFile("1", "  - scene_id: s" + c.yaml));
    if (c.want.empty()) {
      EXPECT_EQ(LoadError(dir.path()), "(loaded)") << c.yaml;
    } else {
      // Validation messages are wrapped with the file path, so the cases hold just the part after
      // it.
      EXPECT_EQ(LoadError(dir.path()), "场景目录 " + path.string() + " 无效: " + c.want) << c.yaml;
    }
  }
}

TEST(ValidateAuthoringRef, ChecksReferencesLexically) {
  // References are cleaned before they are judged: a/../../x.json becomes ../x.json and so leaves
  // the folder. Backslashes count as separators, which makes a\..\..\x fail in the same way, and
  // "." is refused because it names the folder itself.
  for (const char* bad : {"../x.json", "..", "a/../../x.json", "/x.json", "D:x.json", "", "  ", ".", "a\\..\\..\\x"}) {
    auto r = ValidateAuthoringRef(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "必须是场景目录内的规范相对路径") << bad;
  }
  EXPECT_EQ(ValidateAuthoringRef("a/./x.json").value(), "a/x.json");
  // Outer spaces are trimmed, the doubled slash collapses and the backslash turns into a slash, so
  // callers should use the returned path and not the text they passed in.
  EXPECT_EQ(ValidateAuthoringRef(" a//b\\c.json ").value(), "a/b/c.json");
}

TEST(SceneCatalogAuthoring, LoadsTheDocumentsOfEditableVersions) {
  TempDir dir;
  dir.Write("cat/docs/template.json", Document("scene-doc-t"));
  // The second JSON value after the document is there to show that reading stops after the first
  // one and does not fail.
  dir.Write("cat/docs/v1.json", Document("scene-doc-v1") + "\n{\"second\": true}");
  dir.Write("cat/c.yaml", CatalogFile("1", EditableScene("ed", "docs/./v1.json")));
  auto catalog = LoadSceneCatalog(dir.path() / "cat");
  ASSERT_TRUE(catalog) << catalog.error().Message();

  // An empty variant id selects the template, a variant id the document its authoring_ref names.
  // The file sets neither scene_id nor layout_id, so the values checked below are filled in; for
  // the id scene-doc-t the scene_id is scene-t.
  auto tmpl = (*catalog)->AuthoringDocument("ed", "1.0.0", "");
  ASSERT_TRUE(tmpl) << tmpl.error().Message();
  EXPECT_EQ(tmpl->id, "scene-doc-t");
  EXPECT_EQ(tmpl->scene_id, "scene-t");  // identity defaults filled on the copy
  EXPECT_EQ(tmpl->layout_id, "layout-default");
  auto variant = (*catalog)->AuthoringDocument("ed", "1.0.0", "v1");
  ASSERT_TRUE(variant) << variant.error().Message();
  EXPECT_EQ(variant->id, "scene-doc-v1");

  // An unknown variant is reported as not found and does not fall back to the template.
  auto missing = (*catalog)->AuthoringDocument("ed", "1.0.0", "v2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "仿真资源不存在: 场景版本没有可编辑源");

  auto entry = (*catalog)->Get("ed");
  ASSERT_TRUE(entry);
  // The reference keeps the form from the YAML. Keys of preview_camera come out sorted, distance
  // before projection although written the other way round, and the absent allowed_asset_tags is
  // left out.
  EXPECT_EQ(core::Marshal(ToJson(entry->versions[0].authoring)),
            R"({"mode":"layout_only","template_ref":"docs/template.json","asset_catalog_version":"0.4.0-dev.0",)"
            R"("locked_nodes":["robot"],"preview_camera":{"distance":8,"projection":"top_down"}})");
}

TEST(SceneCatalogAuthoring, ModeWithSpacesIsEditableButLoadsNoDocuments) {
  TempDir dir;
  // Neither document is written to the folder, so a successful load proves that no attempt was
  // made to read them. Asking for the template afterwards gives not found.
  dir.Write("c.yaml", CatalogFile("1", EditableScene("ed", "docs/v1.json", " layout_only ")));
  auto catalog = LoadSceneCatalog(dir.path());
  ASSERT_TRUE(catalog) << catalog.error().Message();
  auto doc = (*catalog)->AuthoringDocument("ed", "1.0.0", "");
  ASSERT_FALSE(doc);
  EXPECT_TRUE(core::Is(doc.error(), ErrNotFound));
}

TEST(SceneCatalogAuthoring, BadDocumentsStopTheLoad) {
  TempDir dir;
  auto path = dir.Write("c.yaml", CatalogFile("1", EditableScene("ed", "docs/v1.json")));
  // The template is valid from the start, so the errors below come from the variant's document.
  dir.Write("docs/template.json", Document("scene-doc-t"));
  std::string prefix = "场景目录 " + path.string() + " 的编辑模板无效: ";
  // Just the start is compared, because the rest is the reason the read failed.
  EXPECT_THAT(LoadError(dir.path()), ::testing::StartsWith(prefix + "读取 docs/v1.json 失败: "));
  dir.Write("docs/v1.json", Document("scene-doc-v1", R"(, "colour": "red")"));
  EXPECT_EQ(LoadError(dir.path()), prefix + "解析 docs/v1.json 失败: SceneDocument: unknown key \"colour\"");
  // Strict decoding reaches nested objects, and the message names the type that holds the key,
  // here Transform, instead of SceneDocument.
  dir.Write("docs/v1.json", R"({"id": "scene-doc-v1", "nodes": [{"id": "n", "transform": {"rotation": [1]}}]})");
  EXPECT_EQ(LoadError(dir.path()), prefix + "解析 docs/v1.json 失败: Transform: unknown key \"rotation\"");
}

TEST(SceneCatalogService, ReadsCopiesAndReportsNotFound) {
  TempDir dir;
  dir.Write("c.yaml", CatalogFile("1", Scene("s")));
  auto catalog = LoadSceneCatalog(dir.path());
  ASSERT_TRUE(catalog);
  auto& svc = **catalog;

  auto entry = svc.Get("s");
  ASSERT_TRUE(entry);
  // Sorting applies at each depth: seed and nested swap places, and so do b and a inside nested.
  EXPECT_EQ(
      core::Marshal(ToJson(entry->versions[0].variants[0])),
      R"({"variant_id":"default","name":"Default","kind":"layout","parameters":{"nested":{"a":["x"],"b":1},"seed":3}})");
  // Absent lists are written as null and an absent authoring block as an empty mode, whereas an
  // absent evaluation has no key. An entry loaded from a file has an empty source.
  EXPECT_EQ(
      core::Marshal(ToJson(*entry)),
      R"({"scene_id":"s","name":"Scene s","tags":null,"engine":"mujoco","loader":"native","source":"",)"
      R"("compatible_runtime_profile":"native-mujoco","versions":[{"version":"1.0.0","runtime_scene_key":"key-s",)"
      R"("published":true,"robot_models":null,"variants":[{"variant_id":"default","name":"Default","kind":"layout",)"
      R"("parameters":{"nested":{"a":["x"],"b":1},"seed":3}}],"capabilities":null,"authoring":{"mode":""}}]})");

  auto missing = svc.Get("t");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "仿真资源不存在: 场景目录项不存在: t");

  auto version = svc.Version("s", "1.0.0");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->second.runtime_scene_key, "key-s");
  // Versions are compared exactly, without trimming, and the message repeats the trailing space
  // that was asked for.
  auto spaced = svc.Version("s", "1.0.0 ");
  ASSERT_FALSE(spaced);
  EXPECT_TRUE(core::Is(spaced.error(), ErrNotFound));
  EXPECT_EQ(spaced.error().Message(), "仿真资源不存在: 场景 s 不存在版本 1.0.0 ");
}

TEST(SceneCatalogService, ReplaceSourceEntries) {
  TempDir dir;
  dir.Write("c.yaml", CatalogFile("1", Scene("file-scene")));
  auto loaded = LoadSceneCatalog(dir.path());
  ASSERT_TRUE(loaded);
  auto& svc = **loaded;
  // Starts from an entry that has already passed validation, so the scene id is what decides
  // whether a replacement is accepted.
  auto project_entry = [&](std::string id) {
    auto e = svc.Get("file-scene").value();
    e.scene_id = std::move(id);
    e.source.clear();
    return e;
  };

  // The source must be the prefix project: followed by an id that is not blank. The list is empty
  // here, so the refusal can come from the source alone.
  for (const char* bad : {"project:", "project:  ", "other:p1", ""}) {
    std::vector<SceneCatalogEntry> none;
    auto s = svc.ReplaceSourceEntries(bad, none);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().Message(), "动态场景目录来源必须是 project:<project_id>") << bad;
  }

  // Given out of order on purpose; List must still return p-a before p-b.
  std::vector<SceneCatalogEntry> entries = {project_entry("p-b"), project_entry("p-a")};
  ASSERT_TRUE(svc.ReplaceSourceEntries("project:p1", entries));
  EXPECT_EQ(entries[0].source, "project:p1");  // stamped in the caller's list
  EXPECT_THAT(Ids(svc.List("")), ElementsAre("file-scene", "p-a", "p-b"));

  // The valid p-c comes before the clashing entry, yet it must not appear afterwards. A
  // replacement is all or nothing: when one entry is refused, the source keeps its earlier entries
  // p-a and p-b.
  std::vector<SceneCatalogEntry> clash = {project_entry("p-c"), project_entry("file-scene")};
  auto s = svc.ReplaceSourceEntries("project:p1", clash);
  ASSERT_FALSE(s);
  EXPECT_TRUE(core::Is(s.error(), ErrConflict));
  // The two spaces in a row are where the owner's source would stand; it is empty for an entry
  // that came from a file.
  EXPECT_EQ(s.error().Message(), "仿真状态冲突: scene_id file-scene 已由  使用");
  EXPECT_THAT(Ids(svc.List("")), ElementsAre("file-scene", "p-a", "p-b"));

  std::vector<SceneCatalogEntry> invalid = {project_entry("")};
  ASSERT_FALSE(svc.ReplaceSourceEntries("project:p1", invalid));
  EXPECT_THAT(Ids(svc.List("")), ElementsAre("file-scene", "p-a", "p-b"));

  // A source can replace its own entries but cannot take a scene id that belongs to another
  // project.
  std::vector<SceneCatalogEntry> other = {project_entry("p-a")};
  auto taken = svc.ReplaceSourceEntries("project:p2", other);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Message(), "仿真状态冲突: scene_id p-a 已由 project:p1 使用");

  // An empty list is how a source withdraws its entries. Those loaded from files stay, and the
  // catalog version does not change.
  std::vector<SceneCatalogEntry> none;
  ASSERT_TRUE(svc.ReplaceSourceEntries("project:p1", none));
  EXPECT_THAT(Ids(svc.List("")), ElementsAre("file-scene"));
  EXPECT_EQ(svc.CatalogVersion(), "1");
}

TEST(BuiltinSceneCatalog, LoadsTheFourScenes) {
  auto catalog = LoadSceneCatalogFS(BuiltinTemplates(), "scenes.d");
  ASSERT_TRUE(catalog) << catalog.error().Message();
  auto& svc = **catalog;
  EXPECT_EQ(svc.CatalogVersion(), "0.4.0-dev.0");
  EXPECT_THAT(Ids(svc.List("")),
              ElementsAre("depalletizing-r1pro", "libero-spatial-0", "robosuite-lift", "robosuite-stack"));
  EXPECT_THAT(Ids(svc.List("robosuite-1.5")), ElementsAre("robosuite-lift", "robosuite-stack"));
  for (const auto& e : svc.List("")) EXPECT_EQ(e.engine, "mujoco");

  auto libero = svc.Version("libero-spatial-0", "1.0.0");
  ASSERT_TRUE(libero);
  EXPECT_EQ(libero->second.runtime_scene_key, "libero_spatial:0");
  // Must stop the test on a mismatch, because the next check indexes the second variant.
  ASSERT_EQ(libero->second.variants.size(), 2u);
  EXPECT_EQ(core::Marshal(libero->second.variants[1].parameters),
            R"({"init_state_id":0,"perturbation":"environment"})");
  ASSERT_TRUE(libero->second.evaluation);
  EXPECT_TRUE(libero->second.evaluation->supports_comparison);
  EXPECT_THAT(libero->second.evaluation->available_variants, ElementsAre("base", "environment"));

  auto depal = svc.Version("depalletizing-r1pro", "1.0.0");
  ASSERT_TRUE(depal);
  const auto& authoring = depal->second.authoring;
  EXPECT_EQ(authoring.mode, "layout_only");
  EXPECT_THAT(authoring.locked_nodes, ElementsAre("robot-r1-pro", "camera-overview", "light-key"));
  EXPECT_THAT(authoring.allowed_asset_tags, ElementsAre("native-mujoco"));
  EXPECT_FALSE(depal->second.evaluation);
  // The empty id stands for the template, so the loop covers it along with the four layouts.
  for (const char* variant : {"", "layout001", "layout002", "layout003", "layout_smoke"}) {
    auto doc = svc.AuthoringDocument("depalletizing-r1pro", "1.0.0", variant);
    ASSERT_TRUE(doc) << variant << ": " << doc.error().Message();
    EXPECT_EQ(doc->project_id, "public");
    EXPECT_EQ(doc->status, "published");
    EXPECT_EQ(doc->revision, 1);
    EXPECT_EQ(doc->version, 1);
  }
  EXPECT_EQ(svc.AuthoringDocument("depalletizing-r1pro", "1.0.0", "").value().layout_id, "template");
}

TEST(BuiltinSceneCatalog, FolderWithoutCatalogFilesFails) {
  // The nested a.yaml holds no valid catalog, yet the error is about having no entries: this
  // loader looks at files directly in the folder and does not descend. Unlike LoadSceneCatalog, it
  // treats a folder without entries as a failure.
  MemoryFileTree tree({{"scenes.d/readme.txt", "x"}, {"scenes.d/sub/a.yaml", "x"}});
  EXPECT_EQ(LoadSceneCatalogFS(tree, "scenes.d").error().Message(), "场景目录中没有可用条目");
  EXPECT_THAT(LoadSceneCatalogFS(tree, "nowhere").error().Message(), ::testing::StartsWith("读取内置场景目录失败: "));
}

TEST(ConfiguredSceneCatalog, UsesTheBuiltInCatalogOnlyForTheMissingDefaultFolder) {
  TempDir dir;
  // The working directory belongs to the whole process, and the default folder is recognised by
  // its relative path, so the test has to move into an empty folder and back.
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // Cleaning turns this into configs/scenes.d, so the built-in catalog applies; configs/other.d is
  // just as absent but must fail.
  auto builtin = ConfiguredSceneCatalog("./configs//scenes.d/");
  auto other = ConfiguredSceneCatalog("configs/other.d");
  // Written after the two loads above, since the folder's existence is what switches the result
  // from the built-in catalog to the files on disk.
  dir.Write("configs/scenes.d/a.yaml", CatalogFile("9.9.9", Scene("own")));
  auto own = ConfiguredSceneCatalog("configs/scenes.d");
  // Restored before the first ASSERT, which would return from the test at once and leave later
  // tests in the temporary folder.
  std::filesystem::current_path(previous);

  ASSERT_TRUE(builtin) << builtin.error().Message();
  EXPECT_EQ((*builtin)->CatalogVersion(), "0.4.0-dev.0");
  EXPECT_FALSE(other);
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_THAT(Ids((*own)->List("")), ElementsAre("own"));
}

}  // namespace
}  // namespace talveron::simulation
