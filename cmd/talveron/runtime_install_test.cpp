// The pieces of runtime install that need no program run: option parsing,
// the version rule, content folders, the endpoint choice, the development
// profile and smoke request, and the swap of a development scene catalog.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/talveron/runtime_content.h"
#include "cmd/talveron/runtime_dev.h"
#include "cmd/talveron/runtime_install.h"
#include "internal/simulation/scene_catalog.h"
#include "testing/serverproc/sandbox_testing.h"

namespace talveron::cli::runtime_install_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Expected by the four table rows that name no source, a blank one, or two at once, so the rule's
// wording is kept in one place.
const std::string kOneSource = "必须且只能选择 pack@version、--pack 或 --dev-source";

// Uses lstat, so a symbolic link reports its own mode and not its target's. The 07777 mask drops
// the file type but keeps setuid, setgid and sticky, so a comparison with 0700 also proves that
// none of those is set. If lstat fails, the expectation is recorded and the zeroed struct gives 0.
unsigned Mode(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void Write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Lists one level, dot names included, so a hidden leftover shows up. Directory order is
// unspecified, hence the sort, which is by byte: "SCENE.YAML" comes before "catalog.yaml". The
// iterator throws when dir does not exist, so a check for an empty folder also proves that the
// folder is there.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A catalog file with one scene for profile.
std::string CatalogYAML(const std::string& scene_id, const std::string& profile) {
  // Both arguments are pasted in unquoted, so they must be plain YAML scalars. The profile ends up
  // in compatible_runtime_profile, which decides whether a look-up by profile finds the scene.
  return "schema_version: 1\ncatalog_version: \"dev\"\nentries:\n"
         "  - scene_id: " +
         scene_id +
         "\n    name: Dev scene\n    engine: mujoco\n    loader: robosuite\n    source: robosuite\n"
         "    compatible_runtime_profile: " +
         profile +
         "\n    versions:\n      - version: \"1.0.0\"\n        runtime_scene_key: Lift\n        published: true\n"
         "        variants:\n          - variant_id: default\n            name: 默认环境\n"
         "            kind: environment_config\n";
}

// Each row is parsed on its own. A row with an empty error must parse and give the reference; the
// other rows must fail with exactly that message.
TEST(RuntimeInstallOptionsTest, ReferencesFlagsAndSources) {
  struct Case {
    std::vector<std::string> args;
    std::string reference;  // when it parses
    std::string error;      // else
  };
  const Case cases[] = {
      {{"p@1.0.0", "--registry", "https://r"}, "p@1.0.0", ""},
      {{"--registry", "https://r", "p@1.0.0"}, "p@1.0.0", ""},
      {{"--replace", "p@1.0.0", "--registry", "https://r"}, "p@1.0.0", ""},
      {{"p@1.0.0", "q@1.0.0"}, "", "重复提供 pack@version"},
      {{"p@1.0.0", "q@1.0.0", "--replace"}, "", "最多只能提供一个 pack@version"},
      {{"p@1.0.0", "--pack", "f.tar.zst"}, "", kOneSource},
      {{"--pack", "f.tar.zst", "--dev-source", "src"}, "", kOneSource},
      {{}, "", kOneSource},
      {{"--dev-source", "  "}, "", kOneSource},
      // A version of two parts is no reference before the flags: after them
      // it is the one left-over argument, before them it stops the flags.
      {{"--replace", "p@1.2"}, "p@1.2", ""},
      {{"p@1.2", "--replace"}, "", "最多只能提供一个 pack@version"},
      // Upper case, two "@" and a leading dot are no references either.
      {{"P@1.0.0", "--replace", "--dev-source", "s"}, "", "最多只能提供一个 pack@version"},
      {{"a@b@1.0.0"}, "a@b@1.0.0", ""},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, since all rows share the same assertions.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto parsed = ParseRuntimeInstallOptions("runtime install", c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().Message();
      EXPECT_EQ(parsed->reference, c.reference);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().Message(), c.error);
      // A broken source rule must not look like a flag error: for ErrRuntimeInstallFlags the
      // message has already been written to standard error, while these messages are still the
      // caller's to print.
      EXPECT_FALSE(core::Is(parsed.error(), ErrRuntimeInstallFlags));
    }
  }
}

