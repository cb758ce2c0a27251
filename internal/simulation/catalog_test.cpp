/*
 * Exercises the chain that switches a runtime installation on or off, from the text edit of its
 * YAML manifest up to the HTTP answer. The lower tests check the edit, the atomic write and the
 * mode lookup alone. The fixture tests then load manifests from a temporary folder and drive the
 * catalog, comparing its records with the bytes left on disk. The service tests add a stopper in
 * front of the catalog, so a refused stop must leave the manifest alone. The last tests cover
 * request decoding and the mapping of error sentinels to status codes.
 */
#include "internal/simulation/catalog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/simulation/errors.h"
#include "internal/simulation/file_tree.h"
#include "internal/simulation/installation_service.h"
#include "internal/simulation/manifest.h"
#include "internal/simulation/manifest_edit.h"
#include "internal/simulation/simulation_testing.h"
#include "pkg/core/json.h"

namespace talveron::simulation {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ProcessManifest;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;

// Collects leftovers by the two temporary prefixes these tests pass or expect. A write that used
// another prefix would not be noticed here, so a new prefix must be added to the condition.
std::vector<std::string> TempFiles(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".runtime-installation-") || name.starts_with(".runtime-manifest-")) out.push_back(name);
  }
  return out;
}

// Compares whole output strings, so a change in spacing, comments or neighbouring keys fails as
// surely as a wrong value.
TEST(SetRuntimeManifestEnabled, ReplacesOnlyTheTopLevelValue) {
  struct Case {
    std::string name;
    std::string in;
    bool enabled;
    std::string out;
  };
  // The edit replaces just the scalar of the top-level key. With "enabled: &on true" the anchor
  // stays and the value becomes false, so the alias *on follows it. A tag or quotes go with the
  // old value: !!bool "true" becomes a plain false. An empty value gains a space and the new word,
  // and text from a second document on is cut off.
  const std::vector<Case> cases = {
      {"comment above kept", "a: 1\n# keep me\nenabled: true\nb: [x, y]  # flow\n", false,
       "a: 1\n# keep me\nenabled: false\nb: [x, y]  # flow\n"},
      {"comment after value kept", "enabled: false # off for now\n", true, "enabled: true # off for now\n"},
      {"tag and quotes replaced", "enabled: !!bool \"true\"\n", false, "enabled: false\n"},
      {"single quotes", "enabled: 'yes'\nx: 1\n", true, "enabled: true\nx: 1\n"},
      {"nested key untouched", "profile:\n    enabled: true\nenabled: true\n", false,
       "profile:\n    enabled: true\nenabled: false\n"},
      {"key inside a value list untouched", "list:\n  - enabled: true\nenabled: true\n", false,
       "list:\n  - enabled: true\nenabled: false\n"},
      {"complex key skipped", "? [enabled]\n: true\nenabled: true\n", false, "? [enabled]\n: true\nenabled: false\n"},
      {"empty value", "enabled:\nx: 1\n", true, "enabled: true\nx: 1\n"},
      {"later documents dropped", "enabled: true\n---\nenabled: true\n", false, "enabled: false\n"},
      {"anchor kept", "enabled: &on true\nother: *on\n", false, "enabled: &on false\nother: *on\n"},
  };
  for (const auto& c : cases) {
    auto out = SetRuntimeManifestEnabled(c.in, c.enabled);
    // The assertion comes before the dereference below, since a failed result holds no text to
    // compare.
    ASSERT_TRUE(out) << c.name << ": " << out.error().Message();
    EXPECT_EQ(*out, c.out) << c.name;
  }
}

