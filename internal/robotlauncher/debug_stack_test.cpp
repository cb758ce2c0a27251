// The debug stack in this process, against a fake ability framework that
// the test runs (the instance does not manage it). The program's own tests
// (cmd/talveron-robot-instance) run it with a managed framework.
#include "internal/robotlauncher/debug_stack.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/robotlauncher/instance_lock.h"
#include "internal/robotlauncher/render.h"
#include "internal/robotlauncher/unmanaged_framework_testing.h"
#include "pkg/core/clock.h"
#include "pkg/core/json.h"
#include "pkg/robotinstance/robotinstance_testing.h"
#include "testing/fake-ability-framework/fake_ability_framework_testing.h"
#include "testing/robot-bundle/robot_bundle_testing.h"

namespace talveron::robotlauncher::debug_stack_test {
namespace {

namespace fs = std::filesystem;
using robotinstance::ReadFile;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Collects what is written and tells when it was flushed.
class FlushSignal : public std::stringbuf {
 public:
  // Waits (at most 30 s) for the first flush; false when none came.
  bool WaitFlushed() {
    std::unique_lock lock(mu_);
    // The predicate covers a flush that came before the wait began as well as spurious wake-ups.
    // flushed_ is never reset, so later calls return true at once.
    return flushed_cv_.wait_for(lock, 30s, [&] { return flushed_; });
  }

 protected:
  // Flushing the stream ends up here, so a waiter wakes when the writer flushes and not after a
  // part of the text. Returning 0 tells the stream that the flush succeeded.
  int sync() override {
    {
      // The inner scope frees the mutex before notify_all, so a woken waiter can take it without
      // blocking again.
      std::lock_guard lock(mu_);
      flushed_ = true;
    }
    flushed_cv_.notify_all();
    return 0;
  }

