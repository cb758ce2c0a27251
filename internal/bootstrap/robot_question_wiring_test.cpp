// Questions asked by the robot side of a task through the wired server,
// with pilot-sim as the robot: a recovery run, a robot decision run or a
// robot execution run asks the user, the task waits for the answer, and
// the answer (or the cancellation) continues where the question was asked.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/bootstrap/robot_task_testing.h"
#include "internal/bootstrap/task_question_testing.h"
#include "internal/bootstrap/workflow_wiring.h"
#include "internal/event/envelope.h"
#include "internal/store/runs.h"
#include "internal/store/workflows.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap::runtime_wiring_test::robot_question_wiring {
namespace {

// Texts that only the prompts of recovery and decision runs hold, and the
// markers after which their documents follow.
constexpr const char* kRecoveryPrompt = "已明确失败";
constexpr const char* kDecisionPrompt = "安全 checkpoint";
constexpr std::string_view kRecoveryDocumentMarker = "恢复上下文：";
constexpr std::string_view kDecisionDocumentMarker = "\n请求：";

// The recovery agent gives the task up.
std::string GiveUp() {
  return core::Marshal(
      core::Json{{"decision", "fail_task"}, {"summary", "托盘无法搬运"}, {"replacements", core::Json::array()}});
}

// The skill's request for a decision at its checkpoint.
const core::Json kDecisionRequest = {{"stage", "place"},
                                     {"decision_key", "shelf"},
                                     {"decision_revision", 1},
                                     {"reason", "选择货架"},
                                     {"context", {{"slots", {"A", "B"}}}}};

// The agent's question that cannot be asked: a confirmation with a field.
core::Json AskToConfirmWithAField() {
  const std::string arguments =
      core::Marshal(core::Json{{"prompt", "继续吗？"},
                               {"presentation", "confirm"},
                               {"fields", {{{"name", "shelf"}, {"label", "货架"}, {"value_type", "string"}}}}});
  return core::Parse(task_road::Call("interaction_ask", arguments)).value_or(core::Json());
}

class RobotQuestionTest : public RobotTaskTest {
 protected:
  // The question and the workflow view that its task's pause published.
  struct Asked {
    store::Interaction question;
    core::Json view;
  };
  std::optional<Asked> AwaitQuestion() {
    auto paused = events_->AwaitType("task.waiting_input");
    if (!paused) return std::nullopt;
    auto question = AwaitStoredQuestion(*events_, *app_);
    if (!question) return std::nullopt;
    return Asked{*question, ViewOf(*paused)};
  }

  // Waits until the run has ended and checks that it completed.
  void ExpectRunCompleted(const std::string& run_id) {
    ASSERT_TRUE(events_->AwaitRun("run.completed", [&](const core::Json& r) { return r.value("id", "") == run_id; }))
        << "no end of " << run_id << " (" << (RunOf(run_id) ? RunOf(run_id)->status : "unknown") << ")";
    auto run = RunOf(run_id);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, "completed");
  }

  // The prompt the run started with.
  std::string PromptOf(const std::string& run_id) {
    const std::string context_id = View(workflow_id_).tasks.at(0).context_id;
    for (const auto& message : ContextMessages(context_id)) {
      if (message.run_id == run_id && message.message && message.message->value("role", "") == "user") {
        return message.message->value("content", "");
      }
    }
    return "";
  }
  // The document that follows the marker in the run's prompt.
  core::Json PromptDocument(const std::string& run_id, std::string_view marker) {
    const std::string prompt = PromptOf(run_id);
    const auto at = prompt.find(marker);
    if (at == std::string::npos) return core::Json();
    return core::Parse(prompt.substr(at + marker.size())).value_or(core::Json());
  }

  // The run that continued from the question.
  std::optional<store::RunSession> ContinuationOf(const store::Interaction& question) {
    auto run = store::Runs(app_->Store()).GetRunSessionBySourceInteraction(question.id);
    EXPECT_TRUE(run) << run.error().Message();
    return run ? std::optional(*run) : std::nullopt;
  }