// Empty text and a lone comment both hold zero documents, so they share the message about needing
// exactly one. A nested enabled key does not stand in for a missing top-level one, and a list as
// the value is refused instead of overwritten.
TEST(SetRuntimeManifestEnabled, Refusals) {
  struct Case {
    std::string in;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "Runtime 安装清单必须只有一个 YAML 文档"},
      {"# only a comment\n", "Runtime 安装清单必须只有一个 YAML 文档"},
      {"- enabled\n", "Runtime 安装清单根节点必须是对象"},
      {"name: x\nprofile:\n  enabled: true\n", "Runtime 安装清单缺少 enabled 字段"},
      {"enabled: [true]\n", "Runtime 安装清单的 enabled 字段必须是标量"},
  };
  for (const auto& c : cases) {
    auto out = SetRuntimeManifestEnabled(c.in, false);
    ASSERT_FALSE(out) << c.in;
    EXPECT_EQ(out.error().Message(), c.message) << c.in;
  }
  // The bracket opened on the first line is never closed, so parsing fails before any key is
  // looked for. Only the start of the message is compared, which leaves the parser's own wording
  // free.
  auto syntax = SetRuntimeManifestEnabled("a: [1\nenabled: true\n", false);
  ASSERT_FALSE(syntax);
  EXPECT_THAT(syntax.error().Message(), StartsWith("第 "));
}

TEST(WriteRuntimeManifestAtomic, WritesWithTheGivenModeAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto path = dir.Write("m.yaml", "old");
  // Starting from 0600 while asking for 0640 shows that the mode argument decides the result, not
  // the mode of the file being replaced.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(WriteRuntimeManifestAtomic(path, "new", ".runtime-installation-", 0640));
  EXPECT_EQ(dir.Read("m.yaml"), "new");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the nine permission bits and drops the file type bits that st_mode also
  // carries.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A missing target is created.
  ASSERT_TRUE(WriteRuntimeManifestAtomic(dir.path() / "fresh.yaml", "x", ".runtime-manifest-", 0640));
  EXPECT_EQ(dir.Read("fresh.yaml"), "x");
  // Both writes above succeeded with different prefixes, so one listing checks the cleanup of
  // each.
  EXPECT_THAT(TempFiles(dir.path()), IsEmpty());
}

TEST(ExistingManifestMode, KeepsTheFilesBitsAndRefusesAnythingButARegularFile) {
  TempDir dir;
  auto path = dir.Write("m.yaml", "old");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  auto mode = ExistingManifestMode(path);
  ASSERT_TRUE(mode) << mode.error().Message();
  EXPECT_EQ(*mode, 0640u);
  // A file without any permission bits is reported as 0600, so a rewrite cannot produce a manifest
  // its owner is unable to read. The value_or(0) below makes an error fail the comparison as well.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  EXPECT_EQ(ExistingManifestMode(path).value_or(0), 0600u);

  // The link points to a valid regular file and is still refused, so the check looks at the link
  // itself and not at its target.
  auto link = dir.path() / "link.yaml";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(ExistingManifestMode(link).error().Message(), "Runtime 安装清单必须是普通文件");
  EXPECT_EQ(ExistingManifestMode(dir.path()).error().Message(), "Runtime 安装清单必须是普通文件");
  // A missing file is a system error with its own prefix, distinct from the refusal of a wrong
  // file type.
  EXPECT_THAT(ExistingManifestMode(dir.path() / "missing.yaml").error().Message(), StartsWith("lstat "));
}

TEST(WriteRuntimeManifestAtomic, FailedWriteLeavesNoTemporaryFile) {
  // Root ignores the missing write permission, so the write would succeed and the test would prove
  // nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TempDir dir;
  auto path = dir.Write("m.yaml", "old");
  // Mode 0500 still allows listing and entering the folder but not creating a file in it, so the
  // very first step of the write fails.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  auto s = WriteRuntimeManifestAtomic(path, "new", ".runtime-installation-", 0640);
  // Write permission returns before the assertions, because a failed one leaves the test at once
  // and the folder's content could then not be deleted.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), StartsWith("创建 Runtime 安装清单临时文件失败: "));
  EXPECT_THAT(TempFiles(dir.path()), IsEmpty());
}

// Gives each test its own folder with two valid manifests and a catalog loaded from them. Tests
// that rewrite a file afterwards make disk and catalog differ on purpose, since the catalog keeps
// what it read in SetUp.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Write("dev.yaml", ProcessManifest("dev-x"));
    dir_.Write("other.yaml", ProcessManifest("other-y"));
    auto loaded = LoadRuntimeInstallations(dir_.path());
    // A fatal failure in SetUp keeps the test body from running, so the bodies may use catalog_
    // without a null check.
    ASSERT_TRUE(loaded) << loaded.error().Message();
    catalog_ = std::move(*loaded);
  }

  TempDir dir_;
  std::filesystem::path path_;
  std::unique_ptr<RuntimeInstallationCatalog> catalog_;
};

