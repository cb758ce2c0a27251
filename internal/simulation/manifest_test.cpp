/*
 * Pins down how manifests are parsed, validated, loaded from folders and trees, and written back
 * as YAML. The parser tables take a valid text from ProcessManifest or PackManifest, change a
 * detail with Edit and compare the exact message or derived status, so error wording and the text
 * of those helpers are part of what is checked. The folder tests write such texts into a TempDir
 * and look at the resulting catalog or error. Environment variables and, in one test, the working
 * directory influence results and belong to the whole process, so the tests set them for a limited
 * scope.
 */
#include "internal/simulation/manifest.h"
#include "internal/simulation/manifest_write.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/simulation/catalog.h"
#include "internal/simulation/file_tree.h"
#include "internal/simulation/installation_service.h"
#include "internal/simulation/simulation_testing.h"

namespace talveron::simulation {
namespace {

using namespace std::string_literals;

using testing::Edit;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::PackManifest;
using testing::ProcessManifest;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;

// Keeps the order of List(), so an ElementsAre on the result checks the sorting as well as the set
// of ids.
std::vector<std::string> Ids(const RuntimeInstallationCatalog& catalog) {
  std::vector<std::string> ids;
  for (const auto& r : catalog.List()) ids.push_back(r.installation_id);
  return ids;
}

// The id goes in with blanks around it and must come out trimmed. An enabled manifest with nothing
// to complain about ends up "offline" with an empty diagnostic.
TEST(ParseRuntimeInstallation, AcceptsAValidManifestAndNormalisesIt) {
  auto r = ParseRuntimeInstallation(ProcessManifest("  dev-x  "), "/m/dev.yaml");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->installation_id, "dev-x");
  EXPECT_EQ(r->endpoint, "http://127.0.0.1:18090");
  EXPECT_EQ(r->source_file, "/m/dev.yaml");
  EXPECT_EQ(r->status, "offline");
  EXPECT_EQ(r->diagnostic, "");
  EXPECT_EQ(r->installed_version, "1.0");
  EXPECT_THAT(r->command, ElementsAre("/srv/runtime/bin/run", "--serve"));
  EXPECT_THAT(r->profile.capabilities.viewer_camera_modes, ElementsAre("free"));
  EXPECT_EQ(r->hardware_requirements.at("cpu"), "x86_64");
}

TEST(ParseRuntimeInstallation, RefusesBadInputWithItsMessage) {
  const std::string good = ProcessManifest("dev-x");
  struct Case {
    std::string name;
    std::string data;
    std::string message;  // the whole text, or its beginning when prefix
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"empty file", "", "解析 Runtime 安装清单失败: 内容为空，没有 YAML 文档"},
      {"comments only", "# nothing here\n", "解析 Runtime 安装清单失败: 内容为空，没有 YAML 文档"},
      {"unknown key", good + "status: ready\n", "解析 Runtime 安装清单失败: 第 25 行：未知字段 \"status\""},
      {"unknown nested key", "profile:\n  colour: red\n",
       "解析 Runtime 安装清单失败: 第 2 行：未知字段 \"profile.colour\""},
      {"unknown mount key", "asset_data_mounts:\n  - kind: a\n    size: 3\n",
       "解析 Runtime 安装清单失败: 第 3 行：未知字段 \"asset_data_mounts[0].size\""},
      {"wrong type", "enabled: yes\n", "解析 Runtime 安装清单失败: 第 1 行：enabled: 无法把 !!str \"yes\" 读作布尔值"},
      {"list for text", "endpoint: [a]\n", "解析 Runtime 安装清单失败: 第 1 行：endpoint: 无法把 !!seq 读作字符串"},
      {"repeated key", "enabled: true\nenabled: false\n",
       "解析 Runtime 安装清单失败: 第 2 行：映射键 \"enabled\" 已在第 1 行定义"},
      {"root list", "- a\n", "解析 Runtime 安装清单失败: 第 1 行：无法把 !!seq 读作映射"},
      {"syntax", "profile: [a\n", "解析 Runtime 安装清单失败: yaml 语法错误: ", true},
      {"NUL byte", "installation_id: a\0b\n"s, "解析 Runtime 安装清单失败: 内容含有 NUL 字节"},
      {"invalid UTF-8", "installation_id: \xff\n", "解析 Runtime 安装清单失败: 内容不是合法的 UTF-8 文本"},
      {"schema version", "schema_version: 3\n", "Runtime 安装清单无效: schema_version 只支持 1 或 2"},
      {"missing id", "schema_version: 1\n",
       "Runtime 安装清单无效: installation_id、profile_id、engine 和 loader 不能为空"},
      {"upper-case id", ProcessManifest("Dev-X"),
       "Runtime 安装清单无效: installation_id 和 profile_id 只能使用小写字母、数字、点、下划线与连字符"},
      {"unknown launch mode", Edit(good, "launch_mode: process", "launch_mode: ssh"),
       "Runtime 安装清单无效: launch_mode \"ssh\" 不受支持"},
      {"environment ref prefix", Edit(good, ": TALVERON_MUJOCO_GL", ": talveron_MUJOCO_GL"),
       "Runtime 安装清单无效: environment_refs 必须把固定变量名映射到 TALVERON_ 环境变量"},
  };
  for (const auto& c : cases) {
    auto r = ParseRuntimeInstallation(c.data, "");
    // Ends the test at the first row that parses by mistake, because the checks below read
    // error().
    ASSERT_FALSE(r) << c.name;
    if (c.prefix) {
      EXPECT_THAT(r.error().Message(), StartsWith(c.message)) << c.name;
    } else {
      EXPECT_EQ(r.error().Message(), c.message) << c.name;
    }
  }
}

