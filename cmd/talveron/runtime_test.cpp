// talveron runtime list, check and register, run as a user runs them: the
// built program with a temporary HOME, over an installation made by
// talveron init. None of them talks to a server.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/talveron/program_testing.h"
#include "cmd/talveron/runtime.h"
#include "cmd/talveron/runtime_sandbox_testing.h"
#include "testing/serverproc/sandbox_testing.h"

#if !defined(TALVERON_CLI_BIN)
#error "TALVERON_CLI_BIN must name the built talveron program"
#endif

namespace talveron::cli::runtime_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Mode;
using testing::ProgramOptions;
using testing::RunResult;
using ::testing::StartsWith;

// The runtime usage text, byte for byte.
const std::string kRuntimeUsage =
    "用法:\n"
    "  talveron runtime install <pack@version> [--asset-root 路径]\n"
    "  talveron runtime install --pack 制品.runtime.tar.zst [内容路径]\n"
    "  talveron runtime install --dev-source plugin-mujoco --profile <profile> [内容路径]\n"
    "  talveron runtime doctor [-c 配置文件] [--all | --id installation_id] [--smoke] [--release]\n"
    "  talveron runtime upgrade --id installation_id <pack@version|--pack 文件>\n"
    "  talveron runtime uninstall --id installation_id\n"
    "  talveron runtime test-start --id installation_id\n"
    "  talveron runtime list [-c 配置文件]\n"
    "  talveron runtime check [-c 配置文件] [--id installation_id | --file manifest.yaml]\n"
    "  talveron runtime register [-c 配置文件] --file manifest.yaml [--replace]\n"
    "  talveron runtime remove [-c 配置文件] --id installation_id  # uninstall 的兼容别名\n"
    "\n"
    "install/upgrade 只执行 Framework 内建的 uv 与 Runtime 入口，不执行 Pack 中的 Shell。\n"
    "外部资产与 benchmark 数据始终只读引用，uninstall 不删除这些内容。\n";

// Shared by check --file and register, which put their own prefix before it: "✗ " for the one,
// "Runtime manifest 校验失败: " for the other.
const std::string kNotRegular = "Runtime 安装清单必须是普通文件，不能是目录或符号链接";

// A schema 1 manifest of a process runtime; extra lines are appended.
std::string Manifest(const std::string& id, bool enabled = true, bool with_command = true,
                     const std::string& extra = "") {
  // Leaving out the command keeps the manifest readable but makes its state failed. The extra text
  // lands at the top level after a complete manifest, so a comment changes the bytes alone, while
  // "wheels: []" makes parsing fail.
  return "# runtime " + id + "\nschema_version: 1\ninstallation_id: " + id +
         "\nprofile:\n  runtime_profile_id: mujoco-native\n  engine: mujoco\n  loader: native\n"
         "launch_mode: process\n" +
         (with_command ? "command: [/opt/" + id + "/bin/run]\n" : "") + "workdir: /opt/" + id +
         "\nendpoint: http://127.0.0.1:18090\nenabled: " + (enabled ? "true" : "false") + "\n" + extra;
}

// Names of files in dir with the prefix .runtime-manifest-; an empty result after register means
// that no temporary file was left beside the manifests. The folder must exist, or the iterator
// throws.
std::vector<std::string> TempFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".runtime-manifest-")) out.push_back(e.path().filename());
  }
  return out;
}

// Fixture that runs talveron init in a new sandbox before the test body, so the configuration and
// the manifests folder exist from the start. The tests then work on that folder and judge the
// program by exit status, output and files.
class RuntimeCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto box = serverproc::Sandbox::Create();
    ASSERT_TRUE(box) << box.error().Message();
    box_ = std::move(*box);
    RunResult init = Run({"init"});
    ASSERT_EQ(init.status, 0) << init.err;
  }

  // HOME leads into the sandbox, so the program's .talveron folder is made there and not in the
  // home of whoever runs the tests. The working folder is the sandbox's too, so relative arguments
  // such as m.yaml name files written by Work.
  RunResult Run(std::vector<std::string> args) {
    ProgramOptions o;
    o.binary = TALVERON_CLI_BIN;
    o.args = std::move(args);
    o.dir = box_->work().string();
    o.env = {"HOME=" + box_->home().string(), "PATH=/usr/bin:/bin"};
    return testing::Run(o);
  }
  // Puts "runtime" before the arguments; an empty list gives the bare command, which prints the
  // usage.
  RunResult Runtime(std::vector<std::string> args) {
    args.insert(args.begin(), "runtime");
    return Run(std::move(args));
  }

  // The folder the program uses without -c. It must match what init sets up, because Install
  // writes there directly.
  fs::path Runtimes() const { return box_->home() / ".talveron" / "runtimes.d"; }
  // Writes a file below the working folder and returns its path.
  fs::path Work(const std::string& name, const std::string& text) const {
    EXPECT_TRUE(box_->Write(name, text));
    return box_->work() / name;
  }
  // Writes straight into the manifests folder, past the checks of register, so a test can also
  // plant broken manifests and files that are none. The folder must already exist.
  void Install(const std::string& name, const std::string& text) const {
    std::ofstream(Runtimes() / name, std::ios::binary | std::ios::trunc) << text;
  }

  std::unique_ptr<serverproc::Sandbox> box_;
};

