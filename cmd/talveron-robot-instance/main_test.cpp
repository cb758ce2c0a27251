// Runs the built talveron-robot-instance as an operator or the server does
// and checks its exit status, standard output and standard error byte for
// byte.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/ports/process/process.h"
#include "internal/ports/stop/stop.h"
#include "internal/robotlauncher/instance_lock.h"
#include "internal/robotlauncher/render.h"
#include "pkg/core/clock.h"
#include "pkg/core/env.h"
#include "pkg/core/json.h"
#include "pkg/dnssd/dnssd_testing.h"
#include "pkg/dnssd/service.h"
#include "pkg/httpstream/request_testing.h"
#include "pkg/robotinstance/config.h"
#include "pkg/robotinstance/pilot_stop_report.h"
#include "pkg/robotinstance/robotinstance_testing.h"
#include "pkg/robotinstance/state.h"
#include "testing/fake-ability-framework/fake_ability_framework_testing.h"
#include "testing/robot-bundle/deployment_testing.h"
#include "testing/robot-bundle/robot_bundle_testing.h"
#include "testing/serverproc/test_server_testing.h"

namespace talveron {
namespace {

namespace fs = std::filesystem;
using robotinstance::State;
using robotinstance::TempDir;

// The usage test compares standard error with this text byte for byte, line end included, so a
// command added to the program or a changed word has to be changed here too.
const char* kUsage = "用法: talveron-robot-instance <start|debug-stack|render|run|status|stop> [参数]\n";

// The code starts at -1, which no exit status equals, so a program that could not be started or
// waited for can't pass a check for status 0, 1 or 2.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the program with args in the folder cwd (with env, else this
// process's environment) and waits for it.
Outcome RunProgram(const std::vector<std::string>& args, const std::string& cwd = "",
                   std::optional<std::vector<std::string>> env = std::nullopt) {
  // Standard output and error go to files in a folder of their own. The program can then write as
  // much as it likes without blocking on a full pipe, and the folders that a test checks for
  // emptiness stay free of these files.
  TempDir io;
  const std::string out_path = io.At("stdout"), err_path = io.At("stderr");
  // Both descriptors are close-on-exec, so they don't stay open under their own numbers in a
  // program this process starts. The program gets them through stdout_fd and stderr_fd below, and
  // this process closes its own copies right after Start.
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ports::process::Command cmd;
  cmd.path = ROBOT_INSTANCE_BIN;
  cmd.args = args;
  cmd.dir = cwd;
  cmd.env = std::move(env);
  cmd.stdout_fd = out_fd;
  cmd.stderr_fd = err_fd;
  auto tree = ports::process::Start(cmd);
  ::close(out_fd);
  ::close(err_fd);
  // The checks here are EXPECTs because an ASSERT can stand only in a function that returns void.
  // A failed start therefore marks the test as failed and returns the untouched outcome: code -1
  // and two empty texts.
  Outcome outcome;
  EXPECT_TRUE(tree) << tree.error().Message();
  if (!tree) return outcome;
  auto exit = (*tree)->Wait(core::Context::Background());
  EXPECT_TRUE(exit) << exit.error().Message();
  if (exit) outcome.code = exit->code;
  // Both files are read only after Wait has returned, when the program can't write any more. They
  // are read even if Wait failed, so the caller's failure messages can still show what was
  // printed.
  outcome.out = robotinstance::ReadFile(out_path);
  outcome.err = robotinstance::ReadFile(err_path);
  return outcome;
}

// The id of a process that has run and been reaped.
int ExitedPID() {
  // Wait has to come before the id is handed out, because a process that ended but was not reaped
  // still holds its id. The kernel may give the id to another process later, so the state built
  // from it also carries an identity.
  ports::process::Command cmd;
  cmd.path = "/bin/true";
  auto tree = ports::process::Start(cmd);
  EXPECT_TRUE(tree) << tree.error().Message();
  // After a failed start the result is 0, the value the states in these tests use for "no
  // process".
  if (!tree) return 0;
  // The id is taken while the tree is still held, before Wait and Close end its use.
  const int pid = (*tree)->Pid();
  EXPECT_TRUE((*tree)->Wait(core::Context::Background()));
  EXPECT_TRUE((*tree)->Close());
  return pid;
}

// Builds a state for the tests that don't need a real run. Pid 0 with an empty identity describes
// an instance that never had a supervisor; pid 0 with an identity describes one that had a
// supervisor and lost it. Fields not set here keep their defaults, so a test adds an error text
// itself.
State StateOf(std::string_view status, int pid, std::string identity) {
  State state;
  state.instance_name = "inst-1";
  state.robot_id = "arm-1";
  state.status = std::string(status);
  state.revision = 5;
  state.supervisor_pid = pid;
  state.supervisor_identity = std::move(identity);
  // The results are dereferenced without a check because both texts are fixed, well-formed times.
  // One has a fraction of a second and the other has none, so a test that compares the encoded
  // state covers both forms.
  state.started_at = *core::Time::ParseRFC3339("2026-03-01T08:00:00Z");
  state.updated_at = *core::Time::ParseRFC3339("2026-03-01T08:00:01.5Z");
  return state;
}

// Four ways to give no valid command: no argument at all, a known command in the wrong case, an
// unknown word, and a flag where the command belongs. They end with status 2, while a known
// command with bad flags ends with 1.
TEST(RobotInstanceProgramTest, WithoutACommandPrintsTheUsageLineAndTouchesNothing) {
  TempDir dir;
  // The empty folder is the program's working directory, so a file written to a relative path
  // would show up in it. The target path catches the other case, a misspelt "Run" that goes on to
  // create its instance.
  fs::create_directories(dir.Path() / "work");
  const std::string target = dir.At("x");
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"Run", "--instance", target}, {"help"}, {"--instance", target}}) {
    // The first case has no elements, so args[0] may be read only after the check for an empty
    // list.
    SCOPED_TRACE(args.empty() ? "no arguments" : args[0]);
    auto r = RunProgram(args, dir.At("work"));
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
    EXPECT_TRUE(fs::is_empty(dir.Path() / "work"));
    EXPECT_FALSE(fs::exists(target));
  }
}

