/*
 * Exercises the path from a robot's "agent.requested" event to the reply it gets. React() takes
 * the event in and queues a decision job, runner_.RunAll() runs it, agent_ plays the deciding
 * agent and replies_ records what is sent back. Tests then read the states of workflow, task and
 * subtask, the attempt records in the execution's log and the reservation on "task-1". The later
 * tests cover resuming after a user's answer, which queues the same kind of job, and finding the
 * newest request in a long log. Each table-driven database test calls Reset() per case, then
 * builds its rows before anything is triggered.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/store/errors.h"
#include "internal/workflow/execution_result.h"
#include "internal/workflow/robot_agent_testing.h"
#include "internal/workflow/robot_decision_reply.h"

namespace talveron::workflow {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// The default request, used both as the logged event and as the event handed to React(). It
// carries no skill name, so the "grasp" expected in the reply has to come from elsewhere.
constexpr const char* kRequest =
    R"({"execution_id":"rex-1","stage":"approach","decision_key":"side","decision_revision":3,)"
    R"("context":{"objects":["cup"]},"response_schema":{"type":"object"}})";

// Meant for literals known to be valid JSON: the parse result is dereferenced without looking at
// its error.
core::Json Json(const std::string& text) { return *core::Parse(text); }

// The robot waits for a decision in a running workflow: its request is
// the log's first event.
class RobotDecisionTest : public RobotAgentTest {
 protected:
  // Puts the request in the log but does not trigger anything; the returned execution is what
  // React() needs. A test with its own request must pass the same text here and to
  // RequestAndDecide(), because the logged event and the delivered one are separate inputs.
  store::RobotExecution WaitingRobot(const std::string& request = kRequest) {
    OneRobotTask("running", "running", "running", "rex-1");
    auto exec = SaveExecution("rex-1", "waiting_agent");
    AddEvent("rex-1", 1, "agent.requested", request);
    return exec;
  }
  // The robot asks; the decision job is run to its end.
  void RequestAndDecide(const store::RobotExecution& exec, const std::string& request = kRequest) {
    // A failed ASSERT leaves only this helper, not the calling test, so the caller's own checks
    // still run, against a job that was never run.
    ASSERT_TRUE(React(exec, "agent.requested", request));
    runner_.RunAll();
  }
  // Payloads of the execution's attempt records, in order.
  std::vector<core::Json> Attempts() {
    // Reads the log of "rex-1" only and keeps the attempt events, so the request logged by
    // WaitingRobot() does not count as an attempt.
    std::vector<core::Json> attempts;
    auto events = store::RobotExecutions(*ts_).ListRobotExecutionEvents("rex-1", 0, 1000);
    EXPECT_TRUE(events) << events.error().Message();
    for (const auto& event : *events) {
      if (event.type == "agent.decision_attempted") attempts.push_back(PlainJson(event.payload));
    }
    return attempts;
  }
  core::Json SubTaskFailure() { return ResultDoc(SubTask().result)["terminal_payload"]; }
  // Writes the row directly, past the service, so the change itself publishes no event. That is
  // what lets a test check that "workflow.paused" is absent after a pause made here.
  void SetWorkflowStatus(const std::string& status) {
    Exec("UPDATE workflows SET status = ?, revision = revision + 1 WHERE id = 'wf-1'", {status});
  }
  // Gives the same answer on every call, whatever the request; an invalid answer set here
  // therefore stays invalid through all retries. The lambda holds its own copy, so the argument
  // need not outlive this call.
  void Decide(core::Result<core::Json> answer) {
    agent_.OnDecide([answer](const core::Context&, const RobotAgentDecisionRequest&) { return answer; });
  }
};

TEST(RobotDecisionReplyTest, DecisionRevisionIsA64BitIntegerOrZero) {
  struct Case {
    core::Json value;
    int64_t want;
  };
  // Fractions are cut towards zero (2.9 gives 2, -2.9 gives -2) and whatever does not fit gives 0
  // rather than the nearest limit. The doubles at the edge matter: -2^63 is exactly representable
  // and fits, while 2^63 is one past the maximum. Comparing with the maximum converted to double
  // would let 2^63 through, since that conversion rounds up to 2^63. NaN and infinity are built
  // directly because JSON text cannot express them.
  const Case cases[] = {
      {Json("7"), 7},
      {Json("-7"), -7},
      {Json("2.0"), 2},
      {Json("2.9"), 2},
      {Json("-2.9"), -2},
      {Json("9223372036854775807"), std::numeric_limits<int64_t>::max()},
      {Json("-9223372036854775808"), std::numeric_limits<int64_t>::min()},
      {Json("9223372036854775808"), 0},
      {Json("18446744073709551615"), 0},
      {Json("-9223372036854775808.0"), std::numeric_limits<int64_t>::min()},
      {Json("9223372036854775808.0"), 0},
      {Json("-1e30"), 0},
      {core::Json(std::nan("")), 0},
      {core::Json(std::numeric_limits<double>::infinity()), 0},
      {Json(R"("3")"), 0},
      {Json("true"), 0},
      {Json("null"), 0},
      {Json("[3]"), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(DecisionRevision(c.value), c.want) << c.value.dump();
}

TEST_F(RobotDecisionTest, ADecisionIsSentWithTheReplyAndOneAttemptRecord) {
  auto exec = WaitingRobot();
  Decide(core::Json{{"side", "left"}});
  RequestAndDecide(exec);

  auto replies = replies_.Replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].execution_id, "rex-1");
  // Compared as text, so the order of the members is fixed as well as their values. Stage, key and
  // revision are echoed from the request, which tells the robot which question is being answered.
  EXPECT_EQ(core::Marshal(replies[0].payload),
            R"({"execution_id":"rex-1","skill_name":"grasp","stage":"approach","decision_key":"side",)"
            R"("decision_revision":3,"payload":{"side":"left"},"decision_attempts":1})");
  // The match is exact: the record of a successful attempt holds the count and no
  // "decision_error".
  EXPECT_THAT(Attempts(), ElementsAre(Json(R"({"decision_attempts":1})")));

  auto decisions = agent_.Decisions();
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].user_id, "u1");
  EXPECT_EQ(decisions[0].project.id, project_);
  EXPECT_EQ(decisions[0].conversation.id, "cs-1");
  EXPECT_EQ(decisions[0].workflow.id, "wf-1");
  EXPECT_EQ(decisions[0].subtask.id, "sub-1");
  EXPECT_EQ(decisions[0].execution.id, "rex-1");
  // The agent gets the whole request, including the context and response schema that the reply
  // leaves out.
  EXPECT_EQ(decisions[0].event, Json(kRequest));
  EXPECT_FALSE(decisions[0].answer.has_value());

  // Each entry is status, slash, reason. The workflow comes first, followed by the task and
  // subtask; an empty reason means nothing was paused on purpose.
  EXPECT_THAT(States(), ElementsAre("running/", "running/", "running/"));
  EXPECT_FALSE(service_->Claims().Reserved("task-1")) << "the job gives the task back";
}

// A malformed request is still decided and answered. Members of the wrong type, or missing, become
// an empty string or 0: stage 5 gives "", revision "4" gives 0 because strings are not parsed, and
// 1e300 gives 0 because it is out of range.
TEST_F(RobotDecisionTest, UnusableRequestMembersAreAnsweredWithEmptyValues) {
  struct Case {
    const char* request;
    const char* stage;
    const char* key;
    int64_t revision;
  };
  const Case cases[] = {
      {R"({"decision_revision":2.0})", "", "", 2},
      {R"({"stage":5,"decision_key":null,"decision_revision":"4"})", "", "", 0},
      {R"({"stage":"s","decision_key":"k","decision_revision":1e300})", "s", "k", 0},
  };
  Decide(core::Json::object());
  for (const auto& c : cases) {
    Reset();
    auto exec = WaitingRobot(c.request);
    // Replies are counted against what the sink already holds, so the check does not rely on
    // Reset() emptying it.
    const size_t before = replies_.Replies().size();
    RequestAndDecide(exec, c.request);
    auto replies = replies_.Replies();
    ASSERT_EQ(replies.size(), before + 1) << c.request;
    EXPECT_EQ(replies.back().payload["stage"], c.stage) << c.request;
    EXPECT_EQ(replies.back().payload["decision_key"], c.key) << c.request;
    EXPECT_EQ(replies.back().payload["decision_revision"], c.revision) << c.request;
  }
}

// Only an invalid decision is tried again, up to three attempts in all; a different error ends the
// job at once, also when it follows an invalid one. A decision that was made but could not be
// delivered counts as failed too, without asking the agent a second time.
TEST_F(RobotDecisionTest, FailedDecisionsPauseTaskAndWorkflow) {
  const core::Error other = core::Error::New("model offline");
  const core::Error reply_lost = core::Error::New("pilot offline");
  struct Case {
    const char* name;
    std::vector<core::Result<core::Json>> answers;  // the last one repeats
    bool reply_fails;
    int attempts;
    std::string error;
    size_t replies;
  };
  // The failing reply sink stays failing: its case comes last.
  const std::vector<Case> cases = {
      {"invalid three times",
       {core::Fail(ErrRobotAgentDecisionInvalid)},
       false,
       3,
       ErrRobotAgentDecisionInvalid.Message(),
       0},
      {"another error at once", {core::Fail(other)}, false, 1, other.Message(), 0},
      {"invalid then another error",
       {core::Fail(ErrRobotAgentDecisionInvalid), core::Fail(other)},
       false,
       2,
       other.Message(),
       0},
      {"the reply fails", {core::Json{{"go", true}}}, true, 1, reply_lost.Message(), 1},
  };
  for (const auto& c : cases) {
    Reset();
    auto exec = WaitingRobot();
    if (c.reply_fails) replies_.FailWith(reply_lost);
    const size_t replies_before = replies_.Replies().size();
    auto calls = std::make_shared<size_t>(0);
    agent_.OnDecide([&c, calls](const core::Context&, const RobotAgentDecisionRequest&) {
      // The index stops at the last answer: with two answers, calls 0, 1 and 2 would use 0, 1 and
      // 1. The counter itself keeps rising, so it still gives the true number of calls for the
      // check below.
      return c.answers.at(std::min((*calls)++, c.answers.size() - 1));
    });
    RequestAndDecide(exec);

    EXPECT_EQ(*calls, static_cast<size_t>(c.attempts)) << c.name;
    // The sink records a reply even when it then fails, hence one reply in the last case.
    EXPECT_EQ(replies_.Replies().size() - replies_before, c.replies) << c.name;
    // Unlike a missing decision runtime, a failed decision pauses the workflow along with its task
    // and subtask, all with the same reason.
    EXPECT_THAT(States(), ElementsAre("paused/robot_agent_decision_failed", "paused/robot_agent_decision_failed",
                                      "paused/robot_agent_decision_failed"))
        << c.name;
    core::Json failure = SubTaskFailure();
    EXPECT_EQ(ResultDoc(SubTask().result)["terminal_event"], "agent.decision_failed") << c.name;
    EXPECT_EQ(failure["decision_attempts"], c.attempts) << c.name;
    EXPECT_EQ(failure["decision_error"], c.error) << c.name;
    EXPECT_EQ(failure["decision_key"], "side") << c.name << ": the request is kept";
    EXPECT_THAT(events_.Types(), Contains("workflow.paused")) << c.name;
    EXPECT_THAT(events_.Types(), Contains("task.paused")) << c.name;

    auto attempts = Attempts();
    ASSERT_EQ(attempts.size(), static_cast<size_t>(c.attempts)) << c.name;
    // One record per attempt, numbered from 1: three invalid answers leave 1, 2, 3.
    for (int n = 0; n < c.attempts; ++n) EXPECT_EQ(attempts[n]["decision_attempts"], n + 1) << c.name;
    // When only the reply fails, the decision itself succeeded, so its error is checked in the
    // subtask's result alone and not in the attempt record.
    if (!c.reply_fails) {
      EXPECT_EQ(attempts.back()["decision_error"], c.error) << c.name;
    }
    EXPECT_FALSE(service_->Claims().Reserved("task-1")) << c.name;
  }
}

TEST_F(RobotDecisionTest, AFailedDecisionLeavesAWorkflowThatIsNoLongerRunning) {
  auto exec = WaitingRobot();
  Decide(core::Fail(ErrRobotAgentDecisionInvalid));
  ASSERT_TRUE(React(exec, "agent.requested", kRequest));
  // Has to stand between React() and RunAll(): the job is already queued for a running workflow
  // and finds it paused when it fails. The task and subtask still get the failure, but the
  // workflow keeps its own pause, with no reason written over it and no second pause announced.
  SetWorkflowStatus("paused");
  runner_.RunAll();
  EXPECT_THAT(States(),
              ElementsAre("paused/", "paused/robot_agent_decision_failed", "paused/robot_agent_decision_failed"));
  EXPECT_THAT(events_.Types(), Not(Contains("workflow.paused")));
}

// These outcomes are not failures, so nothing is paused, published or sent. A stop outweighs
// whatever the agent returns: an invalid answer is not retried, another error does not pause the
// task, and a good decision is dropped. The one attempt is still logged and the reservation still
// given back.
TEST_F(RobotDecisionTest, CancelledOrQuestioningDecisionsEndWithoutChange) {
  struct Case {
    const char* name;
    bool stop_first;  // the workflow's stop cancels the decision while it runs
    core::Result<core::Json> answer;
  };
  const Case cases[] = {
      {"the agent asked the user", false, core::Fail(ErrTaskWaitingInput)},
      {"cancelled", false, core::Fail(core::ErrCanceled)},
      {"invalid after a stop", true, core::Fail(ErrRobotAgentDecisionInvalid)},
      {"another error after a stop", true, core::Fail(core::Error::New("model offline"))},
      {"decided after a stop", true, core::Json{{"go", true}}},
  };
  for (const auto& c : cases) {
    Reset();
    auto exec = WaitingRobot();
    const size_t decisions_before = agent_.Decisions().size();
    agent_.OnDecide([&](const core::Context& ctx, const RobotAgentDecisionRequest&) {
      if (c.stop_first) {
        // Called from inside the decision to make the order certain: the context is already
        // cancelled when the answer is returned.
        service_->CancelTaskAttempt("task-1");
        EXPECT_TRUE(ctx.Done()) << c.name;
      }
      return c.answer;
    });
    RequestAndDecide(exec);
    EXPECT_THAT(replies_.Replies(), IsEmpty()) << c.name;
    EXPECT_THAT(States(), ElementsAre("running/", "running/", "running/")) << c.name;
    EXPECT_THAT(events_.Types(), IsEmpty()) << c.name;
    EXPECT_EQ(Attempts().size(), 1u) << c.name;
    EXPECT_EQ(agent_.Decisions().size() - decisions_before, 1u) << c.name << ": one attempt only";
    EXPECT_FALSE(service_->Claims().Reserved("task-1")) << c.name;
  }
}

// The agent's answer may come after the world has moved on, so the job has to look at workflow and
// execution again before sending. The changes are made inside the callback because a check done
// only before the agent call would miss them. The decision is dropped without a failure, and its
// attempt stays on record.
TEST_F(RobotDecisionTest, ADecisionNoLongerAwaitedIsNotSent) {
  struct Case {
    const char* name;
    std::string workflow;  // the workflow's status when the decision is made
    std::string execution;
    std::vector<std::string> states;
  };
  const std::vector<Case> cases = {
      {"workflow paused by the user", "paused", "waiting_agent", {"paused/", "running/", "running/"}},
      {"workflow stopping", "stopping", "waiting_agent", {"stopping/", "running/", "running/"}},
      {"execution moved on", "running", "running", {"running/", "running/", "running/"}},
  };
  for (const auto& c : cases) {
    Reset();
    auto exec = WaitingRobot();
    agent_.OnDecide([&](const core::Context&, const RobotAgentDecisionRequest&) -> core::Result<core::Json> {
      // Both rows are written in every case, but only one of them gets a new status; the other is
      // saved with the status it already had.
      SetWorkflowStatus(c.workflow);
      SaveExecution("rex-1", c.execution);
      return core::Json{{"go", true}};
    });
    RequestAndDecide(exec);
    EXPECT_THAT(replies_.Replies(), IsEmpty()) << c.name;
    EXPECT_EQ(States(), c.states) << c.name;
    EXPECT_EQ(Attempts(), std::vector<core::Json>{Json(R"({"decision_attempts":1})")}) << c.name;
  }
}

// Launching relies on a reservation taken beforehand. None is taken here, so no job may be queued,
// even though the execution waits and the request is good.
TEST_F(RobotDecisionTest, NothingStartsForAReservationThatIsGone) {
  auto exec = WaitingRobot();
  access_->LaunchReservedRobotAgentDecision(core::Context::Background(), Json(kRequest), std::nullopt, agent_, Task(),
                                            SubTask(), exec);
  EXPECT_EQ(runner_.Pending(), 0u);
}

// The service's executor has no decision side, or there is no reply sink.
class RobotDecisionRuntimeTest : public RobotDecisionTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The base fills in the dependencies first, so that the change made for the parameter has the
  // last word.
  void AddDeps(Deps& deps) override {
    RobotDecisionTest::AddDeps(deps);
    if (GetParam()) {
      deps.executor = &plain_;
    } else {
      deps.robot_reply = nullptr;
    }
  }
  CountingExecutor plain_;
};

// The lack of a runtime shows as soon as the request arrives, so no job is queued. The task and
// subtask pause while the workflow goes on running, and the subtask's result keeps the undecided
// request whole.
TEST_P(RobotDecisionRuntimeTest, WithoutADecisionRuntimeTheTaskPausesAndTheWorkflowRuns) {
  auto exec = WaitingRobot();
  ASSERT_TRUE(React(exec, "agent.requested", kRequest));
  EXPECT_EQ(runner_.Pending(), 0u);
  EXPECT_THAT(States(), ElementsAre("running/", "paused/robot_agent_runtime_unavailable",
                                    "paused/robot_agent_runtime_unavailable"));
  auto result = ResultDoc(SubTask().result);
  EXPECT_EQ(result["terminal_event"], "agent.requested");
  EXPECT_EQ(result["terminal_payload"], Json(kRequest));
  EXPECT_FALSE(service_->Claims().Reserved("task-1"));

  store::Interaction answer;
  answer.status = "answered";
  // Valid JSON on purpose, so that the refusal cannot come from an unreadable reply.
  answer.reply = "{}";
  auto resumed = access_->ResumeRobotDecisionFromInteraction(answer, Task());
  ASSERT_FALSE(resumed);
  EXPECT_TRUE(core::Is(resumed.error(), ErrExecutorUnavailable)) << resumed.error().Message();
}

// Runs the test twice: false removes the reply sink, true swaps the executor.
INSTANTIATE_TEST_SUITE_P(NoDecisionExecutorOrNoReplySink, RobotDecisionRuntimeTest, ::testing::Bool());

// The decision agent asked the user: subtask and task wait for the answer.
class RobotDecisionAnswerTest : public RobotDecisionTest {
 protected:
  // The evidence and result are filled in so that a test can tell whether resuming preserves them;
  // with empty columns a loss would go unnoticed.
  store::RobotExecution WaitingForAnswer() {
    AddWorkflow("running");
    AddTask("task-1", 1, "paused", "robot-1");
    AddSubTask("sub-1", "task-1", 1, "paused", "rex-1");
    Exec("UPDATE tasks SET waiting_reason = 'waiting_input', evidence_json = '[\"photo\"]' WHERE id = 'task-1'");
    Exec("UPDATE subtasks SET waiting_reason = 'waiting_input', result_json = '{\"seen\":1}' WHERE id = 'sub-1'");
    auto exec = SaveExecution("rex-1", "waiting_agent");
    AddEvent("rex-1", 1, "agent.requested", kRequest);
    return exec;
  }
  static store::Interaction Answer(const std::string& status, const std::string& reply) {
    store::Interaction answer;
    answer.id = "int-1";
    answer.task_id = "task-1";
    answer.status = status;
    answer.reply = reply;
    return answer;
  }
};

// Resuming sets task and subtask running, reserves the task and queues the job; the agent is asked
// only in RunAll(), and the job's end frees the task. A cancelled question is resumed as well: its
// empty reply is not parsed but replaced by an object naming the outcome.
TEST_F(RobotDecisionAnswerTest, TheAnswerGoesIntoTheRequestsContext) {
  struct Case {
    const char* name;
    std::string status;
    std::string reply;
    core::Json value;
  };
  const std::vector<Case> cases = {
      {"answered", "answered", R"({"choice":"left"})", Json(R"({"choice":"left"})")},
      {"cancelled", "cancelled", "", Json(R"({"interaction_outcome":"cancelled"})")},
  };
  Decide(core::Json{{"side", "left"}});
  for (const auto& c : cases) {
    Reset();
    auto exec = WaitingForAnswer();
    ASSERT_TRUE(access_->ResumeRobotDecisionFromInteraction(Answer(c.status, c.reply), Task())) << c.name;
    EXPECT_THAT(States(), ElementsAre("running/", "running/", "running/")) << c.name;
    EXPECT_EQ(ResultDoc(Task().evidence), Json(R"(["photo"])")) << c.name << ": evidence kept";
    EXPECT_EQ(ResultDoc(SubTask().result), Json(R"({"seen":1})")) << c.name << ": result kept";
    EXPECT_TRUE(service_->Claims().Reserved("task-1")) << c.name;
    runner_.RunAll();

    auto decision = agent_.Decisions().back();
    ASSERT_TRUE(decision.answer.has_value()) << c.name;
    EXPECT_EQ(decision.answer->id, "int-1") << c.name;
    // The answer is added beside what the context already holds: the first case expects "objects"
    // with "cup" and "interaction_answer" with the choice "left".
    core::Json want = Json(kRequest);
    want["context"]["interaction_answer"] = c.value;
    EXPECT_EQ(decision.event, want) << c.name;
    EXPECT_EQ(replies_.Replies().back().payload["payload"], Json(R"({"side":"left"})")) << c.name;
    EXPECT_FALSE(service_->Claims().Reserved("task-1")) << c.name;
  }
}

// A context that is not an object, such as [1], is replaced rather than extended, while the
// request's other members stay. The answer can be any JSON value, here the bare number 5.
TEST_F(RobotDecisionAnswerTest, ARequestWithoutContextGetsOne) {
  EXPECT_EQ(RequestWithInteractionAnswer(Json(R"({"context":[1],"stage":"s"})"), Json("5")),
            Json(R"({"context":{"interaction_answer":5},"stage":"s"})"));
  EXPECT_EQ(RequestWithInteractionAnswer(Json(R"({"stage":"s"})"), Json("5")),
            Json(R"({"stage":"s","context":{"interaction_answer":5}})"));
}

TEST_F(RobotDecisionAnswerTest, ResumptionsThatCannotGoOnChangeNothing) {
  const std::vector<std::string> waiting = {"running/", "paused/waiting_input", "paused/waiting_input"};
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string reply;
    const core::Error* want;  // null: any error
  };
  // Each change is applied on top of a setup that could be resumed, so it alone causes the
  // refusal. Two waiting robot subtasks are refused because the answer does not say which of them
  // it belongs to.
  const std::vector<Case> cases = {
      {"two robot subtasks wait",
       [&] {
         AddSubTask("sub-2", "task-1", 2, "paused", "rex-2");
         Exec("UPDATE subtasks SET waiting_reason = 'waiting_input' WHERE id = 'sub-2'");
       },
       "{}", &store::ErrInvalidState},
      {"the execution no longer waits", [&] { SaveExecution("rex-1", "running"); }, "{}", &store::ErrInvalidState},
      {"no recorded request", [&] { Exec("DELETE FROM robot_execution_events"); }, "{}", &store::ErrInvalidState},
      {"the waiting subtask is no robot skill",
       [&] { Exec("UPDATE subtasks SET kind = 'agent_step' WHERE id = 'sub-1'"); }, "{}", &store::ErrInvalidState},
      {"the reply is no JSON", [] {}, "left", nullptr},
      {"another attempt holds the task", [&] { ASSERT_TRUE(service_->Claims().Reserve("task-1")); }, "{}",
       &ErrTaskBusy},
  };
  for (const auto& c : cases) {
    Reset();
    // The busy case leaves its reservation behind. Without this release, a case placed after it
    // would be refused as busy instead of for its own reason.
    service_->Claims().Release("task-1");
    WaitingForAnswer();
    c.arrange();
    // Read after arrange(), which may itself write these rows; only changes made by the resumption
    // should show.
    const int64_t task_revision = Task().revision;
    const int64_t subtask_revision = SubTask().revision;
    auto resumed = access_->ResumeRobotDecisionFromInteraction(Answer("answered", c.reply), Task());
    ASSERT_FALSE(resumed) << c.name;
    // Not even moved and put back: a concurrent routing never sees them running.
    EXPECT_EQ(Task().revision, task_revision) << c.name;
    EXPECT_EQ(SubTask().revision, subtask_revision) << c.name;
    if (c.want != nullptr) {
      EXPECT_TRUE(core::Is(resumed.error(), *c.want)) << c.name << ": " << resumed.error().Message();
    }
    EXPECT_EQ(States(), waiting) << c.name;
    EXPECT_EQ(runner_.Pending(), 0u) << c.name;
  }
  EXPECT_THAT(agent_.Decisions(), IsEmpty());
}

// Finding no request is a normal result, an empty optional inside a successful one, and not an
// error.
TEST_F(RobotDecisionTest, TheNewestRequestIsFoundInTheWholeLog) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<int64_t> revision;  // of the request found; none: not found
  };
  // The second argument of AddFillerEvents() is the first sequence number, the third a count. In
  // the long case the requests sit at 1 and 1002 and the log ends at 2102. Reading only the oldest
  // thousand events would return revision 1, and reading only the newest thousand, 1103 to 2102,
  // would find nothing, so the search must go through more than one such stretch.
  const std::vector<Case> cases = {
      {"empty log", [] {}, std::nullopt},
      {"no request", [&] { AddFillerEvents("rex-1", 1, 10); }, std::nullopt},
      {"the last of a short log",
       [&] {
         AddEvent("rex-1", 1, "agent.requested", R"({"decision_revision":1})");
         AddEvent("rex-1", 2, "agent.requested", R"({"decision_revision":2})");
         AddFillerEvents("rex-1", 3, 5);
       },
       2},
      {"behind a thousand newer events",
       [&] {
         AddEvent("rex-1", 1, "agent.requested", R"({"decision_revision":1})");
         AddFillerEvents("rex-1", 2, 1000);
         AddEvent("rex-1", 1002, "agent.requested", R"({"decision_revision":2})");
         AddFillerEvents("rex-1", 1003, 1100);
       },
       2},
      {"no request in a long log", [&] { AddFillerEvents("rex-1", 1, 2500); }, std::nullopt},
  };
  for (const auto& c : cases) {
    Reset();
    OneRobotTask("running", "running", "running", "rex-1");
    SaveExecution("rex-1", "waiting_agent");
    c.arrange();
    auto found = access_->LatestRobotAgentRequest("rex-1");
    ASSERT_TRUE(found) << c.name << ": " << found.error().Message();
    ASSERT_EQ(found->has_value(), c.revision.has_value()) << c.name;
    if (c.revision) {
      EXPECT_EQ((**found)["decision_revision"], *c.revision) << c.name;
    }
  }
}

// A request that arrives while the task is reserved is not lost: React() accepts it without
// queuing a job, and it remains in the log.
TEST_F(RobotDecisionTest, ARequestMetByABusyTaskIsDecidedByItsContinuation) {
  OneRobotTask("running", "running", "running", "rex-1");
  auto exec = SaveExecution("rex-1", "waiting_agent");
  AddEvent("rex-1", 1, "agent.requested", R"({"decision_key":"a","decision_revision":1})");
  AddFillerEvents("rex-1", 2, 1000);
  AddEvent("rex-1", 1002, "agent.requested", R"({"decision_key":"b","decision_revision":2})");
  AddFillerEvents("rex-1", 1003, 1100);
  Decide(core::Json{{"go", true}});

  // The task's execution run still holds it: nothing starts.
  ASSERT_TRUE(service_->Claims().Reserve("task-1"));
  ASSERT_TRUE(React(exec, "agent.requested", R"({"decision_key":"b","decision_revision":2})"));
  EXPECT_EQ(runner_.Pending(), 0u);
  EXPECT_THAT(agent_.Decisions(), IsEmpty());

  // The run ends; its continuation takes the newest request up.
  service_->Claims().Release("task-1");
  // Receives only the task's id, so the request has to come from the log. The release above must
  // come first, since nothing starts while the task is held.
  ASSERT_TRUE(ServiceTestAccess::ContinueOrFinishTask(*service_, core::Context::Background(), "task-1"));
  runner_.RunAll();
  auto replies = replies_.Replies();
  ASSERT_EQ(replies.size(), 1u);
  // Only the newest request is answered. The older one, key "a", gets neither a decision nor a
  // reply.
  EXPECT_EQ(replies[0].payload["decision_key"], "b");
  EXPECT_EQ(replies[0].payload["decision_revision"], 2);
  EXPECT_EQ(agent_.Decisions().size(), 1u);
  EXPECT_FALSE(service_->Claims().Reserved("task-1"));
}

}  // namespace
}  // namespace talveron::workflow