// Mixes the accepted spellings: a separate value, "--flag=value" and a single dash. --dev-source
// is the one source given, which satisfies the source rule and leaves the reference empty.
TEST(RuntimeInstallOptionsTest, EveryFlagFillsItsField) {
  auto parsed = ParseRuntimeInstallOptions("runtime upgrade", {"-c",
                                                               "cfg.yaml",
                                                               "--dev-source=src",
                                                               "--profile",
                                                               "robosuite-1.5",
                                                               "--id",
                                                               "old",
                                                               "--installation-id",
                                                               "new",
                                                               "--registry",
                                                               "https://r",
                                                               "--sha256",
                                                               "ab",
                                                               "--asset-root",
                                                               "a",
                                                               "--model-root",
                                                               "m",
                                                               "--libero-root",
                                                               "l",
                                                               "--libero-pro-root",
                                                               "lp",
                                                               "--scene-catalog",
                                                               "sc",
                                                               "--endpoint",
                                                               "http://127.0.0.1:1/",
                                                               "--accept-license",
                                                               " MIT ",
                                                               "-accept-license",
                                                               "BSD",
                                                               "--replace"});
  ASSERT_TRUE(parsed) << parsed.error().Message();
  const RuntimeInstallOptions& o = parsed->options;
  EXPECT_EQ(parsed->reference, "");
  EXPECT_EQ(o.config_path, "cfg.yaml");
  EXPECT_EQ(o.dev_source, "src");
  EXPECT_EQ(o.profile_id, "robosuite-1.5");
  EXPECT_EQ(o.installation_id, "new");  // --id and --installation-id share it; the last wins
  EXPECT_EQ(o.registry, "https://r");
  EXPECT_EQ(o.expected_sha256, "ab");
  EXPECT_EQ(o.asset_root, "a");
  EXPECT_EQ(o.model_root, "m");
  EXPECT_EQ(o.libero_root, "l");
  EXPECT_EQ(o.libero_pro_root, "lp");
  EXPECT_EQ(o.scene_catalog, "sc");
  // The trailing slash survives parsing; SelectRuntimeEndpoint strips it later.
  EXPECT_EQ(o.endpoint, "http://127.0.0.1:1/");
  // Repeated uses add up in the order given, and " MIT " loses its surrounding spaces.
  EXPECT_THAT(o.accepted_licenses, ElementsAre("MIT", "BSD"));
  EXPECT_TRUE(o.replace);
  // Parsing under the upgrade name does not fill this field; the upgrade has to set it itself
  // after parsing.
  EXPECT_EQ(o.expected_profile_id, "");
}

TEST(RuntimeInstallOptionsTest, FlagErrorsComeFromTheFlagSet) {
  // Covers a blank licence name, an unknown flag, a flag without its value and a help request. The
  // first row also gives a valid source, so its failure can come only from the licence value and
  // not from the source rule.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--accept-license", "  ", "--dev-source", "s"}, {"--bogus"}, {"--profile"}, {"--help"}}) {
    SCOPED_TRACE(args.front());
    auto parsed = ParseRuntimeInstallOptions("runtime install", args);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(core::Is(parsed.error(), ErrRuntimeInstallFlags)) << parsed.error().Message();
  }
  // The "=" form with nothing after it is refused just like a value of spaces. The reference is
  // valid here, so the blank name is the only thing left to refuse.
  auto blank = ParseRuntimeInstallOptions("runtime install", {"--accept-license=", "p@1.0.0"});
  ASSERT_FALSE(blank);
  EXPECT_THAT(blank.error().Message(), HasSubstr("许可确认名不能为空"));
}

TEST(RuntimeInstallOptionsTest, VersionAndIdentifierRules) {
  // Everything from the first "-" on is cut off before the digits are checked: "1.2.3-anything/at
  // all" is judged as "1.2.3", and "1.2.3-" with its empty suffix passes too.
  for (const char* good : {"1.2.3", "01.002.3", "1.2.3-rc.1", "1.2.3-", "1.2.3-anything/at all", "0.0.0"}) {
    EXPECT_TRUE(RuntimeVersionValid(good)) << good;
  }
  // "-1.2.3" fails because nothing stands before its first "-". "1.2.3+b" has no "-" at all, so
  // its third part is "3+b", which is not all digits. "1..3" has an empty middle part.
  for (const char* bad : {"", "1.2", "1.2.3.4", "1..3", "a.b.c", "1.2.3+b", "-1.2.3", "1.2.x-3", " 1.2.3"}) {
    EXPECT_FALSE(RuntimeVersionValid(bad)) << bad;
  }
  // 128 characters is the last accepted length, 129 the first refused.
  EXPECT_TRUE(InstallationIDValid(std::string(128, 'a')));
  EXPECT_FALSE(InstallationIDValid(std::string(129, 'a')));
  EXPECT_TRUE(InstallationIDValid("dev-robosuite-1.5"));
  // "-dev" and ".dev" use characters that are allowed later in an id but not as its first one.
  for (const char* bad : {"", "Dev", "-dev", ".dev", "dev/x", "dev x"}) EXPECT_FALSE(InstallationIDValid(bad)) << bad;
}

