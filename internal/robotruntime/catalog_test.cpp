/*
 * Checks the catalog from two sides: CatalogLoadTest writes manifests into temporary folders and
 * loads them, while CatalogTest registers bundles directly. The load tests cover order, skipped
 * names, whole error messages and unreadable entries; the direct ones cover refusals and exact
 * matching. Messages are mostly compared in full, so a changed wording in the loader, the manifest
 * parser or the catalog shows up here.
 */
#include "internal/robotruntime/catalog.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/robotruntime/bundle_testing.h"
#include "internal/store/store_testing.h"
#include "pkg/core/files.h"

namespace talveron::robotruntime {
namespace {

namespace fs = std::filesystem;

// Begins with a line break and six blanks because BundleManifest puts it straight after
// "backendProfiles:".
const std::string kTwoProfiles =
    "\n      - backend: mujoco\n        profile: p\n      - backend: real\n        profile: q";

// Gives each test its own folder, dir_, which stays empty until Write puts something there.
class CatalogLoadTest : public ::testing::Test {
 protected:
  void Write(const std::string& rel, const std::string& text) {
    const fs::path path = dir_.path() / rel;
    // A failed ASSERT here leaves Write, not the calling test, which then goes on without the
    // file.
    ASSERT_TRUE(core::MkdirAll(path.parent_path(), 0750));
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the next load.
    std::ofstream(path) << text;
  }
  std::string Root() const { return dir_.path().string(); }

