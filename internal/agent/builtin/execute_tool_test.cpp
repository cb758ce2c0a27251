// "execute" against the fake docker program: the calls it makes of the
// engine, the result, the refusals, and the container's removal on every
// way out. One case runs on a real engine when this machine has one.
#include "internal/agent/builtin/execute_tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/builtin/docker_sandbox.h"
#include "internal/store/store_testing.h"
#include "internal/tool/error.h"
#include "internal/tool/scope.h"
#include "pkg/core/json.h"

namespace talveron::agent::builtin::execute_tool_test {
namespace {

namespace fs = std::filesystem;

// Flattens a result to one text that can be compared whole: "ok", or "CODE: message" with "
// (retryable)" added when that flag is set. Comparing it therefore checks the retry flag too. An
// error that is not a tool error starts with "error: " and so cannot pass for one.
std::string Outcome(const core::Result<std::string>& result) {
  if (result) return "ok";
  if (const tool::Error* err = tool::AsError(result.error())) {
    return err->code + ": " + err->message + (err->retryable ? " (retryable)" : "");
  }
  return "error: " + result.error().Message();
}

// Gives the "data" member of a successful result, and an empty Json for a failed call or a text
// that does not parse.
core::Json Data(const core::Result<std::string>& result) {
  if (!result) return core::Json();
  auto parsed = core::Parse(*result);
  return parsed ? (*parsed)["data"] : core::Json();
}

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives each test its own folders for the fake's state, the workspace and the skills, so that
// neither recorded calls nor files carry over between tests.
class ExecuteToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be set before the first call, as it tells the fake docker program which folder to
    // use; the last argument replaces a value that is already there.
    ASSERT_EQ(::setenv("FAKE_DOCKER_DIR", state_.path().c_str(), 1), 0);
    fs::create_directories(skills_.path() / "s1");
  }
  void TearDown() override { ::unsetenv("FAKE_DOCKER_DIR"); }

  // The parent can be replaced, so a test may pass a context it cancels itself and still have the
  // scope on it.
  core::Context Scoped(const core::Context& parent = core::Context::Background()) const {
    tool::ExecutionScope scope;
    scope.run_kind = "conversation";
    scope.session_id = "cs-1";
    scope.project_id = "proj-a";
    scope.workspace_root = workspace_.path().string();
    scope.skills_root = skills_.path().string();
    scope.execution_mode = "auto";
    return tool::WithExecutionScope(parent, scope);
  }

  // The next call of a docker command answers this way.
  void Answer(const std::string& command, int status, const std::string& out, const std::string& err) const {
    // One file for each part of the answer: Answer("create", 125, "", "boom\n") writes 125 to
    // create.exit, nothing to create.stdout and the text to create.stderr.
    std::ofstream(state_.path() / (command + ".exit")) << status;
    std::ofstream(state_.path() / (command + ".stdout")) << out;
    std::ofstream(state_.path() / (command + ".stderr")) << err;
  }

  // The calls made of the fake so far, each its list of arguments.
  std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(state_.path() / "calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      // A line that does not parse is left out here, so it shows up as a missing call when a test
      // compares the list.
      auto parsed = core::Parse(line);
      if (parsed) out.push_back(parsed->get<std::vector<std::string>>());
    }
    return out;
  }

  // Reduces each call to its first argument, such as "create" or "rm". A call without arguments
  // becomes "", which keeps the positions equal to those in calls.
  static std::vector<std::string> Commands(const std::vector<std::vector<std::string>>& calls) {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.empty() ? "" : c.front());
    return out;
  }

  // The value after flag in a call's arguments.
  static std::string Flag(const std::vector<std::string>& call, const std::string& flag, int nth = 0) {
    // Stopping one short of the end keeps a flag in last place from reading past the list. nth is
    // lowered only on a match, because && tests the flag first: with nth 1, the first "--mount"
    // brings it to 0 and the second one's value is returned.
    for (size_t i = 0; i + 1 < call.size(); ++i) {
      if (call[i] == flag && nth-- == 0) return call[i + 1];
    }
    return "";
  }

  store::TempDir state_;
  store::TempDir workspace_;
  store::TempDir skills_;
  ExecuteTool tool_{DockerSandboxFactory(FAKE_DOCKER_BIN)};
};