  // The task's execution runs (robot execution, decision and recovery
  // runs), oldest first.
  std::vector<store::RunSession> ExecutionRuns() {
    std::vector<store::RunSession> out;
    for (auto& run : RunsOfTask(*app_, project_, View(workflow_id_).tasks.at(0).id)) {
      if (run.kind == "task_execution") out.push_back(std::move(run));
    }
    return out;
  }

  static std::string StateOf(const core::Json& work) {
    return work.value("status", "") + "/" + work.value("reason", "");
  }

  // The question's pause: task and subtask wait for the answer, the subtask
  // still refers to execution_ref (empty: no execution yet).
  static void ExpectWaitingForAnswer(const Asked& asked, const std::string& execution_ref) {
    EXPECT_EQ(StateOf(asked.view.at("tasks").at(0)), "paused/waiting_input");
    EXPECT_EQ(StateOf(asked.view.at("subtasks").at(0)), "paused/waiting_input");
    EXPECT_EQ(asked.view.at("subtasks").at(0).value("execution_ref", ""), execution_ref);
  }
};

TEST_F(RobotQuestionTest, ARecoveryQuestionWaitsAndItsAnswerRunsTheRecoveryAgain) {
  const std::string id =
      StartExecution({Route("货架B", {Text(GiveUp())}), Route(kRecoveryPrompt, {AskForShelf(), Text("等待用户回答")})});
  ASSERT_FALSE(id.empty());
  ReportRunning(id);
  Send(id, {{"execution.terminal", {{"status", "failed"}, {"error", kGripLost}}}});

  // The recovery run asked while it held the task with "recovery_running".
  auto asked = AwaitQuestion();
  ASSERT_TRUE(asked);
  ExpectWaitingForAnswer(*asked, id);
  const std::string asking_run = asked->question.run_id;
  core::Json first = PromptDocument(asking_run, kRecoveryDocumentMarker);
  ASSERT_TRUE(first.is_object()) << "no recovery prompt of " << asking_run;
  EXPECT_EQ(first["failed_subtask"]["reason"], "recovery_running");
  EXPECT_TRUE(first["interaction_answer"].is_null());

  AnswerQuestion(*app_, project_, asked->question);
  ExpectRunCompleted(asking_run);
  auto failed = events_->AwaitType("task.failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(StateOf(ViewOf(*failed)["tasks"].at(0)), "failed/robot_recovery_failed");
  EXPECT_EQ(ViewOf(*failed)["tasks"].at(0)["result_summary"], "托盘无法搬运");

  // A second recovery run, again with "recovery_running", got the answer.
  auto second = ContinuationOf(asked->question);
  ASSERT_TRUE(second);
  EXPECT_NE(second->id, asking_run);
  EXPECT_EQ(second->kind, "task_execution");
  EXPECT_EQ(second->status, "completed");
  core::Json document = PromptDocument(second->id, kRecoveryDocumentMarker);
  ASSERT_TRUE(document.is_object()) << "no recovery prompt of " << second->id;
  EXPECT_EQ(document["failed_subtask"]["reason"], "recovery_running");
  const core::Json& answer = document["interaction_answer"];
  EXPECT_EQ(answer.value("ID", ""), asked->question.id);
  EXPECT_EQ(core::Parse(answer.value("Reply", "")).value_or(core::Json()), core::Parse(kShelfAnswer).value());
  // The execution run, the asking recovery run and the answered one.
  EXPECT_EQ(ExecutionRuns().size(), 3u);
}

// How the user closes the decision agent's question, and what the decision
// request's context then holds.
struct Closing {
  std::string name;
  bool cancel;
  core::Json interaction_answer;
  core::Json decision;
};

void PrintTo(const Closing& closing, std::ostream* os) { *os << closing.name; }

class DecisionQuestionTest : public RobotQuestionTest, public ::testing::WithParamInterface<Closing> {};

TEST_P(DecisionQuestionTest, TheDecisionWaitsForTheUserAndResumesWithTheOutcome) {
  const Closing& closing = GetParam();
  const std::string id = StartExecution({Route("货架B", {Text(R"({"choice":"B"})")}),
                                         Route("interaction_outcome", {Text(R"({"choice":"A"})")}),
                                         Route(kDecisionPrompt, {AskForShelf(), Text("等待用户回答")})});
  ASSERT_FALSE(id.empty());
  ReportRunning(id);
  core::Json request = kDecisionRequest;
  request["execution_id"] = id;
  ASSERT_TRUE(sim_.Event("agent.requested", ++sequence_, request));

  auto asked = AwaitQuestion();
  ASSERT_TRUE(asked);
  ExpectWaitingForAnswer(*asked, id);
  const std::string asking_run = asked->question.run_id;
  core::Json first = PromptDocument(asking_run, kDecisionDocumentMarker);
  ASSERT_TRUE(first.is_object()) << "no decision prompt of " << asking_run;
  EXPECT_EQ(first["context"], kDecisionRequest["context"]);

  if (closing.cancel) {
    CancelQuestion(*app_, project_, asked->question);
  } else {
    AnswerQuestion(*app_, project_, asked->question);
  }
  ExpectRunCompleted(asking_run);

  // The pilot gets the decision made with the outcome.
  auto reply = NextCommand(sim_, "agent.reply");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, core::Json({{"execution_id", id},
                                        {"skill_name", "carry"},
                                        {"stage", "place"},
                                        {"decision_key", "shelf"},
                                        {"decision_revision", 1},
                                        {"payload", closing.decision},
                                        {"decision_attempts", 1}}));
  store::WorkflowView view = View(workflow_id_);
  EXPECT_EQ(view.tasks.at(0).status + "/" + view.tasks.at(0).waiting_reason, "running/");
  EXPECT_EQ(view.subtasks.at(0).status + "/" + view.subtasks.at(0).waiting_reason, "running/");

  auto resumed = ContinuationOf(asked->question);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->status, "completed");
  core::Json document = PromptDocument(resumed->id, kDecisionDocumentMarker);
  ASSERT_TRUE(document.is_object()) << "no decision prompt of " << resumed->id;
  core::Json context = kDecisionRequest["context"];
  context["interaction_answer"] = closing.interaction_answer;
  EXPECT_EQ(document["context"], context);
}

