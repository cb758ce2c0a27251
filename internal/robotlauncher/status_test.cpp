/*
 * Checks the status and stop functions against real processes and real state files. Process ids
 * come from this test process (alive) or from a reaped child (gone), and StateOf puts them into
 * states that are written to a temporary directory before the function under test reads them. The
 * cases cover statuses that need no supervisor, supervisors that are gone or do not match, and the
 * full path in which a thread answers the stop event and writes the final state that Stop polls
 * for.
 */
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/ports/process/process.h"
#include "internal/ports/stop/stop.h"
#include "internal/robotlauncher/files.h"
#include "internal/robotlauncher/status.h"
#include "pkg/core/clock.h"
#include "pkg/robotinstance/robotinstance_testing.h"

namespace talveron::robotlauncher {
namespace {

using namespace std::chrono_literals;
using robotinstance::State;
using robotinstance::TempDir;

// The id of a process that has run and been reaped.
int ExitedPID() {
  // Waiting reaps the child, so its pid no longer names a running process. A failed start returns
  // 0, which the code under test treats as no pid at all rather than as a dead supervisor.
  ports::process::Command cmd;
  cmd.path = "/bin/true";
  auto tree = ports::process::Start(cmd);
  EXPECT_TRUE(tree) << tree.error().Message();
  if (!tree) return 0;
  const int pid = (*tree)->Pid();
  EXPECT_TRUE((*tree)->Wait(core::Context::Background()));
  EXPECT_TRUE((*tree)->Close());
  tree->reset();
  return pid;
}

// With this value and getpid() a state names a live supervisor: the test process itself.
std::string OwnIdentity() {
  auto identity = ports::stop::Identity(::getpid());
  EXPECT_TRUE(identity) << identity.error().Message();
  return identity ? *identity : std::string();
}

// The fixed revision 4 lets a test see that it comes back unchanged.
State StateOf(std::string_view status, int pid, std::string identity) {
  State state;
  state.instance_name = "inst-1";
  state.robot_id = "arm-1";
  state.status = std::string(status);
  state.revision = 4;
  state.supervisor_pid = pid;
  state.supervisor_identity = std::move(identity);
  return state;
}

// Only a supervised status with a pid above 0 can turn into "failed". With this process's own pid,
// a different recorded identity gives "failed", while an empty one gives "running" because there
// is nothing to compare.
TEST(InspectStatusTest, ShowsASupervisedStateWithoutItsSupervisorAsFailed) {
  const int gone = ExitedPID();
  const int self = ::getpid();
  const std::string identity = OwnIdentity();
  struct Case {
    const char* name;
    State state;
    std::string_view want_status;
    bool gone_error;
  } cases[] = {
      {"running, supervisor exited", StateOf("running", gone, "0000000000000001"), "failed", true},
      {"starting, supervisor exited", StateOf("starting", gone, ""), "failed", true},
      {"stopping, supervisor exited", StateOf("stopping", gone, ""), "failed", true},
      {"running, pid now another process", StateOf("running", self, "00000000deadbeef"), "failed", true},
      {"running, supervisor alive", StateOf("running", self, identity), "running", false},
      {"running, alive without identity", StateOf("running", self, ""), "running", false},
      {"running without pid", StateOf("running", 0, ""), "running", false},
      {"rendered with a stale pid", StateOf("rendered", gone, ""), "rendered", false},
      {"interrupted with a stale pid", StateOf("interrupted", gone, ""), "interrupted", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    robotinstance::WriteStateFile(dir.Path(), c.state);
    // Compared with the file's content at the end: the "failed" that is shown must not reach the
    // file.
    const std::string before = robotinstance::ReadFile(robotinstance::StatePath(dir.Path().string()));
    auto shown = InspectStatus(dir.Path().string());
    ASSERT_TRUE(shown) << shown.error().Message();
    EXPECT_EQ(shown->status, c.want_status);
    EXPECT_EQ(shown->error, c.gone_error ? std::string(kSupervisorGone) : std::string());
    EXPECT_EQ(shown->revision, 4);
    EXPECT_EQ(robotinstance::ReadFile(robotinstance::StatePath(dir.Path().string())), before);
  }
  // No instance was created under this directory, so the open error must come through as it is.
  TempDir empty;
  auto missing = InspectStatus(empty.At("inst"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + empty.At("inst/run/state.json") + ": No such file or directory");
}

// The last row gets past the liveness check, which accepts an empty identity, and fails in the
// stop request itself; Stop hands that error on unchanged. "failed" and "interrupted" are final
// yet still refused, since only "stopped" and "rendered" return early.
TEST(StopTest, NeedsNothingOrRefusesWithoutALiveSupervisor) {
  const int gone = ExitedPID();
  const std::string offline(kSupervisorOffline);
  struct Case {
    const char* name;
    State state;
    std::string want_error;  // empty: success
  } cases[] = {
      {"rendered", StateOf("rendered", 0, ""), ""},
      {"stopped", StateOf("stopped", gone, "0000000000000001"), ""},
      {"failed without supervisor", StateOf("failed", 0, ""), offline},
      {"interrupted, supervisor gone", StateOf("interrupted", gone, "0000000000000001"), offline},
      {"running, supervisor gone", StateOf("running", gone, "0000000000000001"), offline},
      {"running, pid now another process", StateOf("running", ::getpid(), "00000000deadbeef"), offline},
      {"running without recorded identity", StateOf("running", ::getpid(), ""),
       "missing Windows process creation identity; refusing stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    robotinstance::WriteStateFile(dir.Path(), c.state);
    const std::string before = robotinstance::ReadFile(robotinstance::StatePath(dir.Path().string()));
    // None of these rows should reach the polling loop; the 10 s only keep a wrong turn from
    // hanging the test.
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 10s);
    auto stopped = Stop(ctx, dir.Path().string());
    cancel();
    if (c.want_error.empty()) {
      EXPECT_TRUE(stopped) << stopped.error().Message();
    } else {
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error().Message(), c.want_error);
    }
    EXPECT_EQ(robotinstance::ReadFile(robotinstance::StatePath(dir.Path().string())), before);
  }
}

// This test process plays the supervisor: it listens on its own stop event
// and, once the event is set, records the final state.
TEST(StopTest, SignalsTheSupervisorAndWaitsForItsFinalState) {
  struct Case {
    const char* name;
    std::string_view final_status;
    std::string final_error;
    std::string want_error;
  } cases[] = {
      {"stopped", robotinstance::kStatusStopped, "", ""},
      {"interrupted", robotinstance::kStatusInterrupted, "Pilot 未确认机器人已保持",
       "实例停止失败: Pilot 未确认机器人已保持"},
      {"failed", robotinstance::kStatusFailed, "Ability 停止失败", "实例停止失败: Ability 停止失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string instance = dir.Path().string();
    // The listener has to exist before Stop sends its request, or there would be nothing to
    // receive it.
    auto listener = ports::stop::NotifyContext(core::Context::Background());
    ASSERT_TRUE(listener) << listener.error().Message();
    State state = StateOf("running", ::getpid(), OwnIdentity());
    ASSERT_TRUE(WriteState(instance, state, core::SystemClock()));

    std::thread supervisor([&] {
      listener->ctx.Wait();
      // "stopping" is not final, so Stop must read past it and go on polling.
      state.status = std::string(robotinstance::kStatusStopping);
      ASSERT_TRUE(WriteState(instance, state, core::SystemClock()));
      state.status = std::string(c.final_status);
      state.error = c.final_error;
      state.supervisor_pid = 0;
      ASSERT_TRUE(WriteState(instance, state, core::SystemClock()));
    });
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 30s);
    auto stopped = Stop(ctx, instance);
    cancel();
    // Joined before listener and state go away, as the thread uses both by reference.
    supervisor.join();
    listener->stop();
    if (c.want_error.empty()) {
      EXPECT_TRUE(stopped) << stopped.error().Message();
    } else {
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error().Message(), c.want_error);
    }
  }
}

}  // namespace
}  // namespace talveron::robotlauncher
