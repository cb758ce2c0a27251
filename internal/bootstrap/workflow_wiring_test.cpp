// The workflow service on the wired server: plan proposals reach the event
// bus, and an approved plan becomes a running workflow. The server of these
// tests has no agent team, so its developer task finds no worker and stays
// pending.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/bootstrap/app.h"
#include "internal/bootstrap/app_testing.h"
#include "internal/event/bus.h"
#include "internal/event/envelope.h"
#include "internal/store/conversations.h"
#include "internal/store/projects.h"
#include "internal/store/proposals.h"
#include "internal/store/workflows.h"
#include "internal/workflow/proposal_intake.h"
#include "internal/workflow/service.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap {
namespace {

// Follows one proposal from submission through its bus event and approval to the stored task. Each
// ASSERT returns from the test at once, because later steps use the values it guards.
TEST(WorkflowWiringTest, TakesProposalsAndApprovesThemWithTheTasksLeftPending) {
  auto running = RunningApp::Start();
  ASSERT_TRUE(running) << running.error().Message();
  App& app = (*running)->app();
  // Subscribed before the proposal is submitted: the bus delivers only to subscribers present at
  // publishing time and replays nothing.
  auto events = app.EventBus().Subscribe(event::kTopicAgentEvents);

  auto project = store::Projects(app.Store()).CreateProject("u-plan", "Plan");
  ASSERT_TRUE(project) << project.error().Message();
  // The id is read for the call before the result replaces project, so the later steps use the
  // activated project.
  project = store::Projects(app.Store()).ActivateProject("u-plan", project->id);
  ASSERT_TRUE(project) << project.error().Message();
  store::ChatSession conversation;
  conversation.id = "cs-plan";
  conversation.user_id = "u-plan";
  conversation.project_id = project->id;
  ASSERT_TRUE(store::Conversations(app.Store()).CreateChatSession(conversation));

  store::WorkflowDraft draft;
  draft.goal = "整理仓库";
  store::TaskDraft task;
  task.required_role = "developer";
  task.goal = "写报告";
  draft.tasks = {task};
  workflow::ProposalIntake& intake = app.Workflow();
  auto proposal = intake.SubmitPlanProposal(core::Context::Background(), "u-plan", project->id, "cs-plan", draft, "",
                                            core::RawJSON("{}"));
  ASSERT_TRUE(proposal) << proposal.error().Message();

  // Bounds the wait. After 20 seconds without a match Receive returns nothing, the loop ends and
  // the check below fails instead of the test hanging.
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
  std::optional<event::Envelope> ready;
  while (auto event = events.Receive(ctx)) {
    // Other events may share the topic, so a payload of another type or an envelope for another
    // resource is skipped.
    const auto* envelope = event->As<event::Envelope>();
    if (envelope != nullptr && envelope->resource_id == proposal->id) {
      // Copied, because the received event is gone once the loop is left.
      ready = *envelope;
      break;
    }
  }
  cancel();
  ASSERT_TRUE(ready.has_value()) << "no proposal event";
  EXPECT_EQ(ready->type, "plan_proposal.ready");

  // The final 1 is the revision expected of the proposal, which nothing has changed since its
  // submission.
  auto approved =
      app.Workflow().ApprovePlanProposal(core::Context::Background(), "u-plan", project->id, proposal->id, 1);
  ASSERT_TRUE(approved) << approved.error().Message();
  EXPECT_EQ(approved->workflow.status, "running");
  // Read again from the store, so the check covers the saved proposal and not just the returned
  // view.
  EXPECT_EQ(store::PlanProposals(app.Store()).GetPlanProposal(proposal->id)->status, "approved");
  // No worker of the role: the task waits.
  auto tasks = store::Workflows(app.Store()).ListTasks(approved->workflow.id);
  ASSERT_TRUE(tasks) << tasks.error().Message();
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ((*tasks)[0].status, "pending");

  ASSERT_TRUE((*running)->Stop());
}

}  // namespace
}  // namespace talveron::bootstrap