TEST_F(CatalogTest, DisablingKeepsTheCommentAndShowsDisabled) {
  // An observation is recorded first to show that disabled outranks it, both in the returned view
  // and in a later View.
  catalog_->ObserveStatus("dev-x", "failed", "boom");
  auto view = catalog_->SetEnabled("dev-x", false);
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_FALSE(view->enabled);
  EXPECT_EQ(view->status, "disabled");
  std::string want = ProcessManifest("dev-x");
  // The 13 is the length of "enabled: true", so the expected text differs from the original
  // manifest in that one value.
  want.replace(want.find("enabled: true"), 13, "enabled: false");
  EXPECT_EQ(dir_.Read("dev.yaml"), want);
  EXPECT_THAT(dir_.Read("dev.yaml"),
              HasSubstr("# Switched off by the operator when the lab's GPU is busy.\nenabled: false"));
  EXPECT_THAT(TempFiles(dir_.path()), IsEmpty());
  EXPECT_EQ(catalog_->View("dev-x")->status, "disabled");
  EXPECT_FALSE(catalog_->Get("dev-x")->enabled);

  // Enabling again drops no observation that is not there and shows the
  // derived status.
  auto back = catalog_->SetEnabled("dev-x", true);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->status, "offline");
  // Switching off and on again restores the file byte for byte.
  EXPECT_EQ(dir_.Read("dev.yaml"), ProcessManifest("dev-x"));
}

TEST_F(CatalogTest, SameValueWritesNothingAndKeepsTheObservation) {
  catalog_->ObserveStatus("dev-x", "failed", "boom");
  auto before = std::filesystem::last_write_time(path_);
  // Text that cannot be parsed acts as a tripwire: if the call read or rewrote the file, it would
  // fail or change these bytes.
  dir_.Write("dev.yaml", "not even YAML: [");  // untouched, so never read
  auto view = catalog_->SetEnabled("dev-x", true);
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(view->status, "offline");  // the derived status
  EXPECT_EQ(dir_.Read("dev.yaml"), "not even YAML: [");
  (void)before;
  // The returned view carried the derived status, but the stored observation survives, since a
  // call that changes nothing must not discard what was last seen.
  EXPECT_EQ(catalog_->View("dev-x")->status, "failed");
  EXPECT_EQ(catalog_->View("dev-x")->diagnostic, "boom");
}

TEST_F(CatalogTest, RewriteThatWouldNotLoadWritesNothing) {
  // The file changed since start-up: its launch mode is no longer valid, so
  // the enabled copy would stop the next start.
  std::string changed = ProcessManifest("dev-x");
  // The 20 is the length of "launch_mode: process". The result is still well-formed YAML, so the
  // refusal below comes from validating the manifest and not from parsing it.
  changed.replace(changed.find("launch_mode: process"), 20, "launch_mode: ssh");
  changed.replace(changed.find("enabled: true"), 13, "enabled: false");
  dir_.Write("dev.yaml", changed);
  // Disabling is accepted although the launch mode is unsupported. It also makes the following
  // call a real change; with the record still enabled, that call would return early and never
  // reach the validation.
  ASSERT_TRUE(catalog_->SetEnabled("dev-x", false));  // now disabled in the catalog
  auto r = catalog_->SetEnabled("dev-x", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Runtime 安装清单无效: launch_mode \"ssh\" 不受支持");
  // The refused copy reached neither the manifest nor a leftover temporary file, and the record
  // below stays disabled to match.
  EXPECT_EQ(dir_.Read("dev.yaml"), changed);
  EXPECT_THAT(TempFiles(dir_.path()), IsEmpty());
  EXPECT_FALSE(catalog_->Get("dev-x")->enabled);
}