  store::TempDir dir_;
};

TEST_F(CatalogLoadTest, OneEntryPerProfileInOrderSharingTheFolder) {
  // The unknown top-level key "extra" must not disturb the parse.
  Write("b/bundle.yaml", BundleManifest("arm", "1.0.0", "m", kTwoProfiles) + "extra: [1, 2]\n");
  // Blanks and the line break around the path are trimmed; the folder expected below has none of
  // them.
  auto catalog = LoadCatalog("  " + Root() + "\n");
  ASSERT_TRUE(catalog) << catalog.error().Message();
  const std::string folder = (dir_.path() / "b").string();
  EXPECT_EQ((*catalog)->Bundles(), (std::vector<Bundle>{{"arm", "1.0.0", folder, {"m", "mujoco", "p"}},
                                                        {"arm", "1.0.0", folder, {"m", "real", "q"}}}));
  auto found = (*catalog)->Resolve({"m", "real", "q"});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->match.backend, "real");
}

// Files are written out of order on purpose. Inside a, "bundle.yaml" sorts before "z", so "zero"
// precedes "first"; all of a comes before b, which puts "second" last.
TEST_F(CatalogLoadTest, FoldersBeforeTheirContentsInByteOrder) {
  Write("b/bundle.yaml", BundleManifest("second", "1", "m", "\n      - {backend: x, profile: p}"));
  Write("a/z/bundle.yaml", BundleManifest("first", "1", "m", "\n      - {backend: y, profile: p}"));
  Write("a/bundle.yaml", BundleManifest("zero", "1", "m", "\n      - {backend: z, profile: p}"));
  // Other names are not manifests.
  Write("c/Bundle.yaml", "not: [valid");
  Write("c/bundle.yml", "not: [valid");
  Write("c/bundle.yaml.bak", "not: [valid");
  auto catalog = LoadCatalog(Root());
  ASSERT_TRUE(catalog) << catalog.error().Message();
  std::vector<std::string> names;
  for (const auto& b : (*catalog)->Bundles()) names.push_back(b.name);
  EXPECT_EQ(names, (std::vector<std::string>{"zero", "first", "second"}));
}

// The versions differ, so Register accepts both bundles, yet both carry the key m, mujoco, p. The
// conflict therefore appears at Resolve and not while loading.
TEST_F(CatalogLoadTest, TwoVersionsForOneKeyLoadButDoNotResolve) {
  Write("arm-1/bundle.yaml", BundleManifest("arm", "1.0.0", "m", "\n      - {backend: mujoco, profile: p}"));
  Write("arm-2/bundle.yaml", BundleManifest("arm", "2.0.0", "m", "\n      - {backend: mujoco, profile: p}"));
  auto catalog = LoadCatalog(Root());
  ASSERT_TRUE(catalog) << catalog.error().Message();
  auto resolved = (*catalog)->Resolve({"m", "mujoco", "p"});
  ASSERT_FALSE(resolved);
  EXPECT_TRUE(core::Is(resolved.error(), ErrBundleAmbiguous));
  EXPECT_EQ(resolved.error().Message(),
            "Robot Runtime Bundle 匹配不唯一: {RobotModel:m Backend:mujoco BackendProfile:p}");
}

TEST_F(CatalogLoadTest, NamesKeepTheirBlanks) {
  // The single quotes belong to the YAML text; without them the parser would drop the blanks
  // around a plain name.
  Write("bundle.yaml", BundleManifest("' arm '", "1", "m", kTwoProfiles));
  auto catalog = LoadCatalog(Root());
  ASSERT_TRUE(catalog) << catalog.error().Message();
  EXPECT_EQ((*catalog)->Bundles().front().name, " arm ");
}

TEST_F(CatalogLoadTest, Failures) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    // Compared in full once {root} is filled in, because each case gets a folder with its own
    // path.
    std::string want;  // the whole message, {root} for the folder
  };
  const std::vector<Case> cases = {
      {"no profiles",
       {{"a/bundle.yaml", BundleManifest("arm", "1", "m", "")}},
       "没有匹配的 Robot Runtime Bundle: {root}"},
      {"empty profile list",
       {{"a/bundle.yaml", BundleManifest("arm", "1", "m", " []")}},
       "没有匹配的 Robot Runtime Bundle: {root}"},
      {"nothing at all", {}, "没有匹配的 Robot Runtime Bundle: {root}"},
      {"another kind deep in the tree",
       {{"a/bundle.yaml", BundleManifest("arm", "1", "m", kTwoProfiles)},
        {"b/c/bundle.yaml", "kind: SomethingElse\nmetadata: {name: x, version: '1'}\nspec: {robot: {model: m}}\n"}},
       "加载 Robot Runtime Bundle Store: {root}/b/c/bundle.yaml 不是有效 RobotRuntimeBundle"},
      {"name of blanks",
       {{"bundle.yaml", BundleManifest("'  '", "1", "m", kTwoProfiles)}},
       "加载 Robot Runtime Bundle Store: {root}/bundle.yaml 不是有效 RobotRuntimeBundle"},
      {"no version",
       {{"bundle.yaml", BundleManifest("arm", "~", "m", kTwoProfiles)}},
       "加载 Robot Runtime Bundle Store: {root}/bundle.yaml 不是有效 RobotRuntimeBundle"},
      {"empty file",
       {{"bundle.yaml", ""}},
       "加载 Robot Runtime Bundle Store: {root}/bundle.yaml 不是有效 RobotRuntimeBundle"},
      {"a list for a name",
       {{"bundle.yaml", BundleManifest("[a, b]", "1", "m", kTwoProfiles)}},
       "加载 Robot Runtime Bundle Store: 解析 {root}/bundle.yaml: 第 4 行：metadata.name 应为文本，而不是列表"},
      {"a mapping for the profile list",
       {{"bundle.yaml", BundleManifest("arm", "1", "m", " {backend: x}")}},
       "加载 Robot Runtime Bundle Store: 解析 {root}/bundle.yaml: 第 9 行：" + ProfilesKeyPath() +
           " 应为列表，而不是映射"},
      {"a key twice",
       {{"bundle.yaml", "kind: RobotRuntimeBundle\nkind: RobotRuntimeBundle\n"}},
       "加载 Robot Runtime Bundle Store: 解析 {root}/bundle.yaml: 第 2 行：键 kind 重复"},
      {"same bundle and profile twice",
       {{"bundle.yaml",
         BundleManifest("arm", "1", "m", "\n      - {backend: x, profile: p}\n      - {backend: x, profile: p}")}},
       "Runtime Bundle arm@1 已注册"},
      {"a profile without backend",
       {{"bundle.yaml", BundleManifest("arm", "1", "m", "\n      - {profile: p}")}},
       "Runtime Bundle 匹配需要 robot_model、backend 和 backend_profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case keeps the files of one case out of the next.
    store::TempDir dir;
    for (const auto& [rel, text] : c.files) {
      ASSERT_TRUE(core::MkdirAll((dir.path() / rel).parent_path(), 0750));
      std::ofstream(dir.path() / rel) << text;
    }
    auto catalog = LoadCatalog(dir.path().string());
    ASSERT_FALSE(catalog);
    std::string want = c.want;
    // Replaces the six characters of "{root}". The check for npos covers messages that do not
    // mention the folder.
    if (auto at = want.find("{root}"); at != std::string::npos) want.replace(at, 6, dir.path().string());
    EXPECT_EQ(catalog.error().Message(), want);
  }
  // The fixture's own folder is still empty here. The cases above compare texts; this one makes
  // sure the sentinel can be found with core::Is too.
  EXPECT_TRUE(core::Is(LoadCatalog(Root()).error(), ErrBundleNotFound));
}

