/*
 * Exercises the worker's requests against a started skill and checks three things for each: the
 * answer, the stored record and the events the sink received. The fixture scripts a worker that
 * leaves its run unanswered, so execution "ex1" stays open while a test sends requests through
 * Handle. Actions are advanced by setting the state of their invocation, and store hooks and a
 * manual clock fix the order of steps that would otherwise race. The last two tests use the plain
 * runtime fixture, for waiting on an execution and for validating input.
 */
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/pilot/runtime/runtime_testing.h"
#include "pkg/core/json.h"

namespace talveron::pilot::runtime {
namespace {

using core::Json;
using namespace std::chrono_literals;

// With no answer to "skill.run" the run does not finish by itself, so the record stays open for
// the requests under test.
constexpr const char* kWorkerRunsOn = R"({"calls": {"skill.run": {"no_answer": true}}})";

// Gives every test a started execution "ex1" with its own worker.
class WorkerRequestTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the setup would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    // Must come before Start, which brings up the worker that follows this script.
    Script(kWorkerRunsOn);
    auto started = runtime_->Start(core::Context::Background(), Request("ex1"));
    ASSERT_TRUE(started) << started.error().Message();
  }

  // The defaults name an action the skill declares, so the start is accepted. A failed start is
  // recorded without ending the test, because a fatal assertion cannot be used in a function that
  // returns a value; the caller then gets null.
  Json StartAction(const std::string& key, const std::string& type = "move_arm", int version = 1) {
    auto answer = Handle(
        "ex1", "action.start",
        Json{{"key", key}, {"action", {{"type", type}, {"schema_version", version}, {"parameters", {{"x", 1}}}}}});
    EXPECT_TRUE(answer) << answer.error().Message();
    return answer ? *answer : Json();
  }

  // SetInvocation works on invocation ids while the skill only sees action ids, so tests translate
  // through the journal.
  std::string InvocationOf(const std::string& action_id) {
    auto action = journal_.GetActionByID(action_id);
    EXPECT_TRUE(action);
    return action ? action->invocation_id : "";
  }

  // Keeps the sink's order and any duplicates, so one comparison proves order, completeness and
  // the lack of repeats.
  std::vector<int64_t> EmittedSequences() {
    std::vector<int64_t> sequences;
    for (const auto& e : sink_.Events("feedback.emitted", "ex1")) sequences.push_back(e.fields["feedback"]["sequence"]);
    return sequences;
  }
};

// Runs through methods that need no running action, mostly for their refusals and null answers.
TEST_F(WorkerRequestTest, Methods) {
  struct Case {
    const char* method;
    const char* params;
    const char* error;  // nullptr: succeeds
    const char* result;
  };
  // Error texts are compared whole. The start without a key names a declared action, so it passes
  // the declaration check and is refused only afterwards.
  const std::vector<Case> cases = {
      {"foo", "{}", "unsupported worker method foo", nullptr},
      {"fail", "{}", nullptr, "null"},
      {"complete", "{}", nullptr, "null"},
      {"observation.get", R"({"observation_ref": "cam"})", nullptr, "null"},
      {"observation.latest", R"({"kind": "image", "max_age_ms": 5.5})", nullptr, "null"},
      {"artifact.publish", R"({"path": "a.txt"})", "artifact service is unavailable", nullptr},
      {"artifact.resolve", R"({"ref": "x"})", "artifact service is unavailable", nullptr},
      {"agent.request", R"({"key": "k"})", "agent gateway is unavailable", nullptr},
      {"runtime.now", "{}", nullptr, R"("2026-01-01T00:00:00Z")"},
      {"action.start", R"({"key": "k0", "action": {"type": "t", "schema_version": 2}})",
       "action t@2 is not declared by skill", nullptr},
      // Stop actions are searched only for a stop action, and only they.
      {"action.start", R"({"key": "k0", "action": {"type": "stop_arm", "schema_version": 2}})",
       "action stop_arm@2 is not declared by skill", nullptr},
      {"action.start", R"({"key": "k0", "action": {"type": "move_arm", "schema_version": 1}, "stop_action": true})",
       "action move_arm@1 is not declared by skill", nullptr},
      {"action.start", R"({"action": {"type": "move_arm", "schema_version": 1}})",
       "skill execution id and action key are required", nullptr},
      {"action.result", R"({"action_id": "action-unknown"})", "pilot execution not found", nullptr},
  };
  for (const auto& c : cases) {
    // Names the failing case in the output, since all cases share the same assertions.
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    auto got = Handle("ex1", c.method, Json::parse(c.params));
    if (c.error != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, Json::parse(c.result));
    }
  }
  // Each start in the table was refused, so none may have left an event.
  EXPECT_TRUE(sink_.Events("action.started").empty());

  // "log" hands all params to the sink.
  ASSERT_TRUE(Handle("ex1", "log", Json{{"level", "info"}, {"message", "hi"}, {"n", 1}}));
  auto logs = sink_.Logs();
  ASSERT_EQ(logs.size(), 1U);
  EXPECT_EQ(logs[0]["message"], "hi");
  EXPECT_EQ(logs[0]["fields"]["n"], 1);

  // Every method fails with the read error when the record is unreadable.
  store_.FailReads(true);
  // Even "foo" gives the read error and not "unsupported", because the record is read before the
  // method is looked at.
  for (const char* method : {"log", "foo", "runtime.now"}) {
    auto got = Handle("ex1", method, Json::object());
    ASSERT_FALSE(got) << method;
    EXPECT_EQ(got.error().Message(), "disk I/O error");
  }
  store_.FailReads(false);
}