 private:
  // Guards flushed_ alone, not the collected text; the test reads str() only after the writing
  // thread has been joined.
  std::mutex mu_;
  std::condition_variable flushed_cv_;
  bool flushed_ = false;
};

class DebugStackTest : public UnmanagedFrameworkTest {
 protected:
  // The instances of a template in the fake.
  std::vector<std::string> InstancesOf(const std::string& template_name) {
    std::vector<std::string> ids;
    auto state = fake_->State();
    // EXPECT and an early return are used because gtest's ASSERT macros work only in functions
    // that return void. The caller sees an empty list, which its own size check then reports.
    EXPECT_TRUE(state) << state.error().Message();
    if (!state) return ids;
    for (const auto& i : (*state)["instances"]) {
      if (i["cr_name"] == template_name) ids.push_back(i["instance_id"]);
    }
    return ids;
  }
};

TEST_F(DebugStackTest, NothingStartsForAnInstanceThatCannotBeLoaded) {
  const std::string rendered = RenderInstance();
  // Writing a file under run creates that folder, so this case gets past the lock and fails at the
  // absent instance.yaml. The never-rendered case lacks the folder and fails at the lock file.
  robotinstance::WriteFile(dir_.Path() / "no-document" / "run" / "state.json", "{}");
  robotinstance::Config unsupported = robotinstance::InstanceConfig();
  unsupported.body.bundle = robot_bundle::FixtureRoot();
  unsupported.body.robot.backend_profile = "fake-v9";
  ASSERT_TRUE(robotinstance::WriteConfig(dir_.At("unsupported/instance.yaml"), unsupported));
  // The run folder is needed here too, or the lock would fail before the backend profile is looked
  // at.
  fs::create_directories(dir_.Path() / "unsupported" / "run");
  // Stays in scope to the end of the test, so the last case meets a lock that this same process
  // already holds.
  auto held = InstanceLock::Acquire(rendered);
  ASSERT_TRUE(held) << held.error().Message();

  struct Case {
    std::string instance;
    std::string error;
  };
  const std::vector<Case> cases = {
      {dir_.At("never-rendered"),
       "open " + dir_.At("never-rendered/run/instance.lock") + ": No such file or directory"},
      {dir_.At("no-document"), "open " + dir_.At("no-document/instance.yaml")},
      {dir_.At("unsupported"), "bundle fixture-arm 不支持 backend/profile fake/fake-v9"},
      {rendered, "实例已由另一个 talveron-robot-instance 进程管理"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    auto run = RunDebugStack(core::Context::Background(), c.instance, &out, core::SystemClock());
    ASSERT_FALSE(run) << c.instance;
    EXPECT_THAT(run.error().Message(), StartsWith(c.error));
    EXPECT_EQ(out.str(), "");
  }
  // The rendered instance points at the fake, so this shows that a taken lock is refused before
  // any request goes out.
  EXPECT_TRUE(Calls().empty());
  EXPECT_FALSE(fs::exists(dir_.Path() / "no-document" / "ability-framework"));
}

// An ability that already runs is reused and listed; on stop only the
// instances the stack activated or reused are deleted, last first, each
// confirmed before the next.
TEST_F(DebugStackTest, WithoutAManagedFrameworkItOnlyTalksToTheEndpoint) {
  // The arm ability already runs and has to be reused, while nothing is scripted for the gripper,
  // which has to be installed and started. The bystander belongs to another template and must not
  // be touched by the stop.
  Script(R"({"templates": [{"name": "arm-template", "ability_name": "ArmAbility"}],
             "instances": [
               {"instance_id": "arm-running", "cr_name": "arm-template", "ability_name": "ArmAbility"},
               {"instance_id": "bystander", "cr_name": "other", "ability_name": "Other"}]})");
  const std::string instance = RenderInstance();
  const std::string state_before = ReadFile(fs::path(instance) / "run/state.json");

  FlushSignal ready;
  std::ostream out(&ready);
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // Written by the stack thread and read only after join, so it needs no lock.
  core::Status result;
  std::thread stack([&, ctx = ctx] { result = RunDebugStack(ctx, instance, &out, core::SystemClock()); });
  // Kept in a variable and asserted after the join: a failing ASSERT returns at once, and
  // destroying a std::thread that is still joinable ends the program.
  const bool flushed = ready.WaitFlushed();
  // Taken between the ready document and the cancel, so that whatever the fake records beyond it
  // belongs to the stop.
  const std::vector<std::string> before_stop = Calls();
  cancel();
  stack.join();
  ASSERT_TRUE(flushed);
  ASSERT_TRUE(result) << result.error().Message();

  // The fake chooses the id of the new instance, so it is looked up. The lookup runs after the
  // stop and still expects one entry: the fake's state goes on listing an instance that was
  // deleted.
  const auto gripper = InstancesOf("gripper-template");
  ASSERT_EQ(gripper.size(), 1u);
  EXPECT_EQ(ready.str(), "{\n  \"ability_framework\": \"" + fake_->endpoint() +
                             "\",\n  \"ability_instance_ids\": [\n    \"arm-running\",\n    \"" + gripper[0] +
                             "\"\n  ],\n  \"robot_deployment\": \"" + instance +
                             "/robot-deployment.yaml\",\n  \"robot_id\": \"arm-1\",\n  \"status\": \"ready\"\n}\n");
  std::vector<std::string> after = Calls();
  // Drops the calls of the start. If ten were recorded before the cancel and fourteen in all, the
  // last four remain.
  after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before_stop.size()));
  // The gripper came up last and goes first. The heartbeat query after each DELETE is the
  // confirmation, and it has to precede the next DELETE.
  EXPECT_THAT(after, ElementsAre("DELETE /api/instance/" + gripper[0], "GET /api/ability-heartbeat",
                                 "DELETE /api/instance/arm-running", "GET /api/ability-heartbeat"));
  EXPECT_EQ(ReadFile(fs::path(instance) / "run/state.json"), state_before);
  for (const char* pid_file : {"run/supervisor.pid", "run/ability-framework.pid", "run/pilot.pid"}) {
    EXPECT_FALSE(fs::exists(fs::path(instance) / pid_file)) << pid_file;
  }
}

// A failing ability ends the run; what came up before it is stopped, and
// the stop's own failures follow on a second line.
TEST_F(DebugStackTest, AFailedAbilityStopsWhatCameUpAndReportsBoth) {
  // The arm's template is present, so the arm comes up, but its deletion is refused. The gripper's
  // template is absent, so its package has to be posted, and that fails. The run and the stop thus
  // each give one error.
  Script(R"({"templates": [{"name": "arm-template", "ability_name": "ArmAbility",
                            "delete_refusal": {"status": 500, "body_text": "busy"}}],
             "routes": {"POST /api/package": {"status": 500, "body_text": "disk full"}}})");
  const std::string instance = RenderInstance();
  std::ostringstream out;
  auto run = RunDebugStack(core::Context::Background(), instance, &out, core::SystemClock());
  ASSERT_FALSE(run);
  // The script lists no instances, so the single one found here was started by this run.
  const auto arm = InstancesOf("arm-template");
  ASSERT_EQ(arm.size(), 1u);
  // The run's error comes first and the stop's follows after a line break. The gripper has no stop
  // line because it failed before it was activated and so never entered the list of ids.
  EXPECT_EQ(run.error().Message(),
            "准备 Ability gripper: AbilityFramework POST /api/package 返回 500: disk full\n"
            "停止 Ability " +
                arm[0] + ": AbilityFramework DELETE /api/instance/" + arm[0] + " 返回 500: busy");
  // The ready document must not appear when only some of the abilities came up.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace talveron::robotlauncher::debug_stack_test