// Errors after a valid command end with status 1, and the last line on standard error starts with
// the program's name.
TEST(RobotInstanceProgramTest, ARequiredFlagOrAFlagErrorFailsWithOneLine) {
  auto status = RunProgram({"status"});
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.out, "");
  EXPECT_EQ(status.err, "talveron-robot-instance: status 需要 --instance\n");

  // The time limit is well formed here, so the error is about the missing --instance and not about
  // --timeout.
  auto stop = RunProgram({"stop", "--timeout", "2m"});
  EXPECT_EQ(stop.code, 1);
  EXPECT_EQ(stop.err, "talveron-robot-instance: stop 需要 --instance\n");

  // An unknown flag is reported twice: first with the list of the command's flags, then as the
  // closing error line. Only the beginning and the end are checked, so the descriptions of the
  // flags between them can change without touching this test.
  auto unknown = RunProgram({"stop", "--instance", "/x", "--bogus"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_THAT(unknown.err, ::testing::StartsWith("未定义的参数: --bogus\nstop 的参数:\n"));
  EXPECT_THAT(unknown.err, ::testing::EndsWith("\ntalveron-robot-instance: 未定义的参数: --bogus\n"));

  // An --instance with nothing after the equals sign is treated like one that was not given.
  auto debug = RunProgram({"debug-stack", "--instance="});
  EXPECT_EQ(debug.code, 1);
  EXPECT_EQ(debug.err, "talveron-robot-instance: debug-stack 需要 --instance\n");

  // Help counts as an error too: status 1, the flag list on standard error and a closing line
  // saying that help was shown.
  auto help = RunProgram({"status", "--help"});
  EXPECT_EQ(help.code, 1);
  EXPECT_THAT(help.err, ::testing::StartsWith("status 的参数:\n"));
  EXPECT_THAT(help.err, ::testing::EndsWith("\ntalveron-robot-instance: 已显示帮助\n"));
}

// The status command works out "failed" when it prints and doesn't store it. The file says
// "running", but the process with the recorded id has ended.
TEST(RobotInstanceProgramTest, StatusShowsAGoneSupervisorAsFailedWithoutChangingTheFile) {
  TempDir dir;
  const State state = StateOf("running", ExitedPID(), "0000000000abcdef");
  robotinstance::WriteStateFile(dir.Path(), state);
  const std::string path = robotinstance::StatePath(dir.Path().string());
  // The bytes are kept from before the command, so the comparison at the end would notice even a
  // rewrite with the same meaning but another layout.
  const std::string before = robotinstance::ReadFile(path);

  // The two extra words after the flags show that status ignores positional arguments.
  auto r = RunProgram({"status", "--instance", dir.Path().string(), "positional", "words"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The expected output is the stored state with just two fields changed. Revision 5 and
  // updated_at must come out as they stand in the file, since printing a state is not an update of
  // it.
  State shown = state;
  shown.status = "failed";
  shown.error = "supervisor 进程已退出，状态尚未完成收口";
  EXPECT_EQ(r.out, robotinstance::EncodeState(shown));
  // The comparison above uses EncodeState for the expected text, so an error in the encoder would
  // go unnoticed there. These two checks pin the layout itself: two spaces of indent, and error as
  // the last field without a comma.
  EXPECT_THAT(r.out, ::testing::HasSubstr("  \"status\": \"failed\",\n"));
  EXPECT_THAT(r.out, ::testing::HasSubstr("  \"error\": \"supervisor 进程已退出，状态尚未完成收口\"\n"));
  EXPECT_EQ(robotinstance::ReadFile(path), before);

  // A folder that doesn't exist gives the system's own error with the full path of the state file,
  // and nothing on standard output.
  auto missing = RunProgram({"status", "--instance", dir.At("none")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            "talveron-robot-instance: open " + dir.At("none/run/state.json") + ": No such file or directory\n");
}

// An instance that was only rendered has run nothing, so there is nothing to stop. The command
// succeeds without a word, although no supervisor is there to answer.
TEST(RobotInstanceProgramTest, StopOfARenderedInstanceNeedsNothing) {
  TempDir dir;
  robotinstance::WriteStateFile(dir.Path(), StateOf("rendered", 0, ""));
  auto r = RunProgram({"stop", "--instance", dir.Path().string()});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// Unlike a rendered instance, a failed one may have moved the robot before its supervisor went
// away. With nobody left to report on the hold, stop must end with status 1 and send the operator
// to look at the device.
TEST(RobotInstanceProgramTest, StopWithoutASupervisorCannotConfirmASafeStop) {
  TempDir dir;
  State failed = StateOf("failed", 0, "0000000000abcdef");
  failed.error = "Ability 启动失败";
  robotinstance::WriteStateFile(dir.Path(), failed);
  auto r = RunProgram({"stop", "--instance", dir.Path().string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "talveron-robot-instance: 实例 supervisor 不在线，无法确认安全停止；请检查 status 和设备状态\n");
}

// A supervisor that receives the stop request but never records a final
// state: the stop command gives up when its time limit passes.
TEST(RobotInstanceProgramTest, StopReturnsTheDeadlineWhenTheSupervisorNeverFinishes) {
  // The pipe carries what the listener prints: first its id and identity, later the reason its
  // wait ended.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ports::process::Command listener_cmd;
  listener_cmd.path = STOP_LISTENER_BIN;
  // This process closes its own write end right after Start. If it kept it open, a listener that
  // died early would leave fgets waiting forever instead of giving it an end of file.
  listener_cmd.stdout_fd = fds[1];
  auto listener = ports::process::Start(listener_cmd);
  ::close(fds[1]);
  ASSERT_TRUE(listener) << listener.error().Message();
  // The stream takes over the read end, so fclose at the end closes the descriptor and no separate
  // close is needed.
  FILE* lines = ::fdopen(fds[0], "r");
  ASSERT_NE(lines, nullptr);
  char line[256];
  ASSERT_NE(std::fgets(line, sizeof line, lines), nullptr);  // "<pid> <identity>" once it listens
  std::istringstream words(line);
  int pid = 0;
  std::string identity;
  words >> pid >> identity;
  // The id goes into the state file as the supervisor's. If the listener printed another id than
  // that of the process started here, the stop request would go to the wrong place.
  ASSERT_EQ(pid, (*listener)->Pid());

  TempDir dir;
  // With a live process and its true identity in the file, the stop command finds a supervisor
  // that is online. It then sends its request and waits, unlike in the test above, where it
  // refuses at once.
  robotinstance::WriteStateFile(dir.Path(), StateOf("running", pid, identity));
  const std::string before = robotinstance::ReadFile(robotinstance::StatePath(dir.Path().string()));
  // The listener never writes a final state, so the wait can end only by this limit. A short one
  // keeps the test quick.
  auto r = RunProgram({"stop", "--instance", dir.Path().string(), "--timeout", "300ms"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "talveron-robot-instance: context deadline exceeded\n");
  // Giving up changes nothing on disk: the stop command only reads the state, and writing it stays
  // with the supervisor.
  EXPECT_EQ(robotinstance::ReadFile(robotinstance::StatePath(dir.Path().string())), before);

  // The request did reach the supervisor's stop event.
  ASSERT_NE(std::fgets(line, sizeof line, lines), nullptr);
  // fgets keeps the line end, so the expected text has one as well.
  EXPECT_EQ(std::string(line), "context canceled\n");
  std::fclose(lines);
  auto exit = (*listener)->Wait(core::Context::Background());
  ASSERT_TRUE(exit) << exit.error().Message();
  EXPECT_TRUE(exit->Success());
}

// Gives the permission bits with the set-id and sticky bits, without the file type. A path that
// can't be examined gives 0, which differs from every mode expected in these tests, so a missing
// file fails the comparison.
unsigned Mode(const fs::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Every entry below root with its mode and, for files, its bytes.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  // The map orders entries by relative path, so two snapshots can be compared although directory
  // iteration promises no order. Root itself is not an entry.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // The mode is written in decimal: a folder with mode 0750 becomes "488 dir", and a file with
    // mode 0600 becomes "384 " followed by its bytes. A change of mode, content, name or number of
    // entries makes two snapshots differ.
    out[fs::relative(entry.path(), root).string()] =
        std::to_string(Mode(entry.path())) + (entry.is_directory() ? " dir" : " " + robotinstance::ReadFile(entry));
  }
  return out;
}

// Runs render once into a new folder and checks the result in detail, then twice onto paths that
// are already taken. Those two must fail and leave the whole working folder as it was.
TEST(RobotInstanceProgramTest, RenderMakesANewInstanceDirectoryAndNeverRendersOverOne) {
  TempDir dir;
  robotinstance::Config config = robotinstance::InstanceConfig();
  config.body.bundle = robot_bundle::FixtureRoot();
  ASSERT_TRUE(robotinstance::WriteConfig(dir.At("work/i.yaml"), config));

  // Both names are relative, so they are resolved against the working directory given to the
  // program. The error messages further down show that the program reports them as full paths.
  auto r = RunProgram({"render", "--config", "i.yaml", "--output", "D"}, dir.At("work"));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const fs::path d = dir.Path() / "work" / "D";
  // What render prints is the state file itself, byte for byte, so the checks on the printed text
  // also hold for the file.
  EXPECT_EQ(r.out, robotinstance::ReadFile(d / "run" / "state.json"));
  auto shown = core::Parse(r.out);
  ASSERT_TRUE(shown) << r.out;
  EXPECT_EQ((*shown)["revision"], 1);
  EXPECT_EQ((*shown)["status"], "rendered");
  EXPECT_EQ((*shown)["instance_name"], "inst-1");
  EXPECT_EQ((*shown)["robot_id"], "arm-1");
  // A time that was never set is written as the first instant of year 1 and is not left out,
  // unlike the fields checked next.
  EXPECT_EQ((*shown)["started_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ((*shown)["stopped_at"], "0001-01-01T00:00:00Z");
  // Empty fields are left out of the document and don't appear as 0 or an empty string. A reader
  // can therefore take the presence of a process id to mean that a process was recorded.
  for (const char* absent :
       {"supervisor_identity", "supervisor_pid", "ability_framework_pid", "pilot_pid", "error", "stop_evidence"}) {
    EXPECT_FALSE(shown->contains(absent)) << absent;
  }
  // The instance's configuration holds this credential. It must not reach the state, which is
  // printed on standard output.
  EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("pilot_secret")));

  int folders = 0;
  for (const auto& [rel, entry] : Snapshot(dir.Path() / "work")) {
    if (!entry.ends_with(" dir")) continue;
    ++folders;
    // The mode is converted the same way as in Snapshot, so both sides read "488 dir". The
    // relative path in the message names the folder that is wrong.
    EXPECT_EQ(entry, std::to_string(0750) + " dir") << rel;
  }
  EXPECT_EQ(folders, 19);  // D and the 18 folders below it
  // instance.yaml is readable by its owner alone because it holds the pilot's credential. The
  // other files hold no credential, so the group may read them.
  EXPECT_EQ(Mode(d / "instance.yaml"), 0600u);
  EXPECT_EQ(Mode(d / "robot-deployment.yaml"), 0640u);
  EXPECT_EQ(Mode(d / "ability-framework" / "config.yaml"), 0640u);
  EXPECT_EQ(Mode(d / "run" / "bundle.json"), 0640u);

  // The expression is anchored at both ends and so covers the whole file. Only the bundle's path
  // and the time of rendering are left open, because they differ from run to run.
  const std::string bundle = robotinstance::ReadFile(d / "run" / "bundle.json");
  EXPECT_THAT(bundle, ::testing::ContainsRegex("^\\{\n  \"bundle_name\": \"fixture-arm\",\n  \"bundle_root\": "
                                               "\"[^\"]+\",\n  \"bundle_version\": \"1.0.0\",\n  "
                                               "\"rendered_at\": \"[0-9T:.-]+Z\"\n\\}\n$"));
  EXPECT_THAT(bundle, ::testing::Not(::testing::HasSubstr("pilot_secret")));

  // Rendering again, or onto a file, changes nothing.
  robotinstance::WriteFile(dir.Path() / "work" / "F", "plain");
  // Taken after the plain file F is in place, so the last comparison covers the rendered folder,
  // the file F and the configuration together.
  const auto before = Snapshot(dir.Path() / "work");
  auto again = RunProgram({"render", "--config", "i.yaml", "--output", "D"}, dir.At("work"));
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "talveron-robot-instance: 实例目录必须为空，拒绝覆盖: " + d.string() + "\n");
  // An output path that is a file gets an error of its own, different from the one for a folder
  // that already has something in it.
  auto onto_file = RunProgram({"render", "--config", "i.yaml", "--output", "F"}, dir.At("work"));
  EXPECT_EQ(onto_file.code, 1);
  EXPECT_EQ(onto_file.out, "");
  EXPECT_EQ(onto_file.err, "talveron-robot-instance: 实例路径不是目录: " + dir.At("work/F") + "\n");
  EXPECT_EQ(Snapshot(dir.Path() / "work"), before);
}

// --- debug-stack ---------------------------------------------------------

using fake_ability_framework::FakeAbilityFramework;
using namespace std::chrono_literals;

// A loopback port that nothing listens on now.
int FreePort() {
  // The port in the cleared address is 0, so bind lets the kernel pick a free one and getsockname
  // reads it back. The socket never listens and is closed before the return, because the framework
  // has to bind the same port itself.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  // The kernel fills in the port in network byte order; callers need it as a plain number for
  // URLs.
  return ntohs(addr.sin_port);
}

// Renders an instance D of the fixture bundle under dir whose ability
// framework listens at port.
std::string RenderFixtureInstance(const TempDir& dir, int port, bool managed) {
  // Calls the library's Render in this process instead of the program, since the render command
  // has its own test. Files for the fakes belong beside D and not in it, so that the instance
  // folder holds only what the program makes.
  robotinstance::Config config = robotinstance::InstanceConfig();
  config.body.bundle = robot_bundle::FixtureRoot();
  config.body.ability_framework.endpoint = "http://127.0.0.1:" + std::to_string(port);
  // When managed is true, the program starts the framework itself and must end it too. When false,
  // it uses a framework that the test has already started at the port.
  config.body.ability_framework.managed = managed;
  EXPECT_TRUE(robotinstance::WriteConfig(dir.At("i.yaml"), config));
  auto state = robotlauncher::Render(dir.At("i.yaml"), dir.At("D"), core::SystemClock());
  EXPECT_TRUE(state) << state.error().Message();
  return dir.At("D");
}

// This process's environment with extra entries.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
  // Variables that steer the fakes are dropped from the inherited environment, so a setting in the
  // shell that runs the tests can't change how a fake behaves. A test that wants such a setting
  // passes it in extra.
  std::vector<std::string> env;
  for (const auto& [name, value] : core::env::Snapshot()) {
    if (!name.starts_with("TALVERON_FAKE_")) env.push_back(name + "=" + value);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The program running in the background, its standard output on a pipe.
class Launcher {
 public:
  // Standard output goes to a pipe so a test can read the ready document while the program is
  // still running. Standard error goes to a file, where it can grow without anyone reading it. The
  // last parameter lets a test run a copy of the program from another folder.
  Launcher(const std::vector<std::string>& args, const std::vector<std::string>& env,
           const std::string& program = ROBOT_INSTANCE_BIN) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const int err_fd = ::open(io_.At("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ports::process::Command cmd;
    cmd.path = program;
    cmd.args = args;
    cmd.env = env;
    // The program gets the pipe's write end, and this process closes its own copy after Start.
    // Without that the reads below would never see an end of file.
    cmd.stdout_fd = fds[1];
    cmd.stderr_fd = err_fd;
    auto tree = ports::process::Start(cmd);
    ::close(fds[1]);
    ::close(err_fd);
    out_fd_ = fds[0];
    EXPECT_TRUE(tree) << tree.error().Message();
    // After a failed start tree_ stays null, and the methods allow for it: Pid gives 0, Running
    // gives false and Wait gives -1.
    if (tree) tree_ = *tree;
  }
  // A test that already waited finds the process ended, and only the descriptor is left to close.
  // Otherwise the process is killed and then waited for, so it is gone before the temporary folder
  // it writes to is removed.
  ~Launcher() {
    if (tree_ && !tree_->Exited()) {
      (void)tree_->Kill();  // a test that failed half-way leaves nothing behind
      (void)tree_->Wait(core::Context::Background());
    }
    ::close(out_fd_);
  }

  pid_t Pid() const { return tree_ ? tree_->Pid() : 0; }
  bool Running() const { return tree_ && !tree_->Exited(); }

  // Standard output up to and including the first line "}" (the end of the
  // ready document), or all of it when the program ends first; at most 60 s.
  std::string ReadDocument() {
    // The end is recognised by a closing brace at the very start of a line. Braces of nested
    // objects are indented in this layout, so they don't match.
    std::string text;
    // One deadline covers the whole document. If the first bytes take 20 s, the next poll gets 40
    // s and not a fresh 60.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!text.ends_with("\n}\n")) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{out_fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
      // One byte is read at a time so that nothing after the document is consumed. Wait can then
      // hand over whatever follows, and a test can show that nothing does. On a timeout, an end of
      // file or an error, the text read so far is returned.
      char c = 0;
      if (::read(out_fd_, &c, 1) != 1) break;
      text += c;
    }
    return text;
  }

  // Waits (at most 60 s) for the program's end; the rest of its standard
  // output goes to rest.
  int Wait(std::string* rest = nullptr) {
    // Gives -1 when the program never started or didn't end in time, so neither case can be taken
    // for an exit status.
    if (!tree_) return -1;
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 60s);
    // The program's end is awaited before the pipe is emptied, so output that hasn't been read yet
    // must fit in the pipe's buffer. The documents printed here are far smaller.
    auto exit = tree_->Wait(ctx);
    cancel();
    EXPECT_TRUE(exit) << exit.error().Message();
    if (!exit) return -1;
    char buf[4096];
    ssize_t n = 0;
    // The loop ends at the end of file, which comes only when no process holds the write end any
    // more. A process left behind with the launcher's standard output still open would keep this
    // loop waiting.
    while ((n = ::read(out_fd_, buf, sizeof buf)) > 0) {
      if (rest) rest->append(buf, static_cast<size_t>(n));
    }
    return exit->code;
  }

  // Reads the file anew on each call. The text is complete only after Wait; before that it is
  // useful for failure messages.
  std::string Err() const { return robotinstance::ReadFile(io_.At("stderr")); }

 private:
  // Holds the file for standard error and is removed together with the launcher, so a test has to
  // call Err while the launcher still exists.
  TempDir io_;
  std::shared_ptr<ports::process::Tree> tree_;
  // The read end of the pipe, owned by this object and closed by the destructor.
  int out_fd_ = -1;
};

// The "METHOD path" lines of a request log file of the fake.
std::vector<std::string> LoggedCalls(const std::string& path) {
  // The log holds one JSON object per line, and the calls keep the order in which they were
  // logged, which the tests on stop order rely on. A line that doesn't parse fails the test but
  // doesn't end the reading.
  std::vector<std::string> calls;
  std::istringstream lines(robotinstance::ReadFile(path));
  std::string line;
  while (std::getline(lines, line)) {
    auto entry = core::Parse(line);
    EXPECT_TRUE(entry) << line;
    if (entry) calls.push_back((*entry)["method"].get<std::string>() + " " + (*entry)["path"].get<std::string>());
  }
  return calls;
}

// Turns the recorded environment into a map, so a test can ask whether a name is there at all as
// well as what its value is.
std::map<std::string, std::string> Environ(const core::Json& process) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : process["environ"].items()) out[name] = value.get<std::string>();
  return out;
}

// A managed framework (the fixture bundle's: the fake ability framework)
// with both abilities, held until an interrupt, then taken down in reverse
// order, with nothing of the instance's state touched.
TEST(RobotInstanceProgramTest, DebugStackHoldsTheAbilitiesUntilAnInterrupt) {
  TempDir dir;
  const int port = FreePort();
  const std::string d = RenderFixtureInstance(dir, port, true);
  const std::string state_before = robotinstance::ReadFile(fs::path(d) / "run/state.json");
  // The log lies beside the instance folder, so it can't be mistaken for something the program
  // wrote into the instance.
  const std::string request_log = dir.At("requests.jsonl");
  const std::string launcher_path = core::env::Get("PATH");
  // The first two entries are secrets that belong to a server. They are planted in the launcher's
  // environment so that the checks below can show they are not passed on to the framework.
  Launcher launcher({"debug-stack", "--instance", d},
                    EnvironmentWith({"TALVERON_LLM_API_KEY_X=sk-secret", "TALVERON_ADMIN_PASSWORD=admin-secret",
                                     "TALVERON_FAKE_ABILITY_REQUEST_LOG=" + request_log}));
  const std::string doc = launcher.ReadDocument();
  auto parsed = core::Parse(doc);
  ASSERT_TRUE(parsed) << doc << launcher.Err();
  // This has to be an ASSERT, because the next line reads both elements.
  ASSERT_EQ((*parsed)["ability_instance_ids"].size(), 2u) << doc;
  const std::string arm = (*parsed)["ability_instance_ids"][0], gripper = (*parsed)["ability_instance_ids"][1];
  // The whole document is compared, which fixes the order of the keys, the indent and the line
  // end. ReadDocument relies on that layout to find the end of the document.
  EXPECT_EQ(doc, "{\n  \"ability_framework\": \"http://127.0.0.1:" + std::to_string(port) +
                     "\",\n  \"ability_instance_ids\": [\n    \"" + arm + "\",\n    \"" + gripper +
                     "\"\n  ],\n  \"robot_deployment\": \"" + d +
                     "/robot-deployment.yaml\",\n  \"robot_id\": \"arm-1\",\n  \"status\": \"ready\"\n}\n");

  // It holds: the framework answers and the program runs on.
  auto fake = FakeAbilityFramework::Attach(port);
  auto state = fake->State();
  ASSERT_TRUE(state) << state.error().Message();
  // Maps each instance id to its template, to show that the ids in the document stand in order:
  // the arm first, the gripper second. The stop order checked below is the reverse.
  std::map<std::string, std::string> template_of;
  for (const auto& i : (*state)["instances"]) template_of[i["instance_id"]] = i["cr_name"];
  EXPECT_EQ(template_of[arm], "arm-template");
  EXPECT_EQ(template_of[gripper], "gripper-template");
  auto process = fake->Process();
  ASSERT_TRUE(process) << process.error().Message();
  EXPECT_TRUE(launcher.Running());

  // The framework's environment: the instance's, without the server's
  // secrets and without the supervisor's temporary folder.
  const auto env = Environ(*process);
  EXPECT_EQ(env.at("TALVERON_ROBOT_CONFIG"), d + "/robot-deployment.yaml");
  // The variable is present but empty, so Python modules on the caller's own path can't get into
  // the framework.
  EXPECT_EQ(env.at("PYTHONPATH"), "");
  // The bundle's Python folder comes before the inherited path, so its interpreter is found before
  // one installed on the host.
  EXPECT_EQ(env.at("PATH"), robot_bundle::FixtureRoot() + "/python/bin:" + launcher_path);
  EXPECT_EQ(env.at("TALVERON_ABILITY_PYTHON"), robot_bundle::FixtureRoot() + "/python/bin/python3");
  EXPECT_FALSE(env.contains("TALVERON_LLM_API_KEY_X"));
  EXPECT_FALSE(env.contains("TALVERON_ADMIN_PASSWORD"));
  for (const char* temp : {"TMPDIR", "TMP", "TEMP"}) {
    // A variable that is not set counts as empty and passes; only the supervisor's temporary
    // folder would fail. In the run test further down the expectation is the opposite, and TMPDIR
    // must be exactly that folder.
    EXPECT_NE(env.contains(temp) ? env.at(temp) : "", d + "/ability-framework/tmp") << temp;
  }
  EXPECT_EQ((*process)["cwd"], d + "/ability-framework");
  // Group id and process id are equal, so the framework leads a process group of its own.
  // Signalling the negative id later reaches the framework and its children but neither the
  // launcher nor this test.
  const pid_t framework_group = (*process)["pgid"].get<int>();
  EXPECT_EQ(framework_group, (*process)["pid"].get<int>());

  // The signal goes to the launcher alone. If the framework is gone afterwards, that is because
  // the launcher took it down and not because the interrupt reached it as well.
  ASSERT_EQ(::kill(launcher.Pid(), SIGINT), 0);
  std::string rest;
  EXPECT_EQ(launcher.Wait(&rest), 0);
  EXPECT_EQ(launcher.Err(), "");
  EXPECT_EQ(rest, "");  // exactly one document

  // The abilities went last first, each confirmed before the next; then the
  // framework's whole process group.
  const auto calls = LoggedCalls(request_log);
  // Guards the iterator arithmetic below, which needs four entries. Calls made during the start
  // come earlier in the log and are not pinned.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(calls.end() - 4, calls.end()),
              ::testing::ElementsAre("DELETE /api/instance/" + gripper, "GET /api/ability-heartbeat",
                                     "DELETE /api/instance/" + arm, "GET /api/ability-heartbeat"));
  // Signal 0 sends nothing and only asks whether the group exists. ESRCH says that no process of
  // it is left; a group that exists but may not be signalled would give a different error.
  EXPECT_EQ(::kill(-framework_group, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  EXPECT_EQ(robotinstance::ReadFile(fs::path(d) / "run/state.json"), state_before);
  // These files belong to a supervised run. Debug-stack must not write them, or the instance would
  // look as if it had a supervisor.
  for (const char* pid_file : {"run/supervisor.pid", "run/ability-framework.pid", "run/pilot.pid"}) {
    EXPECT_FALSE(fs::exists(fs::path(d) / pid_file)) << pid_file;
  }
  EXPECT_EQ(Mode(fs::path(d) / "ability-framework/log/debug-stack.log"), 0640u);
  EXPECT_THAT(robotinstance::ReadFile(fs::path(d) / "ability-framework/log/debug-stack.log"),
              ::testing::HasSubstr("fake-ability-framework listening on 127.0.0.1:" + std::to_string(port)));
}

// The framework is told to exit with status 0. Even so the program must end with 1, because an
// orderly exit is unexpected while the stack is being held.
TEST(RobotInstanceProgramTest, DebugStackEndsWhenTheManagedFrameworkExitsOnItsOwn) {
  TempDir dir;
  const int port = FreePort();
  const std::string d = RenderFixtureInstance(dir, port, true);
  Launcher launcher({"debug-stack", "--instance", d}, EnvironmentWith({}));
  auto parsed = core::Parse(launcher.ReadDocument());
  ASSERT_TRUE(parsed) << launcher.Err();
  ASSERT_EQ((*parsed)["ability_instance_ids"].size(), 2u);
  const std::string arm = (*parsed)["ability_instance_ids"][0], gripper = (*parsed)["ability_instance_ids"][1];

  ASSERT_TRUE(FakeAbilityFramework::Attach(port)->Exit(0));
  EXPECT_EQ(launcher.Wait(), 1);
  // The abilities were still asked to stop, last first, after the exit.
  const std::string err = launcher.Err();
  // The reason comes first, then a new line with the failed stops: the gripper's, a semicolon,
  // then the arm's. The text after each colon describes a failed connection and is left open.
  EXPECT_THAT(err, ::testing::StartsWith("talveron-robot-instance: AbilityFramework 意外退出: "
                                         "进程正常退出，但实例仍处于运行期\n停止 Ability " +
                                         gripper + ": "));
  EXPECT_THAT(err, ::testing::HasSubstr("; 停止 Ability " + arm + ": "));
  EXPECT_TRUE(err.ends_with("\n"));
}

// Debug-stack takes the same lock as run. The framework here is not managed and already answers,
// so only the lock keeps the program from creating abilities in it.
TEST(RobotInstanceProgramTest, DebugStackRefusesAnInstanceManagedElsewhere) {
  auto started = FakeAbilityFramework::Start();
  ASSERT_TRUE(started) << started.error().Message();
  const auto& fake = *started;
  TempDir dir;
  const std::string d = RenderFixtureInstance(dir, fake->port(), false);
  // The lock is held by this test process until the test ends, so the program meets a holder in
  // another process, as it would in real use.
  auto held = robotlauncher::InstanceLock::Acquire(d);
  ASSERT_TRUE(held) << held.error().Message();
  auto r = RunProgram({"debug-stack", "--instance", d});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "talveron-robot-instance: 实例已由另一个 talveron-robot-instance 进程管理\n");
  auto log = fake->Requests();
  ASSERT_TRUE(log) << log.error().Message();
  // An empty request log shows that the refusal comes before any contact with the framework.
  EXPECT_TRUE(log->empty()) << log->dump();
}

// --- run -------------------------------------------------------------------

// Waits until check() holds, looking every 20 ms; false after 60 s.
bool WaitUntil(const std::function<bool()>& check) {
  // The condition is checked once before the first sleep, so one that already holds costs no
  // delay. SleepFor gives false when the context's time is up, which ends the loop with the last
  // result.
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 60s);
  bool held = check();
  while (!held && ctx.SleepFor(20ms)) held = check();
  cancel();
  return held;
}

// The instance's state once it says status (at most 60 s).
State WaitForStatus(const std::string& d, std::string_view status) {
  // The last state that could be read is kept, so that a timeout names the status the instance was
  // stuck in. "unread" means that no read succeeded at all.
  std::optional<State> seen;
  EXPECT_TRUE(WaitUntil([&] {
    // A failed read is no error here. Right after the program starts, the state file may not exist
    // yet, and the next look tries again.
    auto state = robotinstance::ReadState(d);
    if (state) seen = *state;
    return state && state->status == status;
  })) << "never "
      << status << ", last " << (seen ? seen->status : "unread");
  // After a timeout the caller still gets the last state, or a default one. The test is already
  // marked as failed but goes on, so the clean-up that uses the process ids can still run.
  return seen.value_or(State{});
}

// The fake pilot's record, once it listens on its stop event (at most 60 s).
core::Json WaitForRecord(const std::string& path) {
  // A text that doesn't parse yet means the record isn't there or isn't complete, so the loop
  // looks again. The first complete JSON document ends the wait.
  std::optional<core::Json> record;
  EXPECT_TRUE(WaitUntil([&] {
    auto parsed = core::Parse(robotinstance::ReadFile(path));
    if (parsed) record = *parsed;
    return parsed.has_value();
  })) << "the fake pilot never listened";
  // After a timeout this is an empty object and not a null, so the caller still has an object to
  // look into.
  return record.value_or(core::Json::object());
}

// Reads the file once, without waiting. That is enough when the program has ended or is known to
// be in a settled state; WaitForStatus is for a state that is still to come.
State StateFile(const std::string& d) {
  auto state = robotinstance::ReadState(d);
  EXPECT_TRUE(state) << state.error().Message();
  return state ? *state : State{};
}

// The process groups that an interrupted run leaves running on purpose (its
// ability framework, a pilot that never confirmed its stop): ended when the
// test is over.
class Leftovers {
 public:
  // Tests declare this object after their folder and before the Launcher. Destruction runs the
  // other way round: the launcher goes first, then these groups, and last the folder that the
  // processes were using.
  ~Leftovers() {
    for (int pid : pids_) {
      const std::string cmdline = robotinstance::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
      // An id may have passed to an unrelated process by now, so a group is killed only if the
      // process is alive and its command line names one of the fakes. The negative id reaches the
      // children too, which needs each recorded process to lead its group.
      if (ports::process::Alive(pid) && cmdline.find("fake_") != std::string::npos) (void)::kill(-pid, SIGKILL);
    }
  }
  void Add(int pid) {
    // A state has 0 for a process that isn't there. Signalling the negative of 0 would hit the
    // test's own process group, so such ids are not kept.
    if (pid > 0) pids_.push_back(pid);
  }

 private:
  std::vector<int> pids_;
};

// Signal 0 tests for existence only. The check for a positive id matters because 0 would ask about
// the caller's own group, which always exists. A process that ended but was not reaped still
// counts as running.
bool Running(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Keeps only the requests that stop abilities, in the order they were sent. An empty result shows
// that the abilities were left alone.
std::vector<std::string> Deletes(const std::string& request_log) {
  std::vector<std::string> deletes;
  for (const auto& call : LoggedCalls(request_log)) {
    if (call.starts_with("DELETE ")) deletes.push_back(call);
  }
  return deletes;
}

// A managed framework with both abilities and the pilot, "running" until
// the stop command, then stopped safely: the pilot's report, the abilities
// last first, the framework's process group.
TEST(RobotInstanceProgramTest, RunSupervisesTheInstanceUntilAStopAndEndsStopped) {
  TempDir dir;
  Leftovers leftovers;
  const int port = FreePort();
  const std::string d = RenderFixtureInstance(dir, port, true);
  const std::string request_log = dir.At("requests.jsonl");
  const std::string record_path = dir.At("pilot-record.json");  // outside the instance
  // The last two entries are bait: a pilot token that is not this instance's, and a join code. The
  // checks below follow where they end up.
  Launcher run(
      {"run", "--instance", d},
      EnvironmentWith({"TALVERON_FAKE_ABILITY_REQUEST_LOG=" + request_log, "TALVERON_FAKE_PILOT_RECORD=" + record_path,
                       "TALVERON_PILOT_ACCESS_TOKEN=inherited-by-the-launcher", "TALVERON_JOIN_CODE=123456"}));
  // The record appears once the pilot listens for its stop, so a stop sent after this line can't
  // come too early.
  const core::Json record = WaitForRecord(record_path);
  const State running = WaitForStatus(d, "running");
  // Recorded before the checks start, because a failed ASSERT leaves the test at once and would
  // otherwise leave both processes behind.
  leftovers.Add(running.ability_framework_pid);
  leftovers.Add(running.pilot_pid);

  EXPECT_EQ(running.supervisor_pid, run.Pid());
  // The identity is worked out again from the live process. Together with the id it lets others
  // tell this supervisor from a later process with the same number.
  EXPECT_EQ(running.supervisor_identity, *ports::stop::Identity(run.Pid()));
  EXPECT_GT(running.ability_framework_pid, 0);
  EXPECT_EQ(running.pilot_pid, record["pid"].get<int>());
  ASSERT_EQ(running.ability_instance_ids.size(), 2u);
  // Each file must agree with the state: the id in decimal and a line end, nothing else.
  const std::map<std::string, int> pid_files = {{"run/supervisor.pid", running.supervisor_pid},
                                                {"run/ability-framework.pid", running.ability_framework_pid},
                                                {"run/pilot.pid", running.pilot_pid}};
  for (const auto& [file, pid] : pid_files) {
    EXPECT_EQ(robotinstance::ReadFile(fs::path(d) / file), std::to_string(pid) + "\n") << file;
    EXPECT_EQ(Mode(fs::path(d) / file), 0640u) << file;
  }

  // The pilot: 18 arguments without the credential, which only its
  // environment holds; nobody can read it from its command line.
  const std::string bundle = robot_bundle::FixtureRoot();
  // Nine flags with a value each make the 18 arguments. The list is compared as a whole, so an
  // added, missing or moved argument fails. The enrollment test reads positions 3 and 5, the two
  // server URLs, and depends on this order.
  EXPECT_EQ(record["argv"], core::Json(std::vector<std::string>{
                                "--profile", d + "/robot-deployment.yaml", "--server-ws",
                                "ws://127.0.0.1:8081/ws/pilot", "--server-http", "http://127.0.0.1:8080", "--pilot-id",
                                "pilot-arm-1", "--data-dir", d + "/pilot", "--skill-storage", d + "/pilot/skills",
                                "--skill-sdk-source", bundle + "/sdk/talveron_robot_skill_sdk-0.1.0-py3-none-any.whl",
                                "--python", bundle + "/python/bin/python3", "--pilot-version", "1.0.0"}));
  // The instance's own credential replaces the token that the launcher had inherited.
  EXPECT_EQ(record["environ"]["TALVERON_PILOT_ACCESS_TOKEN"], "pilot_secret");
  EXPECT_EQ(record["environ"]["TALVERON_PILOT_STOP_REPORT"], d + "/pilot/stop-result.json");
  EXPECT_FALSE(record["environ"].contains("TALVERON_JOIN_CODE"));
  const std::string cmdline = robotinstance::ReadFile("/proc/" + std::to_string(running.pilot_pid) + "/cmdline");
  // This check proves that the command line was really read. With an empty text the next check,
  // that the credential is absent, would pass without showing anything.
  EXPECT_THAT(cmdline, ::testing::HasSubstr("--pilot-id"));
  EXPECT_THAT(cmdline, ::testing::Not(::testing::HasSubstr("pilot_secret")));

  // The framework never sees a pilot credential or the join code; it has its own
  // temporary folder.
  auto process = FakeAbilityFramework::Attach(port)->Process();
  ASSERT_TRUE(process) << process.error().Message();
  const auto framework_env = Environ(*process);
  EXPECT_FALSE(framework_env.contains("TALVERON_PILOT_ACCESS_TOKEN"));
  EXPECT_FALSE(framework_env.contains("TALVERON_JOIN_CODE"));
  EXPECT_EQ(framework_env.at("TMPDIR"), d + "/ability-framework/tmp");
  EXPECT_EQ((*process)["cwd"], d + "/ability-framework");

  // A second supervisor is turned away and changes nothing.
  auto second = RunProgram({"run", "--instance", d});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "talveron-robot-instance: 实例已由另一个 talveron-robot-instance 进程管理\n");
  // The revision belongs to the state that the first supervisor keeps. An unchanged number shows
  // that the second one wrote nothing before it gave up.
  EXPECT_EQ(StateFile(d).revision, running.revision);

  // The command returns only when a final state is recorded, so the state can be checked straight
  // afterwards. No --timeout is given, so this also covers the default limit.
  auto stop = RunProgram({"stop", "--instance", d});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_EQ(stop.out, "");
  EXPECT_EQ(stop.err, "");
  std::string out;
  EXPECT_EQ(run.Wait(&out), 0);
  EXPECT_EQ(run.Err(), "");
  EXPECT_EQ(out, "");

  const std::string text = robotinstance::ReadFile(robotinstance::StatePath(d));
  // The word error stands in escaped quotes so that only a key of that name matches and not some
  // other text that contains the word.
  for (const char* absent : {"supervisor_pid", "ability_framework_pid", "pilot_pid", "\"error\""}) {
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(absent))) << absent;
  }
  const State stopped = StateFile(d);
  EXPECT_EQ(stopped.status, "stopped");
  // The supervisor's id is cleared at the end, but its identity stays as a record of which one ran
  // the instance.
  EXPECT_EQ(stopped.supervisor_identity, running.supervisor_identity);
  EXPECT_NE(stopped.stopped_at, core::Time());
  // An ASSERT, because the lines below look into the evidence, which exists only once a stop was
  // carried out.
  ASSERT_TRUE(stopped.stop_evidence);
  EXPECT_TRUE(stopped.stop_evidence->pilot_exited_cleanly);
  EXPECT_TRUE(stopped.stop_evidence->safe);
  EXPECT_TRUE(stopped.stop_evidence->hold_confirmed);
  EXPECT_EQ(stopped.stop_evidence->ability_stop_requested, 2);
  EXPECT_EQ(stopped.stop_evidence->ability_stop_confirmed, 2);
  // The second ability is stopped before the first, the reverse of the order in which the state
  // lists them.
  EXPECT_THAT(Deletes(request_log), ::testing::ElementsAre("DELETE /api/instance/" + running.ability_instance_ids[1],
                                                           "DELETE /api/instance/" + running.ability_instance_ids[0]));
  EXPECT_FALSE(Running(running.pilot_pid));
  EXPECT_EQ(::kill(-running.ability_framework_pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_THAT(robotinstance::ReadFile(fs::path(d) / "ability-framework/log/process.log"),
              ::testing::HasSubstr("fake-ability-framework listening on 127.0.0.1:" + std::to_string(port)));
}

// A report that does not confirm the hold: "interrupted", with the
// abilities and the framework left as they are.
TEST(RobotInstanceProgramTest, RunEndsInterruptedWhenThePilotDoesNotConfirmTheHold) {
  TempDir dir;
  Leftovers leftovers;
  const int port = FreePort();
  const std::string d = RenderFixtureInstance(dir, port, true);
  const std::string request_log = dir.At("requests.jsonl");
  const std::string record_path = dir.At("pilot-record.json");
  // The pilot still writes its report in this mode, but the report doesn't confirm that the robot
  // holds its position.
  Launcher run({"run", "--instance", d},
               EnvironmentWith({"TALVERON_FAKE_ABILITY_REQUEST_LOG=" + request_log,
                                "TALVERON_FAKE_PILOT_RECORD=" + record_path, "TALVERON_FAKE_PILOT_MODE=unconfirmed"}));
  (void)WaitForRecord(record_path);
  const State running = WaitForStatus(d, "running");
  leftovers.Add(running.ability_framework_pid);
  leftovers.Add(running.pilot_pid);

  auto stop = RunProgram({"stop", "--instance", d});
  EXPECT_EQ(stop.code, 1);
  EXPECT_EQ(stop.out, "");
  // The stop command puts its own words in front of the supervisor's error. Without them the text
  // is the one that run prints below, so both terminals show the same cause.
  EXPECT_EQ(
      stop.err,
      "talveron-robot-instance: 实例停止失败: Robot 安全停止证据未确认: Pilot 未确认 Robot hold 或无活动物理动作\n");
  EXPECT_EQ(run.Wait(), 1);
  EXPECT_EQ(run.Err(), "talveron-robot-instance: Robot 安全停止证据未确认: Pilot 未确认 Robot hold 或无活动物理动作\n");

  const State interrupted = StateFile(d);
  EXPECT_EQ(interrupted.status, "interrupted");
  // The supervisor is gone, so its id is cleared. The ids of the framework and the pilot stay, so
  // that an operator can find what was running when the stop failed.
  EXPECT_EQ(interrupted.supervisor_pid, 0);
  EXPECT_EQ(interrupted.ability_framework_pid, running.ability_framework_pid);
  EXPECT_EQ(interrupted.pilot_pid, running.pilot_pid);
  ASSERT_TRUE(interrupted.stop_evidence);
  EXPECT_EQ(interrupted.stop_evidence->reason, "Pilot 未确认 Robot hold 或无活动物理动作");
  // Two were due to be stopped and none was confirmed. The request log below has no DELETE at all,
  // so the first number doesn't count the requests sent to the framework.
  EXPECT_EQ(interrupted.stop_evidence->ability_stop_requested, 2);
  EXPECT_EQ(interrupted.stop_evidence->ability_stop_confirmed, 0);
  EXPECT_TRUE(Deletes(request_log).empty());
  EXPECT_TRUE(Running(running.ability_framework_pid));
  auto state = FakeAbilityFramework::Attach(port)->State();
  ASSERT_TRUE(state) << state.error().Message();
  // The abilities must still run. Without proof that the robot holds, taking them away could
  // remove what keeps the arm in place.
  for (const auto& i : (*state)["instances"]) EXPECT_EQ(i["state"], "running") << i.dump();
}

// A pilot that ends by itself, even with status 0, leaves the robot's
// state unproven.
TEST(RobotInstanceProgramTest, RunEndsInterruptedWhenThePilotExitsByItself) {
  TempDir dir;
  Leftovers leftovers;
  const int port = FreePort();
  const std::string d = RenderFixtureInstance(dir, port, true);
  const std::string record_path = dir.At("pilot-record.json");
  Launcher run({"run", "--instance", d},
               EnvironmentWith({"TALVERON_FAKE_PILOT_RECORD=" + record_path, "TALVERON_FAKE_PILOT_MODE=exit"}));
  // The state is read only after the program has ended, when it is final. Nothing asks for a stop
  // in this test; the pilot's exit alone ends the run.
  const int code = run.Wait();
  const State interrupted = StateFile(d);
  leftovers.Add(interrupted.ability_framework_pid);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(run.Err(),
            "talveron-robot-instance: talveron-pilot 意外退出: 进程正常退出，但实例仍处于运行期; 安全关闭失败: "
            "Robot 安全停止证据未确认: talveron-pilot 已异常退出，无法取得安全停止证据\n");

  EXPECT_EQ(interrupted.status, "interrupted");
  // The pilot's id stays in the state although the process has ended. It is compared with the id
  // that the pilot wrote down itself.
  EXPECT_EQ(interrupted.pilot_pid, WaitForRecord(record_path)["pid"].get<int>());
  EXPECT_GT(interrupted.ability_framework_pid, 0);
  EXPECT_TRUE(Running(interrupted.ability_framework_pid));
  const std::string text = robotinstance::ReadFile(robotinstance::StatePath(d));
  // The zero time stands although the run is over: an interrupted instance never reached a proven
  // stop, so it has no time of one.
  EXPECT_THAT(text, ::testing::HasSubstr("  \"stopped_at\": \"0001-01-01T00:00:00Z\",\n"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("supervisor_pid")));
  ASSERT_TRUE(interrupted.stop_evidence);
  EXPECT_EQ(interrupted.stop_evidence->reason, "talveron-pilot 已异常退出，无法取得安全停止证据");
}

// A framework that ends by itself: the pilot still stops safely, but the
// abilities cannot be stopped any more, so the robot's state is unproven.
TEST(RobotInstanceProgramTest, RunStopsThePilotWhenTheFrameworkExitsByItself) {
  TempDir dir;
  Leftovers leftovers;
  const int port = FreePort();
  const std::string d = RenderFixtureInstance(dir, port, true);
  const std::string record_path = dir.At("pilot-record.json");
  Launcher run({"run", "--instance", d}, EnvironmentWith({"TALVERON_FAKE_PILOT_RECORD=" + record_path}));
  (void)WaitForRecord(record_path);
  const State running = WaitForStatus(d, "running");
  leftovers.Add(running.ability_framework_pid);
  leftovers.Add(running.pilot_pid);

  // The pilot is already listening and the state says "running", so the exit falls in the
  // supervised phase and not in the start.
  ASSERT_TRUE(FakeAbilityFramework::Attach(port)->Exit(0));
  EXPECT_EQ(run.Wait(), 1);
  const std::string& gripper = running.ability_instance_ids.at(1);
  // The gripper comes last in the list and is stopped first, so the error must begin with its
  // failure. What follows depends on the connection error and is left open.
  EXPECT_THAT(run.Err(), ::testing::StartsWith("talveron-robot-instance: AbilityFramework 意外退出: "
                                               "进程正常退出，但实例仍处于运行期; 安全关闭失败: "
                                               "Robot 安全停止证据未确认: 停止 Ability " +
                                               gripper + ": "));
  const State interrupted = StateFile(d);
  EXPECT_EQ(interrupted.status, "interrupted");
  ASSERT_TRUE(interrupted.stop_evidence);
  // The pilot's half of the evidence is complete, the abilities' half is not. Both are needed,
  // which is why the status above is "interrupted" in spite of a confirmed hold.
  EXPECT_TRUE(interrupted.stop_evidence->pilot_exited_cleanly);
  EXPECT_TRUE(interrupted.stop_evidence->hold_confirmed);
  EXPECT_EQ(interrupted.stop_evidence->ability_stop_confirmed, 0);
  EXPECT_FALSE(Running(running.pilot_pid));
}

// A pilot that never confirms its stop is left running, never killed.
TEST(RobotInstanceProgramTest, RunLeavesAPilotThatIgnoresItsStopRunning) {
  TempDir dir;
  Leftovers leftovers;
  const int port = FreePort();
  const std::string d = RenderFixtureInstance(dir, port, true);
  const std::string record_path = dir.At("pilot-record.json");
  Launcher run({"run", "--instance", d},
               EnvironmentWith({"TALVERON_FAKE_PILOT_RECORD=" + record_path, "TALVERON_FAKE_PILOT_MODE=ignore"}));
  const core::Json record = WaitForRecord(record_path);
  const State running = WaitForStatus(d, "running");
  leftovers.Add(running.ability_framework_pid);
  leftovers.Add(running.pilot_pid);
  // Taken while the pilot is known to be alive. The check at the end uses id and identity
  // together, so another process that got the same number wouldn't count as the pilot.
  auto identity = ports::stop::Identity(running.pilot_pid);
  ASSERT_TRUE(identity) << identity.error().Message();

  // One minute is well above the 10 s the supervisor allows the pilot. The command therefore lives
  // to report the real reason and not its own expired limit, as it does with 300 ms in the test
  // above.
  auto stop = RunProgram({"stop", "--instance", d, "--timeout", "1m"});
  EXPECT_EQ(stop.code, 1);
  EXPECT_EQ(
      stop.err,
      "talveron-robot-instance: 实例停止失败: Robot 安全停止证据未确认: talveron-pilot 未在 10s 内返回安全停止证据\n");
  EXPECT_EQ(run.Wait(), 1);
  EXPECT_THAT(run.Err(), ::testing::HasSubstr("talveron-pilot 未在 10s 内返回安全停止证据"));
  EXPECT_TRUE(ports::stop::Alive(running.pilot_pid, *identity));
  EXPECT_TRUE(Running(running.ability_framework_pid));
  EXPECT_EQ(StateFile(d).status, "interrupted");
  EXPECT_EQ(record["pid"].get<int>(), running.pilot_pid);
}

// --- start -------------------------------------------------------------------

// An operator's deployment of the fixture's "fake" arm, its ability
// framework at port (managed by the instance); more lines under pilot when
// given.
std::string Deployment(const std::string& robot_id, int port, const std::string& pilot = "") {
  // The fixed true makes the instance manage its framework. Tests that fail before anything is
  // started pass 9400, a port that is then never used.
  return robot_bundle::FakeArmDeployment(robot_id, "http://127.0.0.1:" + std::to_string(port), true, pilot);
}

// This process's environment without the named variables, with extra
// entries.
std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& names,
                                            const std::vector<std::string>& extra) {
  // A variable that is to get a new value must be removed first. Adding HOME to an environment
  // that already has one would leave two entries of that name.
  std::vector<std::string> env;
  for (const std::string& entry : EnvironmentWith({})) {
    // Every entry was built as name, equals sign and value, so the sign is always found. The first
    // one ends the name even if the value contains more of them.
    const std::string name = entry.substr(0, entry.find('='));
    if (std::find(names.begin(), names.end(), name) == names.end()) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The files below root whose bytes hold text, relative to root.
std::vector<std::string> FilesHolding(const fs::path& root, const std::string& text) {
  // Compares raw bytes, so databases and logs are searched like text files. It shows where a
  // credential ended up, and equally that it is nowhere else.
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    if (robotinstance::ReadFile(entry.path()).find(text) != std::string::npos) {
      found.push_back(fs::relative(entry.path(), root).string());
    }
  }
  // Sorted because directory iteration has no fixed order, while callers compare with a fixed
  // list.
  std::sort(found.begin(), found.end());
  return found;
}

// Stops the instance D with the stop command and waits for its start to
// end "stopped".
void StopStarted(Launcher& start, const std::string& d) {
  // The order matters: the stop command returns, then the start process ends, and only then are
  // its error text and the state final.
  auto stop = RunProgram({"stop", "--instance", d});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_EQ(start.Wait(), 0);
  EXPECT_EQ(start.Err(), "");
  EXPECT_EQ(StateFile(d).status, "stopped");
}

// The first start enrolls with the real server and runs the instance; the
// join code is spent; later starts reuse the saved connection.
TEST(RobotInstanceProgramTest, StartEnrollsWithTheServerAndRuns) {
  // The administrator's password is the generated one, read from
  // initial-admin-password.txt.
  serverproc::TestServerOptions options;
  options.admin_password = "";
  auto server = serverproc::TestServer::Start(options);
  ASSERT_TRUE(server) << server.error().Message();
  auto enrollment = (*server)->CreateEnrollment();
  ASSERT_TRUE(enrollment) << enrollment.error().Message();

  TempDir dir;
  Leftovers leftovers;
  const int port = FreePort();
  robotinstance::WriteFile(dir.Path() / "d.yaml", Deployment("arm-1", port));
  const std::string d = dir.At("D");
  const std::string record_path = dir.At("pilot-record.json");
  // The program is given complete URLs. The path for pilots has to be part of the WebSocket
  // address; nothing in this test adds it later.
  const std::string http = (*server)->base_url(), ws = (*server)->ws_url() + "/ws/pilot";
  const std::vector<std::string> env = EnvironmentWith({"TALVERON_FAKE_PILOT_RECORD=" + record_path});
  {
    // The HTTP address is passed with a slash at the end, while the saved file is expected without
    // it. That shows the address is put into one form before it is saved.
    Launcher start({"start", "--config", dir.At("d.yaml"), "--join-code", enrollment->code, "--server-http", http + "/",
                    "--server-ws", ws, "--data-dir", d, "--bundle", robot_bundle::FixtureRoot()},
                   env);
    const State running = WaitForStatus(d, "running");
    leftovers.Add(running.ability_framework_pid);
    leftovers.Add(running.pilot_pid);
    EXPECT_EQ(running.supervisor_pid, start.Pid());

    EXPECT_EQ(Mode(d + "/connection.yaml"), 0600u);
    const std::string connection = robotinstance::ReadFile(d + "/connection.yaml");
    EXPECT_THAT(connection, ::testing::HasSubstr("server_http_url: " + http + "\n"));
    EXPECT_THAT(connection, ::testing::HasSubstr("server_websocket_url: " + ws + "\n"));
    EXPECT_THAT(connection, ::testing::HasSubstr("pilot_id: pilot-arm-1\n"));
    std::smatch match;
    // A credential is "pilot_" and 64 lower-case hex digits. The match points into connection, so
    // that text has to stay alive and unchanged while the match is used.
    ASSERT_TRUE(std::regex_search(connection, match, std::regex("\ncredential: (pilot_[0-9a-f]{64})\n"))) << connection;
    const std::string credential = match[1];

    EXPECT_EQ(Mode(d + "/robot-deployment.yaml"), 0640u);
    const std::string deployment = robotinstance::ReadFile(d + "/robot-deployment.yaml");
    EXPECT_THAT(deployment, ::testing::HasSubstr("\n  worker_timeout_seconds: 30\n"));
    EXPECT_THAT(deployment, ::testing::HasSubstr("\n  heartbeat_interval_seconds: 2\n"));
    // The pilot's database is placed inside the data folder, so each data folder keeps a state of
    // its own.
    EXPECT_THAT(deployment, ::testing::HasSubstr("state_path: " + d + "/pilot/robot-state.sqlite\n"));
    EXPECT_THAT(deployment, ::testing::HasSubstr("\n  id: pilot-arm-1\n"));

    // The credential is in the two private files, and reaches the pilot only
    // through its environment.
    EXPECT_EQ(FilesHolding(d, credential), (std::vector<std::string>{"connection.yaml", "instance.yaml"}));
    const core::Json record = WaitForRecord(record_path);
    EXPECT_EQ(record["environ"]["TALVERON_PILOT_ACCESS_TOKEN"], credential);
    // Positions 3 and 5 are the values after --server-ws and --server-http. The HTTP address
    // arrives without the slash it was given with.
    EXPECT_EQ(record["argv"][3], ws);
    EXPECT_EQ(record["argv"][5], http);

    StopStarted(start, d);
  }

  // The code is spent: a start with a new data folder is refused (the code
  // from the environment this time), and nothing is saved.
  auto again = RunProgram({"start", "--config", dir.At("d.yaml"), "--server-http", http, "--server-ws", ws,
                           "--data-dir", dir.At("D2"), "--bundle", robot_bundle::FixtureRoot()},
                          "", EnvironmentWith({"TALVERON_JOIN_CODE=" + enrollment->code}));
  // The server answers a spent code with status 409, which the program passes on as it is.
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "talveron-robot-instance: claim Pilot 加入码失败: HTTP 409\n");
  EXPECT_FALSE(fs::exists(dir.Path() / "D2" / "connection.yaml"));

  // A later start of D with other server flags and no code: neither claim
  // nor browse; the saved server stays.
  {
    // The flags name port 1, a different server from the saved one. If they won over the saved
    // connection, the two URL checks below would fail.
    Launcher start({"start", "--config", dir.At("d.yaml"), "--server-http", "http://127.0.0.1:1/", "--server-ws",
                    "ws://127.0.0.1:1/ws/pilot", "--data-dir", d, "--bundle", robot_bundle::FixtureRoot()},
                   env);
    const State running = WaitForStatus(d, "running");
    leftovers.Add(running.ability_framework_pid);
    leftovers.Add(running.pilot_pid);
    auto config = robotinstance::LoadConfig(d + "/instance.yaml");
    ASSERT_TRUE(config) << config.error().Message();
    EXPECT_EQ(config->body.talveron_server.http_url, http);
    EXPECT_EQ(config->body.talveron_server.websocket_url, ws);
    StopStarted(start, d);
  }

  // Another pilot id: the saved connection is not this pilot's.
  robotinstance::WriteFile(dir.Path() / "other.yaml", Deployment("arm-1", port, "  id: pilot-other\n"));
  auto foreign =
      RunProgram({"start", "--config", dir.At("other.yaml"), "--data-dir", d, "--bundle", robot_bundle::FixtureRoot()});
  // No server flags and no code are needed to reach this error: the saved connection is checked
  // against the deployment's pilot id before anything else could be missing.
  EXPECT_EQ(foreign.code, 1);
  EXPECT_EQ(foreign.err, "talveron-robot-instance: connection.yaml 无效或不属于当前 Pilot\n");
}

TEST(RobotInstanceProgramTest, StartWithOneServerFlagFailsAtOnce) {
  TempDir dir;
  robotinstance::WriteFile(dir.Path() / "d.yaml", Deployment("arm-1", 9400));
  // Each value is joined to its flag with an equals sign, so every case is a single argument. One
  // address without the other is refused and not completed by a search on the network.
  for (const auto& flag : {"--server-http=http://127.0.0.1:1", "--server-ws=ws://127.0.0.1:1/ws/pilot"}) {
    SCOPED_TRACE(flag);
    auto r = RunProgram({"start", "--config", dir.At("d.yaml"), "--data-dir", dir.At("D"), flag});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "talveron-robot-instance: 手工指定 Server 时必须同时提供 --server-http 和 --server-ws\n");
  }
  auto missing = RunProgram({"start", "--data-dir", dir.At("D")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "talveron-robot-instance: start 需要 --config\n");
  // is_empty throws for a path that doesn't exist. The check therefore shows two things: the
  // starts above made the data folder, and they left nothing in it.
  EXPECT_TRUE(fs::is_empty(dir.Path() / "D"));
}

// Without --data-dir the folder is the robot's below the user's state
// folder.
TEST(RobotInstanceProgramTest, StartChoosesTheDefaultDataFolder) {
  TempDir dir;
  // The server is started only to get an address and then shut down. Nobody answers there, so the
  // claim fails at once and the test can look at the folder that was chosen before it.
  auto closed = httpstream::httptest::TestServer::Start();
  ASSERT_TRUE(closed) << closed.error().Message();
  const std::string nobody = (*closed)->BaseURL();
  closed->reset();
  // The state folder variable has to go as well as HOME. If it were set, it would take precedence
  // and the data would land outside this test's folder.
  const std::vector<std::string> env = EnvironmentWithout({"HOME", "XDG_STATE_HOME"}, {"HOME=" + dir.At("H")});

  // This robot id looks like a path that leads upwards. It must become the single folder name
  // __x_y below robots, so that no id can place data elsewhere.
  robotinstance::WriteFile(dir.Path() / "d.yaml", Deployment("../x/y", 9400));
  auto r = RunProgram({"start", "--config", dir.At("d.yaml"), "--join-code", "123456", "--server-http", nobody,
                       "--server-ws", "ws://127.0.0.1:1/ws/pilot", "--bundle", robot_bundle::FixtureRoot()},
                      "", env);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("talveron-robot-instance: claim Pilot 加入码: "));
  const fs::path data = dir.Path() / "H/.local/state/talveron/robots/__x_y";
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_EQ(Mode(data), 0750u);
  EXPECT_TRUE(fs::is_empty(data));
  // Exactly one folder may exist; a second would mean that part of the id was taken as a path.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(dir.Path() / "H/.local/state/talveron/robots"), fs::directory_iterator()),
      1);

  // A robot id of spaces never gets that far: the deployment needs an id
  // (DefaultDataDirectory's own refusal is tested with the library).
  robotinstance::WriteFile(dir.Path() / "blank.yaml", Deployment("   ", 9400));
  auto blank = RunProgram({"start", "--config", dir.At("blank.yaml")}, "", env);
  EXPECT_EQ(blank.code, 1);
  EXPECT_EQ(blank.err,
            "talveron-robot-instance: RobotDeployment 缺少 api_version、Robot、SDK package 或 AbilityFramework "
            "endpoint\n");
  // Still one folder: the blank id was refused before a data folder was made for it.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(dir.Path() / "H/.local/state/talveron/robots"), fs::directory_iterator()),
      1);
}