// Follows the stage from an event into the checkpoint, from there into action events, and out
// again when a checkpoint replaces it.
TEST_F(WorkerRequestTest, StagesAndCheckpoints) {
  ASSERT_TRUE(Handle("ex1", "event.report", Json{{"event", "stage.running"}, {"stage", "reach"}, {"extra", 2}}));
  // Only the stage is stored; "extra" goes to the event alone.
  EXPECT_EQ(Stored("ex1").checkpoint, (Json{{"stage", "reach"}}));
  auto reported = sink_.Events("stage.running", "ex1");
  ASSERT_EQ(reported.size(), 1U);
  EXPECT_EQ(reported[0].fields["extra"], 2);

  StartAction("k1");
  EXPECT_EQ(sink_.Events("action.started").back().fields["stage"], "reach");

  // A checkpoint without a stage drops it.
  ASSERT_TRUE(Handle("ex1", "checkpoint", Json{{"state", {{"n", 1}}}}));
  EXPECT_EQ(Stored("ex1").checkpoint, (Json{{"n", 1}}));
  // Starting again under the same key reports another event. If it did not, back() would still
  // return the earlier one with its stage and the next check would fail.
  StartAction("k1");
  EXPECT_FALSE(sink_.Events("action.started").back().fields.contains("stage"));

  // An event without a name is reported with the empty name.
  ASSERT_TRUE(Handle("ex1", "event.report", Json::object()));
  EXPECT_EQ(sink_.Events("", "ex1").size(), 1U);
}

