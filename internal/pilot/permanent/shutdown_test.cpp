// The shutdown's verdict: which stops count as confirmed, and what the
// report says when they do not.
#include "internal/pilot/permanent/shutdown.h"

#include <gtest/gtest.h>

#include "internal/pilot/records/status.h"
#include "pkg/core/clock.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::pilot::permanent {
namespace {

using core::Json;

// Plays all three roles of the shutdown at once, so the tests pass the same object as store, skill
// stopper and debug stopper. A test fills the public fields first and afterwards reads back which
// skills were stopped.
class FakeWork final : public ActivePilotWorkStore, public SkillWorkStopper, public DebugWorkStopper {
 public:
  core::Result<std::vector<records::ActionExecution>> ListActiveActions() override {
    // One switch makes all three lists fail, which shows that the shutdown still tries the second
    // and third after the first error.
    if (fail_lists) return core::Fail("disk gone");
    return actions;
  }
  core::Result<std::vector<records::SkillExecution>> ListRecoverableSkillExecutions() override {
    if (fail_lists) return core::Fail("disk gone");
    return executions;
  }
  core::Result<std::vector<records::AbilityDebugExecution>> ListActiveAbilityDebug() override {
    if (fail_lists) return core::Fail("disk gone");
    return debug_runs;
  }
  core::Result<records::SkillExecution> Stop(const core::Context&, std::string_view id, std::string_view source,
                                             std::string_view reason, std::string_view mode) override {
    // Recorded before the answer is looked up, so a stop that fails is counted too.
    stopped.push_back(std::string(id));
    EXPECT_EQ(source, "runtime");
    EXPECT_EQ(reason, "talveron-pilot shutdown");
    EXPECT_EQ(mode, "safe");
    auto it = skill_answers.find(std::string(id));
    // An id without a prepared answer fails, so a test gets a failing stop simply by leaving the
    // answer out.
    if (it == skill_answers.end()) return core::Fail("no worker");
    return it->second;
  }
  // Gives a run with the configured status and never an error, so the status alone decides the
  // verdict in these tests.
  Outcome Stop(const core::Context&, std::string_view id, std::string_view) override {
    records::AbilityDebugExecution run;
    run.id = std::string(id);
    run.status = debug_status;
    return Outcome{run, std::nullopt};
  }