// Two starts of one data folder at once: the second is turned away while
// the first waits for its claim, and claims nothing.
TEST(RobotInstanceProgramTest, StartTwiceAtOnceClaimsOnce) {
  auto claims = httpstream::httptest::TestServer::Start();
  ASSERT_TRUE(claims) << claims.error().Message();
  httpstream::httptest::Reply silent;
  // The server accepts the request but doesn't answer, which holds the first start in the middle
  // of its claim for as long as the test needs.
  silent.silent = true;
  (*claims)->Enqueue(silent);

  TempDir dir;
  robotinstance::WriteFile(dir.Path() / "d.yaml", Deployment("arm-1", 9400));
  const std::vector<std::string> args = {"start",
                                         "--config",
                                         dir.At("d.yaml"),
                                         "--join-code",
                                         "123456",
                                         "--server-http",
                                         (*claims)->BaseURL(),
                                         "--server-ws",
                                         "ws://127.0.0.1:1/ws/pilot",
                                         "--data-dir",
                                         dir.At("D")};
  Launcher first(args, EnvironmentWith({}));
  // Once the request has arrived, the first start is known to hold the instance. Without this wait
  // the second could get there first and the roles would be swapped.
  ASSERT_TRUE((*claims)->WaitRequests(1));

  auto second = RunProgram(args);
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "talveron-robot-instance: 实例已由另一个 talveron-robot-instance 进程管理\n");
  // Still the one request of the first start, so the second was refused before it could use up the
  // join code.
  EXPECT_EQ((*claims)->Requests().size(), 1u);

  // The interrupt cancels the pending claim, so the first start ends at once with the cancellation
  // as its error and saves no connection.
  ASSERT_EQ(::kill(first.Pid(), SIGINT), 0);
  EXPECT_EQ(first.Wait(), 1);
  EXPECT_EQ(first.Err(), "talveron-robot-instance: claim Pilot 加入码: context canceled\n");
  EXPECT_TRUE(fs::is_empty(dir.Path() / "D"));
  EXPECT_EQ((*claims)->Requests().size(), 1u);
}