// Breaks the manifest on disk in several ways after it was loaded and expects each failed edit to
// leave both file and record as they were.
TEST_F(CatalogTest, RefusalsLeaveTheFile) {
  dir_.Write("dev.yaml", "");
  EXPECT_EQ(catalog_->SetEnabled("dev-x", false).error().Message(), "Runtime 安装清单必须只有一个 YAML 文档");
  std::string no_key = ProcessManifest("dev-x");
  // Removes the whole line, with 14 characters counting the line break, so no empty line remains.
  no_key.replace(no_key.find("enabled: true\n"), 14, "");
  dir_.Write("dev.yaml", no_key);
  EXPECT_EQ(catalog_->SetEnabled("dev-x", false).error().Message(), "Runtime 安装清单缺少 enabled 字段");
  EXPECT_EQ(dir_.Read("dev.yaml"), no_key);
  std::filesystem::remove(path_);
  // A folder under the manifest's name makes reading fail. Only the prefix is compared, because
  // the rest is the system's text.
  std::filesystem::create_directory(path_);
  EXPECT_THAT(catalog_->SetEnabled("dev-x", false).error().Message(), StartsWith("读取 Runtime 安装清单失败: "));
  auto unknown = catalog_->SetEnabled("nope", false);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(core::Is(unknown.error(), ErrNotFound));
  EXPECT_EQ(unknown.error().Message(), "仿真资源不存在: Runtime installation 不存在: nope");
  // After all the refusals above the record still says enabled, so memory changes only once the
  // file has been written.
  EXPECT_TRUE(catalog_->Get("dev-x")->enabled);
}

TEST_F(CatalogTest, ObservationsAndLookups) {
  // An observation for an unknown id is dropped silently and must not create an entry that View
  // would then find.
  catalog_->ObserveStatus("missing", "ready", "");
  EXPECT_TRUE(core::Is(catalog_->View("missing").error(), ErrNotFound));
  catalog_->ObserveStatus("dev-x", "failed", "no GPU");
  EXPECT_EQ(catalog_->View("dev-x")->status, "failed");
  EXPECT_EQ(catalog_->View("dev-x")->diagnostic, "no GPU");
  EXPECT_EQ(catalog_->Get("dev-x")->status, "offline");  // records keep the derived status
  // A later observation replaces the earlier one entirely: the empty diagnostic clears "no GPU"
  // instead of leaving it beside the ready status.
  catalog_->ObserveStatus("dev-x", "ready", "");
  EXPECT_EQ(catalog_->View("dev-x")->status, "ready");
  EXPECT_EQ(catalog_->View("dev-x")->diagnostic, "");
  auto views = catalog_->Views();
  ASSERT_EQ(views.size(), 2u);
  // The order is fixed: dev-x comes before other-y, which has no observation and so shows the
  // derived offline.
  EXPECT_EQ(views[0].installation_id, "dev-x");
  EXPECT_EQ(views[1].status, "offline");
  EXPECT_EQ(catalog_->ByProfile("dev-profile")->profile.runtime_profile_id, "dev-profile");
  auto none = catalog_->ByProfile("nope");
  EXPECT_EQ(none.error().Message(), "仿真资源不存在: Runtime profile 不存在: nope");
}

TEST(RuntimeInstallationView, JSONForm) {
  // Only some fields are filled, so the full text below shows which empty ones are left out, such
  // as pack_id and diagnostic, and which are written anyway, such as enabled as false and the
  // empty lists as null.
  RuntimeInstallation r;
  r.installation_id = "a";
  r.profile.runtime_profile_id = "p";
  r.profile.name = "P";
  r.profile.engine = "mujoco";
  r.profile.loader = "native";
  r.launch_mode = "uv";
  r.status = "offline";
  // The endpoint and the command are set to recognisable values because the public form must
  // contain neither.
  r.endpoint = "http://secret:1";
  r.command = {"secret"};
  EXPECT_EQ(core::Marshal(ToJson(PublicView(r))),
            R"({"installation_id":"a","profile_id":"p","name":"P","engine":"mujoco","loader":"native",)"
            R"("launch_mode":"uv","enabled":false,"status":"offline","capabilities":{"editable_scene":false,)"
            R"("native_evaluator":false,"viewer":false,"viewer_camera_modes":null,"scene_step":false,)"
            R"("scene_reset":false,"robot_models":null,"sensor_kinds":null}})");
  // With the optional fields filled, each must now appear under its key.
  r.pack_id = "pk";
  r.pack_version = "1.0.0";
  r.development = true;
  r.installed_version = "v";
  r.diagnostic = "d";
  r.hardware_requirements = {{"cpu", "x86_64"}};
  r.profile.capabilities.robot_models = {"m"};
  auto j = ToJson(PublicView(r));
  EXPECT_EQ(j["pack_id"], "pk");
  EXPECT_EQ(j["pack_version"], "1.0.0");
  EXPECT_EQ(j["development"], true);
  EXPECT_EQ(j["installed_version"], "v");
  EXPECT_EQ(j["diagnostic"], "d");
  EXPECT_EQ(j["hardware_requirements"]["cpu"], "x86_64");
  EXPECT_EQ(j["capabilities"]["robot_models"][0], "m");
  EXPECT_FALSE(j.contains("endpoint"));
}