TEST(ParseRuntimeInstallation, RefusesAnAliasBomb) {
  // Ten scalars under a, then nine lines that each list the previous anchor ten times. Expanded, b
  // holds 100 scalars, e holds 100000 and j ten thousand million, from a text of only ten short
  // lines. The limit therefore has to count expanded nodes, not bytes or written nodes.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    // The character before c names the previous anchor: the line for 'b' is "b: &b [*a, *a, ...]".
    // The subtraction yields an int, hence the cast back to char.
    bomb += fmt::format("{}: &{} [*{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}]\n", c, c,
                        fmt::arg("p", std::string(1, static_cast<char>(c - 1))));
  }
  auto r = ParseRuntimeInstallation(bomb, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "解析 Runtime 安装清单失败: YAML 文档展开后超过 100000 个节点");
}

TEST(ParseRuntimeInstallation, ReadsOnlyTheFirstDocument) {
  // The second document has an unclosed bracket, so reading on past the first one would turn this
  // success into a syntax error.
  auto r = ParseRuntimeInstallation(ProcessManifest("dev-x") + "---\nnot: [valid\n", "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->installation_id, "dev-x");
}

TEST(ParseRuntimeInstallation, DerivesStatuses) {
  const std::string m = ProcessManifest("dev-x");
  struct Case {
    std::string name;
    std::string data;
    std::string status;
    std::string diagnostic;
  };
  // These rows describe installations that cannot run, yet parsing succeeds and the problem lands
  // in status and diagnostic. Being disabled wins over other findings: launch mode ssh is refused
  // in an enabled manifest but gives plain "disabled" with no diagnostic here. A command whose
  // first word is blank counts as missing. The last row uses the replacement text to slip in an
  // extra image line.
  const std::vector<Case> cases = {
      {"disabled with a bad launch mode",
       Edit(Edit(m, "enabled: true", "enabled: false"), "launch_mode: process", "launch_mode: ssh"), "disabled", ""},
      {"no command", Edit(m, "command:\n  - /srv/runtime/bin/run\n  - --serve\n", "command: []\n"), "failed",
       "安装清单缺少 command"},
      {"blank command", Edit(m, "- /srv/runtime/bin/run", "- \" \""), "failed", "安装清单缺少 command"},
      {"no workdir", Edit(m, "workdir: /srv/runtime", "workdir: ${TALVERON_SIM_TEST_UNSET}"), "failed",
       "workdir 环境引用尚未配置"},
      {"remote without URL", Edit(Edit(m, "launch_mode: process", "launch_mode: remote"), "http://", "ftp://"),
       "failed", "remote endpoint 必须是 http(s) URL"},
      {"remote over https", Edit(Edit(m, "launch_mode: process", "launch_mode: remote"), "http://", "https://"),
       "offline", ""},
      {"container without image", Edit(m, "launch_mode: process", "launch_mode: container"), "failed",
       "container 安装必须声明 image 和 endpoint"},
      {"container", Edit(m, "launch_mode: process", "launch_mode: container\nimage: talveron/runtime:1"), "offline",
       ""},
  };
  // Makes the no-workdir row independent of the environment the tests are started from.
  ScopedEnv unset("TALVERON_SIM_TEST_UNSET", std::nullopt);
  for (const auto& c : cases) {
    auto r = ParseRuntimeInstallation(c.data, "");
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->diagnostic, c.diagnostic) << c.name;
  }
}