// Without --bundle, a launcher in <root>/bin of a bundle uses <root>.
TEST(RobotInstanceProgramTest, StartFindsTheBundleAboveItsOwnFolder) {
  TempDir dir;
  Leftovers leftovers;
  const fs::path bundle = dir.Path() / "bundle";
  robot_bundle::CopyFixture(bundle);
  const fs::path program = bundle / "bin" / "talveron-robot-instance";
  // The bundle is found from the place of the running program, so the real binary has to lie in
  // the copy's bin folder. It replaces whatever the fixture has under that name.
  fs::copy_file(ROBOT_INSTANCE_BIN, program, fs::copy_options::overwrite_existing);
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  auto claims = httpstream::httptest::TestServer::Start();
  ASSERT_TRUE(claims) << claims.error().Message();
  httpstream::httptest::Reply claimed;
  // The pieces join to a JSON object whose credential is "pilot_" and 64 times the letter b. That
  // is a valid hex digit, so the value has the same form as one from the real server.
  claimed.chunks = {R"({"credential":"pilot_)" + std::string(64, 'b') + R"("})"};
  (*claims)->Enqueue(claimed);

  const int port = FreePort();
  robotinstance::WriteFile(dir.Path() / "d.yaml", Deployment("arm-1", port));
  const std::string d = dir.At("D");
  const std::string fixture = robot_bundle::FixtureRoot();
  // There is no --bundle flag, which is the point of the test. The copied bundle no longer lies
  // beside the fakes, so the two variables give their places relative to the original fixture.
  Launcher start({"start", "--config", dir.At("d.yaml"), "--join-code", "123456", "--server-http", (*claims)->BaseURL(),
                  "--server-ws", "ws://127.0.0.1:1/ws/pilot", "--data-dir", d},
                 EnvironmentWith({"TALVERON_FAKE_PILOT=" + fixture + "/../fake-pilot/fake_pilot.py",
                                  "TALVERON_FAKE_ABILITY_FRAMEWORK=" + fixture +
                                      "/../fake-ability-framework/fake_ability_framework.py"}),
                 program.string());
  const State running = WaitForStatus(d, "running");
  leftovers.Add(running.ability_framework_pid);
  leftovers.Add(running.pilot_pid);
  auto config = robotinstance::LoadConfig(d + "/instance.yaml");
  ASSERT_TRUE(config) << config.error().Message();
  // The copy's path, not the fixture's, shows that the bundle was found from the program's own
  // folder.
  EXPECT_EQ(config->body.bundle, bundle.string());
  EXPECT_THAT(robotinstance::ReadFile(d + "/run/bundle.json"),
              ::testing::HasSubstr("\"bundle_root\": \"" + bundle.string() + "\""));
  StopStarted(start, d);
}

