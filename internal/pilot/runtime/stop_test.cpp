/*
 * Checks how a stop ends: as "stopped" with the robot freed, or as "interrupted" with the robot
 * held. The tests start a scripted skill that runs on, call Stop, and compare the returned record
 * or the record inside the error with the stored one, the finalized report and what the worker
 * received. The cases differ in where the stop breaks: the skill's answer, the worker call, the
 * stop of a tracked action, or no worker at all. A short-budget fixture covers stops that end only
 * when time runs out.
 */
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/pilot/records/status.h"
#include "internal/pilot/runtime/runtime_testing.h"
#include "internal/ports/process/process.h"
#include "pkg/core/json.h"
#include "testing/fake-skill-sdk/fake_skill_sdk_testing.h"

namespace talveron::pilot::runtime {
namespace {

using core::Json;
using namespace std::chrono_literals;

// Adds to the runtime fixture a start with a chosen answer to skill.stop, and two looks at the
// worker from outside: which stop calls reached it and whether its process is alive.
class StopTest : public RuntimeTest {
 protected:
  // Starts ex1 on r1 with a skill that runs until stopped and answers
  // "skill.stop" as stop_spec says.
  void StartWith(const std::string& stop_spec) {
    // The text of stop_spec goes into the script as it is, so it must be a complete JSON value. As
    // skill.run gives no answer, the execution is still running when the test calls Stop.
    Script(R"({"calls": {"skill.run": {"no_answer": true}, "skill.stop": )" + stop_spec + "}}");
    auto started = runtime_->Start(core::Context::Background(), Request("ex1"));
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(started) << started.error().Message();
  }

  // Reads what the worker itself logged, so a request that was built but did not arrive is not
  // counted.
  std::vector<Json> StopCalls() const {
    std::vector<Json> calls;
    for (const auto& m : fake_skill_sdk::Received(skill_dir_)) {
      if (m.value("method", "") == "skill.stop") calls.push_back(m);
    }
    return calls;
  }

