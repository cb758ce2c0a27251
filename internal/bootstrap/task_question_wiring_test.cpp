// Questions of task runs through the wired server: the task waits for the
// user, and the answer continues its execution or its planning in a run of
// its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "internal/bootstrap/task_question_testing.h"
#include "internal/event/envelope.h"
#include "internal/interaction/service.h"
#include "internal/store/db.h"
#include "internal/store/interactions.h"
#include "internal/store/projects.h"
#include "internal/store/runs.h"
#include "internal/store/store.h"
#include "internal/workflow/errors.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap::runtime_wiring_test {
namespace {

TEST_F(TaskQuestionTest, AnExecutionQuestionPausesTheTaskAndItsAnswerContinuesInANewRun) {
  StartWithShelfQuestion();
  const std::string workflow_id = ApprovePlan();
  ASSERT_FALSE(workflow_id.empty());

  auto asked = AwaitQuestion(workflow_id);
  ASSERT_TRUE(asked);
  ASSERT_EQ(asked->view.tasks.size(), 1u);
  const store::Task& task = asked->view.tasks[0];
  EXPECT_EQ(task.status + "/" + task.waiting_reason, "paused/waiting_input");
  ASSERT_EQ(asked->view.subtasks.size(), 1u);
  EXPECT_EQ(asked->view.subtasks[0].status + "/" + asked->view.subtasks[0].waiting_reason, "paused/waiting_input");
  EXPECT_EQ(asked->interaction.task_id, task.id);
  EXPECT_GE(events_->IndexOf("task.waiting_input"), 0);
  const std::string asking_run = asked->interaction.run_id;
  const auto of_asking_run = [&](const core::Json& r) { return r.value("id", "") == asking_run; };

  // The asking run has done its part: it ends completed while the task
  // still waits for the answer, without waiting itself.
  ASSERT_TRUE(events_->AwaitRun("run.completed", of_asking_run));
  auto ended = store::Runs(app_->Store()).GetRunSession(asking_run);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, "completed");
  EXPECT_EQ(ended->error, "");
  const store::WorkflowView waiting = View(workflow_id);
  EXPECT_EQ(waiting.tasks[0].status + "/" + waiting.tasks[0].waiting_reason, "paused/waiting_input");
  EXPECT_EQ(waiting.subtasks[0].status + "/" + waiting.subtasks[0].waiting_reason, "paused/waiting_input");
  EXPECT_EQ(events_->IndexWhere([&](const event::Envelope& e) {
    return e.type == "run.waiting_input" && of_asking_run(EventLog::Payload(e).value("run", core::Json()));
  }),
            -1);

  Answer(asked->interaction);
  ASSERT_TRUE(events_->AwaitType("workflow.completed"));
  EXPECT_EQ(View(workflow_id).tasks[0].status, "completed");
  // Its end was announced once.
  int ends = 0;
  for (const auto& seen : events_->Seen()) {
    if (seen.type == "run.completed" && of_asking_run(EventLog::Payload(seen).value("run", core::Json()))) ++ends;
  }
  EXPECT_EQ(ends, 1);

  // The asking run ended; one new execution run continued from the answer,
  // and no run of the task is left active.
  auto runs = RunsOfTask(task.id);
  for (const auto& run : runs) {
    EXPECT_TRUE(run.status == "completed" || run.status == "failed" || run.status == "cancelled")
        << run.id << " (" << run.kind << ") is " << run.status;
  }
  std::vector<store::RunSession> executions;
  for (const auto& run : runs) {
    if (run.kind == "task_execution") executions.push_back(run);
  }
  ASSERT_EQ(executions.size(), 2u);
  EXPECT_EQ(executions[0].id, asking_run);
  EXPECT_EQ(executions[0].status, "completed");
  EXPECT_EQ(executions[0].source_interaction_id, "");
  EXPECT_EQ(executions[1].source_interaction_id, asked->interaction.id);
  EXPECT_EQ(executions[1].status, "completed");
  EXPECT_TRUE(store::Interactions(app_->Store()).GetInteraction(asked->interaction.id)->handled_at.has_value());

  // The new run's prompt carries the answer.
  std::string continuation_prompt;
  for (const auto& message : ContextMessages(task.context_id)) {
    const std::string content = message.message ? message.message->value("content", "") : "";
    if (message.run_id == executions[1].id && message.message->value("role", "") == "user")
      continuation_prompt = content;
  }
  const core::Json document = ExecutionDocument(continuation_prompt);
  ASSERT_TRUE(document.is_object()) << continuation_prompt;
  const core::Json& answer = document["interaction_answer"];
  ASSERT_TRUE(answer.is_object()) << document.dump();
  EXPECT_EQ(answer.value("ID", ""), asked->interaction.id);
  EXPECT_EQ(core::Parse(answer.value("Reply", "")).value_or(core::Json()), core::Parse(kShelfAnswer).value());