TEST(ParseRuntimeInstallation, ResolvesTheWorkdirReference) {
  std::string manifest =
      Edit(ProcessManifest("dev-x"), "workdir: /srv/runtime", "workdir: ${TALVERON_SIM_TEST_WORKDIR}");
  // Has to be set before the parse, which is when the reference is resolved. The surrounding
  // blanks are trimmed from the value, and the stored workdir is the resolved path rather than the
  // reference.
  ScopedEnv workdir("TALVERON_SIM_TEST_WORKDIR", "  /srv/checkout  ");
  auto r = ParseRuntimeInstallation(manifest, "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->workdir, "/srv/checkout");
  EXPECT_EQ(r->status, "offline");
}

TEST(ParseRuntimeInstallation, RuntimePackEndpointMustBeLoopbackHTTPWithPort) {
  struct Case {
    std::string endpoint;
    bool ok;
    std::string stored;
  };
  // A pack endpoint needs plain http, a loopback host and a port; the refused rows break one of
  // these at a time. A colon with nothing after it does not count as a port. The first row also
  // shows that a trailing slash is dropped before storing. The stored column matters for accepted
  // rows only.
  const std::vector<Case> cases = {
      {"http://[::1]:8090/", true, "http://[::1]:8090"},
      {"http://127.0.0.1:8090", true, "http://127.0.0.1:8090"},
      {"http://localhost:8090", true, "http://localhost:8090"},
      {"https://127.0.0.1:8090", false, ""},
      {"http://10.0.0.5:8090", false, ""},
      {"http://runtime.example:8090", false, ""},
      {"http://localhost", false, ""},
      {"http://127.0.0.1:", false, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseRuntimeInstallation(PackManifest("pack-x", c.endpoint), "");
    if (c.ok) {
      ASSERT_TRUE(r) << c.endpoint << ": " << r.error().Message();
      EXPECT_EQ(r->endpoint, c.stored);
    } else {
      ASSERT_FALSE(r) << c.endpoint;
      EXPECT_EQ(r.error().Message(),
                "Runtime 安装清单无效: Runtime Pack 本机 endpoint 必须是带端口的 loopback http URL")
          << c.endpoint;
    }
  }
}

// The command comes from joining environment_path, "bin" and the executable that belongs to runner
// native-mujoco; the environment folder also becomes the workdir. A change to the runner table or
// to the paths in PackManifest shows up here.
TEST(ParseRuntimeInstallation, RuntimePackGetsItsCommandFromTheRunner) {
  auto r = ParseRuntimeInstallation(PackManifest("pack-x", "http://127.0.0.1:8090"), "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(r->command, ElementsAre("/opt/packs/native/env/bin/plugin-mujoco"));
  EXPECT_EQ(r->workdir, "/opt/packs/native/env");
  EXPECT_TRUE(r->environment_refs.empty());
  EXPECT_EQ(r->status, "offline");
}

TEST(ParseRuntimeInstallation, RuntimePackRules) {
  const std::string base = PackManifest("pack-x", "http://127.0.0.1:8090");
  auto edit = [&](std::string_view from, std::string_view to) { return Edit(base, from, to); };
  struct Case {
    std::string name;
    std::string data;
    std::string message;  // "" for valid
  };
  // Messages are listed without the common prefix, which the loop adds. Paths must already be in
  // cleaned form: "/opt/x/../env" and a trailing slash are refused, not repaired. In a version a
  // leading zero such as 02 is invalid, while a dotted suffix such as -rc.1 is accepted. Licences
  // are compared after trimming, so "apache-2.0" and " apache-2.0 " are duplicates. Setting
  // development lifts the need for a pack_path.
  const std::vector<Case> cases = {
      {"no pack path", edit("pack_path: /opt/packs/native/pack\n", ""),
       "正式安装缺少 pack_id、pack_version、runner 或 environment_path"},
      {"development without pack path", edit("pack_path: /opt/packs/native/pack\n", "development: true\n"), ""},
      {"leading zero", edit("pack_version: 1.2.3", "pack_version: 1.02.3"), "pack_id 或 pack_version 无效"},
      {"two numbers", edit("pack_version: 1.2.3", "pack_version: 1.2"), "pack_id 或 pack_version 无效"},
      {"dotted suffix", edit("pack_version: 1.2.3", "pack_version: 1.2.3-rc.1"), ""},
      {"relative environment", edit("environment_path: /opt/packs/native/env", "environment_path: opt/env"),
       "environment_path 必须是规范绝对路径"},
      {"uncleaned environment", edit("environment_path: /opt/packs/native/env", "environment_path: /opt/x/../env"),
       "environment_path 必须是规范绝对路径"},
      {"trailing slash pack path", edit("pack_path: /opt/packs/native/pack", "pack_path: /opt/packs/native/pack/"),
       "pack_path 必须是规范绝对路径"},
      {"scene catalog path", edit("pack_path: /opt/packs/native/pack", "pack_path: /opt/p\nscene_catalog_path: c.json"),
       "scene_catalog_path 必须是规范绝对路径"},
      {"unknown runner", edit("runner: native-mujoco", "runner: gazebo"), "Runtime runner \"gazebo\" 不受支持"},
      {"unknown content", edit("mujoco_assets:", "textures:"), "未知 Runtime content_ref: textures"},
      {"relative content", edit("mujoco_assets: /opt/packs/native/assets", "mujoco_assets: assets"),
       "Runtime content_ref mujoco_assets 必须是绝对路径"},
      {"duplicate licences", edit("[apache-2.0]", "[apache-2.0, \" apache-2.0 \"]"),
       "accepted_licenses 不能包含空值或重复值"},
      {"launch mode", edit("launch_mode: process", "launch_mode: uv"),
       "Runtime Pack 本机安装的 launch_mode 必须为 process"},
  };
  for (const auto& c : cases) {
    auto r = ParseRuntimeInstallation(c.data, "");
    // An empty message marks a row that must parse.
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), "Runtime 安装清单无效: " + c.message) << c.name;
    }
  }
}

