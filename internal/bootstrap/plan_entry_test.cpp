// The plan entry: plan suggestions reach the workflow service once it is
// set, as a plan draft; a task's question pauses its task first.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/bootstrap/plan_entry.h"
#include "internal/event/bus.h"
#include "internal/interaction/interaction_testing.h"
#include "internal/interaction/service.h"
#include "internal/store/errors.h"
#include "internal/store/proposals.h"
#include "internal/store/sql_testing.h"
#include "internal/store/store_testing.h"
#include "internal/store/workflows.h"
#include "internal/workflow/errors.h"
#include "internal/workflow/proposal_intake.h"
#include "internal/workflow/workflow_testing.h"
#include "pkg/core/clock.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap {
namespace {

// Stands in for the workflow service and records what the entry passes to it. Each task call is
// logged before its refusal is checked, so a refused call shows up in task_calls too. Project and
// workflow ids are ignored and nothing is written to the store.
class FakeIntake final : public workflow::ProposalIntake {
 public:
  // "pause <task> @<revision>" and "resume <task> @<revision>", in order.
  std::vector<std::string> task_calls;
  // While set, each pause fails with this error; empty means pauses succeed. refuse_resume does
  // the same for the undo, and refuse for plan submissions.
  std::optional<core::Error> refuse_pause;
  std::optional<core::Error> refuse_resume;

  core::Result<store::Task> PauseTaskForInteraction(const std::string& user_id, const std::string&, const std::string&,
                                                    const std::string& task_id, int64_t expected_revision) override {
    task_calls.push_back(user_id + " pause " + task_id + " @" + std::to_string(expected_revision));
    if (refuse_pause) return core::Fail(*refuse_pause);
    store::Task paused;
    paused.id = task_id;
    // Moves the revision on by one, so a test can tell whether the entry resumes with the revision
    // it read or with the one the pause returned.
    paused.revision = expected_revision + 1;
    return paused;
  }
  core::Status ResumeTaskAfterInteractionFailure(const std::string& user_id, const std::string&, const std::string&,
                                                 const std::string& task_id, int64_t expected_revision) override {
    task_calls.push_back(user_id + " resume " + task_id + " @" + std::to_string(expected_revision));
    if (refuse_resume) return core::Fail(*refuse_resume);
    return core::Ok();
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
    // Stored before the refusal check, so last holds the arguments of the latest submission even
    // when it is refused. The draft is taken by value and moved in.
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

// A suggestion with every field the entry forwards filled with its own value, so that swapped or
// dropped fields show in the recorded call. run_id and source_agent_id are set as well, although
// the entry does not forward them.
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
  // "t0" is not among the tasks. The entry does not check dependencies, so the pair has to arrive
  // unchanged.
  request.dependencies = {{"t1", "t0"}};
  return request;
}

// Submits the same request before and after SetWorkflow on one entry, which shows that the pointer
// is looked up on each call and not fixed at construction.
TEST(PlanEntryTest, PlanSuggestionsWaitForTheWorkflowService) {
  core::FakeClock clock{store::kT0};
  store::TestStore ts = store::OpenTestStore(clock);
  store::Workflows workflows(*ts);
  PlanEntry entry(workflows);
  auto early = entry.SubmitPlanProposal(core::Context::Background(), Request());
  ASSERT_FALSE(early);
  EXPECT_TRUE(core::Is(early.error(), workflow::ErrPlannerUnavailable));
  EXPECT_EQ(early.error().Message(), "Planning Runtime 尚未装配");

  FakeIntake intake;
  entry.SetWorkflow(&intake);
  auto proposal = entry.SubmitPlanProposal(core::Context::Background(), Request());
  ASSERT_TRUE(proposal) << proposal.error().Message();
  EXPECT_EQ(proposal->id, "plan-7");
  // The recorded call must exist before it is dereferenced on the next line.
  ASSERT_TRUE(intake.last);
  const FakeIntake::Call& call = *intake.last;
  EXPECT_EQ(call.user_id, "u1");
  EXPECT_EQ(call.project_id, "prj-1");
  EXPECT_EQ(call.conversation_id, "cs-1");
  EXPECT_EQ(call.summary, "搬运托盘");
  EXPECT_EQ(core::RawText(call.approved_scope), R"({"allowed_skills":["pick"]})");
  EXPECT_EQ(call.draft.goal, "搬运");
  // The request's map_binding arrives under another name, as the draft's map_scope, with its JSON
  // text unchanged.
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

// Walks through the checks of CreateAgentQuestion in their order, attaching one service at a time:
// no interaction service, then no workflow service, then no such task.
TEST(PlanEntryQuestionTest, QuestionsNeedTheirServices) {
  core::FakeClock clock{store::kT0};
  store::TestStore ts = store::OpenTestStore(clock);
  store::Workflows workflows(*ts);
  PlanEntry entry(workflows);
  // task_id stays empty, which selects the conversation path. No workflow service is set either,
  // yet the error names the interaction service, because this path does not look at the other one.
  interaction::AgentQuestionRequest conversation;
  conversation.prompt = "选哪个？";
  conversation.ui_kind = "confirm";
  auto refused = entry.CreateAgentQuestion(core::Context::Background(), conversation);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Interaction 服务未装配");

  interaction::AgentQuestionRequest task = conversation;
  task.workflow_id = "wf-1";
  task.task_id = "task-1";
  // Both services are missing here. The workflow service is checked first, so its error is the one
  // returned.
  refused = entry.CreateAgentQuestion(core::Context::Background(), task);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::Is(refused.error(), workflow::ErrPlannerUnavailable));

  // A task that cannot be read is not paused.
  FakeIntake intake;
  // The interaction service is still unset, but the task is read before that is checked. The store
  // holds no "task-1", so the lookup error comes back first.
  entry.SetWorkflow(&intake);
  refused = entry.CreateAgentQuestion(core::Context::Background(), task);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::Is(refused.error(), store::ErrNotFound)) << refused.error().Message();
  EXPECT_TRUE(intake.task_calls.empty());
}

// A running task "task-1" at revision 3 of workflow "wf-1"; its questions
// go to a real interaction service, which refuses them: their run "run-x"
// does not exist.
class PlanEntryTaskQuestionTest : public ::testing::Test {
 protected:
  // Writes the rows the entry and the interaction service read, attaches both services and fills a
  // request that passes every check up to the pause. The project is created first because the
  // conversation and the workflow row both use its id.
  void SetUp() override {
    auto project = workflow::NewActiveProject(*ts_, "Questions");
    ASSERT_TRUE(project) << project.error().Message();
    ASSERT_TRUE(workflow::NewConversation(*ts_, "cs-1", "u1", project->id));
    store::sqltest::ExecSQL(ts_,
                            "INSERT INTO workflows (id, project_id, conversation_id, goal, status, revision, "
                            "confirmed_revision, created_at, updated_at) VALUES ('wf-1', ?, 'cs-1', 'g', 'running', "
                            "1, 1, ?, ?)",
                            {project->id, store::kT0, store::kT0});
    // The task's revision 3 differs from the workflow's revision 1, so "@3" in the log can only
    // come from the task row.
    store::sqltest::ExecSQL(ts_,
                            "INSERT INTO tasks (id, workflow_id, position, required_role, goal, status, context_id, "
                            "revision, created_at, updated_at) VALUES ('task-1', 'wf-1', 1, 'developer', 'g', "
                            "'running', 'task:task-1', 3, ?, ?)",
                            {store::kT0, store::kT0});
    entry_.SetWorkflow(&intake_);
    entry_.SetInteractions(&interactions_);
    request_.user_id = "u1";
    request_.project_id = project->id;
    request_.session_id = "cs-1";
    request_.workflow_id = "wf-1";
    request_.task_id = "task-1";
    // No run with this id is inserted, which is what makes the real interaction service refuse the
    // question after the pause has gone through.
    request_.run_id = "run-x";
    request_.source_agent_id = "developer";
    request_.ui_kind = "confirm";
    request_.prompt = "继续吗？";
  }

