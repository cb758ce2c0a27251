// talveron runtime install from a runtime pack, run as a user runs it: the
// built program with a temporary HOME made by talveron init, packs archived
// by tar and zstd (or Python's tarfile), the fake uv first on PATH (its venv
// and pip make bin/python and the runner that starts the fake simulation
// runtime), an HTTPS registry on 127.0.0.1 with a throwaway certificate
// authority named by SSL_CERT_FILE, and the real talveron-server reading
// what the installation wrote.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/talveron/program_testing.h"
#include "cmd/talveron/runtime_install.h"
#include "cmd/talveron/runtime_pack_testing.h"
#include "cmd/talveron/runtime_sandbox_testing.h"
#include "internal/ports/process/process.h"
#include "internal/simulation/manifest.h"
#include "pkg/core/text.h"
#include "pkg/httpstream/request_testing.h"
#include "testing/serverproc/api_client_testing.h"
#include "testing/serverproc/ports_testing.h"
#include "testing/serverproc/sandbox_testing.h"
#include "testing/serverproc/server_process_testing.h"

namespace talveron::cli::runtime_pack_install_test {
namespace {

namespace fs = std::filesystem;
using httpstream::httptest::Reply;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::JsonLines;
using testing::Mode;
using testing::Names;
using ::testing::Not;
using ::testing::Pair;
using testing::ProgramOptions;
using testing::RunResult;
using ::testing::StartsWith;
using testing::Write;

// The installation_id that results when no --installation-id is passed. The expected file names,
// folders and messages are built from it.
const std::string kId = "local-native-mujoco";
// Starts the error line of a refused install; the tests append the exact reason and a newline.
const std::string kFailed = "Runtime 安装失败: ";

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Without chunks the reply has no body, as the redirect in the registry test needs.
Reply Answer(int status, std::string reason, std::vector<std::string> chunks = {}) {
  Reply r;
  r.status = status;
  r.reason = std::move(reason);
  r.chunks = std::move(chunks);
  return r;
}

// Gives each test a fresh sandbox with an empty assets folder and one archived default pack. Tests
// change these through Install and then compare the folders, so an expectation depends on the
// installs run earlier in the same test.
class PackInstallTest : public testing::RuntimeSandboxTest {
 protected:
  void SetUp() override {
    // A fatal failure inside the base SetUp only leaves that function. The macro stops here too,
    // before box_ is used.
    ASSERT_NO_FATAL_FAILURE(RuntimeSandboxTest::SetUp());
    assets_ = box_->work() / "assets";
    fs::create_directories(assets_);
    // The name matters: RefusedPacksLeaveNothingBehind reads the unpacked files from the folder
    // "pack" in the sandbox.
    archive_ = MakePack("pack", {});
  }

  // Both secrets are set so that tests can show where they go: not into the output, not into the
  // environment of uv, and the token into the registry's Authorization header.
  std::vector<std::string> MoreEnv() const override {
    return {"TALVERON_ADMIN_PASSWORD=admin-secret", "TALVERON_RUNTIME_REGISTRY_TOKEN=registry-secret"};
  }
  // runtime install --pack <archive> --asset-root <assets> and more.
  RunResult Install(const fs::path& archive, std::vector<std::string> more = {},
                    const std::vector<std::string>& extra_env = {}) const {
    std::vector<std::string> args = {"runtime",        "install",      "--pack",
                                     archive.string(), "--asset-root", assets_.string()};
    // Passes no digest of its own, so the archive needs a .sha256 file beside it unless the caller
    // adds --sha256 here.
    args.insert(args.end(), more.begin(), more.end());
    return Run(std::move(args), extra_env);
  }

  fs::path Manifest() const { return Runtimes() / (kId + ".yaml"); }
  // The complete standard output of a successful install, three lines with the folders spelled
  // out. It is built for kId, so a test with another installation ID can't compare against it.
  std::string Installed(const std::string& version = "1.2.3") const {
    return "✓ Runtime " + kId + " (mujoco-native@" + version +
           ") 已安装并通过真实场景 smoke\n  环境: " + (Envs() / kId / version).string() +
           "\n  清单: " + Manifest().string() + "\n";
  }

  // No process of the runner's group and no smoke log is left.
  void ExpectTornDown() const {
    // The file is missing when an install stopped before the runner started; then there is no
    // process to look for.
    if (fs::exists(Pids())) {
      const json pids = json::parse(serverproc::ReadFile(Pids()));
      EXPECT_FALSE(ports::process::Alive(pids["pid"].get<int>()));
    }
    for (const auto& name : Names(tmp_)) EXPECT_FALSE(name.starts_with("talveron-runtime-smoke-")) << name;
  }
  // Nothing of an installation anywhere.
  void ExpectNothingInstalled() const {
    EXPECT_THAT(Names(Packs()), IsEmpty());
    EXPECT_THAT(Names(Envs()), IsEmpty());
    EXPECT_THAT(Names(Runtimes()), IsEmpty());
    EXPECT_THAT(Names(Catalogs()), IsEmpty());
  }