TEST(RuntimeTables, RunnerAndContentEnvironment) {
  // Two runner names share one executable; only native-mujoco, tested above, has its own in these
  // tests.
  EXPECT_EQ(*RuntimeRunnerExecutable("/e", "robosuite-1.5"), "/e/bin/talveron-sim-runtime");
  EXPECT_EQ(*RuntimeRunnerExecutable("/e", "libero-robosuite-1.4"), "/e/bin/talveron-sim-runtime");
  EXPECT_EQ(RuntimeContentEnvironmentName("x").error().Message(), "未知 Runtime content_ref: x");
  auto env = RuntimeContentEnvironment({{"libero_source", "/l"}, {"franka_model", "/f"}});
  ASSERT_TRUE(env);
  // The order follows the finished entries, not the content keys, so the fixed MUJOCO_GL entry
  // falls between F and T. It is present even without any content reference, as the next check
  // shows.
  EXPECT_THAT(*env, ElementsAre("FRANKA_MODEL_ROOT=/f", "MUJOCO_GL=glfw", "TALVERON_LIBERO_ROOT=/l"));
  EXPECT_THAT(*RuntimeContentEnvironment({}), ElementsAre("MUJOCO_GL=glfw"));
  // A blank value is refused as a path that is not absolute instead of being skipped.
  EXPECT_EQ(RuntimeContentEnvironment({{"r1pro_model", "  "}}).error().Message(),
            "Runtime content_ref r1pro_model 必须是绝对路径");
}

