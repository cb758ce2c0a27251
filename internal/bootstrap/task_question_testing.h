// The task road fixture with the questions of task runs: the agent's
// question for a shelf, its announcement and the user's answer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "internal/bootstrap/task_road_testing.h"
#include "internal/interaction/service.h"
#include "internal/store/interactions.h"
#include "internal/store/projects.h"
#include "internal/store/runs.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap::runtime_wiring_test {

// The answer to AskForShelf names "货架B", a text that only the
// continuation's prompt holds.
inline constexpr const char* kShelfAnswer = R"({"shelf":"货架B"})";

class TaskQuestionTest : public TaskRoadTest {
 protected:
  // The question as announced, with the task's state when it was stored.
  struct Asked {
    store::Interaction interaction;
    store::WorkflowView view;
  };
  std::optional<Asked> AwaitQuestion(const std::string& workflow_id) {
    auto request = events_->AwaitType("interaction.request");
    if (!request) return std::nullopt;
    const std::string id = EventLog::Payload(*request).value("interaction_id", "");
    auto stored = store::Interactions(app_->Store()).GetInteraction(id);
    EXPECT_TRUE(stored) << stored.error().Message();
    if (!stored) return std::nullopt;
    return Asked{*stored, View(workflow_id)};
  }

  // The user answers through the interaction service, as the Studio does.
  void Answer(const store::Interaction& question) {
    auto project = store::Projects(app_->Store()).GetProject(project_);
    ASSERT_TRUE(project);
    auto answered = app_->RuntimeParts().Interactions().ReplyStructured(
        core::Context::Background(), project->owner_id, project_, question.id, kShelfAnswer, question.source_revision);
    ASSERT_TRUE(answered) << answered.error().Message();
  }

  std::vector<store::RunSession> RunsOfTask(const std::string& task_id) {
    auto page = store::Runs(app_->Store()).ListRunSessions(store::RunFilter{project_, "", ""}, 0, 0);
    EXPECT_TRUE(page) << page.error().Message();
    std::vector<store::RunSession> out;
    if (!page) return out;
    for (const auto& run : page->runs) {
      if (run.task_id == task_id) out.push_back(run);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.started_at < b.started_at; });
    return out;
  }
};

}  // namespace talveron::bootstrap::runtime_wiring_test