  // assets_ is passed as --asset-root and is no Git repository until a test makes it one; archive_
  // is the default pack, version 1.2.3.
  fs::path assets_, archive_;
};

// Follows one installation through its life: install, check, a refused repeat, a replacement, and
// a server that lists it. Each step starts from what the one before left, so their order can't be
// changed.
TEST_F(PackInstallTest, OfflinePackIsInstalledActivatedAndServed) {
  // The sidecar's digest in upper case is accepted.
  Write(archive_.string() + ".sha256", Upper(testing::FileSha256(archive_)) + "  pack.runtime.tar.zst\n");
  RunResult r = Install(archive_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Installed());
  EXPECT_EQ(r.err, "");  // no progress line when standard error is no terminal
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("registry-secret")));

  // The manifest.
  EXPECT_EQ(Mode(Manifest()), 0640u);
  // Reading it with the program's own loader also proves that the written manifest passes
  // validation, not just that the text is there.
  auto manifest = simulation::LoadRuntimeInstallationFile(Manifest());
  ASSERT_TRUE(manifest) << manifest.error().Message();
  const fs::path pack_dir = Packs() / "mujoco-native" / "1.2.3";
  const fs::path env_dir = Envs() / kId / "1.2.3";
  EXPECT_EQ(manifest->schema_version, 2);
  EXPECT_EQ(manifest->installation_id, kId);
  EXPECT_EQ(manifest->profile.runtime_profile_id, "native-mujoco");
  EXPECT_EQ(manifest->profile.name, "Native MuJoCo");
  EXPECT_EQ(manifest->pack_id, "mujoco-native");
  EXPECT_EQ(manifest->pack_version, "1.2.3");
  EXPECT_EQ(manifest->runner, "native-mujoco");
  EXPECT_EQ(manifest->launch_mode, "process");
  EXPECT_EQ(manifest->environment_path, env_dir.string());
  EXPECT_EQ(manifest->pack_path, pack_dir.string());
  EXPECT_EQ(manifest->scene_catalog_path, (Catalogs() / kId / "catalog.yaml").string());
  // The manifest stores the resolved path. The expectation must resolve links as well, or it would
  // differ where the temporary folder is reached through one.
  EXPECT_THAT(manifest->content_refs, ElementsAre(Pair("mujoco_assets", fs::canonical(assets_).string())));
  EXPECT_THAT(manifest->accepted_licenses, IsEmpty());
  EXPECT_EQ(manifest->endpoint, Endpoint());
  EXPECT_THAT(manifest->hardware_requirements, ElementsAre(Pair("gpu", "optional")));
  EXPECT_TRUE(manifest->enabled);
  EXPECT_FALSE(manifest->development);
  EXPECT_EQ(manifest->installed_version, "1.2.3");
  // A diagnostic is what register prints for an environment that is not ready, so an empty one
  // means the loader had nothing to report.
  EXPECT_EQ(manifest->diagnostic, "");

  // The folders: the catalog with its resource, the pack's listed files
  // alone, nothing but the pack in runtime-packs, no working copies.
  EXPECT_THAT(Names(Catalogs()), ElementsAre(kId));
  EXPECT_THAT(Names(Catalogs() / kId), ElementsAre("catalog.yaml", "models"));
  EXPECT_TRUE(fs::is_regular_file(Catalogs() / kId / "models" / "box.xml"));
  EXPECT_THAT(Names(Packs()), ElementsAre("mujoco-native"));
  EXPECT_THAT(Names(Packs() / "mujoco-native"), ElementsAre("1.2.3"));
  EXPECT_THAT(Names(pack_dir), ElementsAre("checks", "licenses", "requirements.lock", "runtime-pack.yaml", "scenes",
                                           "smoke", "wheelhouse", "wheels"));
  // The pack's files are for the owner alone, unlike the manifest, which its group may read.
  EXPECT_EQ(Mode(pack_dir / "wheels"), 0700u);
  EXPECT_EQ(Mode(pack_dir / "runtime-pack.yaml"), 0600u);
  EXPECT_THAT(Names(WorkFolder()), IsEmpty());
  EXPECT_THAT(Names(Runtimes()), ElementsAre(kId + ".yaml"));