// --- start: the server on the local network ----------------------------------

constexpr core::Duration kAvahiWithin = std::chrono::seconds(30);

// Makes a condition for WaitForAvahiBrowse that holds when each name has at least one line of kind
// '=', which avahi-browse prints for a service whose address it has resolved. The names are copied
// into the function because it is used after this call has returned.
std::function<bool(const std::vector<dnssd::BrowseLine>&)> AllResolved(std::vector<std::string> names) {
  return [names](const std::vector<dnssd::BrowseLine>& lines) {
    return std::all_of(names.begin(), names.end(), [&](const std::string& n) {
      auto named = dnssd::LinesNamed(lines, n);
      return std::any_of(named.begin(), named.end(), [](const dnssd::BrowseLine& l) { return l.kind == '='; });
    });
  };
}

// The TXT entries that a server announces. The display name also serves as the id, so
// ServerTxt("b", 9300, 9301) describes server b with its HTTP port first and its WebSocket port
// second.
std::vector<std::string> ServerTxt(const std::string& display, int http, int ws) {
  return {"server_id=" + display, "display_name=" + display, "api_version=1", "http_port=" + std::to_string(http),
          "ws_port=" + std::to_string(ws)};
}

// No server, two servers, then one, as avahi-publish announces them.
TEST(RobotInstanceProgramTest, StartLooksForTheServerOnTheNetwork) {
  TALVERON_REQUIRE_MDNS_DAEMON(daemon);
  TempDir dir;
  robotinstance::WriteFile(dir.Path() / "d.yaml", Deployment("arm-1", 9400));
  // No server flags and no join code. The same arguments serve all three cases, so only what is
  // announced on the network makes the difference.
  const std::vector<std::string> args = {"start", "--config", dir.At("d.yaml"), "--data-dir", dir.At("D")};

  {
    SCOPED_TRACE("nobody announces: after the whole browse");
    const auto began = std::chrono::steady_clock::now();
    auto r = RunProgram(args);
    // The program can't know that nobody will answer, so it must listen for the full time. An
    // earlier end would mean it had given up before a slow server could reply.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "talveron-robot-instance: 局域网内未发现 Talveron Server，请同时提供 --server-http 和 --server-ws\n");
  }

  // Unique names keep these announcements apart from others on the same network.
  const std::string name_a = dnssd::UniqueName("launcher-a"), name_b = dnssd::UniqueName("launcher-b");
  // Server b is announced before a, yet the error below must list a first. The order in the
  // message therefore doesn't come from the order of the announcements.
  auto b = dnssd::AvahiPublish::Start(name_b, std::string(dnssd::kServerServiceType), 9300, ServerTxt("b", 9300, 9301));
  ASSERT_TRUE(b) << b.error().Message();
  auto a = dnssd::AvahiPublish::Start(name_a, std::string(dnssd::kServerServiceType), 9200, ServerTxt("a", 9200, 9201));
  ASSERT_TRUE(a) << a.error().Message();
  // Both have to be resolvable before the program runs, or it might see only one and take that for
  // the answer.
  auto lines = dnssd::WaitForAvahiBrowse(dnssd::kServerServiceType, AllResolved({name_a, name_b}), kAvahiWithin);
  ASSERT_TRUE(lines) << lines.error().Message();
  {
    SCOPED_TRACE("b and a");
    auto r = RunProgram(args);
    EXPECT_EQ(r.code, 1);
    // The ports are those of the HTTP side; the host part is left open because it depends on the
    // machine's addresses.
    EXPECT_THAT(r.err, ::testing::MatchesRegex("talveron-robot-instance: 发现多个 Talveron Server，请明确指定地址: "
                                               "a \\(http://[^)]+:9200\\), b \\(http://[^)]+:9300\\)\n"));
  }

  b->reset();
  // A withdrawn service may still be listed for a moment. The next case needs exactly one server,
  // so the test waits until b has disappeared.
  auto gone = dnssd::WaitForAvahiBrowse(
      dnssd::kServerServiceType,
      [&](const std::vector<dnssd::BrowseLine>& l) { return dnssd::LinesNamed(l, name_b).empty(); }, kAvahiWithin);
  ASSERT_TRUE(gone) << gone.error().Message();
  {
    SCOPED_TRACE("one server, but no join code");
    auto r = RunProgram(args);
    EXPECT_EQ(r.code, 1);
    // With one server the search succeeds, and the start gets as far as the missing join code. The
    // message differs from the two above, which shows that the search is no longer the problem.
    EXPECT_EQ(r.err, "talveron-robot-instance: 首次启动需要 --join-code、--server-http 和 --server-ws\n");
  }
  EXPECT_TRUE(fs::is_empty(dir.Path() / "D"));
}