// Takes one action from start to end and checks that its feedback events follow the stored cursor,
// whatever the skill asks for.
TEST_F(WorkerRequestTest, ActionBridgeReportsEachFeedbackOnce) {
  Json started = StartAction("k1");
  const std::string action_id = started["action_id"];
  EXPECT_EQ(started["status"], "running");
  auto started_events = sink_.Events("action.started", "ex1");
  ASSERT_EQ(started_events.size(), 1U);
  EXPECT_EQ(started_events[0].fields["action_key"], "k1");
  EXPECT_EQ(started_events[0].fields["ability_task"], "Pick");
  EXPECT_EQ(started_events[0].fields["physical"], true);
  EXPECT_EQ(started_events[0].fields["physical_started"], true);

  const std::string invocation = InvocationOf(action_id);
  // The items carry no sequence of their own and are numbered from 1 to 3, so asking after 1
  // returns 2 and 3.
  SetInvocation(invocation, R"({"feedback": [{"status": "running", "progress": 0.1},
    {"status": "running", "progress": 0.2}, {"status": "running", "progress": 0.3}]})");
  auto feedback = Handle("ex1", "action.feedback", Json{{"action_id", action_id}, {"after_sequence", 1}});
  ASSERT_TRUE(feedback) << feedback.error().Message();
  EXPECT_EQ((*feedback)["feedback"].size(), 2U);
  EXPECT_EQ((*feedback)["feedback"][0]["sequence"], 2);
  EXPECT_EQ((*feedback)["terminal"], false);
  // The cursor jumps straight to 3. Item 1 was not part of this answer and is now behind the
  // cursor, so it is never emitted, as the next checks show.
  EXPECT_EQ(Stored("ex1").feedback_cursors.at("k1"), 3);
  EXPECT_EQ(EmittedSequences(), (std::vector<int64_t>{2, 3}));

  // The skill asks again from the start: answered in full, reported never twice.
  feedback = Handle("ex1", "action.feedback", Json{{"action_id", action_id}, {"after_sequence", 0}});
  ASSERT_TRUE(feedback);
  EXPECT_EQ((*feedback)["feedback"].size(), 3U);
  EXPECT_EQ(EmittedSequences(), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(Stored("ex1").feedback_cursors.at("k1"), 3);

  // One more feedback item, which becomes sequence 4, arrives together with the end. The
  // invocation's "completed" shows up as the action status "succeeded".
  SetInvocation(invocation, R"({"feedback": [{"status": "running", "progress": 1.0}], "status": "completed",
    "result": {"evidence_refs": ["e1"], "ok": true}, "observations": [{"kind": "image"}]})");
  auto result = Handle("ex1", "action.result", Json{{"action_id", action_id}});
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ((*result)["status"], "succeeded");
  EXPECT_EQ((*result)["physical_effect"], "confirmed");
  // Taken from inside the result, where the ability put it.
  EXPECT_EQ((*result)["evidence_refs"], (Json{"e1"}));
  EXPECT_EQ((*result)["observations"], (Json::array({{{"kind", "image"}}})));
  EXPECT_FALSE(result->contains("error_code"));
  // WaitActionResult offers the feedback both in its loop and after the artifact import, yet 4
  // appears once.
  EXPECT_EQ(EmittedSequences(), (std::vector<int64_t>{2, 3, 4}));
  auto terminal = sink_.Events("action.terminal", "ex1");
  ASSERT_EQ(terminal.size(), 1U);
  EXPECT_EQ(terminal[0].fields["status"], "succeeded");
  EXPECT_EQ(terminal[0].fields["result"]["ok"], true);
  EXPECT_EQ(sink_.Events("observation.recorded", "ex1").size(), 1U);

  // A new worker (after a restart) that asks for the result again sees no
  // feedback twice; a restarted start under the key gives the same action.
  ASSERT_TRUE(Handle("ex1", "action.result", Json{{"action_id", action_id}}));
  EXPECT_EQ(EmittedSequences(), (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(StartAction("k1")["action_id"], action_id);
}

// Checks that a stop outcome and a checkpoint, which change different parts of one record, do not
// overwrite each other.
TEST_F(WorkerRequestTest, StopOutcomeAndCheckpointAtOnceBothRemain) {
  // The stop outcome lands between the checkpoint request's first read and
  // its save.
  store_.OnRead("ex1", 1, [&] {
    auto outcome = Handle("ex1", "stop.outcome", Json{{"safe", true}});
    ASSERT_TRUE(outcome) << outcome.error().Message();
  });
  ASSERT_TRUE(Handle("ex1", "checkpoint", Json{{"state", {{"n", 7}}}}));
  auto record = Stored("ex1");
  EXPECT_EQ(record.checkpoint, (Json{{"n", 7}}));
  EXPECT_EQ(record.stop_outcome, (Json{{"safe", true}}));
  EXPECT_EQ(sink_.Events("stop.outcome", "ex1").size(), 1U);

  // Concurrent changes of different kinds all land.
  auto cursors = std::async(std::launch::async, [&] {
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(Handle("ex1", "checkpoint", Json{{"state", {{"n", i}}}}));
  });
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(Handle("ex1", "stop.outcome", Json{{"safe", false}, {"n", i}}));
  // Both loops must be done before the record is read. Each kind is sent in order by a single
  // thread, so the last value, 29, has to remain for both.
  cursors.get();
  record = Stored("ex1");
  EXPECT_EQ(record.checkpoint, (Json{{"n", 29}}));
  EXPECT_EQ(record.stop_outcome, (Json{{"safe", false}, {"n", 29}}));
}

// Covers the three ways a wait ends: no such execution, a terminal status, and a context that is
// over.
TEST_F(RuntimeTest, WaitPollsUntilTheEnd) {
  auto missing = runtime_->Wait(core::Context::Background(), "nobody");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrExecutionNotFound));

  Script(kWorkerRunsOn);
  ASSERT_TRUE(runtime_->Start(core::Context::Background(), Request("ex1")));
  // Wait blocks, so it runs on its own thread while the test changes the record.
  auto waited = std::async(std::launch::async, [&] { return runtime_->Wait(core::Context::Background(), "ex1"); });
  // Holds the test until the waiter sleeps, which means its first poll has already seen the
  // execution unfinished.
  ASSERT_TRUE(wait_clock_.AwaitSleep(1));
  auto record = Stored("ex1");
  record.status = "stopped";
  // Written to the inner store directly, so the running skill plays no part in the change.
  ASSERT_TRUE(store_.inner.SaveSkillExecution(record));
  // One poll interval wakes the waiter, whose next read finds "stopped".
  wait_clock_.Advance(SkillRuntime::kWaitPollInterval);
  auto got = waited.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, "stopped");

  // A context that ends first gives its error with the last record.
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  record.id = "ex2";
  // A running status makes sure that only the ended context can finish this wait.
  record.status = "running";
  ASSERT_TRUE(store_.inner.SaveSkillExecution(record));
  cancel();
  auto ended = runtime_->Wait(ctx, "ex2");
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(core::ErrCanceled));
  // The error carries the record, so a caller who gives up still learns the last known status.
  ASSERT_NE(ended.error().As<records::SkillExecution>(), nullptr);
  EXPECT_EQ(ended.error().As<records::SkillExecution>()->status, "running");
}

// Validation gets its answer from a worker without starting an execution.
TEST_F(RuntimeTest, ValidateInputAsksAWorkerOfItsOwn) {
  Script(R"({"calls": {"skill.validate_input": [{"result": {"valid": false}}, {"result": [1]}]}})");
  auto answer = runtime_->ValidateInput(core::Context::Background(), "pick", "", Json{{"target", "cup"}});
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(*answer, (Json{{"valid", false}}));
  // Validation leaves the robot free and emits no start event, so it does not stand in the way of
  // a real run.
  EXPECT_FALSE(runtime_->RobotInUse("r1"));
  EXPECT_TRUE(sink_.Events("skill.started").empty());

  // A skill name that is not known fails instead of giving an answer.
  auto missing = runtime_->ValidateInput(core::Context::Background(), "nothing", "", Json::object());
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace talveron::pilot::runtime