TEST_F(ExecuteToolTest, RunsTheCommandInAContainerThatIsRemovedAfterwards) {
  // The command ends with status 3 to show that such a call still counts as a success.
  auto ran = tool_.Run(Scoped(), R"({"command":"echo hi; exit 3"})");
  ASSERT_TRUE(ran) << ran.error().Message();
  // "workdir" stays empty as passed, although the container itself works in /workspace.
  EXPECT_EQ(core::Marshal(Data(ran)), R"({"stdout":"hi\n","stderr":"","exit_code":3,"workdir":""})");

  auto calls = Calls();
  // An assertion rather than an expectation, since the lines below index into calls and need all
  // five.
  ASSERT_EQ(Commands(calls), (std::vector<std::string>{"version", "create", "start", "exec", "rm"}));
  const std::vector<std::string>& create = calls[1];
  const std::string name = Flag(create, "--name");
  // Sixteen characters are the eight of "sandbox_" plus eight hex digits. The search for other
  // characters starts at position 8 to step over the prefix, which is not hex itself.
  ASSERT_EQ(name.size(), 16u) << name;
  EXPECT_EQ(name.rfind("sandbox_", 0), 0u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 8), std::string::npos) << name;
  EXPECT_EQ(Flag(create, "--pull"), "never");
  EXPECT_EQ(Flag(create, "--network"), "none");
  EXPECT_EQ(Flag(create, "--hostname"), "sandbox");
  EXPECT_EQ(Flag(create, "--memory"), "512m");
  EXPECT_EQ(Flag(create, "--cpus"), "1");
  EXPECT_EQ(Flag(create, "--workdir"), "/workspace");
  // The expected source is the canonical path, as a temporary folder may be reached through a
  // symbolic link.
  EXPECT_EQ(Flag(create, "--mount", 0),
            "type=bind,source=" + fs::canonical(workspace_.path()).string() + ",target=/workspace");
  // The skills are read-only inside.
  EXPECT_EQ(Flag(create, "--mount", 1), "type=bind,source=" + skills_.path().string() + ",target=/skills,readonly");
  // The container's main process only sleeps, which keeps it running until the command comes in
  // through exec.
  EXPECT_EQ(std::vector<std::string>(create.end() - 3, create.end()),
            (std::vector<std::string>{"python:3.9-slim", "sleep", "infinity"}));
  EXPECT_EQ(calls[2], (std::vector<std::string>{"start", name}));
  EXPECT_EQ(calls[3], (std::vector<std::string>{"exec", name, "/bin/sh", "-lc", "echo hi; exit 3"}));
  EXPECT_EQ(calls[4], (std::vector<std::string>{"rm", "-f", name}));
}