  // Declaration order matters: members are built from top to bottom and destroyed in reverse. The
  // store needs the clock, the interaction service needs the bus and the areas, and entry_ comes
  // after the services and the workflow store it points to, so they outlive it.
  core::FakeClock clock_{store::kT0};
  store::TestStore ts_ = store::OpenTestStore(clock_);
  event::Bus bus_{ts_.logger, core::SystemClock()};
  interaction::TestStoreAreas areas_{*ts_};
  interaction::Service interactions_{interaction::ServiceDeps{areas_.Areas(), &bus_, ts_.logger, nullptr}, clock_};
  FakeIntake intake_;
  store::Workflows workflows_{*ts_};
  PlanEntry entry_{workflows_};
  interaction::AgentQuestionRequest request_;
};

TEST_F(PlanEntryTaskQuestionTest, AFailedQuestionUndoesThePauseAndReportsBothFailures) {
  // The question's own refusal, after the pause was undone at the paused
  // task's revision.
  auto refused = entry_.CreateAgentQuestion(core::Context::Background(), request_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameIdentity(store::ErrInvalidState)) << refused.error().Message();
  // The stored task is at 3, the fake's pause returns 4, and the resume has to carry that 4.
  EXPECT_EQ(intake_.task_calls, (std::vector<std::string>{"u1 pause task-1 @3", "u1 resume task-1 @4"}));

  // When the undo fails too, both failures come back, one per line.
  intake_.task_calls.clear();
  // The fake left the stored task at revision 3, so the second attempt takes the same path and
  // differs only in the failing undo.
  intake_.refuse_resume = store::ErrRevisionConflict;
  refused = entry_.CreateAgentQuestion(core::Context::Background(), request_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::Is(refused.error(), store::ErrInvalidState));
  EXPECT_TRUE(core::Is(refused.error(), store::ErrRevisionConflict));
  // The order is fixed by the call to Join: the question's error comes first, the undo's error
  // second.
  EXPECT_EQ(refused.error().Message(), store::ErrInvalidState.Message() + "\n" + store::ErrRevisionConflict.Message());
  EXPECT_EQ(intake_.task_calls.size(), 2u);
  // Counts over both attempts, so neither of them left a question behind.
  EXPECT_EQ(store::sqltest::QueryInt(ts_, "SELECT COUNT(*) FROM interactions"), 0);
}

// A refused pause ends the call at once: its error comes back as it is, with no question stored
// and nothing to undo.
TEST_F(PlanEntryTaskQuestionTest, ATaskThatCannotPauseIsNotAsked) {
  intake_.refuse_pause = store::ErrRevisionConflict;
  auto refused = entry_.CreateAgentQuestion(core::Context::Background(), request_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameIdentity(store::ErrRevisionConflict));
  // The single entry is the refused pause, which the fake logs before failing. A "resume" here
  // would mean the entry tried to undo a pause that never took hold.
  EXPECT_EQ(intake_.task_calls, (std::vector<std::string>{"u1 pause task-1 @3"}));
  EXPECT_EQ(store::sqltest::QueryInt(ts_, "SELECT COUNT(*) FROM interactions"), 0);
}

}  // namespace
}  // namespace talveron::bootstrap
