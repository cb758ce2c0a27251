// Runs the built talveron-robot-instance as an operator or the server does
// and checks its exit status, standard output and standard error byte for
// byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/ports/process/process.h"
#include "pkg/core/json.h"
#include "pkg/robotinstance/config.h"
#include "pkg/robotinstance/robotinstance_testing.h"
#include "pkg/robotinstance/state.h"
#include "testing/robot-bundle/robot_bundle_testing.h"

namespace talveron {
namespace {

namespace fs = std::filesystem;
using robotinstance::State;
using robotinstance::TempDir;

const char* kUsage = "用法: talveron-robot-instance <start|debug-stack|render|run|status|stop> [参数]\n";

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the program with args in the folder cwd and waits for it.
Outcome RunProgram(const std::vector<std::string>& args, const std::string& cwd = "") {
  TempDir io;
  const std::string out_path = io.At("stdout"), err_path = io.At("stderr");
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ports::process::Command cmd;
  cmd.path = ROBOT_INSTANCE_BIN;
  cmd.args = args;
  cmd.dir = cwd;
  cmd.stdout_fd = out_fd;
  cmd.stderr_fd = err_fd;
  auto tree = ports::process::Start(cmd);
  ::close(out_fd);
  ::close(err_fd);
  Outcome outcome;
  EXPECT_TRUE(tree) << tree.error().Message();
  if (!tree) return outcome;
  auto exit = (*tree)->Wait(core::Context::Background());
  EXPECT_TRUE(exit) << exit.error().Message();
  if (exit) outcome.code = exit->code;
  outcome.out = robotinstance::ReadFile(out_path);
  outcome.err = robotinstance::ReadFile(err_path);
  return outcome;
}

// The id of a process that has run and been reaped.
int ExitedPID() {
  ports::process::Command cmd;
  cmd.path = "/bin/true";
  auto tree = ports::process::Start(cmd);
  EXPECT_TRUE(tree) << tree.error().Message();
  if (!tree) return 0;
  const int pid = (*tree)->Pid();
  EXPECT_TRUE((*tree)->Wait(core::Context::Background()));
  EXPECT_TRUE((*tree)->Close());
  return pid;
}

State StateOf(std::string_view status, int pid, std::string identity) {
  State state;
  state.instance_name = "inst-1";
  state.robot_id = "arm-1";
  state.status = std::string(status);
  state.revision = 5;
  state.supervisor_pid = pid;
  state.supervisor_identity = std::move(identity);
  state.started_at = *core::Time::ParseRFC3339("2026-03-01T08:00:00Z");
  state.updated_at = *core::Time::ParseRFC3339("2026-03-01T08:00:01.5Z");
  return state;
}

TEST(RobotInstanceProgramTest, WithoutACommandPrintsTheUsageLineAndTouchesNothing) {
  TempDir dir;
  fs::create_directories(dir.Path() / "work");
  const std::string target = dir.At("x");
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"Run", "--instance", target}, {"help"}, {"--instance", target}}) {
    SCOPED_TRACE(args.empty() ? "no arguments" : args[0]);
    auto r = RunProgram(args, dir.At("work"));
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
    EXPECT_TRUE(fs::is_empty(dir.Path() / "work"));
    EXPECT_FALSE(fs::exists(target));
  }
}