  // uv: offline, from the pack's files, without the secrets.
  const auto uv = JsonLines(box_->dir() / "uv.jsonl");
  // One install makes three calls, in this order: create the environment, sync the locked
  // dependencies, add the pack's wheel. pip sync removes packages that the lock does not name, so
  // the wheel has to come after it.
  ASSERT_EQ(uv.size(), 3u);
  const std::string python = (env_dir / "bin" / "python").string();
  const std::string wheelhouse = (pack_dir / "wheelhouse").string();
  EXPECT_EQ(uv[0]["args"], json({"venv", "--python", "3.11", env_dir.string()}));
  EXPECT_EQ(uv[1]["args"], json({"pip", "sync", "--python", python, "--no-index", "--find-links", wheelhouse,
                                 (pack_dir / "requirements.lock").string()}));
  // With --no-deps the wheel can't bring in a package beyond those the lock file has already
  // fixed.
  EXPECT_EQ(uv[2]["args"],
            json({"pip", "install", "--python", python, "--no-index", "--find-links", wheelhouse, "--no-deps",
                  (pack_dir / "wheels" / "plugin_mujoco-1.2.3-py3-none-any.whl").string()}));
  for (const auto& call : uv) {
    // --no-index covers the package index only; these two variables also keep uv off the network
    // otherwise and from fetching a Python interpreter.
    EXPECT_EQ(call["env"]["UV_OFFLINE"], "1");
    EXPECT_EQ(call["env"]["UV_PYTHON_DOWNLOADS"], "never");
    EXPECT_FALSE(call["env"].contains("TALVERON_RUNTIME_REGISTRY_TOKEN"));
    EXPECT_FALSE(call["env"].contains("TALVERON_ADMIN_PASSWORD"));
  }

  // The smoke test sent the pack's request and the runtime is gone.
  std::vector<std::string> bodies;
  // Other requests to the runtime are skipped. The body is compared as text and not as parsed
  // JSON, so a change of spacing or key order would fail here.
  for (const auto& request : JsonLines(box_->dir() / "requests.jsonl")) {
    if (request["path"] == "/api/v1/scenes/tabletop/instances") bodies.push_back(request["body"]);
  }
  EXPECT_THAT(bodies, ElementsAre(R"({"request_id": "pack-smoke-1", "headless": true, "seed": 3})"));
  ExpectTornDown();
  RunResult check = Run({"runtime", "check", "--id", kId});
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  // Again: refused at activation, nothing changed.
  Write(Catalogs() / kId / "local-note.yaml.txt", "kept");
  // The note written just above belongs to no pack. It must survive the refused repeat, and its
  // absence from the exact listing after --replace shows that the folder was replaced and not
  // merged.
  const std::string manifest_text = serverproc::ReadFile(Manifest());
  RunResult again = Install(archive_);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, kFailed + "Runtime installation 已存在；upgrade 或修复时使用 --replace\n");
  EXPECT_EQ(serverproc::ReadFile(Manifest()), manifest_text);
  EXPECT_TRUE(fs::exists(Catalogs() / kId / "local-note.yaml.txt"));
  EXPECT_TRUE(fs::exists(pack_dir / "runtime-pack.yaml"));  // they existed before
  EXPECT_TRUE(fs::exists(env_dir / "bin" / "plugin-mujoco"));
  EXPECT_EQ(JsonLines(box_->dir() / "uv.jsonl").size(), 3u);  // the intact environment is reused

  // With --replace the catalog is replaced whole.
  RunResult replaced = Install(archive_, {"--replace"});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(replaced.out, Installed());
  EXPECT_THAT(Names(Catalogs() / kId), ElementsAre("catalog.yaml", "models"));
  EXPECT_THAT(Names(WorkFolder()), IsEmpty());

  // A server started afterwards lists the installation.
  port_.Release();
  // The server reads the configuration in the same root that the installer wrote to. The
  // administrator password set here is the one the login below must use.
  auto server =
      serverproc::ServerProcess::Start(*box_, {.args = {"-c", (Root() / "configs" / "talveron-server.yaml").string()},
                                               .env = {"TALVERON_ADMIN_PASSWORD=pack-test-admin"},
                                               .tag = ""});
  ASSERT_TRUE(server) << server.error().Message();
  // The login needs a server that answers, so the wait comes first; its output is printed if it
  // never gets ready.
  ASSERT_TRUE((*server)->WaitReady()) << (*server)->Stdout() << (*server)->Stderr();
  auto token = serverproc::Login((*server)->http_addr(), "admin", "pack-test-admin");
  ASSERT_TRUE(token) << token.error().Message();
  auto listed =
      serverproc::Request((*server)->http_addr(), "GET", "/api/v1/simulation/runtime-installations", "", *token);
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->status, 200) << listed->body;
  const json installations = json::parse(listed->body);
  // The fields are compared only for the entry with kId, so a list without it would pass the loop
  // unnoticed. Collecting the IDs lets the Contains check catch that.
  std::vector<std::string> ids;
  for (const auto& item : installations["runtime_installations"]) {
    ids.push_back(item["installation_id"]);
    if (item["installation_id"] == kId) {
      EXPECT_EQ(item["pack_id"], "mujoco-native");
      EXPECT_EQ(item["installed_version"], "1.2.3");
      EXPECT_EQ(item["launch_mode"], "process");
      EXPECT_EQ(item["enabled"], true);
    }
  }
  EXPECT_THAT(ids, ::testing::Contains(kId)) << listed->body;
  EXPECT_EQ((*server)->Stop(), 0);
}