TEST_F(CatalogLoadTest, TheFolderMustBeGivenAndReadable) {
  EXPECT_EQ(LoadCatalog(" \t").error().Message(), "Robot Runtime Bundle Store 路径必填");
  auto missing = LoadCatalog(Root() + "/missing");
  ASSERT_FALSE(missing);
  // rfind with start 0 tests for a prefix; the rest holds the system's error text, which is not
  // pinned.
  EXPECT_EQ(missing.error().Message().rfind("加载 Robot Runtime Bundle Store: ", 0), 0u) << missing.error().Message();

  // A manifest that cannot be read stops the walk.
  store::TempDir dangling;
  // lstat succeeds on the link and its name matches, so the walk passes it to Manifest, where stat
  // fails on the absent target.
  fs::create_symlink(dangling.path() / "nowhere.yaml", dangling.path() / "bundle.yaml");
  auto unread = LoadCatalog(dangling.path().string());
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().Message().rfind("加载 Robot Runtime Bundle Store: ", 0), 0u) << unread.error().Message();
  EXPECT_NE(unread.error().Message().find("bundle.yaml"), std::string::npos);

  // Permission bits do not stop root from opening a folder, so the rest would fail there. The
  // checks above have already run by then.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  // "ok" sorts before "shut", so one manifest has been collected when the walk fails; the load
  // must still return no catalog.
  Write("ok/bundle.yaml", BundleManifest("arm", "1", "m", kTwoProfiles));
  Write("shut/x", "");
  // With mode 0 the folder can still be examined through its parent, but opendir on it is refused.
  ASSERT_EQ(::chmod((dir_.path() / "shut").c_str(), 0), 0);
  // The result is kept so that the mode can be restored before an assertion has a chance to leave
  // the test.
  auto shut = LoadCatalog(Root());
  ::chmod((dir_.path() / "shut").c_str(), 0750);
  ASSERT_FALSE(shut);
  EXPECT_NE(shut.error().Message().find("/shut"), std::string::npos) << shut.error().Message();
}

TEST(CatalogTest, RegisterRules) {
  Catalog catalog;
  // The name and version are checked before the key, and a name made of blanks counts as missing,
  // just like the empty version below.
  EXPECT_EQ(catalog.Register({" ", "1", "/b", {"m", "x", "p"}}).error().Message(),
            "Runtime Bundle name 和 version 必填");
  EXPECT_EQ(catalog.Register({"arm", "", "/b", {"m", "x", "p"}}).error().Message(),
            "Runtime Bundle name 和 version 必填");
  EXPECT_EQ(catalog.Register({"arm", "1", "/b", {"m", " ", "p"}}).error().Message(),
            "Runtime Bundle 匹配需要 robot_model、backend 和 backend_profile");
  ASSERT_TRUE(catalog.Register({"arm", "1", "/b", {"m", "x", "p"}}));
  // Another profile of the same bundle.
  ASSERT_TRUE(catalog.Register({"arm", "1", "/b", {"m", "x", "q"}}));
  // Another folder with the same name, version and key.
  EXPECT_EQ(catalog.Register({"arm", "1", "/c", {"m", "x", "p"}}).error().Message(), "Runtime Bundle arm@1 已注册");
  // Four refusals and two successes: a refused bundle must leave nothing behind.
  EXPECT_EQ(catalog.Bundles().size(), 2u);
}

TEST(CatalogTest, ResolveIsExactAndRefusesAmbiguity) {
  // The first two share a key and differ in version; the third has a key of its own.
  auto catalog = Catalog::New({{"arm", "1.0.0", "/b1", {"m", "mujoco", "p"}},
                               {"arm", "2.0.0", "/b2", {"m", "mujoco", "p"}},
                               {"arm", "1.0.0", "/b1", {"m", "real", "p"}}});
  ASSERT_TRUE(catalog) << catalog.error().Message();

  auto ambiguous = (*catalog)->Resolve({"m", "mujoco", "p"});
  ASSERT_FALSE(ambiguous);
  EXPECT_TRUE(core::Is(ambiguous.error(), ErrBundleAmbiguous));
  EXPECT_EQ(ambiguous.error().Message(),
            "Robot Runtime Bundle 匹配不唯一: {RobotModel:m Backend:mujoco BackendProfile:p}");

  // "real " is not blank, so it passes the key check, then equals no stored backend. Its trailing
  // blank shows as two blanks in the message.
  auto trailing = (*catalog)->Resolve({"m", "real ", "p"});
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(core::Is(trailing.error(), ErrBundleNotFound));
  EXPECT_EQ(trailing.error().Message(),
            "没有匹配的 Robot Runtime Bundle: {RobotModel:m Backend:real  BackendProfile:p}");
  // Matching is case-sensitive: "M" does not find "m".
  EXPECT_FALSE((*catalog)->Resolve({"M", "real", "p"}));
  // A blank field is refused before the search, so the message differs from the one for an
  // unmatched key.
  EXPECT_EQ((*catalog)->Resolve({"m", "", "p"}).error().Message(),
            "Runtime Bundle 匹配需要 robot_model、backend 和 backend_profile");

  VirtualRobotDescriptor descriptor;
  descriptor.model = "m";
  descriptor.backend = "real";
  descriptor.backend_profile = "p";
  auto found = (*catalog)->ResolveDescriptor(descriptor);
  ASSERT_TRUE(found);
  // The folder tells the bundles apart: "/b1" together with backend "real" is the third entry.
  EXPECT_EQ(found->path, "/b1");
}

TEST(CatalogTest, NewStopsAtTheFirstRefusal) {
  // The second entry repeats the first, and its refusal is returned in place of a catalog holding
  // one bundle.
  auto catalog = Catalog::New({{"arm", "1", "/b", {"m", "x", "p"}}, {"arm", "1", "/b", {"m", "x", "p"}}});
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().Message(), "Runtime Bundle arm@1 已注册");
}

}  // namespace
}  // namespace talveron::robotruntime