TEST(Paths, CanonicalAbsolute) {
  EXPECT_TRUE(IsCanonicalAbsolutePath("/opt/env"));
  EXPECT_TRUE(IsCanonicalAbsolutePath("/"));
  // Repeated slashes, dot segments and a trailing slash each differ from the cleaned form; the
  // other entries do not begin with a slash.
  for (const char* bad : {"opt/env", "/opt//env", "/opt/./env", "/opt/env/", "/opt/../env", "", "C:\\env"}) {
    EXPECT_FALSE(IsCanonicalAbsolutePath(bad)) << bad;
  }
  EXPECT_EQ(CleanPath("configs/./runtimes.d/"), "configs/runtimes.d");
  // The first ".." after a cancels it, and the second has nothing left to cancel, so it joins the
  // leading one: "../../b".
  EXPECT_EQ(CleanPath("../a/../../b"), "../../b");
}

// Substitution happens only when the reference is the entire text. With a prefix, or with no name
// between the braces, the text comes back untouched.
TEST(ResolveEnvReference, OnlyWholeReferences) {
  ScopedEnv v("TALVERON_SIM_TEST_REF", " value ");
  EXPECT_EQ(ResolveEnvReference("${TALVERON_SIM_TEST_REF}"), "value");
  EXPECT_EQ(ResolveEnvReference("x${TALVERON_SIM_TEST_REF}"), "x${TALVERON_SIM_TEST_REF}");
  EXPECT_EQ(ResolveEnvReference("${}"), "${}");
  EXPECT_EQ(ResolveEnvReference("/plain"), "/plain");
}

TEST(LoadRuntimeInstallations, TakesYamlAndYmlFilesOnly) {
  TempDir dir;
  dir.Write("a.yaml", ProcessManifest("inst-a"));
  dir.Write("b.yml", ProcessManifest("inst-b"));
  // Broken YAML on purpose: if the upper-case ending were matched, the whole load would fail
  // instead of listing one more id.
  dir.Write("c.YAML", "not: [a manifest");
  dir.Write("notes.txt", "hello");
  // A folder whose own name ends in .yaml is passed over without an error, and the manifest inside
  // it is not found, so the search does not descend. A leading dot, by contrast, does not hide a
  // file.
  dir.Write("folder.yaml/inner.yaml", ProcessManifest("inst-inner"));
  dir.Write(".hidden.yaml", ProcessManifest("inst-hidden"));
  auto catalog = LoadRuntimeInstallations(dir.path());
  ASSERT_TRUE(catalog) << catalog.error().Message();
  EXPECT_THAT(Ids(**catalog), ElementsAre("inst-a", "inst-b", "inst-hidden"));
  EXPECT_EQ((*catalog)->Get("inst-a")->source_file, (dir.path() / "a.yaml").string());
}

TEST(LoadRuntimeInstallations, RefusesASymlinkedManifest) {
  TempDir dir;
  // The target is a valid manifest, so the link itself is the only reason to refuse. Its .txt name
  // and subfolder keep it from being picked up directly. Unlike a folder with a matching name, a
  // matching link makes the load fail.
  auto target = dir.Write("real/manifest.txt", ProcessManifest("inst-a"));
  ASSERT_EQ(::symlink(target.c_str(), (dir.path() / "x.yaml").c_str()), 0);
  auto catalog = LoadRuntimeInstallations(dir.path());
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().Message(), "Runtime 安装清单 " + (dir.path() / "x.yaml").string() +
                                           " 无效: Runtime 安装清单必须是普通文件，不能是目录或符号链接");
}

TEST(LoadRuntimeInstallations, RefusesARepeatedId) {
  TempDir dir;
  // The ids clash although the file names differ, and the message names the id rather than either
  // file.
  dir.Write("z.yaml", ProcessManifest("same-id"));
  dir.Write("a.yaml", ProcessManifest("same-id"));
  auto catalog = LoadRuntimeInstallations(dir.path());
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().Message(), "Runtime installation_id 重复: same-id");
}

TEST(LoadRuntimeInstallations, NamesTheInvalidFile) {
  TempDir dir;
  dir.Write("a.yaml", ProcessManifest("inst-a"));
  dir.Write("b.yaml", "schema_version: 9\n");
  auto catalog = LoadRuntimeInstallations(dir.path());
  ASSERT_FALSE(catalog);
  // The message has two layers: the folder loader adds the file's path, then comes the validator's
  // own text. The valid a.yaml does not save the load; no partial catalog is returned.
  EXPECT_EQ(catalog.error().Message(), "Runtime 安装清单 " + (dir.path() / "b.yaml").string() +
                                           " 无效: Runtime 安装清单无效: schema_version 只支持 1 或 2");
}