// Every case is refused before uv runs. All share one sandbox, so a leftover of one case would
// also show in the checks of the next.
TEST_F(PackInstallTest, RefusedPacksLeaveNothingBehind) {
  // Target of the symbolic link in the linked archive. A file unpacked through that link would
  // land here, so the folder must stay empty.
  const fs::path outside = box_->dir() / "outside";
  fs::create_directories(outside);
  const fs::path pack = box_->dir() / "pack";
  // Lists the default pack's files by relative name and source path, as WritePackArchive expects
  // them. Folders get no entry of their own.
  json whole = json::array();
  for (const auto& e : fs::recursive_directory_iterator(pack)) {
    const std::string rel = e.path().lexically_relative(pack).generic_string();
    if (!e.is_directory()) whole.push_back({{"name", rel}, {"file", e.path().string()}});
  }
  // Builds an archive from a JSON description, form being the compression. EXPECT is used because
  // ASSERT can't stand in a lambda that returns a value.
  auto archive = [&](const std::string& name, const std::string& form, json entries) {
    const fs::path out = box_->dir() / name;
    auto written = testing::WritePackArchive(json{{"form", form}, {"entries", entries}}.dump(), out);
    EXPECT_TRUE(written) << written.error().Message();
    return out;
  };
  // The same files with "./" before each name, so runtime-pack.yaml becomes ./runtime-pack.yaml.
  // Nothing but the names differs from a pack that installs.
  json dotted = json::array();
  for (const auto& e : whole) dotted.push_back({{"name", "./" + e["name"].get<std::string>()}, {"file", e["file"]}});
  // The link has to come before the file: unpacked in this order, wheels/a would be written to
  // outside. The pack's real files follow, so the link is the one thing wrong.
  json linked = json::array({{{"name", "wheels"}, {"type", "symlink"}, {"target", outside.string()}},
                             {{"name", "wheels/a"}, {"data", "through the link"}}});
  for (const auto& e : whole) linked.push_back(e);
  // A complete pack whose only trouble is its name: .tar.gz is read as gzip in another case, while
  // .tgz is handed to zstd and fails there.
  const fs::path tgz = archive("pack.tgz", "gz", whole);

  // Each case adds its own arguments to Install and names the reason expected after kFailed. The
  // ID cases use an upper-case letter and 129 characters; the entry case packs 100001 files.
  const struct {
    std::string name;
    fs::path archive;
    std::vector<std::string> more;
    std::string error;
    // Set where the message ends in text of the decompression step; then only its beginning is
    // compared.
    bool prefix = false;
  } cases[] = {
      {"no digest", box_->dir() / "nodigest.runtime.tar.zst", {}, "离线 Pack 必须提供 --sha256 或同名 .sha256 文件"},
      {"another digest", archive_, {"--sha256", std::string(64, 'a')}, "Runtime Pack 制品 SHA256 不匹配"},
      {"a bad digest", archive_, {"--sha256", "xyz"}, "Pack SHA256 格式无效"},
      {"dotted names",
       archive("dotted.runtime.tar.zst", "zst", dotted),
       {},
       "Runtime Pack 包含不安全路径: \"./" + whole[0]["name"].get<std::string>() + "\""},
      {"a link and a file through it",
       archive("linked.runtime.tar.zst", "zst", linked),
       {},
       "Runtime Pack 只能包含目录和普通文件: wheels"},
      {"gzip over the entry limit",
       archive("many.tar.gz", "gz", json::array({{{"many", 100001}, {"prefix", "f/"}}})),
       {},
       "Runtime Pack size limit exceeded"},
      {"gzip named .tgz", tgz, {}, "读取 Runtime Pack 目录失败: 解压 zstd 失败: ", true},
      {"upper-case installation id", archive_, {"--installation-id", "Local"}, "installation_id 格式无效"},
      {"installation id too long", archive_, {"--installation-id", std::string(129, 'a')}, "installation_id 格式无效"},
  };
  // Copies the archive alone, without the .sha256 file beside it, so that neither source of a
  // digest is there.
  fs::copy_file(archive_, box_->dir() / "nodigest.runtime.tar.zst");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> more = c.more;
    // Archives made in this test get their correct digest, or they would be refused for lacking
    // one before the fault under test is reached. The default archive has its own digest, and the
    // copy must go without.
    if (c.archive != archive_ && c.archive.filename() != "nodigest.runtime.tar.zst") {
      more.push_back("--sha256");
      more.push_back(testing::FileSha256(c.archive));
    }
    RunResult r = Install(c.archive, more);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (c.prefix) {
      EXPECT_THAT(r.err, StartsWith(kFailed + c.error));
    } else {
      EXPECT_EQ(r.err, kFailed + c.error + "\n");
    }
    ExpectNothingInstalled();
    EXPECT_THAT(Names(outside), IsEmpty());
  }
  // The fake uv records its calls in this file, so its absence shows that no case reached the
  // environment step.
  EXPECT_FALSE(fs::exists(box_->dir() / "uv.jsonl"));
}