// The first start without server flags finds the one talveron-server
// that announces itself on the network, enrolls with it at the address
// the announcement gives and runs.
TEST(RobotInstanceProgramTest, StartFindsTheRunningServerOnTheNetwork) {
  TALVERON_REQUIRE_MDNS_DAEMON(daemon);
  // Listening on every interface: the announcement gives the addresses of
  // the host's multicast interfaces, never loopback.
  auto ports = serverproc::FreePortPair();
  ASSERT_TRUE(ports) << ports.error().Message();
  // The pair gives two different ports: the first for HTTP, the second for WebSocket.
  const int http_port = ports->port(0), ws_port = ports->port(1);
  serverproc::TestServerOptions options;
  options.announce = true;
  options.env = {"TALVERON_SERVER_HTTP_ADDR=0.0.0.0:" + std::to_string(http_port),
                 "TALVERON_SERVER_WS_ADDR=:" + std::to_string(ws_port)};
  auto server = serverproc::TestServer::Start(options);
  ASSERT_TRUE(server) << server.error().Message();
  auto host = dnssd::OsHostName();
  ASSERT_TRUE(host) << host.error().Message();
  // The server announces itself under a name made from the host name. The test builds the same
  // name to find the server's lines among others.
  const std::string instance = dnssd::ServerInstanceName(*host);
  auto lines = dnssd::WaitForAvahiBrowse(dnssd::kServerServiceType, AllResolved({instance}), kAvahiWithin);
  ASSERT_TRUE(lines) << lines.error().Message() << (*server)->Log();
  // The code is created only after the announcement is visible, so a discovery problem shows up by
  // itself and not as a failed enrollment.
  auto enrollment = (*server)->CreateEnrollment();
  ASSERT_TRUE(enrollment) << enrollment.error().Message();

  TempDir dir;
  Leftovers leftovers;
  robotinstance::WriteFile(dir.Path() / "d.yaml", Deployment("arm-1", FreePort()));
  const std::string d = dir.At("D");
  Launcher start({"start", "--config", dir.At("d.yaml"), "--join-code", enrollment->code, "--data-dir", d, "--bundle",
                  robot_bundle::FixtureRoot()},
                 EnvironmentWith({"TALVERON_FAKE_PILOT_RECORD=" + dir.At("pilot-record.json")}));
  const State running = WaitForStatus(d, "running");
  leftovers.Add(running.ability_framework_pid);
  leftovers.Add(running.pilot_pid);

  // The server's URLs at an address avahi-browse resolved for it.
  auto config = robotinstance::LoadConfig(d + "/instance.yaml");
  ASSERT_TRUE(config) << config.error().Message();
  const std::string http = config->body.talveron_server.http_url, ws = config->body.talveron_server.websocket_url;
  bool resolved = false;
  for (const auto& l : dnssd::LinesNamed(*lines, instance)) {
    if (l.kind != '=') continue;
    // An address with a colon is an IPv6 one and needs brackets in a URL, so that its colons
    // aren't read as the start of the port.
    const std::string at = l.address.find(':') == std::string::npos ? l.address : "[" + l.address + "]";
    // Both URLs must match the same line, which means the same address. A host may have several
    // addresses, and the program may pick any of them, but not one for HTTP and another for
    // WebSocket.
    resolved = resolved || (http == "http://" + at + ":" + std::to_string(http_port) &&
                            ws == "ws://" + at + ":" + std::to_string(ws_port) + "/ws/pilot");
  }
  EXPECT_TRUE(resolved) << http << " " << ws;
  EXPECT_THAT(robotinstance::ReadFile(d + "/connection.yaml"), ::testing::HasSubstr("server_http_url: " + http + "\n"));
  // The join code was spent at this server.
  auto again = (*server)->ClaimEnrollment(enrollment->code, "pilot-other");
  // Another pilot can't claim the code, so the program's claim really arrived at this server.
  EXPECT_FALSE(again);
  StopStarted(start, d);
}