TEST(LoadRuntimeInstallations, EmptyAndMissingFolders) {
  TempDir dir;
  // An existing folder without manifests gives an empty catalog, whereas a folder that cannot be
  // read is an error. The tree variant below treats the first case as an error too.
  auto empty = LoadRuntimeInstallations(dir.path());
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->List().empty());
  auto missing = LoadRuntimeInstallations(dir.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("读取 Runtime 安装清单目录失败: "));
}

TEST(BuiltinInstallations, LoadInIdOrderWithoutSourceFiles) {
  // With the variable unset the built-in entries cannot resolve their workdir. They still load and
  // stay listed, as "failed" with a diagnostic, so an unconfigured machine gets a catalog instead
  // of an error.
  ScopedEnv workdir("TALVERON_MUJOCO_WORKDIR", std::nullopt);
  auto catalog = LoadRuntimeInstallationsFS(BuiltinTemplates(), "runtimes.d");
  ASSERT_TRUE(catalog) << catalog.error().Message();
  EXPECT_THAT(Ids(**catalog), ElementsAre("local-libero-1-4", "local-native-mujoco", "local-robosuite-1-5"));
  for (const auto& r : (*catalog)->List()) {
    EXPECT_EQ(r.source_file, "") << r.installation_id;
    EXPECT_EQ(r.status, "failed") << r.installation_id;
    EXPECT_EQ(r.diagnostic, "workdir 环境引用尚未配置") << r.installation_id;
    EXPECT_TRUE(r.development);
    EXPECT_EQ(r.launch_mode, "uv");
    EXPECT_EQ(r.hardware_requirements.at("cpu"), "x86_64");
  }
  auto native = (*catalog)->Get("local-native-mujoco");
  EXPECT_EQ(native->endpoint, "http://127.0.0.1:8090");
  EXPECT_THAT(native->command, ElementsAre("uv", "run", "--frozen", "plugin-mujoco"));
  EXPECT_EQ(native->installed_version, "0.4.0-dev");
  ASSERT_EQ(native->asset_data_mounts.size(), 1u);
  // The mount source is still the reference as written, unlike workdir, whose reference is
  // resolved during validation.
  EXPECT_EQ(native->asset_data_mounts[0].source, "${TALVERON_MUJOCO_ASSET_ROOT}");
  EXPECT_EQ((*catalog)->Get("local-libero-1-4")->profile.scene_kinds,
            (std::vector<std::string>{"libero", "libero_pro"}));
  EXPECT_EQ((*catalog)->Get("local-robosuite-1-5")->installed_version, "robosuite-1.5");
}

TEST(BuiltinInstallations, OfflineOnceTheWorkdirIsSet) {
  // Counterpart of the previous test: setting this one variable is enough to move the built-in
  // entries from "failed" to "offline".
  ScopedEnv workdir("TALVERON_MUJOCO_WORKDIR", "/srv/mujoco-runtime");
  auto catalog = LoadRuntimeInstallationsFS(BuiltinTemplates(), "runtimes.d");
  ASSERT_TRUE(catalog);
  for (const auto& v : (*catalog)->Views()) EXPECT_EQ(v.status, "offline") << v.installation_id;
}

TEST(BuiltinInstallations, TreeErrors) {
  // The folder exists but holds no manifest, which is different from the last check, where the
  // folder itself is absent from the tree.
  MemoryFileTree none(std::map<std::string, std::string>{{"runtimes.d/readme.txt", "x"}});
  EXPECT_EQ(LoadRuntimeInstallationsFS(none, "runtimes.d").error().Message(),
            "内置 Runtime 安装清单目录中没有 YAML 文件");
  MemoryFileTree bad(std::map<std::string, std::string>{{"runtimes.d/a.yaml", "schema_version: 0\n"}});
  // The path shown is the one inside the tree, as there is no file on disk to name.
  EXPECT_EQ(LoadRuntimeInstallationsFS(bad, "runtimes.d").error().Message(),
            "内置 Runtime 安装清单 runtimes.d/a.yaml 无效: Runtime 安装清单无效: schema_version 只支持 1 或 2");
  EXPECT_THAT(LoadRuntimeInstallationsFS(bad, "elsewhere").error().Message(),
              StartsWith("读取内置 Runtime 安装清单目录失败: "));
}