INSTANTIATE_TEST_SUITE_P(
    Closings, DecisionQuestionTest,
    ::testing::Values(Closing{"Answered", false, {{"shelf", "货架B"}}, {{"choice", "B"}}},
                      Closing{"Cancelled", true, {{"interaction_outcome", "cancelled"}}, {{"choice", "A"}}}),
    [](const ::testing::TestParamInfo<Closing>& info) { return info.param.name; });

TEST_F(RobotQuestionTest, AnExecutionQuestionBeforeTheSkillStartsRunsTheStepAgain) {
  StartRobotTask({Route("货架B", {RobotRunCall(), Text("已启动搬运")}),
                  Route(kRobotStepMarker, {AskForShelf(), Text("等待用户回答")})});

  // The step paused before any execution was started.
  auto asked = AwaitQuestion();
  ASSERT_TRUE(asked);
  ExpectWaitingForAnswer(*asked, "");
  const std::string asking_run = asked->question.run_id;
  const auto of_asking_run = [&](const core::Json& r) { return r.value("id", "") == asking_run; };
  // The asking run has done its part: it ends while the task still waits
  // for the answer, without waiting itself.
  ExpectRunCompleted(asking_run);
  EXPECT_EQ(RunOf(asking_run)->error, "");
  EXPECT_EQ(View(workflow_id_).tasks.at(0).status, "paused");
  EXPECT_EQ(events_->IndexWhere([&](const event::Envelope& e) {
    return e.type == "run.waiting_input" && of_asking_run(EventLog::Payload(e).value("run", core::Json()));
  }),
            -1);

  AnswerQuestion(*app_, project_, asked->question);
  const std::string id = AwaitExecutionStart();
  ASSERT_FALSE(id.empty());
  Send(id, {{"execution.terminal", {{"status", "completed"}, {"result", {{"placed", true}}}}}});
  ASSERT_TRUE(events_->AwaitType("workflow.completed"));
  // The robot's report completes the workflow on its own; the new run is
  // ended by the task job that follows its agent, which may come later and
  // announces nothing (only a run that asked does).
  app_->WorkflowParts().WaitTasks();

  // The asking run's end was announced once; a new execution run started
  // the skill once.
  int ends = 0;
  for (const auto& seen : events_->Seen()) {
    if (seen.type == "run.completed" && of_asking_run(EventLog::Payload(seen).value("run", core::Json()))) ++ends;
  }
  EXPECT_EQ(ends, 1);
  auto continuation = ContinuationOf(asked->question);
  ASSERT_TRUE(continuation);
  EXPECT_NE(continuation->id, asking_run);
  EXPECT_EQ(continuation->kind, "task_execution");
  EXPECT_EQ(continuation->status, "completed");
  EXPECT_EQ(ExecutionDocument(PromptOf(continuation->id))["interaction_answer"].value("ID", ""), asked->question.id);
  const store::SubTask subtask = View(workflow_id_).subtasks.at(0);
  EXPECT_EQ(subtask.status, "completed");
  EXPECT_EQ(subtask.execution_ref, id);
  for (const auto& run : ExecutionRuns()) EXPECT_EQ(run.status, "completed") << run.id;
}