// A daemon that cannot be reached is a failed discovery with its own
// error, at once.
TEST(RobotInstanceProgramTest, StartWithoutTheMDNSDaemonFailsDiscovery) {
  TALVERON_REQUIRE_MDNS_DAEMON(daemon);
  // Stopping a daemon that the test didn't start would disturb the whole host, so the test is
  // skipped there.
  if (!(*daemon)->OwnsDaemon()) GTEST_SKIP() << "the host's own mDNS daemon is in use; the test does not stop it";
  ASSERT_TRUE((*daemon)->StopAvahi());
  TempDir dir;
  robotinstance::WriteFile(dir.Path() / "d.yaml", Deployment("arm-1", 9400));
  // The join code is given, so the only thing missing is the server's address, and the failed
  // search must be the error that is reported.
  auto r = RunProgram({"start", "--config", dir.At("d.yaml"), "--data-dir", dir.At("D"), "--join-code", "123456"});
  EXPECT_EQ(r.code, 1);
  // The message says that the daemon can't be reached. It must differ from the one for a search
  // that found no server, because the operator has something else to repair.
  EXPECT_EQ(r.err,
            "talveron-robot-instance: 发现 Talveron Server: 连接 mDNS 守护进程 (avahi) 失败: Daemon not running\n");
  EXPECT_TRUE(fs::is_empty(dir.Path() / "D"));
  // The daemon is started again for the tests that follow. The checks after the stop are EXPECTs,
  // so a failure in them still reaches this line.
  EXPECT_TRUE((*daemon)->StartAvahi());
}

}  // namespace
}  // namespace talveron