// Status 2 stands for a wrong call and status 1, in the other tests, for a command that ran and
// failed. The texts go to stderr, so stdout stays free for results.
TEST_F(RuntimeCommandTest, UsageAndArgumentErrors) {
  RunResult bare = Runtime({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, kRuntimeUsage);

  RunResult unknown = Runtime({"frob"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, "未知 runtime 子命令 \"frob\"\n" + kRuntimeUsage);
  EXPECT_EQ(Runtime({"List"}).status, 2);  // letter case counts

  RunResult both = Runtime({"check", "--id", "a", "--file", "b"});
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(both.err, "--id 与 --file 不能同时使用\n");
  // A value of one blank counts as missing, just like no --file at all.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"register"}, std::vector<std::string>{"register", "--file= "}}) {
    RunResult r = Runtime(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "--file 必填\n");
  }

  RunResult bad_flag = Runtime({"list", "-x"});
  EXPECT_EQ(bad_flag.status, 2);
  EXPECT_THAT(bad_flag.err, StartsWith("未定义的参数: -x\nruntime list 的参数:\n"));
  // Asking for help also ends with 2 and prints to stderr, but without the line about an undefined
  // argument.
  RunResult help = Runtime({"register", "-h"});
  EXPECT_EQ(help.status, 2);
  EXPECT_THAT(help.err, StartsWith("runtime register 的参数:\n"));
  for (const char* text :
       {"配置文件路径", "待注册的 Runtime manifest", "修复同一 installation_id 时替换已有 manifest"}) {
    EXPECT_THAT(help.err, HasSubstr(text));
  }
  RunResult check_help = Runtime({"check", "--help"});
  EXPECT_THAT(check_help.err, HasSubstr("只检查一个 installation_id"));
  EXPECT_THAT(check_help.err, HasSubstr("只检查一个外部 manifest"));

  // Each maintenance sub-command parses its own flag set; test-start is
  // doctor's, remove is uninstall's.
  const struct {
    const char* sub;
    const char* set;
  } sets[] = {{"doctor", "runtime doctor"},
              {"test-start", "runtime doctor"},
              {"upgrade", "runtime upgrade"},
              {"uninstall", "runtime uninstall"},
              {"remove", "runtime uninstall"}};
  // The undefined -x stops the command while it parses its arguments, so even uninstall and
  // upgrade change nothing here. The heading that follows shows whose flag set was used.
  for (const auto& s : sets) {
    RunResult r = Runtime({s.sub, "-x"});
    EXPECT_EQ(r.status, 2) << s.sub;
    EXPECT_THAT(r.err, StartsWith("未定义的参数: -x\n" + std::string(s.set) + " 的参数:\n")) << s.sub;
  }
  RunResult uninstall_help = Runtime({"uninstall", "-h"});
  EXPECT_THAT(uninstall_help.err, HasSubstr("配置文件路径"));
  EXPECT_THAT(uninstall_help.err, HasSubstr("installation_id"));
}

TEST_F(RuntimeCommandTest, ListShowsEveryInstallationInIdOrder) {
  // A folder without manifests is no error: status 0 and no output. A folder that is missing is
  // one, as checked further down.
  RunResult empty = Runtime({"list"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "");

  // b is installed before a, so the order of the output cannot come from the order of writing.
  // Both endings .yaml and .yml are read, and notes.txt is passed over instead of failing as a
  // broken manifest.
  Install("b.yaml", Manifest("b"));
  Install("a.yaml", Manifest("a"));
  Install("c.yml", Manifest("c", /*enabled=*/false));
  Install("d.yaml", Manifest("d", true, /*with_command=*/false));
  Install("notes.txt", "not a manifest");
  RunResult r = Runtime({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The columns are id, profile id, engine/loader and state, with tabs between them. The state is
  // disabled for enabled: false, failed without a command, and otherwise offline, as no server has
  // probed the runtime.
  EXPECT_EQ(r.out,
            "a\tmujoco-native\tmujoco/native\toffline\n"
            "b\tmujoco-native\tmujoco/native\toffline\n"
            "c\tmujoco-native\tmujoco/native\tdisabled\n"
            "d\tmujoco-native\tmujoco/native\tfailed\n");

  // The folder named by -c's configuration, not the default one.
  const std::string other = (box_->work() / "other.d").string();
  // This folder exists but is empty, so empty output shows that the four manifests of the default
  // folder were not read.
  fs::create_directories(other);
  Work("other.yaml", "simulation:\n  runtimes_dir: " + other + "\n");
  RunResult by_flag = Runtime({"list", "-c", "other.yaml"});
  EXPECT_EQ(by_flag.status, 0) << by_flag.err;
  EXPECT_EQ(by_flag.out, "");

  fs::remove_all(Runtimes());
  RunResult missing = Runtime({"list"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_THAT(missing.err, StartsWith("加载 Runtime 清单失败: 读取 Runtime 安装清单目录失败: "));

  // The default manifests folder is gone by now, yet the error is about the configuration: it is
  // read first. The message gives the full path although the argument was relative.
  RunResult no_config = Runtime({"list", "-c", "missing.yaml"});
  EXPECT_EQ(no_config.status, 1);
  EXPECT_THAT(no_config.err,
              StartsWith("读取 Runtime 配置失败: 读取配置文件 " + (box_->work() / "missing.yaml").string()));
}

TEST_F(RuntimeCommandTest, OneBrokenManifestFailsTheWholeFolderButNotTheOthersAlone) {
  Install("a.yaml", Manifest("a"));
  Install("b.yaml", Manifest("b"));
  // Valid but for the added wheels key, which a manifest of this schema does not accept.
  Install("broken.yaml", Manifest("broken", true, true, "wheels: []\n"));
  const std::string prefix = "加载 Runtime 清单失败: Runtime 安装清单 " + (Runtimes() / "broken.yaml").string() +
                             " 无效: 解析 Runtime 安装清单失败: ";
  // Both commands load the whole folder before they print, so one broken file leaves stdout empty,
  // even for a, which sorts before it.
  for (const char* command : {"list", "check"}) {
    RunResult r = Runtime({command});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.out, "") << command;
    EXPECT_THAT(r.err, StartsWith(prefix)) << command;
  }
  // With --file the manifest is read by itself, so a broken neighbour in the same folder does no
  // harm. This is how a user can find out which files are still good.
  for (const char* id : {"a", "b"}) {
    RunResult r = Runtime({"check", "--file", (Runtimes() / (std::string(id) + ".yaml")).string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "✓ " + std::string(id) + " (mujoco/native) manifest 有效，等待 Server probe\n");
  }
}

TEST_F(RuntimeCommandTest, CheckReportsEveryInstallationAndFailsOnAFailedOne) {
  // One manifest for each outcome: a is disabled, b lacks its command and c is ready.
  Install("a.yaml", Manifest("a", /*enabled=*/false));
  Install("b.yaml", Manifest("b", true, /*with_command=*/false));
  Install("c.yaml", Manifest("c"));
  RunResult all = Runtime({"check"});
  // The failed b sets the exit status but does not end the report, as c after it is still listed.
  // The findings go to stdout and stderr stays empty.
  EXPECT_EQ(all.status, 1);
  EXPECT_EQ(all.out,
            "! a 已停用\n"
            "✗ b (mujoco/native): 安装清单缺少 command\n"
            "✓ c (mujoco/native) manifest 有效，等待 Server probe\n");
  EXPECT_EQ(all.err, "");

  RunResult good = Runtime({"check", "--id", "c"});
  EXPECT_EQ(good.status, 0);
  EXPECT_EQ(good.out, "✓ c (mujoco/native) manifest 有效，等待 Server probe\n");
  // A disabled installation is a notice, not a failure, so the status is 0.
  RunResult disabled = Runtime({"check", "--id", "a"});
  EXPECT_EQ(disabled.status, 0);
  EXPECT_EQ(disabled.out, "! a 已停用\n");
  // With --id the status depends on that installation alone: 0 for c above although b is failed, 1
  // for b itself. The form --id=b is taken as well.
  RunResult failed = Runtime({"check", "--id=b"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "✗ b (mujoco/native): 安装清单缺少 command\n");

  // An unknown id is an error of the call and goes to stderr, unlike a failed installation, which
  // is a finding on stdout.
  RunResult nope = Runtime({"check", "--id", "nope"});
  EXPECT_EQ(nope.status, 1);
  EXPECT_EQ(nope.out, "");
  EXPECT_EQ(nope.err, "✗ 仿真资源不存在: Runtime installation 不存在: nope\n");

  // With b gone, the disabled a and the ready c remain, and the status turns to 0.
  fs::remove(Runtimes() / "b.yaml");
  RunResult fixed = Runtime({"check"});
  EXPECT_EQ(fixed.status, 0);

  // --file takes only a regular file.
  fs::create_directories(box_->work() / "folder.yaml");
  // The link leads to a manifest that passes on its own, so the refusal can come only from its
  // being a link.
  fs::create_symlink(Runtimes() / "c.yaml", box_->work() / "link.yaml");
  for (const char* path : {"folder.yaml", "link.yaml"}) {
    RunResult r = Runtime({"check", "--file", path});
    EXPECT_EQ(r.status, 1) << path;
    EXPECT_EQ(r.err, "✗ " + kNotRegular + "\n") << path;
  }
}

TEST_F(RuntimeCommandTest, RegisterCopiesTheManifestUnchangedAndReplacesOnlyWhenAsked) {
  // The comment line has no meaning in YAML and would be lost if the manifest were parsed and
  // written anew; the comparison with the target therefore shows a copy of the bytes.
  const std::string text = Manifest("a", true, true, "# kept as written\n");
  const fs::path source = Work("m.yaml", text);
  // The target is named after the installation_id, not after the source file: m.yaml with the id a
  // becomes a.yaml.
  const fs::path target = Runtimes() / "a.yaml";

  RunResult first = Runtime({"register", "--file", "m.yaml"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "✓ Runtime a 已注册到 " + target.string() + "（状态 offline）\n");
  EXPECT_EQ(serverproc::ReadFile(target), text);
  // The owner may read and write, the group may read and others get nothing. The mode is checked
  // again after --replace, as the new file must not come with other permissions.
  EXPECT_EQ(Mode(target), 0640u);
  EXPECT_THAT(TempFiles(Runtimes()), IsEmpty());
  RunResult listed = Runtime({"list"});
  EXPECT_EQ(listed.out, "a\tmujoco-native\tmujoco/native\toffline\n");

  // The same file again is refused although nothing in it has changed: the id being taken is
  // enough.
  RunResult again = Runtime({"register", "--file", "m.yaml"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Runtime 已注册；修复同一 ID 时显式使用 --replace: a\n");

  // Same id, other bytes, so the comparison after --replace can tell the new manifest from the old
  // one.
  const std::string repaired = Manifest("a", true, true, "# repaired\n");
  Work("m.yaml", repaired);
  // The path is absolute this time, while the calls above gave it relative to the working folder.
  RunResult replaced = Runtime({"register", "--file", source.string(), "--replace"});
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(serverproc::ReadFile(target), repaired);
  EXPECT_EQ(Mode(target), 0640u);
  EXPECT_THAT(TempFiles(Runtimes()), IsEmpty());
}

TEST_F(RuntimeCommandTest, RegisterNeverReplacesAFolderOrALink) {
  // x.yaml is a folder and y.yaml a link to a file outside the manifests folder; both stand where
  // register would put the manifests x and y.
  fs::create_directories(Runtimes() / "x.yaml");
  const fs::path elsewhere = Work("elsewhere.yaml", "precious\n");
  fs::create_symlink(elsewhere, Runtimes() / "y.yaml");
  Work("x.yaml", Manifest("x"));
  Work("y.yaml", Manifest("y"));
  for (const char* id : {"x", "y"}) {
    // Given with --replace, so the refusal is due to what stands at the target and not to a
    // missing flag.
    RunResult r = Runtime({"register", "--file", std::string(id) + ".yaml", "--replace"});
    EXPECT_EQ(r.status, 1) << id;
    EXPECT_EQ(r.err,
              "目标 manifest 不是普通文件，拒绝覆盖: " + (Runtimes() / (std::string(id) + ".yaml")).string() + "\n");
  }
  EXPECT_TRUE(fs::is_directory(Runtimes() / "x.yaml"));
  // Two ways of going wrong are covered: a rename over the link would have removed it, and writing
  // through it would have changed elsewhere.yaml, which is read next.
  EXPECT_TRUE(fs::is_symlink(Runtimes() / "y.yaml"));
  EXPECT_EQ(serverproc::ReadFile(elsewhere), "precious\n");
  EXPECT_THAT(TempFiles(Runtimes()), IsEmpty());
}

TEST_F(RuntimeCommandTest, RegisterValidatesTheSourceAndNamesADiagnostic) {
  // A missing command does not stop the registration. The manifest is stored with status 0, and
  // the output names the state failed and the reason, so the user can repair the environment
  // later.
  Work("d.yaml", Manifest("d", true, /*with_command=*/false));
  RunResult diagnosed = Runtime({"register", "--file", "d.yaml"});
  EXPECT_EQ(diagnosed.status, 0) << diagnosed.err;
  EXPECT_EQ(diagnosed.out, "✓ Runtime d 已注册到 " + (Runtimes() / "d.yaml").string() +
                               "（状态 failed）\n! 环境尚未就绪: 安装清单缺少 command\n");

  // Unlike a missing command, a manifest that cannot be parsed is refused, and nothing may appear
  // in the manifests folder.
  Work("bad.yaml", Manifest("bad", true, true, "wheels: []\n"));
  RunResult bad = Runtime({"register", "--file", "bad.yaml"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, StartsWith("Runtime manifest 校验失败: 解析 Runtime 安装清单失败: "));
  EXPECT_FALSE(fs::exists(Runtimes() / "bad.yaml"));

  // The link leads to d.yaml, which was accepted a moment ago, so its content cannot be the reason
  // for the refusal.
  fs::create_symlink(box_->work() / "d.yaml", box_->work() / "link.yaml");
  fs::create_directories(box_->work() / "folder.yaml");
  for (const char* path : {"link.yaml", "folder.yaml", "missing.yaml"}) {
    RunResult r = Runtime({"register", "--file", path});
    EXPECT_EQ(r.status, 1) << path;
    EXPECT_THAT(r.err, StartsWith("Runtime manifest 校验失败: ")) << path;
  }
  // The loop above compares only the prefix, since a missing file is reported in other words; here
  // the reason for the link is checked in full.
  EXPECT_EQ(Runtime({"register", "--file", "link.yaml"}).err, "Runtime manifest 校验失败: " + kNotRegular + "\n");

  // A missing manifests folder is made.
  fs::remove_all(Runtimes());
  Work("e.yaml", Manifest("e"));
  RunResult made = Runtime({"register", "--file", "e.yaml"});
  EXPECT_EQ(made.status, 0) << made.err;
  // The new folder is closed to others, in line with the 0640 of the manifests in it.
  EXPECT_EQ(Mode(Runtimes()), 0750u);
  EXPECT_EQ(serverproc::ReadFile(Runtimes() / "e.yaml"), Manifest("e"));
}

// The paths in the table need not exist, as the answer comes from their text alone.
TEST(RuntimeHelpers, PathInside) {
  struct Case {
    const char* root;
    const char* target;
    bool inside;
  };
  // The root itself is not inside, with or without a slash at the end. Whole path components
  // count, so /ab is not in /a, while ..b is an ordinary name and /a/..b is. Dots are resolved
  // first: /b/../a/c is /a/c and inside, /a/../b is /b and outside. An absolute and a relative
  // path do not match.
  const Case cases[] = {
      {"/a", "/a/b", true},   {"/a/", "/a/b/c", true}, {"/a", "/a", false},       {"/a", "/a/", false},
      {"/a", "/ab", false},   {"/a", "/", false},      {"/a", "/b/../a/c", true}, {"/a", "/a/../b", false},
      {"/a", "/a/..b", true}, {"/", "/x", true},       {"/", "/", false},         {"a", "a/b", true},
      {".", "b", true},       {".", "..", false},      {".", "../b", false},      {"a", "/a/b", false},
      {"/a", "a/b", false},   {"..", "../x", true},    {"a", "b", false},
  };
  // EXPECT lets the remaining rows run after a failure, and the printed pair tells which row it
  // was.
  for (const auto& c : cases) EXPECT_EQ(PathInside(c.root, c.target), c.inside) << c.root << " " << c.target;
}

TEST(RuntimeHelpers, NormalizedStrings) {
  // Blanks around an entry are cut, empty ones dropped and doubles merged, so six entries become
  // three. Letter case is kept and counts: both spellings of apache-2.0 stay, and the capital A
  // sorts before the small a by its byte value.
  EXPECT_THAT(NormalizedStrings({" mit ", "apache-2.0", "", "  ", "mit", "Apache-2.0"}),
              ElementsAre("Apache-2.0", "apache-2.0", "mit"));
  EXPECT_THAT(NormalizedStrings({}), IsEmpty());
}

}  // namespace
}  // namespace talveron::cli::runtime_test