TEST(RobotInstanceProgramTest, ARequiredFlagOrAFlagErrorFailsWithOneLine) {
  auto status = RunProgram({"status"});
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.out, "");
  EXPECT_EQ(status.err, "talveron-robot-instance: status 需要 --instance\n");

  auto stop = RunProgram({"stop", "--timeout", "2m"});
  EXPECT_EQ(stop.code, 1);
  EXPECT_EQ(stop.err, "talveron-robot-instance: stop 需要 --instance\n");

  auto unknown = RunProgram({"stop", "--instance", "/x", "--bogus"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_THAT(unknown.err, ::testing::StartsWith("未定义的参数: --bogus\nstop 的参数:\n"));
  EXPECT_THAT(unknown.err, ::testing::EndsWith("\ntalveron-robot-instance: 未定义的参数: --bogus\n"));

  auto help = RunProgram({"status", "--help"});
  EXPECT_EQ(help.code, 1);
  EXPECT_THAT(help.err, ::testing::StartsWith("status 的参数:\n"));
  EXPECT_THAT(help.err, ::testing::EndsWith("\ntalveron-robot-instance: 已显示帮助\n"));
}

TEST(RobotInstanceProgramTest, StatusShowsAGoneSupervisorAsFailedWithoutChangingTheFile) {
  TempDir dir;
  const State state = StateOf("running", ExitedPID(), "0000000000abcdef");
  robotinstance::WriteStateFile(dir.Path(), state);
  const std::string path = robotinstance::StatePath(dir.Path().string());
  const std::string before = robotinstance::ReadFile(path);

  auto r = RunProgram({"status", "--instance", dir.Path().string(), "positional", "words"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  State shown = state;
  shown.status = "failed";
  shown.error = "supervisor 进程已退出，状态尚未完成收口";
  EXPECT_EQ(r.out, robotinstance::EncodeState(shown));
  EXPECT_THAT(r.out, ::testing::HasSubstr("  \"status\": \"failed\",\n"));
  EXPECT_THAT(r.out, ::testing::HasSubstr("  \"error\": \"supervisor 进程已退出，状态尚未完成收口\"\n"));
  EXPECT_EQ(robotinstance::ReadFile(path), before);

  auto missing = RunProgram({"status", "--instance", dir.At("none")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            "talveron-robot-instance: open " + dir.At("none/run/state.json") + ": No such file or directory\n");
}

TEST(RobotInstanceProgramTest, StopOfARenderedInstanceNeedsNothing) {
  TempDir dir;
  robotinstance::WriteStateFile(dir.Path(), StateOf("rendered", 0, ""));
  auto r = RunProgram({"stop", "--instance", dir.Path().string()});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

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
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ports::process::Command listener_cmd;
  listener_cmd.path = STOP_LISTENER_BIN;
  listener_cmd.stdout_fd = fds[1];
  auto listener = ports::process::Start(listener_cmd);
  ::close(fds[1]);
  ASSERT_TRUE(listener) << listener.error().Message();
  FILE* lines = ::fdopen(fds[0], "r");
  ASSERT_NE(lines, nullptr);
  char line[256];
  ASSERT_NE(std::fgets(line, sizeof line, lines), nullptr);  // "<pid> <identity>" once it listens
  std::istringstream words(line);
  int pid = 0;
  std::string identity;
  words >> pid >> identity;
  ASSERT_EQ(pid, (*listener)->Pid());

  TempDir dir;
  robotinstance::WriteStateFile(dir.Path(), StateOf("running", pid, identity));
  const std::string before = robotinstance::ReadFile(robotinstance::StatePath(dir.Path().string()));
  auto r = RunProgram({"stop", "--instance", dir.Path().string(), "--timeout", "300ms"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "talveron-robot-instance: context deadline exceeded\n");
  EXPECT_EQ(robotinstance::ReadFile(robotinstance::StatePath(dir.Path().string())), before);

  // The request did reach the supervisor's stop event.
  ASSERT_NE(std::fgets(line, sizeof line, lines), nullptr);
  EXPECT_EQ(std::string(line), "context canceled\n");
  std::fclose(lines);
  auto exit = (*listener)->Wait(core::Context::Background());
  ASSERT_TRUE(exit) << exit.error().Message();
  EXPECT_TRUE(exit->Success());
}

unsigned Mode(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Every entry below root with its mode and, for files, its bytes.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    out[fs::relative(entry.path(), root).string()] =
        std::to_string(Mode(entry.path())) + (entry.is_directory() ? " dir" : " " + robotinstance::ReadFile(entry));
  }
  return out;
}

TEST(RobotInstanceProgramTest, RenderMakesANewInstanceDirectoryAndNeverRendersOverOne) {
  TempDir dir;
  robotinstance::Config config = robotinstance::InstanceConfig();
  config.spec.bundle = robot_bundle::FixtureRoot();
  ASSERT_TRUE(robotinstance::WriteConfig(dir.At("work/i.yaml"), config));

  auto r = RunProgram({"render", "--config", "i.yaml", "--output", "D"}, dir.At("work"));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const fs::path d = dir.Path() / "work" / "D";
  EXPECT_EQ(r.out, robotinstance::ReadFile(d / "run" / "state.json"));
  auto shown = core::Parse(r.out);
  ASSERT_TRUE(shown) << r.out;
  EXPECT_EQ((*shown)["revision"], 1);
  EXPECT_EQ((*shown)["status"], "rendered");
  EXPECT_EQ((*shown)["instance_name"], "inst-1");
  EXPECT_EQ((*shown)["robot_id"], "arm-1");
  EXPECT_EQ((*shown)["started_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ((*shown)["stopped_at"], "0001-01-01T00:00:00Z");
  for (const char* absent :
       {"supervisor_identity", "supervisor_pid", "ability_framework_pid", "pilot_pid", "error", "stop_evidence"}) {
    EXPECT_FALSE(shown->contains(absent)) << absent;
  }
  EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("pilot_secret")));

  int folders = 0;
  for (const auto& [rel, entry] : Snapshot(dir.Path() / "work")) {
    if (!entry.ends_with(" dir")) continue;
    ++folders;
    EXPECT_EQ(entry, std::to_string(0750) + " dir") << rel;
  }
  EXPECT_EQ(folders, 19);  // D and the 18 folders below it
  EXPECT_EQ(Mode(d / "instance.yaml"), 0600u);
  EXPECT_EQ(Mode(d / "robot-deployment.yaml"), 0640u);
  EXPECT_EQ(Mode(d / "ability-framework" / "config.yaml"), 0640u);
  EXPECT_EQ(Mode(d / "run" / "bundle.json"), 0640u);

  const std::string bundle = robotinstance::ReadFile(d / "run" / "bundle.json");
  EXPECT_THAT(bundle, ::testing::ContainsRegex("^\\{\n  \"bundle_name\": \"fixture-arm\",\n  \"bundle_root\": "
                                               "\"[^\"]+\",\n  \"bundle_version\": \"1.0.0\",\n  "
                                               "\"rendered_at\": \"[0-9T:.-]+Z\"\n\\}\n$"));
  EXPECT_THAT(bundle, ::testing::Not(::testing::HasSubstr("pilot_secret")));

  // Rendering again, or onto a file, changes nothing.
  robotinstance::WriteFile(dir.Path() / "work" / "F", "plain");
  const auto before = Snapshot(dir.Path() / "work");
  auto again = RunProgram({"render", "--config", "i.yaml", "--output", "D"}, dir.At("work"));
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "talveron-robot-instance: 实例目录必须为空，拒绝覆盖: " + d.string() + "\n");
  auto onto_file = RunProgram({"render", "--config", "i.yaml", "--output", "F"}, dir.At("work"));
  EXPECT_EQ(onto_file.code, 1);
  EXPECT_EQ(onto_file.out, "");
  EXPECT_EQ(onto_file.err, "talveron-robot-instance: 实例路径不是目录: " + dir.At("work/F") + "\n");
  EXPECT_EQ(Snapshot(dir.Path() / "work"), before);
}

}  // namespace
}  // namespace talveron
