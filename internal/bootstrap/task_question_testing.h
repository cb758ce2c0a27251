// Questions of task runs in the end-to-end tests: the agent's question for a
// shelf, the question as announced and stored, the user's answer or
// cancellation through the interaction service (as the Studio sends them),
// and the runs of a task.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "internal/bootstrap/app.h"
#include "internal/bootstrap/runtime_wiring.h"
#include "internal/bootstrap/task_road_testing.h"
#include "internal/interaction/service.h"
#include "internal/store/interactions.h"
#include "internal/store/projects.h"
#include "internal/store/runs.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap::runtime_wiring_test {

// The answer to AskForShelf names "货架B", a text that only the prompts of
// the runs that continue from it hold.
inline constexpr const char* kShelfAnswer = R"({"shelf":"货架B"})";

// The next question announced with "interaction.request", as stored.
inline std::optional<store::Interaction> AwaitStoredQuestion(EventLog& events, App& app) {
  auto request = events.AwaitType("interaction.request");
  if (!request) return std::nullopt;
  const std::string id = EventLog::Payload(*request).value("interaction_id", "");
  auto stored = store::Interactions(app.Store()).GetInteraction(id);
  EXPECT_TRUE(stored) << stored.error().Message();
  if (!stored) return std::nullopt;
  return *stored;
}

// The project's owner answers the question with kShelfAnswer.
inline void AnswerQuestion(App& app, const std::string& project_id, const store::Interaction& question) {
  auto project = store::Projects(app.Store()).GetProject(project_id);
  ASSERT_TRUE(project);
  auto answered = app.RuntimeParts().Interactions().ReplyStructured(
      core::Context::Background(), project->owner_id, project_id, question.id, kShelfAnswer, question.source_revision);
  ASSERT_TRUE(answered) << answered.error().Message();
}

// The project's owner cancels the question.
inline void CancelQuestion(App& app, const std::string& project_id, const store::Interaction& question) {
  auto project = store::Projects(app.Store()).GetProject(project_id);
  ASSERT_TRUE(project);
  auto cancelled = app.RuntimeParts().Interactions().CancelStructured(core::Context::Background(), project->owner_id,
                                                                      project_id, question.id);
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
}

// The runs of the task, oldest first.
inline std::vector<store::RunSession> RunsOfTask(App& app, const std::string& project_id, const std::string& task_id) {
  auto page = store::Runs(app.Store()).ListRunSessions(store::RunFilter{project_id, "", ""}, 0, 0);
  EXPECT_TRUE(page) << page.error().Message();
  std::vector<store::RunSession> out;
  if (!page) return out;
  for (const auto& run : page->runs) {
    if (run.task_id == task_id) out.push_back(run);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.started_at < b.started_at; });
  return out;
}

class TaskQuestionTest : public TaskRoadTest {
 protected:
  // A developer task of one step, "起草标记", whose run asks for the shelf;
  // the run that continues from the answer ("货架B") finishes the step.
  void StartWithShelfQuestion() {
    StartWith(
        {Route(kSummaryPrompt, {Text("文档已起草")}), Route("货架B", {Text(Outcome("已放到货架B", {{"shelf", "B"}}))}),
         Route("起草标记", {AskForShelf(), Text("等待用户回答")}),
         Route("起草文档", {Text(StepsAnswer({{"s1", "起草标记"}}))})},
        DeveloperPlan("起草文档"));
  }

  // The question as announced, with the task's state when it was stored.
  struct Asked {
    store::Interaction interaction;
    store::WorkflowView view;
  };
  std::optional<Asked> AwaitQuestion(const std::string& workflow_id) {
    auto stored = AwaitStoredQuestion(*events_, *app_);
    if (!stored) return std::nullopt;
    return Asked{*stored, View(workflow_id)};
  }

  // The user answers through the interaction service, as the Studio does.
  void Answer(const store::Interaction& question) { AnswerQuestion(*app_, project_, question); }

  std::vector<store::RunSession> RunsOfTask(const std::string& task_id) {
    return runtime_wiring_test::RunsOfTask(*app_, project_, task_id);
  }
};

}  // namespace talveron::bootstrap::runtime_wiring_test