// Moves the failure one stage further each time, from content to uv to the scene catalog, and
// checks that a failed run removes what it created and leaves what was there before.
TEST_F(PackInstallTest, ContentAndEnvironmentFailuresRemoveOnlyNewFolders) {
  // Content: missing, an unaccepted licence, another commit.
  RunResult missing = Run({"runtime", "install", "--pack", archive_.string()});
  // Run is called directly for this case because Install would always add --asset-root.
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, kFailed + "Runtime Pack 需要内容 mujoco_assets，请在安装时提供路径\n");

  testing::TestPackOptions licensed;
  licensed.content_requirements = "  mujoco_assets:\n    required: true\n    license_confirmation: MuJoCo-Assets\n";
  const fs::path licensed_archive = MakePack("licensed", licensed);
  // The licence differs from the required one only in case, which is enough to count as not
  // accepted.
  RunResult unaccepted = Install(licensed_archive, {"--accept-license", "mujoco-assets"});
  EXPECT_EQ(unaccepted.status, 1);
  EXPECT_EQ(unaccepted.err, kFailed + "内容 mujoco_assets 需要 --accept-license MuJoCo-Assets\n");

  // Has the form of a commit hash, but assets_ is a plain folder here. Content without a Git
  // revision is refused with the same message as another revision.
  const std::string commit(40, 'c');
  testing::TestPackOptions pinned;
  pinned.content_requirements = "  mujoco_assets:\n    required: true\n    revision: " + commit + "\n";
  RunResult not_git = Install(MakePack("pinned", pinned));
  EXPECT_EQ(not_git.status, 1);
  EXPECT_EQ(not_git.err, kFailed + "内容 mujoco_assets Git revision 不符合 Pack 要求 " + commit + "\n");
  ExpectNothingInstalled();

  // No uv: the new pack folder goes again.
  RunResult no_uv = Install(archive_, {}, {"PATH=/usr/bin:/bin"});
  // The given PATH leaves out the folder of the fake uv. The case relies on a machine with no uv
  // in /usr/bin or /bin.
  EXPECT_EQ(no_uv.status, 1);
  EXPECT_EQ(no_uv.err, kFailed + "未找到 uv；Runtime Pack 安装器只使用固定 uv 环境\n");
  ExpectNothingInstalled();

  // A failing uv step: no environment is left.
  RunResult sync = Install(archive_, {}, {"FAKE_UV_FAIL=pip-sync", "FAKE_UV_FAIL_OUTPUT=error: no wheel for mujoco\n"});
  // The venv step has succeeded by then, so there is an environment folder to remove. The message
  // joins the exit status with what uv printed.
  EXPECT_EQ(sync.status, 1);
  EXPECT_EQ(sync.err, kFailed + "安装锁定 Runtime 依赖失败: exit status 2: error: no wheel for mujoco\n");
  ExpectNothingInstalled();

  // A leftover environment without the runner is not rebuilt, and stays.
  fs::create_directories(Envs() / kId / "1.2.3" / "bin");
  // The leftover holds just an empty bin. This run did not create it, so it is kept, while the
  // pack folder that the run did create goes.
  RunResult incomplete = Install(archive_);
  EXPECT_EQ(incomplete.status, 1);
  EXPECT_EQ(incomplete.err, kFailed + "已有 Runtime 环境不完整；请先运行 doctor 后修复\n");
  EXPECT_TRUE(fs::is_directory(Envs() / kId / "1.2.3" / "bin"));
  EXPECT_THAT(Names(Packs()), IsEmpty());
  // The leftover would make the next install fail in the same way, so it is cleared first.
  fs::remove_all(Envs() / kId);

  // A scene resource outside the catalog's folder, after an installation
  // of an earlier version: the new folders go, the earlier ones stay.
  ASSERT_EQ(Install(archive_).status, 0);
  const std::string manifest_text = serverproc::ReadFile(Manifest());
  testing::TestPackOptions outside;
  // A new version gets pack and environment folders of its own, so the test can tell what the
  // failed run made from the 1.2.3 folders.
  outside.pack_version = "1.2.4";
  // Lies beside the scenes folder, not below it, so it could not be copied along with the catalog.
  outside.extra_resources = {{"other/x.xml", "<mujoco/>\n"}};
  // Without --replace the existing installation would be a reason to refuse as well.
  RunResult refused = Install(MakePack("outside", outside), {"--replace"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, kFailed + "场景资源 other/x.xml 必须位于 catalog 根目录 scenes\n");
  EXPECT_THAT(Names(Packs() / "mujoco-native"), ElementsAre("1.2.3"));
  EXPECT_THAT(Names(Envs() / kId), ElementsAre("1.2.3"));
  EXPECT_EQ(serverproc::ReadFile(Manifest()), manifest_text);
  EXPECT_THAT(Names(Catalogs() / kId), ElementsAre("catalog.yaml", "models"));
  EXPECT_THAT(Names(WorkFolder()), IsEmpty());
  ExpectTornDown();
}

