// An answer given while the user has paused the workflow, through the
// wired server: the Studio's reply is accepted, the answer waits with the
// paused workflow and continues its task once the user resumes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/bootstrap/task_question_testing.h"
#include "internal/store/interactions.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap::runtime_wiring_test {
namespace {

class PausedAnswerTest : public TaskQuestionTest {
 protected:
  void TearDown() override {
    studio_.Close();
    TaskQuestionTest::TearDown();
  }

  server::http::ClientResponse Act(const std::string& workflow_id, const std::string& action) {
    return Http("POST", "/api/v1/projects/" + project_ + "/workflows/" + workflow_id + "/" + action,
                core::Marshal(core::Json{{"revision", View(workflow_id).workflow.revision}}));
  }

  // Connects the Studio to the project; connected once its first sync is
  // answered.
  void OpenStudio() {
    studio_.ws.next_layer().connect(Endpoint(app_->WSAddr()));
    studio_.ws.handshake(app_->WSAddr(), "/ws/studio?project_id=" + project_ + "&token=" + token_);
    studio_.Send(R"({"type":"sync","after_sequence":0})");
    FramesUntil(studio_, "sync.done");
  }

  // The Studio answers the question; the frames it got back until its next
  // sync is done (the reply is answered before it).
  std::vector<core::Json> StudioAnswers(const store::Interaction& question) {
    studio_.Send(core::Marshal(core::Json{{"type", "interaction.reply"},
                                          {"interaction_id", question.id},
                                          {"response", core::Parse(kShelfAnswer).value()},
                                          {"source_revision", question.source_revision}}));
    studio_.Send(R"({"type":"sync","after_sequence":0})");
    return FramesUntil(studio_, "sync.done");
  }

  std::vector<store::RunSession> ExecutionRuns(const std::string& task_id) {
    std::vector<store::RunSession> out;
    for (const auto& run : RunsOfTask(task_id)) {
      if (run.kind == "task_execution") out.push_back(run);
    }
    return out;
  }

  Client studio_;
};

TEST_F(PausedAnswerTest, AnAnswerDuringTheUsersPauseWaitsAndContinuesItsTaskOnResume) {
  StartWithShelfQuestion();
  const std::string workflow_id = ApprovePlan();
  ASSERT_FALSE(workflow_id.empty());
  auto asked = AwaitQuestion(workflow_id);
  ASSERT_TRUE(asked);
  const std::string task_id = asked->view.tasks.at(0).id;

  auto paused = Act(workflow_id, "pause");
  ASSERT_EQ(paused.status, 200) << paused.body;
  OpenStudio();

  // The reply is accepted: no error frame.
  for (const auto& frame : StudioAnswers(asked->interaction)) {
    EXPECT_NE(Type(frame), "error") << frame.dump();
  }
  // Nothing started; the answer waits unhandled, without a handling error.
  auto waiting = store::Interactions(app_->Store()).GetInteraction(asked->interaction.id);
  ASSERT_TRUE(waiting) << waiting.error().Message();
  EXPECT_EQ(waiting->status, "answered");
  EXPECT_FALSE(waiting->handled_at.has_value());
  EXPECT_EQ(waiting->handling_error, "");
  const store::WorkflowView during = View(workflow_id);
  EXPECT_EQ(during.workflow.status + "/" + during.workflow.reason, "paused/user_paused");
  EXPECT_EQ(during.tasks.at(0).status + "/" + during.tasks.at(0).waiting_reason, "paused/waiting_input");
  for (const auto& run : ExecutionRuns(task_id)) EXPECT_EQ(run.source_interaction_id, "");

  auto resumed = Act(workflow_id, "resume");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  ASSERT_TRUE(events_->AwaitType("workflow.completed"));
  EXPECT_EQ(View(workflow_id).tasks.at(0).status, "completed");
  auto runs = ExecutionRuns(task_id);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].source_interaction_id, asked->interaction.id);
  EXPECT_EQ(runs[1].status, "completed");
  auto handled = store::Interactions(app_->Store()).GetInteraction(asked->interaction.id);
  ASSERT_TRUE(handled) << handled.error().Message();
  EXPECT_TRUE(handled->handled_at.has_value());
  EXPECT_EQ(handled->handling_error, "");
}

}  // namespace
}  // namespace talveron::bootstrap::runtime_wiring_test