TEST(RuntimeEndpointTest, FlagThenPackThenProfileDefault) {
  // In the first row the flag beats the pack and loses both trailing slashes. In the second a flag
  // of spaces counts as not given, so the pack's address is used. With neither, the profile picks
  // the port, and an unknown profile shares 8090 with native-mujoco.
  const struct {
    const char* flag;
    const char* pack;
    const char* profile;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:9000//", "http://127.0.0.1:9001", "robosuite-1.5", "http://127.0.0.1:9000"},
      {"  ", "http://127.0.0.1:9001/", "robosuite-1.5", "http://127.0.0.1:9001"},
      {"", "", "robosuite-1.5", "http://127.0.0.1:8091"},
      {"", "", "libero-robosuite-1.4", "http://127.0.0.1:8092"},
      {"", "", "native-mujoco", "http://127.0.0.1:8090"},
      {"", "", "anything-else", "http://127.0.0.1:8090"},
  };
  for (const auto& c : cases) EXPECT_EQ(SelectRuntimeEndpoint(c.flag, c.pack, c.profile), c.want) << c.profile;
}

// Gives each test its own sandbox folder. box_ stays a member so that the sandbox object lives as
// long as the test works in dir_.
class RuntimeFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto box = serverproc::Sandbox::Create();
    // A fatal failure in SetUp keeps the test body from running, so no test starts with an empty
    // dir_.
    ASSERT_TRUE(box) << box.error().Message();
    box_ = std::move(*box);
    dir_ = box_->work();
  }
  std::unique_ptr<serverproc::Sandbox> box_;
  fs::path dir_;
};

// The same options go through several runners, to show that the runner decides which folders count
// and under which key each is stored.
TEST_F(RuntimeFolderTest, ContentFoldersByRunner) {
  fs::create_directories(dir_ / "models" / "franka");
  fs::create_directories(dir_ / "assets");
  fs::create_directories(dir_ / "libero");
  fs::create_symlink(dir_ / "models" / "franka", dir_ / "model-link");
  Write(dir_ / "file.txt", "x");
  // Expected paths are resolved as well, because the sandbox path may itself contain links.
  // canonical needs an existing path, so this has to follow the creation of the folders.
  const std::string franka = fs::canonical(dir_ / "models" / "franka").string();
  const std::string assets = fs::canonical(dir_ / "assets").string();

  RuntimeInstallOptions o;
  o.model_root = (dir_ / "model-link").string();
  o.asset_root = (dir_ / "assets").string();
  auto robosuite = ResolveRuntimeContent("robosuite-1.5", o);
  ASSERT_TRUE(robosuite) << robosuite.error().Message();
  // The link's target is stored; --asset-root means nothing to robosuite.
  EXPECT_THAT(*robosuite, ElementsAre(Pair("franka_model", franka)));

  // The same --model-root that was franka_model for robosuite is r1pro_model here, and
  // --asset-root now counts.
  auto native = ResolveRuntimeContent("native-mujoco", o);
  ASSERT_TRUE(native) << native.error().Message();
  EXPECT_THAT(*native, UnorderedElementsAre(Pair("mujoco_assets", assets), Pair("r1pro_model", franka)));

  // asset_root is still set from above yet must not appear in the libero result, and a
  // --libero-pro-root of spaces is treated as not given instead of being looked up as a path.
  o.libero_root = (dir_ / "libero").string();
  o.libero_pro_root = "  ";
  auto libero = ResolveRuntimeContent("libero-robosuite-1.4", o);
  ASSERT_TRUE(libero) << libero.error().Message();
  EXPECT_THAT(*libero, UnorderedElementsAre(Pair("franka_model", franka),
                                            Pair("libero_source", fs::canonical(dir_ / "libero").string())));

  // The path exists but is a regular file, so the refusal comes from the folder check and not from
  // the look-up. The message names the content key, not the path.
  RuntimeInstallOptions file;
  file.model_root = (dir_ / "file.txt").string();
  auto refused = ResolveRuntimeContent("native-mujoco", file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Runtime 内容 r1pro_model 必须是目录");

  RuntimeInstallOptions missing;
  missing.model_root = (dir_ / "nowhere").string();
  auto gone = ResolveRuntimeContent("robosuite-1.5", missing);
  ASSERT_FALSE(gone);
  // Only the start is compared, since the rest is the reason for the failed access.
  EXPECT_THAT(gone.error().Message(), StartsWith("Runtime 内容 franka_model 不可访问: "));

  // o holds usable folders here, so the runner name alone causes the refusal.
  auto unknown = ResolveRuntimeContent("docker-thing", o);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "未知 Runtime runner: docker-thing");
  // No folder is required at this point: with no options set the result is an empty map, not an
  // error.
  EXPECT_TRUE(ResolveRuntimeContent("robosuite-1.5", RuntimeInstallOptions{})->empty());
}

