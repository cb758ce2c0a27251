/*
 * Runs shell scripts and missing commands through ExecLauncher and checks how the process starts,
 * ends and reports its exit. A test builds a plan, starts it and reads the outcome through Wait,
 * Alive and Stop. Stop has two jobs here: it ends the leader together with its children, and it
 * tells an exit that the stop caused from one the program made by itself. Leftover processes are
 * looked up by pid through the process port, apart from what the process object says of itself.
 */
#include "internal/simulation/launcher.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "internal/ports/process/process.h"
#include "internal/simulation/errors.h"
#include "internal/simulation/simulation_testing.h"

namespace talveron::simulation {
namespace {

using testing::TempDir;

// The shell is the leader of the started process, so exit codes and $$ in a script belong to the
// process under test.
RuntimeLaunchSpec Shell(std::string script) {
  RuntimeLaunchSpec plan;
  plan.command = "sh";
  plan.args = {"-c", std::move(script)};
  return plan;
}

// A failed start is recorded as a non-fatal failure and gives null, so callers must assert the
// pointer before they use it.
std::shared_ptr<ExecRuntimeProcess> StartOrDie(const RuntimeLaunchSpec& plan) {
  auto p = ExecLauncher(plan).StartProcess();
  EXPECT_TRUE(p) << p.error().Message();
  return p ? *p : nullptr;
}

// Blank text counts as no command and has its own message. A command that cannot be found is named
// in the message exactly as the plan wrote it.
TEST(ExecLauncher, RefusesMissingCommands) {
  TempDir dir;
  for (std::string command : {"", "  "}) {
    RuntimeLaunchSpec plan;
    plan.command = command;
    auto p = ExecLauncher(plan).StartProcess();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), "仿真 Runtime 不可用: 未配置 MuJoCo Runtime 启动命令");
  }
  for (std::string command : {"talveron-no-such-runtime", "./bin/run", "/nonexistent/run"}) {
    RuntimeLaunchSpec plan;
    plan.command = command;
    // The folder is empty, so "./bin/run" cannot be found in it.
    plan.dir = dir.path().string();
    auto p = ExecLauncher(plan).StartProcess();
    ASSERT_FALSE(p);
    EXPECT_TRUE(core::Is(p.error(), ErrRuntimeUnavailable));
    EXPECT_EQ(p.error().Message(), "仿真 Runtime 不可用: 启动 MuJoCo Runtime 失败: 入口不存在 " + command +
                                       "（请在 mujoco-runtime 执行 uv sync --frozen --extra dev）");
  }
}

TEST(ExecLauncher, RelativeCommandIsTakenFromTheWorkingFolder) {
  TempDir dir;
  auto script = dir.Write("bin/run", "#!/bin/sh\nexit 0\n");
  // Without the execute permission the kernel would refuse to start the script.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  RuntimeLaunchSpec plan;
  plan.command = "./bin/run";
  plan.dir = dir.path().string();
  auto p = StartOrDie(plan);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Wait(core::Context::Background()));
}

// 130 is 128 + 2 (SIGINT) and 143 is 128 + 15 (SIGTERM), the shell's way to report these signals,
// so they count as clean like the signals themselves. A SIGKILL that the script sends to itself
// before Stop is called stays a failure.
TEST(ExecLauncher, OwnExitsAreNormalised) {
  struct Case {
    std::string script;
    std::string want;  // "" for clean
  };
  for (const auto& c : std::vector<Case>{{"exit 0", ""},
                                         {"exit 130", ""},
                                         {"exit 143", ""},
                                         {"kill -TERM $$", ""},
                                         {"kill -INT $$", ""},
                                         {"exit 2", "exit status 2"},
                                         {"exit 1", "exit status 1"},
                                         {"kill -KILL $$", "signal: killed"}}) {
    SCOPED_TRACE(c.script);
    auto p = StartOrDie(Shell(c.script));
    ASSERT_TRUE(p);
    (void)p->Wait(core::Context::Background());  // the exit itself is checked through Stop
    EXPECT_FALSE(p->Alive());
    auto st = p->Stop(core::Context::Background());
    EXPECT_EQ(st ? "" : st.error().Message(), c.want);
  }
}

// The first Stop succeeds although the leader is killed, because that kill is its own doing. The
// second exec in the script replaces the shell, so the leader's pid then belongs to the sleep.
TEST(ExecLauncher, StopEndsTheWholeTree) {
  TempDir dir;
  std::string pid_file = (dir.path() / "child").string();
  // The leader starts a child, then keeps running.
  auto p = StartOrDie(Shell("sleep 3600 & echo $! > " + pid_file + "; exec sleep 3600"));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Alive());
  // The child's pid is there once the file has a line; the stop does not
  // depend on it, only the check afterwards.
  EXPECT_TRUE(p->Stop(core::Context::Background()));
  EXPECT_FALSE(p->Alive());
  EXPECT_FALSE(ports::process::Alive(p->Pid()));
  int child = std::atoi(dir.Read("child").c_str());
  // atoi gives 0 when the text holds no number yet, and the child is then not checked.
  if (child > 0) {
    EXPECT_FALSE(ports::process::Alive(child));
  }
  // A later stop touches nothing and reports the exit as the program's own.
  auto again = p->Stop(core::Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "signal: killed");
}

TEST(ExecLauncher, LeaderGoneWhileItsChildRunsCountsAsAlive) {
  TempDir dir;
  std::string pid_file = (dir.path() / "child").string();
  auto p = StartOrDie(Shell("sleep 3600 & echo $! > " + pid_file + "; exit 0"));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Wait(core::Context::Background()));
  int child = std::atoi(dir.Read("child").c_str());
  // The script writes the file before it exits, so after Wait the pid must be there; here a
  // missing one is a fatal failure.
  ASSERT_GT(child, 0);
  EXPECT_TRUE(p->Alive());
  EXPECT_TRUE(p->Stop(core::Context::Background()));  // the leader's own exit 0
  EXPECT_FALSE(ports::process::Alive(child));
  EXPECT_FALSE(p->Alive());
}

// The context is cancelled before Stop is called, which must neither skip the kill nor turn the
// result into an error.
TEST(ExecLauncher, StopWithEndedContextStillEndsTheTree) {
  auto p = StartOrDie(Shell("exec sleep 3600"));
  ASSERT_TRUE(p);
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  cancel();
  EXPECT_TRUE(p->Stop(ctx));
  EXPECT_FALSE(p->Alive());
  EXPECT_FALSE(ports::process::Alive(p->Pid()));
}

// The same SIGKILL state is clean as a controlled exit and a failure as a normal one. Exit code 2
// stays an error even when the exit was controlled.
TEST(RuntimeExit, ControlledExitsAreClean) {
  ports::process::ExitState killed{-1, SIGKILL};
  ports::process::ExitState failed{2, 0};
  EXPECT_TRUE(ControlledRuntimeExit(killed));
  EXPECT_FALSE(NormalizeRuntimeExit(killed));
  EXPECT_EQ(ControlledRuntimeExit(failed).error().Message(), "exit status 2");
}

}  // namespace
}  // namespace talveron::simulation