  // Whether the first worker process is still there.
  bool WorkerAlive() const {
    auto starts = fake_skill_sdk::LogEvents(skill_dir_, "start");
    EXPECT_FALSE(starts.empty());
    // EXPECT does not leave the function, so this return keeps starts[0] from reading an empty
    // list. ASSERT cannot be used in a function that returns a value.
    if (starts.empty()) return false;
    // An ended worker not yet reaped counts as gone.
    return ports::process::Alive(starts[0]["pid"].get<pid_t>());
  }
};

// The full path of a good stop: the worker's outcome is stored as given, robot and skill version
// are freed, and one report is made. A second stop must then change nothing.
TEST_F(StopTest, ASafeOutcomeStopsAndFreesTheRobot) {
  StartWith(R"({"result": {"safe": true, "held": "brake"}})");
  auto stopped = runtime_->Stop(core::Context::Background(), "ex1", "runtime", "operator asked", "safe");
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(stopped->status, "stopped");
  EXPECT_EQ(stopped->stop_outcome, (Json{{"safe", true}, {"held", "brake"}}));
  EXPECT_TRUE(stopped->error.is_null());
  EXPECT_EQ(Stored("ex1").status, "stopped");
  EXPECT_FALSE(runtime_->RobotInUse("r1"));
  EXPECT_FALSE(runtime_->SkillInUse("pick", "1.0.0"));

  auto finalized = sink_.Events("skill.stop.finalized", "ex1");
  ASSERT_EQ(finalized.size(), 1U);
  // Comparing the dumped text also fixes the order of the fields and the empty error texts, which
  // a comparison of JSON values could miss.
  EXPECT_EQ(finalized[0].fields.dump(),
            R"({"status":"stopped","error_code":"","error_message":"","stop_outcome":{"safe":true,"held":"brake"}})");

  auto calls = StopCalls();
  ASSERT_EQ(calls.size(), 1U);
  const Json& request = calls[0]["params"]["request"];
  EXPECT_TRUE(request["id"].get<std::string>().starts_with("stop-"));
  // The prefix "stop-" has 5 characters and a UUID in text form 36, which makes 41.
  EXPECT_EQ(request["id"].get<std::string>().size(), 41U);
  EXPECT_EQ(request["source"], "runtime");
  EXPECT_EQ(request["reason"], "operator asked");
  EXPECT_EQ(request["mode"], "safe");
  EXPECT_EQ(request["requested_at"], "2026-01-01T00:00:00Z");

  // A terminal execution comes back unchanged and nothing is reported.
  auto again = runtime_->Stop(core::Context::Background(), "ex1", "runtime", "again", "safe");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, "stopped");
  EXPECT_EQ(sink_.Events("skill.stop.finalized").size(), 1U);
  EXPECT_EQ(StopCalls().size(), 1U);
}

// An answer that does not prove safety still finishes the stop: the call succeeds, but the record
// is interrupted and the robot held. The cases are the text "true", the boolean false, no "safe"
// at all, and the number 1.
TEST_F(StopTest, OnlyTheBooleanTrueIsSafe) {
  struct Case {
    const char* outcome;
  };
  const std::vector<Case> cases = {
      {R"({"safe": "true"})"}, {R"({"safe": false})"}, {R"({"held": true})"}, {R"({"safe": 1})"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    // A new robot for each case, as the one before stays held.
    const std::string robot = "rs" + std::to_string(++n);
    bindings::RobotProfile profile{robot, {}};
    profile.bindings["move_arm@1"] = {{"move_arm", 1}, "arm", "Pick", "inst-1", true};
    profile.bindings["stop_arm@2"] = {{"stop_arm", 2}, "arm", "Halt", "inst-1", false};
    bindings_.Upsert(profile);
    Script(std::string(R"({"calls": {"skill.run": {"no_answer": true}, "skill.stop": {"result": )") + c.outcome +
           "}}}");
    const std::string id = "ex-" + robot;
    ASSERT_TRUE(runtime_->Start(core::Context::Background(), Request(id, robot)));

    auto stopped = runtime_->Stop(core::Context::Background(), id, "runtime", "r", "safe");
    ASSERT_TRUE(stopped) << stopped.error().Message();  // a finished stop, not an error
    EXPECT_EQ(stopped->status, "interrupted");
    EXPECT_EQ(stopped->error, (Json{{"code", "PHYSICAL_STOP_UNCONFIRMED"}, {"message", "Skill 未形成安全停止证据"}}));
    // The skill's answer is kept on the record although it was not accepted as safe.
    EXPECT_EQ(stopped->stop_outcome, Json::parse(c.outcome));
    EXPECT_EQ(Stored(id).status, "interrupted");
    EXPECT_TRUE(runtime_->RobotInUse(robot));
    auto finalized = sink_.Events("skill.stop.finalized", id);
    ASSERT_EQ(finalized.size(), 1U);
    EXPECT_EQ(finalized[0].fields["error_code"], "PHYSICAL_STOP_UNCONFIRMED");
    EXPECT_EQ(finalized[0].fields["error_message"], "Skill 未形成安全停止证据");
  }
}

// A record is saved straight into the store, as if left by an earlier process, so the runtime
// knows no worker for it. Stop cannot tell what the robot does: it marks the record interrupted
// and returns an error that holds it.
TEST_F(StopTest, WithoutAWorkerTheRobotNeedsAManualCheck) {
  records::SkillExecution orphan;
  orphan.id = "ex-orphan";
  orphan.robot_id = "r1";
  orphan.skill_name = "pick";
  orphan.skill_version = "1.0.0";
  orphan.status = "running";
  ASSERT_TRUE(store_.inner.SaveSkillExecution(orphan));

  auto stopped = runtime_->Stop(core::Context::Background(), "ex-orphan", "runtime", "r", "safe");
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(ErrManualCheckRequired));
  EXPECT_EQ(stopped.error().Message(), "physical state requires manual confirmation");
  const auto* record = stopped.error().As<records::SkillExecution>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->status, "interrupted");
  EXPECT_EQ(record->error, (Json{{"code", "WORKER_NOT_FOUND"}, {"message", "无法确认 Worker 和当前物理动作状态"}}));
  EXPECT_EQ(Stored("ex-orphan").status, "interrupted");
  EXPECT_TRUE(sink_.Events("skill.stop.finalized").empty());

  // An id that is not stored fails at the first read, and the store's error comes through.
  auto missing = runtime_->Stop(core::Context::Background(), "ex-none", "runtime", "r", "safe");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrExecutionNotFound));
}

// The skill tells its safe outcome in a separate message and then exits without answering. The
// call fails, yet Stop finds the outcome in the store and ends as a success with the robot freed.
TEST_F(StopTest, AStoredSafeOutcomeCountsWhenTheCallFails) {
  StartWith(R"({"steps": [{"request": {"method": "stop.outcome", "params": {"safe": true, "via": "outcome"}}}],
                "exit": 3})");
  auto stopped = runtime_->Stop(core::Context::Background(), "ex1", "runtime", "r", "safe");
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(stopped->status, "stopped");
  EXPECT_EQ(stopped->stop_outcome, (Json{{"safe", true}, {"via", "outcome"}}));
  EXPECT_FALSE(runtime_->RobotInUse("r1"));
}