TEST_F(RuntimeFolderTest, LayoutOfAnInstallation) {
  // The trailing slash and the "/./" are there on purpose: the layout must hold cleaned paths.
  // Without that, the name of catalog_dir, from which work_dir is built, could come out wrong.
  Write(dir_ / "inst" / "configs" / "talveron-server.yaml",
        "simulation:\n  runtimes_dir: " + (dir_ / "inst" / "runtimes.d").string() +
            "/\n  catalog_dir: " + (dir_ / "inst" / "content" / "." / "scene-catalogs").string() + "\n");
  auto layout = RuntimeInstallPaths((dir_ / "inst" / "configs" / "talveron-server.yaml").string());
  ASSERT_TRUE(layout) << layout.error().Message();
  const std::string root = (dir_ / "inst").string();
  // The configuration sits in inst/configs, and the root is the folder above configs.
  EXPECT_EQ(layout->root, root);
  EXPECT_EQ(layout->config_path, root + "/configs/talveron-server.yaml");
  EXPECT_EQ(layout->runtimes_dir, root + "/runtimes.d");
  EXPECT_EQ(layout->catalog_dir, root + "/content/scene-catalogs");
  EXPECT_EQ(layout->packs_dir, root + "/runtime-packs");
  EXPECT_EQ(layout->envs_dir, root + "/runtime-envs");
  // Built from the parent and the name of catalog_dir: content/scene-catalogs gives
  // content/.scene-catalogs.work, a sibling of the catalogs folder and not a child of it.
  EXPECT_EQ(layout->work_dir, root + "/content/.scene-catalogs.work");
  ASSERT_NE(layout->config, nullptr);

  // The work folder is made private, and what an interrupted installation
  // left there goes.
  Write(fs::path(layout->work_dir) / ".dev-scene-catalog-abc123" / "catalog.yaml", "x: 1\n");
  // Two kinds of leftover are planted: above, a half-assembled copy, and here, an old catalog that
  // was set aside during a swap.
  Write(fs::path(layout->work_dir) / "dev-x.previous" / "catalog.yaml", "x: 1\n");
  // Sets the mode to 0770, so the 0700 expected below has to come from PrepareInstallWorkFolder
  // tightening a folder that already exists.
  fs::permissions(layout->work_dir, fs::perms::owner_all | fs::perms::group_all);
  ASSERT_TRUE(PrepareInstallWorkFolder(*layout));
  EXPECT_THAT(Names(layout->work_dir), IsEmpty());
  EXPECT_EQ(Mode(layout->work_dir), 0700u);

  // Nothing is created for a missing configuration; the read error comes back to the caller.
  auto missing = RuntimeInstallPaths((dir_ / "none" / "talveron-server.yaml").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("读取配置文件"));
}