TEST(ConfiguredRuntimeInstallations, DefaultFolderFallsBackToTheBuiltinSet) {
  TempDir dir;
  std::error_code ec;
  auto old = std::filesystem::current_path();
  // The folder names below are relative, so they are looked up in the empty temporary folder. The
  // working directory belongs to the process, which is why it is put back before the first ASSERT:
  // a failing one returns at once and would leave later tests in the wrong place.
  std::filesystem::current_path(dir.path());
  // Must run before the Write below creates the folder. The spelling cleans to
  // "configs/runtimes.d", the one path whose absence selects the built-in set; the equally absent
  // "other/runtimes.d" is an error. Once the default folder exists, its manifests replace the
  // built-in ones rather than adding to them.
  auto builtin = ConfiguredRuntimeInstallations("./configs//runtimes.d/");
  auto missing = ConfiguredRuntimeInstallations("other/runtimes.d");
  dir.Write("configs/runtimes.d/a.yaml", ProcessManifest("inst-a"));
  auto folder = ConfiguredRuntimeInstallations("configs/runtimes.d");
  std::filesystem::current_path(old);
  ASSERT_TRUE(builtin) << builtin.error().Message();
  EXPECT_EQ(builtin.value()->List().size(), 3u);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("读取 Runtime 安装清单目录失败: "));
  ASSERT_TRUE(folder) << folder.error().Message();
  EXPECT_THAT(Ids(**folder), ElementsAre("inst-a"));
}

TEST(MarshalRuntimeInstallationYAML, ReadsBackTheSameRecord) {
  // The last text has the string "true" as its version. The writer has to quote it, since a plain
  // true is a boolean in YAML and would not read back as the same string.
  for (const auto& text :
       {ProcessManifest("dev-x"), PackManifest("pack-x", "http://127.0.0.1:8090"),
        Edit(ProcessManifest("dev-x"), "installed_version: \"1.0\"", "installed_version: \"true\"")}) {
    auto first = ParseRuntimeInstallation(text, "/m.yaml");
    ASSERT_TRUE(first) << first.error().Message();
    std::string yaml = MarshalRuntimeInstallationYAML(*first);
    auto again = ParseRuntimeInstallation(yaml, "/m.yaml");
    ASSERT_TRUE(again) << again.error().Message() << "\n" << yaml;
    // Holds only if normalising an already normalised record changes nothing. Both parses get the
    // same path because source_file is part of the record.
    EXPECT_EQ(*again, *first) << yaml;
  }
}

TEST(MarshalRuntimeInstallationYAML, KeyOrderAndOmittedKeys) {
  auto r = ParseRuntimeInstallation(ProcessManifest("dev-x"), "");
  ASSERT_TRUE(r);
  std::string yaml = MarshalRuntimeInstallationYAML(*r);
  EXPECT_THAT(yaml, StartsWith("schema_version: 1\ninstallation_id: dev-x\nprofile:\n"));
  // Searching for two neighbouring lines in one piece proves that nothing stands between them.
  EXPECT_THAT(yaml, HasSubstr("launch_mode: process\nendpoint: "));  // no pack keys, no development
  // Empty values of ordinary keys are still written, here an empty image and below an empty mount
  // list.
  EXPECT_THAT(yaml, HasSubstr("image: \"\"\ncommand:"));
  EXPECT_THAT(yaml, HasSubstr("asset_data_mounts: []\n"));
  EXPECT_THAT(yaml, HasSubstr("enabled: true\ninstalled_version: \"1.0\"\n"));
  // The parser refuses status as an unknown field, so writing the derived value would make the
  // output unreadable to it.
  EXPECT_EQ(yaml.find("status"), std::string::npos);
  // The colon matters: without it the search would also hit environment_refs.
  EXPECT_EQ(yaml.find("environment:"), std::string::npos);
}

}  // namespace
}  // namespace talveron::simulation