TEST_F(ExecuteToolTest, AWorkingFolderUnderTheVirtualRootIsMadeOnTheHost) {
  // "sub" does not exist beforehand, and the output goes to stderr to show that the two streams
  // are kept apart.
  auto ran = tool_.Run(Scoped(), R"({"command":"echo err >&2","workdir":"/workspace/sub"})");
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(core::Marshal(Data(ran)), R"({"stdout":"","stderr":"err\n","exit_code":0,"workdir":"/workspace/sub"})");
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(Flag(calls[1], "--workdir"), "/workspace/sub");
  struct stat info{};
  ASSERT_EQ(::stat((workspace_.path() / "sub").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
  // bits, so the folder must be open to its owner alone.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(ExecuteToolTest, FailuresOfTheEngineAndTheContainerIsRemovedAfterEach) {
  // command names the docker command that fails, with status and err as its answer; want is the
  // flattened outcome and commands the full list of calls expected.
  struct Case {
    std::string name, command;
    int status;
    std::string err, want;
    std::vector<std::string> commands;
  };
  // "rm" is expected as soon as create was attempted, even when it failed. A failing version check
  // comes before there is a sandbox, so nothing is removed.
  const std::vector<Case> cases = {
      {"engine down",
       "version",
       1,
       "Cannot connect to the engine\n",
       "DOCKER_UNAVAILABLE: 创建 Docker 沙箱失败: docker version: exit status 1: Cannot connect to the engine "
       "(retryable)",
       {"version"}},
      {"image missing",
       "create",
       125,
       "Error response from daemon: No such image: python:3.9-slim\n",
       "DOCKER_IMAGE_MISSING: Docker 沙箱镜像未安装，请先执行 docker pull python:3.9-slim",
       {"version", "create", "rm"}},
      {"create refused",
       "create",
       125,
       "boom\n",
       "DOCKER_CREATE_FAILED: 启动 Docker 沙箱失败: docker create: exit status 125: boom (retryable)",
       {"version", "create", "rm"}},
      {"start refused",
       "start",
       1,
       "no start\n",
       "DOCKER_CREATE_FAILED: 启动 Docker 沙箱失败: docker start: exit status 1: no start (retryable)",
       {"version", "create", "start", "rm"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answers and the record of calls live in this folder, so it is emptied to keep one case
    // from seeing those of another.
    fs::remove_all(state_.path());
    fs::create_directories(state_.path());
    Answer(c.command, c.status, "", c.err);
    EXPECT_EQ(Outcome(tool_.Run(Scoped(), R"({"command":"ls"})")), c.want);
    EXPECT_EQ(Commands(Calls()), c.commands);
  }

  // Uses a program path that does not exist. Only the start of the message is compared, because
  // the rest depends on how launching the program fails.
  ExecuteTool missing(DockerSandboxFactory((state_.path() / "no-docker").string()));
  const std::string got = Outcome(missing.Run(Scoped(), R"({"command":"ls"})"));
  EXPECT_EQ(got.rfind("DOCKER_UNAVAILABLE: 创建 Docker 沙箱失败: ", 0), 0u) << got;

  EXPECT_EQ(Outcome(tool_.Run(core::Context::Background(), R"({"command":"ls"})")),
            "EXECUTION_SCOPE_MISSING: execute 只能在已绑定 Project 的会话中运行");
}

TEST_F(ExecuteToolTest, TheCommandLimitEndsTheCallAndRemovesTheContainer) {
  // The context has no deadline, so the one second in the arguments is the only limit that can end
  // this sleep.
  auto ran = tool_.Run(Scoped(), R"({"command":"sleep 60","timeout_seconds":1})");
  EXPECT_EQ(Outcome(ran), "EXECUTION_TIMEOUT: Docker 命令执行超时");
  EXPECT_EQ(Commands(Calls()), (std::vector<std::string>{"version", "create", "start", "exec", "rm"}));
}

TEST_F(ExecuteToolTest, ACancelledCallRemovesTheContainer) {
  // A named pipe lets the other thread wait for the right moment without guessing a delay.
  const fs::path fifo = state_.path() / "exec.started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Opening for reading blocks until the pipe is opened for writing, and the read then waits for
    // a byte or for the writer to close. Only after that is the call cancelled.
    int fd = ::open(fifo.c_str(), O_RDONLY);
    char c = 0;
    if (fd >= 0) {
      (void)!::read(fd, &c, 1);
      ::close(fd);
    }
    cancel();
  });
  auto ran = tool_.Run(Scoped(ctx), R"({"command":"sleep 60"})");
  // Should the call end without the pipe having been opened for writing, the thread would still be
  // blocked in open and join would hang; this open releases it. With O_NONBLOCK it fails at once,
  // instead of blocking, when no reader is left.
  if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
  canceller.join();
  EXPECT_EQ(Outcome(ran), "EXECUTION_CANCELLED: Docker 命令已取消");
  auto calls = Calls();
  ASSERT_EQ(Commands(calls), (std::vector<std::string>{"version", "create", "start", "exec", "rm"}));
  // The removal must name the container that was created, and it must run although the call's own
  // context is cancelled by then.
  EXPECT_EQ(calls[4], (std::vector<std::string>{"rm", "-f", Flag(calls[1], "--name")}));
}

TEST_F(ExecuteToolTest, OnlyAnExistingSkillsFolderIsBound) {
  // Built by hand because Scoped passes a skills folder that exists.
  tool::ExecutionScope scope;
  scope.session_id = "cs-1";
  scope.project_id = "proj-a";
  scope.workspace_root = workspace_.path().string();
  scope.skills_root = (skills_.path() / "missing").string();
  ASSERT_TRUE(tool_.Run(tool::WithExecutionScope(core::Context::Background(), scope), R"({"command":"true"})"));
  auto calls = Calls();
  ASSERT_GE(calls.size(), 2u);
  // The first mount is the workspace, which must be there; a second one would be the skills.
  EXPECT_NE(Flag(calls[1], "--mount", 0), "");
  EXPECT_EQ(Flag(calls[1], "--mount", 1), "");
}

TEST_F(ExecuteToolTest, MountSourcesWithCommasAreQuoted) {
  SandboxConfig config;
  config.workspace_root = "/srv/a,b";
  config.skills_root = "";
  config.workdir = "/workspace";
  // A comma separates the parts of a mount value, so the whole "source=" part is put in quotes.
  // The arguments are built directly, without an engine or a folder of that name.
  auto args = DockerCreateArgs("sandbox_00000000", config);
  EXPECT_EQ(Flag(args, "--mount"), R"(type=bind,"source=/srv/a,b",target=/workspace)");
}

// A real engine, when this machine has one and the image is there.
TEST_F(ExecuteToolTest, RealEngine) {
  if (!fs::exists("/var/run/docker.sock")) GTEST_SKIP() << "no container engine socket on this machine";
  ExecuteTool real(DockerSandboxFactory("docker"));
  // One command covers several checks: a write to the workspace, a write to the skills that must
  // fail, and a status of 3, which is reached because ";" goes on after the failed touch.
  auto ran = real.Run(Scoped(), R"({"command":"echo hi > made.txt; cat made.txt; touch /skills/x; exit 3"})");
  // Only a missing image skips the test; other refusals reach the assertion below and fail it.
  if (Outcome(ran).rfind("DOCKER_IMAGE_MISSING", 0) == 0) GTEST_SKIP() << "the sandbox image is not installed";
  ASSERT_TRUE(ran) << ran.error().Message();
  core::Json data = Data(ran);
  EXPECT_EQ(data["stdout"], "hi\n");
  EXPECT_EQ(data["exit_code"], 3);
  EXPECT_NE(data["stderr"].get<std::string>(), "");  // the skills are read-only
  EXPECT_EQ(Read(workspace_.path() / "made.txt"), "hi\n");
  EXPECT_FALSE(fs::exists(skills_.path() / "x"));
}

}  // namespace
}  // namespace talveron::agent::builtin::execute_tool_test