TEST(DevelopmentRuntimeTest, ProfilesAndSmokeRequests) {
  const DevelopmentSmokeRequest native = DevelopmentSmoke("native-mujoco");
  EXPECT_EQ(native.scene_key, "palletizing_depalletizing_001");
  // Compared as text, so the order of the keys and the absence of spaces are part of the
  // expectation.
  EXPECT_EQ(native.body,
            R"({"headless":true,"layout":"layout001","request_id":"talveron-runtime-install-smoke","seed":7})");
  EXPECT_EQ(DevelopmentSmoke("robosuite-1.5").scene_key, "Lift");
  EXPECT_EQ(DevelopmentSmoke("libero-robosuite-1.4").scene_key, "libero_spatial:0");
  EXPECT_THAT(DevelopmentSmoke("libero-robosuite-1.4").body, HasSubstr(R"("layout":"init-state-0")"));
  // An unknown profile falls back to the native request.
  EXPECT_EQ(DevelopmentSmoke("other").body, native.body);

  const simulation::RuntimeProfile robosuite = DevelopmentRuntimeProfile("robosuite-1.5");
  EXPECT_EQ(robosuite.runtime_profile_id, "robosuite-1.5");
  EXPECT_EQ(robosuite.name, "robosuite-1.5 (development)");
  EXPECT_EQ(robosuite.engine, "mujoco");
  EXPECT_EQ(robosuite.loader, "robosuite");
  EXPECT_EQ(robosuite.api_version, "v1");
  EXPECT_THAT(robosuite.scene_kinds, ElementsAre("robosuite-task"));
  EXPECT_TRUE(robosuite.capabilities.native_evaluator);
  EXPECT_FALSE(robosuite.capabilities.editable_scene);
  EXPECT_THAT(robosuite.capabilities.viewer_camera_modes, ElementsAre("fixed"));
  EXPECT_THAT(robosuite.capabilities.robot_models, ElementsAre("franka_panda"));
  EXPECT_THAT(robosuite.capabilities.sensor_kinds, ElementsAre("rgb", "depth", "contact", "holding"));
  EXPECT_EQ(robosuite.environment, "development-source");
  // The profile is built from its id alone and already says that it is ready and available.
  EXPECT_TRUE(robosuite.environment_ready && robosuite.available && robosuite.availability_known);

  const simulation::RuntimeProfile native_profile = DevelopmentRuntimeProfile("native-mujoco");
  EXPECT_EQ(native_profile.loader, "native");
  EXPECT_TRUE(native_profile.capabilities.editable_scene);
  EXPECT_FALSE(native_profile.capabilities.native_evaluator);
  // The order of the modes counts: "free" comes first for the native profile, while robosuite
  // offers just "fixed".
  EXPECT_THAT(native_profile.capabilities.viewer_camera_modes, ElementsAre("free", "fixed"));
  EXPECT_THAT(native_profile.scene_kinds, ElementsAre("scene_document", "asset_scene"));
  EXPECT_THAT(DevelopmentRuntimeProfile("libero-robosuite-1.4").scene_kinds,
              ElementsAre("libero-task", "libero-pro-evaluation"));
  // The fallback differs from that of the smoke request: an unknown id gets the libero loader,
  // with no scene kinds and no robot models, not the native values.
  const simulation::RuntimeProfile other = DevelopmentRuntimeProfile("other");
  EXPECT_EQ(other.loader, "libero");
  EXPECT_THAT(other.scene_kinds, IsEmpty());
  EXPECT_THAT(other.capabilities.robot_models, IsEmpty());
}

// Adds the folder pair of a real layout, catalogs and their work folder side by side, and a target
// named like a development installation.
class DevelopmentCatalogTest : public RuntimeFolderTest {
 protected:
  void SetUp() override {
    // The base has to run first, because the paths below are built from dir_.
    RuntimeFolderTest::SetUp();
    catalogs_ = dir_ / "content" / "scene-catalogs";
    work_ = dir_ / "content" / ".scene-catalogs.work";
    // Neither work_ nor target_ is created here. The copy must make the work folder itself, and a
    // target that already existed would be refused unless replace is set.
    fs::create_directories(catalogs_);
    target_ = catalogs_ / "dev-robosuite-1.5";
  }
  // Fixes target and work folder for all copies. Without a check the catalog must still load: the
  // unreadable YAML in OnlyCatalogFilesAreCopied is refused with none given.
  core::Status Copy(const fs::path& source, bool replace, const CatalogCheck& check = nullptr) {
    return CopyDevelopmentCatalog(source.string(), target_.string(), replace, work_.string(), check);
  }
  fs::path catalogs_, work_, target_;
};