// Stands in for the part that stops a running installation. It notes the id before it may fail, so
// refused attempts count in stopped as well.
class FakeStopper : public InstallationStopper {
 public:
  core::Result<bool> StopRuntimeInstallation(const core::Context&, const std::string& id) override {
    stopped.push_back(id);
    if (fail) return core::Fail(WrapSentinel(ErrRuntimeUnavailable, "stop failed"));
    return true;
  }
  std::vector<std::string> stopped;
  bool fail = false;
};

TEST(RuntimeInstallationService, SetEnabledAnswers) {
  TempDir dir;
  dir.Write("dev.yaml", ProcessManifest("dev-x"));
  auto catalog = LoadRuntimeInstallations(dir.path());
  ASSERT_TRUE(catalog);
  FakeStopper stopper;
  // The service receives plain pointers, so the catalog and the stopper are declared first and
  // outlive it.
  RuntimeInstallationService service(catalog->get(), &stopper);
  auto ctx = core::Context::Background();

  // Asking for the state the installation already has needs no restart and must not stop anything.
  auto same = service.SetRuntimeInstallationEnabled(ctx, "dev-x", true);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->server_restart_required);
  EXPECT_TRUE(stopper.stopped.empty());

  stopper.fail = true;
  auto refused = service.SetRuntimeInstallationEnabled(ctx, "dev-x", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(HTTPErrorFor(refused.error()).status, 503);
  // The stop comes before the manifest edit, so when it is refused the file still holds its
  // original bytes.
  EXPECT_EQ(dir.Read("dev.yaml"), ProcessManifest("dev-x"));

  stopper.fail = false;
  auto off = service.SetRuntimeInstallationEnabled(ctx, "dev-x", false);
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_TRUE(off->server_restart_required);
  EXPECT_EQ(off->view.status, "disabled");
  // Two entries: the refused attempt and the successful one. The first call, which changed
  // nothing, added none.
  EXPECT_EQ(stopper.stopped.size(), 2u);
  auto answer = SetEnabledAnswer(*off);
  EXPECT_EQ(answer["server_restart_required"], true);
  EXPECT_EQ(answer["runtime_installation"]["status"], "disabled");

  auto list = RuntimeInstallationsAnswer(service.RuntimeInstallations());
  EXPECT_EQ(list["runtime_installations"][0]["status"], "disabled");

  auto unknown = service.SetRuntimeInstallationEnabled(ctx, "nope", false);
  ASSERT_FALSE(unknown);
  auto mapped = HTTPErrorFor(unknown.error());
  EXPECT_EQ(mapped.status, 404);
  EXPECT_EQ(mapped.code, "SIMULATION_NOT_FOUND");
  // A 404 shows only the sentinel's text and leaves out the detail with the requested id, unlike
  // the conflict and offline answers, which keep theirs.
  EXPECT_EQ(mapped.message, "仿真资源不存在");
}