  bool fail_lists = false;
  std::vector<records::ActionExecution> actions;
  std::vector<records::SkillExecution> executions;
  std::vector<records::AbilityDebugExecution> debug_runs;
  std::map<std::string, records::SkillExecution> skill_answers;
  std::string debug_status = "stopped";
  // Holds skill ids only; debug stops are not recorded.
  std::vector<std::string> stopped;
};

// The outcome defaults to null, which is enough for "completed" but would count as missing
// evidence for "stopped".
records::SkillExecution Execution(std::string id, std::string_view status, Json outcome = nullptr) {
  records::SkillExecution e;
  e.id = std::move(id);
  e.status = status;
  e.stop_outcome = std::move(outcome);
  return e;
}

TEST(Shutdown, NothingRunningIsSafe) {
  FakeWork work;
  // A fake clock set to a known time lets finished_at be compared exactly.
  core::FakeClock clock(core::Time::FromUnix(1800000000));
  auto [report, error] = StopActivePilotWork(core::Context::Background(), work, work, &work, clock);
  EXPECT_FALSE(error);
  EXPECT_TRUE(report.safe);
  EXPECT_TRUE(report.hold_confirmed);
  EXPECT_EQ(report.execution_id, "");
  // Asserted before it is dereferenced: with nothing active the list must be present and empty,
  // not absent.
  ASSERT_TRUE(report.active_invocations);
  EXPECT_TRUE(report.active_invocations->empty());
  EXPECT_EQ(report.reason, "Robot 已进入 hold，或已确认没有活动物理动作");
  EXPECT_EQ(report.finished_at, clock.Now());
}

TEST(Shutdown, EveryStopMustBeConfirmed) {
  struct Case {
    std::string name;
    std::function<void(FakeWork&)> setup;
    // Also the expected error message, since the report's reason and the error must agree.
    std::string reason;  // "" for safe
  };
  const Json safe_outcome{{"safe", true}};
  const std::vector<Case> cases = {
      {"two stopped safely; the first named",
       [&](FakeWork& w) {
         // Different active states are stopped alike, and the report must name e1, the first
         // listed.
         w.executions = {Execution("e1", "running"), Execution("e2", "waiting_agent")};
         w.skill_answers = {{"e1", Execution("e1", "stopped", safe_outcome)},
                            {"e2", Execution("e2", "stopped", safe_outcome)}};
       },
       ""},
      {"already completed",
       [&](FakeWork& w) {
         // Listed as running but completed by the time the stop answers: safe without any stop
         // outcome.
         w.executions = {Execution("e1", "running")};
         w.skill_answers = {{"e1", Execution("e1", "completed")}};
       },
       ""},
      {"safe as text",
       [&](FakeWork& w) {
         // The text "true" is not the boolean true, so the evidence is rejected although the
         // status is "stopped".
         w.executions = {Execution("e1", "running")};
         w.skill_answers = {{"e1", Execution("e1", "stopped", Json{{"safe", "true"}})}};
       },
       "停止 Skill e1 缺少 Robot hold 或无活动动作证据"},
      {"interrupted",
       [&](FakeWork& w) {
         // Neither stopped nor completed, so the status itself is the failure and the message
         // quotes it.
         w.executions = {Execution("e1", "running")};
         w.skill_answers = {{"e1", Execution("e1", "interrupted")}};
       },
       "停止 Skill e1 未确认安全状态: interrupted"},
      {"stop fails, debug fails too",
       [&](FakeWork& w) {
         // No answer is prepared for e1, so its stop fails with "no worker". The debug run must
         // still be stopped and judged, and the two messages are joined by a line feed, skill
         // first.
         w.executions = {Execution("e1", "running")};
         records::AbilityDebugExecution run;
         run.id = "debug-1";
         w.debug_runs = {run};
         w.debug_status = "failed";
       },
       "停止 Skill e1: no worker\n停止 Ability debug debug-1 未确认安全状态: failed"},
      {"lists fail", [&](FakeWork& w) { w.fail_lists = true; },
       "读取活动 Ability invocation: disk gone\n读取活动 Robot Skill: disk gone\n读取活动 Ability debug: disk gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake for each case, so no recorded stop or answer leaks into the next one.
    FakeWork work;
    c.setup(work);
    auto [report, error] = StopActivePilotWork(core::Context::Background(), work, work, &work, core::SystemClock());
    EXPECT_EQ(report.safe, c.reason.empty());
    EXPECT_EQ(report.hold_confirmed, report.safe);
    EXPECT_EQ(error.has_value(), !c.reason.empty());
    if (!c.reason.empty()) {
      EXPECT_EQ(report.reason, c.reason);
      EXPECT_EQ(error->Message(), c.reason);
    }
    // The case where the lists fail has no executions and skips this. In the others, each listed
    // skill must have been asked to stop, failures included.
    if (!work.executions.empty()) {
      EXPECT_EQ(report.execution_id, work.executions.front().id);
      EXPECT_EQ(work.stopped.size(), work.executions.size());
    }
  }
}

// Four actions go in and three ids come out: the empty one is dropped, while order and the
// repeated "inv-2" stay. No error is expected, because active invocations by themselves don't make
// the shutdown unsafe.
TEST(Shutdown, ListsTheActiveInvocationsAsListed) {
  FakeWork work;
  for (const char* id : {"inv-2", "", "inv-1", "inv-2"}) {
    records::ActionExecution action;
    action.invocation_id = id;
    work.actions.push_back(action);
  }
  auto [report, error] = StopActivePilotWork(core::Context::Background(), work, work, &work, core::SystemClock());
  EXPECT_FALSE(error);
  EXPECT_EQ(*report.active_invocations, (std::vector<std::string>{"inv-2", "inv-1", "inv-2"}));
}

}  // namespace
}  // namespace talveron::pilot::permanent