TEST_F(DevelopmentCatalogTest, OnlyCatalogFilesAreCopied) {
  const fs::path readme = dir_ / "readme";
  // The catalog itself is valid, so README.md is the only reason for the refusal.
  Write(readme / "catalog.yaml", CatalogYAML("dev-lift", "robosuite-1.5"));
  Write(readme / "README.md", "# notes\n");
  auto refused = Copy(readme, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "开发场景目录包含不支持的文件: README.md");

  const fs::path linked = dir_ / "linked";
  Write(linked / "catalog.yaml", CatalogYAML("dev-lift", "robosuite-1.5"));
  fs::create_directories(linked / "authoring");
  // The link has an accepted extension and points to a valid catalog file, so it is refused purely
  // for being a link. The message gives its path relative to the source folder.
  fs::create_symlink(linked / "catalog.yaml", linked / "authoring" / "extra.yaml");
  refused = Copy(linked, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "开发场景目录不能包含符号链接: authoring/extra.yaml");

  const fs::path broken = dir_ / "broken";
  // The name is accepted but the list is never closed, so this gets past the file rules and fails
  // when the catalog is read.
  Write(broken / "catalog.yaml", "entries: [\n");
  EXPECT_FALSE(Copy(broken, false));
  // Nothing of the refused copies is left, in the catalogs or the work folder.
  EXPECT_THAT(Names(catalogs_), IsEmpty());
  // Also proves that the work folder exists by now, since Names throws on a missing one.
  EXPECT_THAT(Names(work_), IsEmpty());

  // Extensions compare in lower case; the copy is private to the user.
  const fs::path good = dir_ / "good";
  Write(good / "catalog.yaml", CatalogYAML("dev-lift", "robosuite-1.5"));
  // Not a catalog by its content, yet it is copied along, because a file beside catalog.yaml is
  // accepted by its extension.
  Write(good / "SCENE.YAML", "notes: {}\n");
  Write(good / "previews" / "lift.PNG", "png");
  ASSERT_TRUE(Copy(good, false));
  EXPECT_THAT(Names(target_), ElementsAre("SCENE.YAML", "catalog.yaml", "previews"));
  EXPECT_EQ(Mode(target_ / "catalog.yaml"), 0600u);
  EXPECT_EQ(Mode(target_ / "previews"), 0700u);
  // The bytes are no real image; previews are copied as they are, without being decoded.
  EXPECT_EQ(serverproc::ReadFile(target_ / "previews" / "lift.PNG"), "png");
  EXPECT_THAT(Names(catalogs_), ElementsAre("dev-robosuite-1.5"));
  EXPECT_THAT(Names(work_), IsEmpty());
}

TEST_F(DevelopmentCatalogTest, ReplacingSwapsTheWholeCatalogOrNothing) {
  const fs::path first = dir_ / "first";
  Write(first / "catalog.yaml", CatalogYAML("dev-first", "robosuite-1.5"));
  // Marks the old catalog: the second source has no such file, so its presence shows later which
  // catalog is installed, and whether a replacement merged the two.
  Write(first / "first.json", "{}");
  ASSERT_TRUE(Copy(first, false));

  const fs::path second = dir_ / "second";
  Write(second / "catalog.yaml", CatalogYAML("dev-second", "robosuite-1.5"));
  // Without replace an existing target is refused even though the new source is valid.
  auto exists = Copy(second, false);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().Message(), "开发场景目录已存在；请先使用同一 installation 修复流程");

  // A copy its check refuses leaves the installed catalog as it was.
  auto wanting = Copy(second, true, [](const simulation::SceneCatalogService& catalog) -> core::Status {
    // The check receives the loaded copy before it is installed. The only scene is for
    // robosuite-1.5, so the list for the libero profile is empty, and the check's own message
    // comes back unchanged.
    if (catalog.List("libero-robosuite-1.4").empty()) return core::Fail("开发场景目录没有兼容条目");
    return core::Ok();
  });
  ASSERT_FALSE(wanting);
  EXPECT_EQ(wanting.error().Message(), "开发场景目录没有兼容条目");
  EXPECT_THAT(Names(target_), ElementsAre("catalog.yaml", "first.json"));

  // A ".previous" left by an interrupted swap goes; the old catalog is
  // replaced whole.
  Write(work_ / "dev-robosuite-1.5.previous" / "stale.yaml", "x: 1\n");
  ASSERT_TRUE(Copy(second, true));
  // first.json is gone, so the old folder was exchanged as a whole and not overwritten file by
  // file.
  EXPECT_THAT(Names(target_), ElementsAre("catalog.yaml"));
  EXPECT_THAT(serverproc::ReadFile(target_ / "catalog.yaml"), HasSubstr("dev-second"));
  EXPECT_THAT(Names(catalogs_), ElementsAre("dev-robosuite-1.5"));
  // Both the stale ".previous" and the catalog that was just set aside are removed once the swap
  // has succeeded.
  EXPECT_THAT(Names(work_), IsEmpty());
}

}  // namespace
}  // namespace talveron::cli::runtime_install_test