TEST(RuntimeInstallationService, BuiltinManifestsAreReadOnly) {
  // The diagnostics checked at the end report an unconfigured workdir reference, so a value from
  // the surrounding environment must not leak into this test.
  ScopedEnv workdir("TALVERON_MUJOCO_WORKDIR", std::nullopt);
  auto catalog = LoadRuntimeInstallationsFS(BuiltinTemplates(), "runtimes.d");
  ASSERT_TRUE(catalog);
  FakeStopper stopper;
  RuntimeInstallationService service(catalog->get(), &stopper);
  auto r = service.SetRuntimeInstallationEnabled(core::Context::Background(), "local-native-mujoco", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "内置 Runtime 清单是只读模板；请先运行 talveron init 后修改安装目录中的清单");
  auto mapped = HTTPErrorFor(r.error());
  EXPECT_EQ(mapped.status, 500);
  EXPECT_EQ(mapped.code, "INTERNAL_ERROR");
  EXPECT_EQ(mapped.message, "服务内部错误");
  // The refusal comes before the stopper is asked, so a running built-in installation is not
  // stopped for a change that cannot be saved.
  EXPECT_TRUE(stopper.stopped.empty());
  // The catalog refuses it too.
  EXPECT_EQ((*catalog)->SetEnabled("local-native-mujoco", false).error().Message(),
            "内置 Runtime 清单是只读模板；请先运行 talveron init 后修改安装目录中的清单");

  auto list = RuntimeInstallationsAnswer(service.RuntimeInstallations());
  // The count follows the built-in templates, so adding or removing one means changing this
  // number.
  ASSERT_EQ(list["runtime_installations"].size(), 3u);
  for (const auto& v : list["runtime_installations"]) {
    EXPECT_EQ(v["status"], "failed");
    EXPECT_EQ(v["diagnostic"], "workdir 环境引用尚未配置");
  }
}

// A service without a catalog still answers: the list is null rather than empty, and a change
// reports that nothing is configured.
TEST(RuntimeInstallationService, WithoutCatalog) {
  RuntimeInstallationService service(nullptr, nullptr);
  EXPECT_EQ(core::Marshal(RuntimeInstallationsAnswer(service.RuntimeInstallations())),
            R"({"runtime_installations":null})");
  EXPECT_EQ(service.SetRuntimeInstallationEnabled(core::Context::Background(), "a", true).error().Message(),
            "RuntimeInstallation 尚未配置");
}

TEST(SetEnabledRequest, Decoding) {
  struct Case {
    std::string body;
    bool ok;
    bool enabled;
  };
  // Key case is ignored and a missing key reads as false. An unknown key, a value of another type
  // and a body that is not an object are refused.
  const std::vector<Case> cases = {
      {R"({"enabled":true})", true, true},
      {R"({"ENABLED":false})", true, false},
      {R"({"Enabled":true})", true, true},
      {R"({})", true, false},
      {R"({"enabled":false,"x":1})", false, false},
      {R"({"enabled":"yes"})", false, false},
      {R"([true])", false, false},
  };
  for (const auto& c : cases) {
    auto value = core::Parse(c.body);
    ASSERT_TRUE(value);
    SetEnabledRequest req;
    auto s = FromJson(*value, req);
    EXPECT_EQ(s.has_value(), c.ok) << c.body;
    // The enabled column matters only for accepted bodies; in the refused rows it is a filler.
    if (c.ok) {
      EXPECT_EQ(req.enabled, c.enabled) << c.body;
    }
  }
}

TEST(HTTPErrorFor, MapsTheSentinels) {
  auto conflict = HTTPErrorFor(WrapSentinel(ErrConflict, "busy"));
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.code, "SIMULATION_CONFLICT");
  EXPECT_EQ(conflict.message, "仿真状态冲突: busy");
  // The sentinel sits two wraps deep here, so the mapping has to search the chain and still
  // answers with the full outer text.
  auto offline = HTTPErrorFor(core::Error::Wrap("probe", WrapSentinel(ErrRuntimeUnavailable, "down")));
  EXPECT_EQ(offline.status, 503);
  EXPECT_EQ(offline.code, "SIMULATION_OFFLINE");
  EXPECT_EQ(offline.message, "probe: 仿真 Runtime 不可用: down");
  // A refused request keeps its own text; a sentinel before it in the
  // chain decides.
  auto invalid = HTTPErrorFor(core::Error::Wrap("第 1 个场景操作失败", InvalidArgument("节点 id 已存在: n")));
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.code, "BAD_REQUEST");
  EXPECT_EQ(invalid.message, "第 1 个场景操作失败: 节点 id 已存在: n");
  EXPECT_EQ(HTTPErrorFor(InvalidArgument(WrapSentinel(ErrConflict, "busy"))).status, 409);
  // An error without a known sentinel falls through to 500.
  EXPECT_EQ(HTTPErrorFor(core::Error::New("disk full")).status, 500);
}

}  // namespace
}  // namespace talveron::simulation