  // Handed on again once its continuation has ended (as at a start that
  // finds it not handled): the user has to step in, and the question keeps
  // why.
  {
    auto conn = app_->Store().db().Acquire();
    ASSERT_TRUE(conn.Exec("UPDATE interactions SET handled_at = NULL WHERE id = ?", {asked->interaction.id}));
  }
  auto again = app_->RuntimeParts().Interactions().RouteInteractionAnswer(
      core::Context::Background(), *store::Interactions(app_->Store()).GetInteraction(asked->interaction.id));
  ASSERT_FALSE(again);
  EXPECT_TRUE(core::Is(again.error(), workflow::ErrContinuationInterrupted));
  EXPECT_EQ(store::Interactions(app_->Store()).GetInteraction(asked->interaction.id)->handling_error,
            "Interaction continuation 已中断，需要用户显式恢复");
}

TEST_F(TaskQuestionTest, AnExecutionQuestionAnsweredBeforeItsRunEndedContinuesOnce) {
  StartWithShelfQuestion();
  // The execution run's call after its question waits until the user has
  // answered.
  models_.Hold("wait_for_user_answer");
  const std::string workflow_id = ApprovePlan();
  ASSERT_FALSE(workflow_id.empty());

  auto asked = AwaitQuestion(workflow_id);
  ASSERT_TRUE(asked);
  const std::string task_id = asked->view.tasks.at(0).id;
  const std::string asking_run = asked->interaction.run_id;
  ASSERT_TRUE(models_.AwaitHeld());
  // The run still holds the task: the answer cannot continue it yet.
  Answer(asked->interaction);
  auto early = store::Interactions(app_->Store()).GetInteraction(asked->interaction.id);
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->handled_at.has_value());
  EXPECT_EQ(early->handling_error, "Task 已被另一个运行占用");
  models_.OpenGate();

  // Once the run let go of the task, the answer continued it in one new run.
  ASSERT_TRUE(events_->AwaitType("workflow.completed"));
  int ends = 0;
  for (const auto& seen : events_->Seen()) {
    if (seen.type == "run.completed" && EventLog::Payload(seen)["run"].value("id", "") == asking_run) ++ends;
  }
  EXPECT_EQ(ends, 1);
  std::vector<store::RunSession> executions;
  for (const auto& run : RunsOfTask(task_id)) {
    EXPECT_TRUE(run.status == "completed") << run.id << " (" << run.kind << ") is " << run.status;
    if (run.kind == "task_execution") executions.push_back(run);
  }
  ASSERT_EQ(executions.size(), 2u);
  EXPECT_EQ(executions[0].id, asking_run);
  EXPECT_EQ(executions[0].error, "");
  EXPECT_EQ(executions[1].source_interaction_id, asked->interaction.id);
  auto handled = store::Interactions(app_->Store()).GetInteraction(asked->interaction.id);
  ASSERT_TRUE(handled);
  EXPECT_TRUE(handled->handled_at.has_value());
  EXPECT_EQ(handled->handling_error, "");
  EXPECT_EQ(View(workflow_id).tasks[0].status, "completed");
}

TEST_F(TaskQuestionTest, APlanningQuestionWaitsAndItsAnswerPlansAgain) {
  StartWith({Route(kSummaryPrompt, {Text("文档已起草")}), Route("起草标记", {Text(Outcome("初稿已完成", {}))}),
             Route("货架B", {Text(StepsAnswer({{"s1", "起草标记"}}))}),
             Route("起草文档", {AskForShelf(), Text("等待用户回答")})},
            DeveloperPlan("起草文档"));
  const std::string workflow_id = ApprovePlan();
  ASSERT_FALSE(workflow_id.empty());

  auto asked = AwaitQuestion(workflow_id);
  ASSERT_TRUE(asked);
  const store::Task& task = asked->view.tasks[0];
  EXPECT_EQ(task.status + "/" + task.waiting_reason, "paused/waiting_input");
  EXPECT_TRUE(asked->view.subtasks.empty());
  const std::string asking_run = asked->interaction.run_id;
  ASSERT_TRUE(
      events_->AwaitRun("run.waiting_input", [&](const core::Json& r) { return r.value("id", "") == asking_run; }));

  Answer(asked->interaction);
  // The asking run ends with its question; the answer plans again.
  ASSERT_TRUE(events_->AwaitRun("run.completed", [&](const core::Json& r) { return r.value("id", "") == asking_run; }));
  ASSERT_TRUE(events_->AwaitType("workflow.completed"));

  std::vector<store::RunSession> plannings;
  for (const auto& run : RunsOfTask(task.id)) {
    if (run.kind == "task_planning") plannings.push_back(run);
  }
  ASSERT_EQ(plannings.size(), 2u);
  EXPECT_EQ(plannings[0].id, asking_run);
  EXPECT_EQ(plannings[0].status, "completed");
  EXPECT_EQ(plannings[1].source_interaction_id, asked->interaction.id);
  EXPECT_EQ(plannings[1].status, "completed");
  EXPECT_EQ(View(workflow_id).tasks[0].status, "completed");
}