// The counterpart to the content failures above: the same requirements, now met, with arguments
// that need tidying first.
TEST_F(PackInstallTest, GitRevisionsAndLicencesThatMatchInstall) {
  // HOME points into the sandbox so that the user's Git settings have no effect, and the identity
  // is given here because a commit fails without one.
  const std::vector<std::string> git_env = {"PATH=/usr/bin:/bin",   "HOME=" + box_->dir().string(),
                                            "GIT_AUTHOR_NAME=t",    "GIT_AUTHOR_EMAIL=t@example.invalid",
                                            "GIT_COMMITTER_NAME=t", "GIT_COMMITTER_EMAIL=t@example.invalid"};
  auto git = [&](std::vector<std::string> args) {
    ProgramOptions o;
    o.binary = "/usr/bin/git";
    o.args = std::move(args);
    o.env = git_env;
    o.dir = assets_.string();
    return testing::Run(o);
  };
  Write(assets_ / "README", "assets\n");
  ASSERT_EQ(git({"init", "-q"}).status, 0);
  ASSERT_EQ(git({"add", "README"}).status, 0);
  ASSERT_EQ(git({"commit", "-q", "-m", "assets"}).status, 0);
  // The output of rev-parse ends in a newline, which would break the YAML line built from it
  // below.
  const std::string head(core::TrimSpace(git({"rev-parse", "HEAD"}).out));
  // Makes sure a full hash was read, so that an error text does not end up as the pack's revision.
  ASSERT_EQ(head.size(), 40u);

  testing::TestPackOptions pinned;
  pinned.content_requirements =
      "  mujoco_assets:\n    required: true\n    revision: " + head + "\n    license_confirmation: MuJoCo-Assets\n";
  // The values are untidy on purpose: blanks around a licence and two slashes after the endpoint,
  // both gone in the manifest. The licences are given as MuJoCo-Assets, Apache-2.0 and stored in
  // alphabetical order.
  RunResult r =
      Install(MakePack("pinned", pinned), {"--accept-license", " MuJoCo-Assets ", "--accept-license", "Apache-2.0",
                                           "--installation-id", "lab.sim-1", "--endpoint", Endpoint() + "//"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("✓ Runtime lab.sim-1 (mujoco-native@1.2.3) 已安装并通过真实场景 smoke\n"));
  auto manifest = simulation::LoadRuntimeInstallationFile(Runtimes() / "lab.sim-1.yaml");
  ASSERT_TRUE(manifest) << manifest.error().Message();
  EXPECT_THAT(manifest->accepted_licenses, ElementsAre("Apache-2.0", "MuJoCo-Assets"));
  EXPECT_EQ(manifest->endpoint, Endpoint());
  EXPECT_EQ(manifest->environment_path, (Envs() / "lab.sim-1" / "1.2.3").string());
  EXPECT_THAT(Names(Catalogs()), ElementsAre("lab.sim-1"));
}

// Builds the options by hand because Install has no way to ask for a terminal. On a terminal,
// progress and result are both read from r.out.
TEST_F(PackInstallTest, TerminalShowsProgressLines) {
  ProgramOptions o = Options({"runtime", "install", "--pack", archive_.string(), "--asset-root", assets_.string()});
  o.terminal = true;
  RunResult r = testing::Run(o);
  ASSERT_EQ(r.status, 0) << r.out;
  // Each fragment stops before the elapsed time, which differs from run to run.
  for (const char* step :
       {"校验 Runtime Pack SHA256（已用 ", "检查 Runtime Pack 目录（已用 ", "复制 Runtime Pack 文件（已用 ",
        "创建 Runtime Python 环境（uv venv）（已用 ", "安装锁定 Runtime 依赖（uv pip sync）（已用 ",
        "安装 Runtime Wheel（uv pip install）（已用 ", "Runtime smoke: "}) {
    EXPECT_THAT(r.out, HasSubstr(step));
  }
  // Only the first line is compared, since a terminal may turn the line ends between the others
  // into CR LF.
  EXPECT_THAT(r.out, HasSubstr(Installed().substr(0, Installed().find('\n'))));
}

// runtime upgrade installs with the profile of the installation it
// upgrades; a pack of another profile is refused before anything is copied.
TEST_F(PackInstallTest, AnUpgradeToAnotherProfileStopsBeforeAnyCopy) {
  // The function is called inside the test process, not through the program, so the configuration
  // path has to point into the sandbox explicitly.
  RuntimeInstallOptions o;
  o.config_path = (Root() / "configs" / "talveron-server.yaml").string();
  o.pack_archive = archive_.string();
  o.asset_root = assets_.string();
  o.installation_id = kId;
  o.replace = true;
  // The default pack carries native-mujoco, so any other profile makes the two disagree.
  o.expected_profile_id = "robosuite-1.5";
  auto refused = InstallRuntimePack("", o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "升级 Pack profile native-mujoco 与 installation profile robosuite-1.5 不一致");
  ExpectNothingInstalled();
}

// --- the registry ------------------------------------------------------------------------------

class RegistryInstallTest : public PackInstallTest {
 protected:
  // Adds an HTTPS server to the sandbox. The base SetUp runs first because it makes the folder for
  // ca.pem and the archive whose bytes are read at the end.
  void SetUp() override {
    PackInstallTest::SetUp();
    auto certs = httpstream::httptest::MakeCertificates();
    ASSERT_TRUE(certs) << certs.error().Message();
    auto server = httpstream::httptest::TestServer::Start(certs->server);
    ASSERT_TRUE(server) << server.error().Message();
    registry_ = std::move(*server);
    Write(box_->dir() / "ca.pem", certs->ca_pem);
    archive_bytes_ = serverproc::ReadFile(archive_);
  }
  // Takes the list by value and appends to the copy. SSL_CERT_FILE makes the program accept the
  // test authority; without it the TLS handshake with the registry would fail.
  std::vector<std::string> RegistryEnv(std::vector<std::string> more = {}) const {
    more.push_back("SSL_CERT_FILE=" + (box_->dir() / "ca.pem").string());
    return more;
  }
  // Names the pack as ID and version where Install passes an archive. The registry itself comes
  // from the caller, by flag or by environment.
  RunResult Online(std::vector<std::string> more, const std::vector<std::string>& env) const {
    std::vector<std::string> args = {"runtime", "install", "mujoco-native@1.2.3", "--asset-root", assets_.string()};
    args.insert(args.end(), more.begin(), more.end());
    return Run(std::move(args), RegistryEnv(env));
  }
  std::string Base() const { return "https://127.0.0.1:" + std::to_string(registry_->Port()); }
  // Where the program looks below the registry address: a folder for the pack ID, one for the
  // version, then the file. The checksum has the same path with .sha256 added.
  static constexpr const char* kArchivePath = "/mujoco-native/1.2.3/talveron-mujoco-native-1.2.3.runtime.tar.zst";

  // Hands out the queued replies in order and keeps the requests, so a test has to queue them in
  // the order the program will ask.
  std::unique_ptr<httpstream::httptest::TestServer> registry_;
  std::string archive_bytes_;
};

TEST_F(RegistryInstallTest, RefusedBeforeAnyRequest) {
  // The first three cases give http, no registry and ftp. The others spoil the pack name with a
  // second @, an upper-case letter, or a version whose ../ parts would climb out of a folder.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string error;
  } cases[] = {
      {{"runtime", "install", "p@1.0.0", "--registry", "http://h"},
       {},
       "在线安装需要 HTTPS --registry 或 TALVERON_RUNTIME_REGISTRY"},
      {{"runtime", "install", "p@1.0.0"}, {}, "在线安装需要 HTTPS --registry 或 TALVERON_RUNTIME_REGISTRY"},
      {{"runtime", "install", "p@1.0.0"},
       {"TALVERON_RUNTIME_REGISTRY=ftp://h/"},
       "在线安装需要 HTTPS --registry 或 TALVERON_RUNTIME_REGISTRY"},
      {{"runtime", "install", "--registry", "https://h", "a@b@1.0.0"}, {}, "在线 Pack 必须使用 pack_id@version"},
      {{"runtime", "install", "--replace", "P@1.0.0"}, {}, "在线 Pack 必须使用 pack_id@version"},
      {{"runtime", "install", "--replace", "p@1.0.0-x/../../../x"}, {}, "在线 Pack 必须使用 pack_id@version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = Run(c.args, RegistryEnv(c.env));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kFailed + c.error + "\n");
  }
  EXPECT_THAT(registry_->Requests(), IsEmpty());
  ExpectNothingInstalled();
}

// Runs three installs against one server, so the request count adds up: 1 after the missing
// checksum, 2 after the blank one, 4 after the mismatch.
TEST_F(RegistryInstallTest, ChecksumFirstAndNothingLeftOnFailure) {
  // The checksum is missing: the archive is never asked for.
  registry_->Enqueue(Answer(404, "Not Found", {"no such pack"}));
  // The slashes at the end are dropped while the path is kept: /base// leads to
  // /base/mujoco-native/ and so on.
  RunResult missing = Online({"--registry", Base() + "/base//"}, {});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, kFailed + "下载 Runtime Pack 返回 HTTP 404\n");
  // Stops the test if nothing arrived, because the lines below read the first element.
  ASSERT_EQ(registry_->Requests().size(), 1u);
  EXPECT_EQ(registry_->Requests()[0].target, std::string("/base") + kArchivePath + ".sha256");
  EXPECT_EQ(registry_->Requests()[0].HeaderValue("Authorization"), "Bearer registry-secret");
  EXPECT_THAT(missing.out + missing.err, Not(HasSubstr("registry-secret")));

  // A body of white space counts as empty. The count of 2 shows that the archive was not requested
  // after it.
  registry_->Enqueue(Answer(200, "OK", {" \n\t "}));
  RunResult empty = Online({"--registry", Base()}, {});
  EXPECT_EQ(empty.err, kFailed + "Registry checksum 响应为空\n");
  EXPECT_EQ(registry_->Requests().size(), 2u);

  // An archive that does not match its checksum.
  registry_->Enqueue(Answer(200, "OK", {std::string(64, '0') + "  pack\n"}));
  registry_->Enqueue(Answer(200, "OK", {archive_bytes_}));
  // The checksum is well formed but belongs to other content, so the archive is downloaded and
  // then refused.
  RunResult mismatch = Online({"--registry", Base()}, {});
  EXPECT_EQ(mismatch.err, kFailed + "Runtime Pack 制品 SHA256 不匹配\n");
  EXPECT_EQ(registry_->Requests().size(), 4u);
  // Index 2 was the checksum of this run, so index 3 is the archive.
  EXPECT_EQ(registry_->Requests()[3].target, kArchivePath);
  ExpectNothingInstalled();
}

