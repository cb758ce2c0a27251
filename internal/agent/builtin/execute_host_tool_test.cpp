// "execute_host" in process: the result contract, the working folder, the
// switches, and the process group of a command, which never outlives its
// call (normal end, time limit, cancellation).
#include "internal/agent/builtin/execute_host_tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/ports/platform/platform.h"
#include "internal/store/store_testing.h"
#include "internal/tool/error.h"
#include "internal/tool/scope.h"
#include "pkg/core/json.h"

namespace talveron::agent::builtin::execute_host_tool_test {
namespace {

namespace fs = std::filesystem;

// Success reads "ok" without its payload, so tests that care about the output look at it through
// Data.
std::string Outcome(const core::Result<std::string>& result) {
  if (result) return "ok";
  if (const tool::Error* err = tool::AsError(result.error())) return err->code + ": " + err->message;
  return "error: " + result.error().Message();
}

// Takes the "data" object out of the result's JSON text. A failed call or unparsable text gives a
// default Json instead.
core::Json Data(const core::Result<std::string>& result) {
  if (!result) return core::Json();
  auto parsed = core::Parse(*result);
  return parsed ? (*parsed)["data"] : core::Json();
}

// The processes of group pgid that still run (ended ones waiting to be
// reaped do not count).
std::vector<pid_t> RunningInGroup(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // /proc also holds entries that are no processes, such as "meminfo"; only names made wholly of
    // digits are process ids.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    // A process may be gone between the listing and this read, so a failed read is simply skipped.
    auto stat = ports::platform::ReadProcStat(pid);
    if (stat && stat->pgrp == pgid && !ports::platform::Ended(stat->state)) out.push_back(pid);
  }
  return out;
}

// Gives 0 when the file is missing or empty. Callers assert a value above 0 first, since an empty
// group 0 would prove nothing about the command.
pid_t ReadPid(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

class ExecuteHostToolTest : public ::testing::Test {
 protected:
  // The defaults open both switches. parent lets a test supply a context it can cancel, from which
  // the run's own context is derived.
  core::Context Scoped(bool allowed = true, bool enabled = true,
                       const core::Context& parent = core::Context::Background()) const {
    tool::ExecutionScope scope;
    scope.run_kind = "conversation";
    scope.session_id = "cs-1";
    scope.project_id = "proj-a";
    scope.workspace_root = workspace_.path().string();
    scope.execution_mode = "full";
    scope.host_execution_allowed = allowed;
    scope.host_execution_enabled = enabled;
    return tool::WithExecutionScope(parent, scope);
  }

  // The command is escaped as a JSON string, while extra is pasted in raw and must begin with a
  // comma: "ls" with extra ,"timeout_seconds":1 gives {"command":"ls","timeout_seconds":1}.
  static std::string Args(const std::string& command, const std::string& extra = "") {
    return R"({"command":)" + core::Marshal(core::Json(command)) + extra + "}";
  }

  store::TempDir workspace_;
  ExecuteHostTool tool_;
};

// Compares the whole data object as text, so the order of its keys counts too. The blank line
// before [stderr] comes from echo's own newline followed by the one in the tool's format.
TEST_F(ExecuteHostToolTest, ResultsOfZeroAndOtherExitStatuses) {
  auto failed = tool_.Run(Scoped(), Args("echo out; echo err >&2; exit 5"));
  ASSERT_TRUE(failed) << failed.error().Message();
  EXPECT_EQ(core::Marshal(Data(failed)),
            R"({"output":"command exited with non-zero code 5\n[stdout]:\nout\n\n[stderr]:\nerr\n",)"
            R"("exit_code":5,"truncated":false,"workdir":""})");

  // With status 0 the "warn" on stderr is left out, and workdir comes back as it was passed, not
  // as the host path.
  auto fine = tool_.Run(Scoped(), Args("echo hi; echo warn >&2", R"(,"workdir":"/workspace/sub")"));
  ASSERT_TRUE(fine) << fine.error().Message();
  EXPECT_EQ(core::Marshal(Data(fine)),
            R"({"output":"hi\n","exit_code":0,"truncated":false,"workdir":"/workspace/sub"})");

  // No output at all, and a status the shell reports for a signal.
  EXPECT_EQ(Data(tool_.Run(Scoped(), Args("true")))["output"], "");
  // $$ is the shell itself, so the run ends by signal 9 and the tool reports -1.
  EXPECT_EQ(Data(tool_.Run(Scoped(), Args("kill -9 $$")))["exit_code"], -1);
}

TEST_F(ExecuteHostToolTest, RunsInTheResolvedWorkingFolder) {
  const fs::path root = fs::canonical(workspace_.path());
  fs::create_directories(root / "real");
  fs::create_symlink("real", root / "link");
  struct Case {
    std::string workdir, want;
  };
  // pwd -P prints the path with links resolved, hence "real" for "link". The quote in "it's" would
  // upset the shell if the folder were spliced into the command text; it is passed as the
  // process's directory instead.
  for (const auto& c : std::vector<Case>{{"", root.string()},
                                         {"/workspace/sub", (root / "sub").string()},
                                         {"it's", (root / "it's").string()},
                                         {"link", (root / "real").string()}}) {
    SCOPED_TRACE(c.workdir);
    auto ran = tool_.Run(Scoped(), Args("pwd -P", R"(,"workdir":)" + core::Marshal(core::Json(c.workdir))));
    ASSERT_TRUE(ran) << ran.error().Message();
    EXPECT_EQ(Data(ran)["output"], c.want + "\n");
  }
  struct stat info{};
  ASSERT_EQ(::stat((root / "sub").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// Tries the three combinations in which at least one switch is off; the other tests run with both
// on.
TEST_F(ExecuteHostToolTest, RefusedUnlessTheServerAndTheConversationBothAllowIt) {
  struct Case {
    bool allowed, enabled;
  };
  for (const auto& c : std::vector<Case>{{false, false}, {true, false}, {false, true}}) {
    SCOPED_TRACE(std::to_string(c.allowed) + std::to_string(c.enabled));
    EXPECT_EQ(Outcome(tool_.Run(Scoped(c.allowed, c.enabled), Args("touch made", R"(,"workdir":"sub")"))),
              "HOST_EXECUTION_DISABLED: Server 或当前会话未开启宿主执行");
    // The arguments come first.
    EXPECT_EQ(Outcome(tool_.Run(Scoped(c.allowed, c.enabled), Args("  "))), "EMPTY_COMMAND: command 不能为空");
  }
  EXPECT_EQ(Outcome(tool_.Run(core::Context::Background(), Args("ls"))),
            "EXECUTION_SCOPE_MISSING: execute_host 只能在已绑定 Project 的会话中运行");
  // Neither "made" nor the folder "sub" may exist: the switches are checked before the working
  // folder is resolved, which would create it.
  EXPECT_TRUE(fs::is_empty(workspace_.path()));
}

TEST_F(ExecuteHostToolTest, WhatACommandLeavesRunningIsKilledWhenItEnds) {
  const fs::path root = workspace_.path();
  // The sleep sends its output to /dev/null, so it doesn't hold the command's streams open after
  // the shell exits. The shell writes its own pid, which the test then uses as the group id, since
  // a background job of a non-interactive shell stays in the shell's group.
  auto ran = tool_.Run(Scoped(), Args("sleep 60 >/dev/null 2>&1 & echo $$ > leader; echo done"));
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(Data(ran)["output"], "done\n");
  const pid_t group = ReadPid(root / "leader");
  ASSERT_GT(group, 0);
  EXPECT_TRUE(RunningInGroup(group).empty());
}

TEST_F(ExecuteHostToolTest, TheTimeLimitEndsTheWholeGroup) {
  const fs::path root = workspace_.path();
  const auto started = std::chrono::steady_clock::now();
  // wait keeps the shell alive past its one second, and here the sleep shares the command's output
  // streams, so the call can return early only if the sleep ends as well.
  auto ran = tool_.Run(Scoped(), Args("sleep 60 & echo $$ > leader; wait", R"(,"timeout_seconds":1)"));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(Outcome(ran), "EXECUTION_TIMEOUT: 宿主命令执行超时");
  EXPECT_LT(took, std::chrono::seconds(30));  // far less than the sleep's own minute
  const pid_t group = ReadPid(root / "leader");
  ASSERT_GT(group, 0);
  EXPECT_TRUE(RunningInGroup(group).empty());
}

TEST_F(ExecuteHostToolTest, CancellingTheCallEndsTheWholeGroup) {
  const fs::path root = workspace_.path();
  // The pipe orders the two threads: the command writes "leader" and starts its sleep before it
  // writes to "ready", so the cancellation meets a group that is already running and whose id is
  // on disk.
  ASSERT_EQ(::mkfifo((root / "ready").c_str(), 0600), 0);
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // Cancels once the command has told it runs.
  std::thread canceller([&, cancel = cancel] {
    // Opening for reading blocks until a writer opens the other end, which is what holds the
    // cancellation back.
    int fd = ::open((root / "ready").c_str(), O_RDONLY);
    char c = 0;
    if (fd >= 0) {
      (void)!::read(fd, &c, 1);
      ::close(fd);
    }
    cancel();
  });
  auto ran = tool_.Run(Scoped(true, true, ctx), Args("echo $$ > leader; sleep 60 & echo 1 > ready; wait"));
  // Lets the canceller go should the command never have reached the pipe.
  if (int fd = ::open((root / "ready").c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
  // The join comes before the checks because a thread object destroyed while still joinable would
  // terminate the program.
  canceller.join();
  EXPECT_EQ(Outcome(ran), "EXECUTION_CANCELLED: 宿主命令已取消");
  const pid_t group = ReadPid(root / "leader");
  ASSERT_GT(group, 0);
  EXPECT_TRUE(RunningInGroup(group).empty());
}

// The pipeline writes 3,000,000 letters and 1 << 20, or 1,048,576, of them are kept. Its exit
// status is 0 despite the cut, so the output is stdout alone and its size equals the limit
// exactly, with no heading added.
TEST_F(ExecuteHostToolTest, LargeOutputIsCutAndMarked) {
  auto ran = tool_.Run(Scoped(), Args("head -c 3000000 /dev/zero | tr '\\000' a"));
  ASSERT_TRUE(ran) << ran.error().Message();
  core::Json data = Data(ran);
  EXPECT_EQ(data["truncated"], true);
  EXPECT_EQ(data["output"].get<std::string>().size(), 1u << 20);
}

TEST_F(ExecuteHostToolTest, Definition) {
  tool::Definition def = tool_.Def();
  EXPECT_EQ(def.name, "execute_host");
  EXPECT_EQ(def.namespace_name, "execute_host");
  EXPECT_EQ(def.annotations.risk, "high");
  // The tool's limit equals the largest timeout_seconds that the schema admits, checked below.
  EXPECT_EQ(def.annotations.timeout, std::chrono::seconds(600));
  EXPECT_FALSE(def.annotations.idempotent);
  auto schema = core::Parse(def.parameters_json);
  ASSERT_TRUE(schema);
  EXPECT_EQ((*schema)["additionalProperties"], false);
  EXPECT_EQ((*schema)["properties"]["timeout_seconds"]["maximum"], 600);
}

}  // namespace
}  // namespace talveron::agent::builtin::execute_host_tool_test