TEST_F(TaskQuestionTest, APlanningQuestionAnsweredBeforeItsRunEndedPlansAgainOnce) {
  StartWith({Route(kSummaryPrompt, {Text("文档已起草")}), Route("起草标记", {Text(Outcome("初稿已完成", {}))}),
             Route("货架B", {Text(StepsAnswer({{"s1", "起草标记"}}))}),
             Route("起草文档", {AskForShelf(), Text("等待用户回答")})},
            DeveloperPlan("起草文档"));
  // The planning run's call after its question (the tool's result asks to
  // wait for the answer) waits until the user has answered.
  models_.Hold("wait_for_user_answer");
  const std::string workflow_id = ApprovePlan();
  ASSERT_FALSE(workflow_id.empty());

  auto asked = AwaitQuestion(workflow_id);
  ASSERT_TRUE(asked);
  const std::string task_id = asked->view.tasks.at(0).id;
  ASSERT_TRUE(models_.AwaitHeld());
  // The run still holds the task: the answer cannot plan again yet.
  Answer(asked->interaction);
  auto early = store::Interactions(app_->Store()).GetInteraction(asked->interaction.id);
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->handled_at.has_value());
  EXPECT_EQ(early->handling_error, "Task 已被另一个运行占用");
  models_.OpenGate();

  // Once the run let go of the task, the answer planned it again.
  ASSERT_TRUE(events_->AwaitType("workflow.completed"));
  std::vector<store::RunSession> plannings;
  for (const auto& run : RunsOfTask(task_id)) {
    if (run.kind == "task_planning") plannings.push_back(run);
  }
  ASSERT_EQ(plannings.size(), 2u);
  EXPECT_EQ(plannings[0].id, asked->interaction.run_id);
  EXPECT_EQ(plannings[0].status, "completed");
  EXPECT_EQ(plannings[1].source_interaction_id, asked->interaction.id);
  EXPECT_EQ(plannings[1].status, "completed");
  auto handled = store::Interactions(app_->Store()).GetInteraction(asked->interaction.id);
  ASSERT_TRUE(handled);
  EXPECT_TRUE(handled->handled_at.has_value());
  EXPECT_EQ(handled->handling_error, "");
  EXPECT_EQ(View(workflow_id).tasks[0].status, "completed");
}

TEST_F(TaskQuestionTest, AQuestionThatCannotBeAskedLeavesTheTaskRunning) {
  // A confirmation takes no fields: the question is refused, the task goes
  // on and the step finishes in the same run.
  const std::string arguments =
      core::Marshal(core::Json{{"prompt", "继续吗？"},
                               {"presentation", "confirm"},
                               {"fields", {{{"name", "shelf"}, {"label", "货架"}, {"value_type", "string"}}}}});
  StartWith({Route(kSummaryPrompt, {Text("文档已起草")}),
             Route("起草标记", {core::Parse(task_road::Call("interaction_ask", arguments)).value_or(core::Json()),
                                Text(Outcome("初稿已完成", {}))}),
             Route("起草文档", {Text(StepsAnswer({{"s1", "起草标记"}}))})},
            DeveloperPlan("起草文档"));
  const std::string workflow_id = ApprovePlan();
  ASSERT_FALSE(workflow_id.empty());

  ASSERT_TRUE(events_->AwaitType("workflow.completed"));
  const int waiting = events_->IndexOf("task.waiting_input");
  const int undone = events_->IndexOf("task.interaction_failed");
  ASSERT_GE(waiting, 0);
  EXPECT_GT(undone, waiting);
  EXPECT_EQ(View(workflow_id).tasks[0].status, "completed");

  // The agent was told why its question was refused.
  bool refused = false;
  for (const auto& input : models_.Inputs()) {
    for (const auto& message : input) {
      refused = refused || message.content.find("INTERACTION_CREATE_FAILED") != std::string::npos;
    }
  }
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace talveron::bootstrap::runtime_wiring_test