TEST_F(RegistryInstallTest, TokenGoesToTheRegistryAloneAndThePackInstalls) {
  // The checksum moves to another host name; the archive comes directly.
  Reply moved = Answer(302, "Found");
  moved.headers = {{"Location", "https://localhost:" + std::to_string(registry_->Port()) + "/mirror/sum"}};
  registry_->Enqueue(moved);
  registry_->Enqueue(Answer(200, "OK", {Upper(testing::FileSha256(archive_)) + "  x.runtime.tar.zst\n"}));
  registry_->Enqueue(Answer(200, "OK", {archive_bytes_}));
  // Address and token come from the environment with blanks around them, and the address ends in
  // three slashes. " t " has to arrive as Bearer t, in place of the fixture's own token.
  RunResult r = Online({}, {"TALVERON_RUNTIME_REGISTRY= " + Base() + "/// ", "TALVERON_RUNTIME_REGISTRY_TOKEN= t "});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Installed());
  EXPECT_EQ(r.err, "");

  const auto requests = registry_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, std::string(kArchivePath) + ".sha256");
  EXPECT_EQ(requests[0].HeaderValue("Authorization"), "Bearer t");
  EXPECT_EQ(requests[1].target, "/mirror/sum");
  // nullopt means that the header is absent, not that it was sent empty.
  EXPECT_EQ(requests[1].HeaderValue("Authorization"), std::nullopt);
  EXPECT_EQ(requests[2].target, kArchivePath);
  // The redirect counted for the checksum only: the archive is requested at the registry's own
  // address, with the token again.
  EXPECT_EQ(requests[2].HeaderValue("Authorization"), "Bearer t");
  // The downloads are gone; the pack stays.
  EXPECT_THAT(Names(Packs()), ElementsAre("mujoco-native"));
  auto manifest = simulation::LoadRuntimeInstallationFile(Manifest());
  ASSERT_TRUE(manifest) << manifest.error().Message();
  EXPECT_EQ(manifest->pack_version, "1.2.3");
}

}  // namespace
}  // namespace talveron::cli::runtime_pack_install_test