TEST_F(RobotQuestionTest, ARecoveryQuestionThatCannotBeAskedLeavesTheRecoveryRunningToItsDecision) {
  const std::string id = StartExecution({Route(kRecoveryPrompt, {AskToConfirmWithAField(), Text(GiveUp())})});
  ASSERT_FALSE(id.empty());
  ReportRunning(id);
  Send(id, {{"execution.terminal", {{"status", "failed"}, {"error", kGripLost}}}});

  auto undone = events_->AwaitType("task.recovery_running");
  ASSERT_TRUE(undone);
  EXPECT_GT(events_->IndexOf("task.recovery_running"), events_->IndexOf("task.waiting_input"));
  EXPECT_GE(events_->IndexOf("task.waiting_input"), 0);
  EXPECT_EQ(StateOf(ViewOf(*undone)["tasks"].at(0)), "paused/recovery_running");
  EXPECT_EQ(StateOf(ViewOf(*undone)["subtasks"].at(0)), "paused/recovery_running");

  // The recovery run was told why and ended; no other run took the task.
  auto runs = ExecutionRuns();
  ASSERT_EQ(runs.size(), 2u);
  ExpectRunCompleted(runs[1].id);
  EXPECT_EQ(events_->IndexOf("task.interaction_failed"), -1);
  bool refused = false;
  for (const auto& input : models_.Inputs()) {
    for (const auto& message : input) {
      refused = refused || message.content.find("INTERACTION_CREATE_FAILED") != std::string::npos;
    }
  }
  EXPECT_TRUE(refused);

  // The run's decision was still the task's: it gave the task up.
  auto failed = events_->AwaitType("task.failed");
  ASSERT_TRUE(failed);
  EXPECT_GT(events_->IndexOf("task.failed"), events_->IndexOf("task.recovery_running"));
  EXPECT_EQ(StateOf(ViewOf(*failed)["tasks"].at(0)), "failed/robot_recovery_failed");
  EXPECT_EQ(ViewOf(*failed)["tasks"].at(0)["result_summary"], "托盘无法搬运");
  EXPECT_EQ(StateOf(ViewOf(*failed)["subtasks"].at(0)), "failed/recovery_exhausted");
  auto ended = events_->AwaitType("workflow.failed");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ViewOf(*ended)["workflow"]["status"], "failed");
  EXPECT_EQ(ExecutionRuns().size(), 2u);
}

}  // namespace
}  // namespace talveron::bootstrap::runtime_wiring_test::robot_question_wiring