TEST_F(StopTest, TwoStopsAskTheWorkerOnce) {
  // The 200 ms make it likely that the two calls overlap. Either may come first, so the checks
  // below hold for both orders: the later one finds the execution ended and returns that record.
  StartWith(R"({"steps": [{"sleep_ms": 200}], "result": {"safe": true}})");
  auto second = std::async(std::launch::async, [&] {
    return runtime_->Stop(core::Context::Background(), "ex1", "runtime", "second", "safe");
  });
  auto first = runtime_->Stop(core::Context::Background(), "ex1", "runtime", "first", "safe");
  auto other = second.get();
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(first->status, "stopped");
  EXPECT_EQ(other->status, "stopped");
  EXPECT_EQ(StopCalls().size(), 1U);
  EXPECT_EQ(sink_.Events("skill.stop.finalized").size(), 1U);
}

// A short budget: these stops never end by themselves, so whatever the
// budget, they end when it does.
class BoundedStopTest : public StopTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp, so that the budget is in place when the fixture is made ready.
    stop_timeout_ = 500ms;
    StopTest::SetUp();
  }
};

// The worker call runs into the deadline and no outcome is stored, so the verdict is
// WORKER_STOP_UNCONFIRMED. Unlike a failed action stop, this end still makes a finalized report.
TEST_F(BoundedStopTest, AWorkerThatNeverAnswersIsKilledWithinTheBudget) {
  StartWith(R"({"no_answer": true})");
  // Shows that the worker was there before, so that its absence after the stop means something.
  ASSERT_TRUE(WorkerAlive());
  auto stopped = runtime_->Stop(core::Context::Background(), "ex1", "runtime", "r", "safe");
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(core::ErrDeadlineExceeded));
  const auto* record = stopped.error().As<records::SkillExecution>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->status, "interrupted");
  EXPECT_EQ(record->error, (Json{{"code", "WORKER_STOP_UNCONFIRMED"}, {"message", "context deadline exceeded"}}));
  EXPECT_EQ(Stored("ex1").status, "interrupted");
  // The worker is killed before Stop returns, so the test does not wait for it to go.
  EXPECT_FALSE(WorkerAlive());
  EXPECT_TRUE(runtime_->RobotInUse("r1"));
  auto finalized = sink_.Events("skill.stop.finalized", "ex1");
  ASSERT_EQ(finalized.size(), 1U);
  EXPECT_EQ(finalized[0].fields["error_code"], "WORKER_STOP_UNCONFIRMED");
}

TEST_F(StopTest, TheCallersShorterContextBoundsTheStop) {
  StartWith(R"({"no_answer": true})");
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 1s);
  auto stopped = runtime_->Stop(ctx, "ex1", "runtime", "r", "safe");
  // Called only after Stop has returned; a cancel before that could end the stop with a
  // cancellation and not with the deadline checked below.
  cancel();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(core::ErrDeadlineExceeded));
  EXPECT_EQ(Stored("ex1").error["code"], "WORKER_STOP_UNCONFIRMED");
  EXPECT_FALSE(WorkerAlive());
}

// The stop task of the ability keeps reporting "running", so the budget runs out on the first
// tracked action. The worker would have answered safe, which leaves the ability as the only cause
// of the verdict.
TEST_F(BoundedStopTest, AnAbilityStopThatNeverEndsIsUnconfirmed) {
  ASSERT_TRUE(fake_->Script(R"({"tasks": [{"task_name": "StopExecution", "statuses": [{"status": "running"}]}]})"));
  StartWith(R"({"result": {"safe": true}})");
  // Two tracked actions: the first stop that fails ends the stop.
  for (const Json& action :
       {Json{{"key", "k1"}, {"action", {{"type", "move_arm"}, {"schema_version", 1}}}},
        Json{{"key", "k2"}, {"action", {{"type", "stop_arm"}, {"schema_version", 2}}}, {"stop_action", true}}}) {
    // Hands the requests to the runtime directly, in place of the worker, so that both actions are
    // tracked while the scripted skill does nothing.
    auto started = Handle("ex1", "action.start", action);
    ASSERT_TRUE(started) << started.error().Message();
  }
  auto stopped = runtime_->Stop(core::Context::Background(), "ex1", "runtime", "r", "safe");
  ASSERT_FALSE(stopped);
  const auto* record = stopped.error().As<records::SkillExecution>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->status, "interrupted");
  EXPECT_EQ(record->error["code"], "ABILITY_STOP_UNCONFIRMED");
  // The record and the returned error tell the same cause, as the message is taken from the failed
  // action stop.
  EXPECT_EQ(record->error["message"], stopped.error().Message());
  EXPECT_EQ(Stored("ex1").status, "interrupted");
  // The worker was never asked, and is gone; no finalized report.
  EXPECT_TRUE(StopCalls().empty());
  EXPECT_FALSE(WorkerAlive());
  EXPECT_TRUE(sink_.Events("skill.stop.finalized").empty());
  EXPECT_TRUE(runtime_->RobotInUse("r1"));
}

}  // namespace
}  // namespace talveron::pilot::runtime
