// The plan entry: plan suggestions reach the workflow service once it is
// set, as a plan draft.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/bootstrap/plan_entry.h"
#include "internal/store/errors.h"
#include "internal/store/proposals.h"
#include "internal/store/workflows.h"
#include "internal/workflow/errors.h"
#include "internal/workflow/proposal_intake.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap {
namespace {

class FakeIntake final : public workflow::ProposalIntake {
 public:
  core::Result<store::Task> PauseTaskForInteraction(const std::string&, const std::string&, const std::string&,
                                                    const std::string&, int64_t) override {
    return core::Fail(store::ErrInvalidState);
  }
  core::Status ResumeTaskAfterInteractionFailure(const std::string&, const std::string&, const std::string&,
                                                 const std::string&, int64_t) override {
    return core::Fail(store::ErrInvalidState);
  }
  struct Call {
    std::string user_id, project_id, conversation_id, summary;
    store::WorkflowDraft draft;
    core::Json approved_scope;
  };
  core::Result<store::PlanProposal> SubmitPlanProposal(const core::Context&, const std::string& user_id,
                                                       const std::string& project_id,
                                                       const std::string& conversation_id, store::WorkflowDraft draft,
                                                       const std::string& summary,
                                                       const core::Json& approved_scope) override {
    last = Call{user_id, project_id, conversation_id, summary, std::move(draft), approved_scope};
    if (refuse) return core::Fail(*refuse);
    store::PlanProposal proposal;
    proposal.id = "plan-7";
    proposal.revision = 1;
    proposal.status = "ready";
    return proposal;
  }
  std::optional<Call> last;
  std::optional<core::Error> refuse;
};

agent::builtin::PlanSuggestionRequest Request() {
  agent::builtin::PlanSuggestionRequest request;
  request.user_id = "u1";
  request.project_id = "prj-1";
  request.session_id = "cs-1";
  request.run_id = "run-1";
  request.source_agent_id = "leader";
  request.goal = "搬运";
  request.summary = "搬运托盘";
  request.approved_scope = core::RawJSON(R"({"allowed_skills":["pick"]})");
  request.constraints = core::RawJSON(R"(["慢"])");
  request.completion_criteria = core::RawJSON(R"({"done":true})");
  request.map_binding = core::RawJSON(R"({"map_id":"real_map","generation":2,"selections":[]})");
  store::TaskDraft task;
  task.id = "t1";
  task.required_role = "robot";
  task.goal = "抓取";
  request.tasks = {task};
  request.dependencies = {{"t1", "t0"}};
  return request;
}

TEST(PlanEntryTest, PlanSuggestionsWaitForTheWorkflowService) {
  PlanEntry entry;
  auto early = entry.SubmitPlanProposal(core::Context::Background(), Request());
  ASSERT_FALSE(early);
  EXPECT_TRUE(core::Is(early.error(), workflow::ErrPlannerUnavailable));
  EXPECT_EQ(early.error().Message(), "Planning Runtime 尚未装配");

  FakeIntake intake;
  entry.SetWorkflow(&intake);
  auto proposal = entry.SubmitPlanProposal(core::Context::Background(), Request());
  ASSERT_TRUE(proposal) << proposal.error().Message();
  EXPECT_EQ(proposal->id, "plan-7");
  ASSERT_TRUE(intake.last);
  const FakeIntake::Call& call = *intake.last;
  EXPECT_EQ(call.user_id, "u1");
  EXPECT_EQ(call.project_id, "prj-1");
  EXPECT_EQ(call.conversation_id, "cs-1");
  EXPECT_EQ(call.summary, "搬运托盘");
  EXPECT_EQ(core::RawText(call.approved_scope), R"({"allowed_skills":["pick"]})");
  EXPECT_EQ(call.draft.goal, "搬运");
  EXPECT_EQ(core::RawText(call.draft.map_scope), R"({"map_id":"real_map","generation":2,"selections":[]})");
  EXPECT_EQ(core::RawText(call.draft.constraints), R"(["慢"])");
  EXPECT_EQ(core::RawText(call.draft.completion_criteria), R"({"done":true})");
  ASSERT_EQ(call.draft.tasks.size(), 1u);
  EXPECT_EQ(call.draft.tasks[0].id, "t1");
  EXPECT_EQ(call.draft.dependencies, (std::vector<store::TaskDependency>{{"t1", "t0"}}));

  // The workflow service's refusal comes back as it is.
  intake.refuse = core::Error::New("Project 已有进行中的 Workflow");
  auto refused = entry.SubmitPlanProposal(core::Context::Background(), Request());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::Is(refused.error(), *intake.refuse));
}

}  // namespace
}  // namespace talveron::bootstrap

namespace talveron::bootstrap {
namespace {

TEST(PlanEntryQuestionTest, QuestionsNeedTheirServices) {
  PlanEntry entry;
  interaction::AgentQuestionRequest conversation;
  conversation.prompt = "选哪个？";
  conversation.ui_kind = "confirm";
  auto refused = entry.CreateAgentQuestion(core::Context::Background(), conversation);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Interaction 服务未装配");

  interaction::AgentQuestionRequest task = conversation;
  task.workflow_id = "wf-1";
  task.task_id = "task-1";
  refused = entry.CreateAgentQuestion(core::Context::Background(), task);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::Is(refused.error(), workflow::ErrPlannerUnavailable));

  FakeIntake intake;
  entry.SetWorkflow(&intake);
  refused = entry.CreateAgentQuestion(core::Context::Background(), task);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Task 内的结构化问题尚不可用: 状态或状态迁移非法");
}

}  // namespace
}  // namespace talveron::bootstrap
