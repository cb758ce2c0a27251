/*
 * Exercises the workflow service against a test store: plan submission, approval, discarding,
 * scheduling passes, milestones, map scope checks and cancelling. A test usually submits a draft,
 * approves it into a workflow and then drives scheduling by hand, because queued jobs sit in the
 * manual runner until RunAll. Results are read from three sides: the returned value, rows fetched
 * from the store, and envelopes held by the recorder. Approval itself queues jobs and publishes
 * events, so tests drain the runner or clear the recorder before measuring a later step. Direct
 * SQL sets up states without going through the service.
 */
#include "internal/workflow/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "internal/store/assignment.h"
#include "internal/store/errors.h"
#include "internal/store/maps.h"
#include "internal/store/sql_testing.h"
#include "internal/store/store_testing.h"
#include "internal/workflow/errors.h"
#include "internal/workflow/workflow_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::workflow {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The scope literals below spell the slot out as "simulation_map", so they match the seeded map
// only while this constant has that value.
const std::string kSlot(store::kSimulationMapSlot);

// User "u1"'s active project with conversations "cs-1" and "cs-2", the
// entity "shelf-1" in the simulation map (generation 1), a service with an
// executor on a runner that runs jobs only when told, and a recorder of
// the published envelopes.
class ServiceTest : public ::testing::Test {
 protected:
  // Seeds the rows first and builds the service last. The fatal assertions stop the setup at the
  // first failure, and GoogleTest then skips the test body, so no test runs on a half-seeded
  // store.
  void SetUp() override {
    auto project = NewActiveProject(*ts_, "Plan");
    ASSERT_TRUE(project) << project.error().Message();
    project_ = project->id;
    ASSERT_TRUE(NewConversation(*ts_, "cs-1", "u1", project_));
    ASSERT_TRUE(NewConversation(*ts_, "cs-2", "u1", project_));
    ASSERT_TRUE(PutMapEntity(*ts_, project_, kSlot, "shelf-1"));
    service_ = NewService(&executor_, &events_);
  }

  // Either pointer may be null, which is how tests get a service without an executor. Each service
  // built here shares the fixture's store and runner, so jobs queued by a second service also show
  // up in runner_.Pending(). A failed construction is recorded as a test failure and yields null.
  std::unique_ptr<Service> NewService(TaskExecutor* executor, EventPublisher* publisher) {
    Deps deps;
    deps.store = areas_.Areas();
    deps.publisher = publisher;
    deps.executor = executor;
    deps.runner = &runner_;
    deps.logger = ts_.logger;
    auto service = Service::New(std::move(deps), clock_);
    EXPECT_TRUE(service) << service.error().Message();
    return service ? std::move(*service) : nullptr;
  }

  // A robot task "task-pick" and a developer task without identifier.
  static store::WorkflowDraft Draft(const std::string& map_scope = "") {
    store::WorkflowDraft draft;
    draft.goal = "整理仓库";
    store::TaskDraft pick;
    pick.id = "task-pick";
    pick.required_role = "robot";
    pick.goal = "搬运货箱";
    // The subtask is there to be dropped: the submission test expects the stored plan to hold this
    // task with no subtasks.
    pick.subtasks = {store::SubTaskDraft{"s1", "robot_skill", "grasp", {}, {}, {}}};
    store::TaskDraft report;
    // The identifier stays unset on purpose, so that a submission has to generate one.
    report.required_role = "developer";
    report.goal = "写报告";
    draft.tasks = {pick, report};
    // An empty argument leaves the draft's scope at its default instead of parsing an empty text
    // as JSON.
    if (!map_scope.empty()) draft.map_scope = core::RawJSON(map_scope);
    return draft;
  }

  // Generation 1 is the map's state after SetUp. One call of NextMapGeneration is enough to make
  // this scope stale.
  std::string BoundScope() const {
    return R"({"map_id":"simulation_map","generation":1,"selections":[{"kind":"entity","entity_id":"shelf-1"}]})";
  }

  core::Result<store::PlanProposal> Submit(const std::string& conversation, store::WorkflowDraft draft = Draft(),
                                           const std::string& user = "u1") {
    // The blanks around the summary are deliberate: the generated document is expected to contain
    // it trimmed.
    return service_->SubmitPlanProposal(core::Context::Background(), user, project_, conversation, std::move(draft),
                                        " 两步完成 ", core::RawJSON("{}"));
  }

  // Approves with the revision the submission returned, so the approval cannot be stale.
  // Afterwards the runner holds one job for each of the default draft's two tasks and the tasks
  // are reserved; callers that need them free run RunAll first.
  store::WorkflowView Approved(store::WorkflowDraft draft = Draft()) {
    auto proposal = Submit("cs-1", std::move(draft));
    EXPECT_TRUE(proposal) << proposal.error().Message();
    auto view =
        service_->ApprovePlanProposal(core::Context::Background(), "u1", project_, proposal->id, proposal->revision);
    EXPECT_TRUE(view) << view.error().Message();
    return view ? *view : store::WorkflowView{};
  }

  int64_t Count(std::string_view sql, const std::vector<store::Arg>& args = {}) {
    return store::sqltest::QueryInt(ts_, sql, args);
  }
  // Writes past the service, so a change made this way publishes no envelope and starts no
  // scheduling pass by itself.
  void Exec(std::string_view sql, const std::vector<store::Arg>& args = {}) { store::sqltest::ExecSQL(ts_, sql, args); }

  // Reads the row again, because a WorkflowView is a copy taken at approval and does not follow
  // later changes. A failed read is recorded and gives an empty task, so the caller's comparison
  // fails too instead of crashing.
  store::Task StoredTask(const std::string& id) {
    auto task = store::Workflows(*ts_).GetTask(id);
    EXPECT_TRUE(task) << task.error().Message();
    return task ? *task : store::Task{};
  }
  store::Workflow StoredWorkflow(const std::string& id) {
    auto workflow = store::Workflows(*ts_).GetWorkflow(id);
    EXPECT_TRUE(workflow) << workflow.error().Message();
    return workflow ? *workflow : store::Workflow{};
  }

  // Declaration order matters here. The store is opened with the clock and the areas are built
  // from the store, so each must come after what it uses. The service holds pointers to the
  // recorder, runner and executor; being declared last, it is destroyed first, while they still
  // exist.
  core::FakeClock clock_{store::kT0};
  store::TestStore ts_ = store::OpenTestStore(clock_);
  TestStoreAreas areas_{*ts_};
  std::string project_;
  RecordingPublisher events_;
  ManualTaskRunner runner_;
  CountingExecutor executor_;
  std::unique_ptr<Service> service_;
};

TEST_F(ServiceTest, NewNeedsAStore) {
  auto service = Service::New(Deps{}, clock_);
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error().Message(), "Workflow Service 缺少 Store");
}

// Follows one submission through its three results: the returned proposal, the plan stored inside
// it and the published envelope.
TEST_F(ServiceTest, ASubmissionStoresMainTasksWithIdentifiersAndAnnouncesIt) {
  auto proposal = Submit("cs-1");
  ASSERT_TRUE(proposal) << proposal.error().Message();
  EXPECT_THAT(proposal->id, StartsWith("plan-"));
  EXPECT_EQ(proposal->revision, 1);
  EXPECT_EQ(proposal->status, "ready");
  // The document is built from the goal, the trimmed summary and the tasks in draft order. Each
  // task appears twice, once numbered with its role and once as an open checkbox.
  EXPECT_EQ(proposal->document_markdown,
            "# 整理仓库\n\n两步完成\n\n## 主要流程\n\n1. 搬运货箱（robot）\n2. 写报告（developer）\n\n## TODO\n\n"
            "- [ ] 搬运货箱\n- [ ] 写报告\n");

  // The plan is kept as JSON, so it is turned back into text and parsed to look at its tasks.
  auto plan = store::ParseWorkflowDraft(core::RawText(proposal->structured_plan));
  ASSERT_TRUE(plan) << plan.error().Message();
  ASSERT_EQ(plan->tasks.size(), 2u);
  EXPECT_EQ(plan->tasks[0].id, "task-pick");
  // This task came without an identifier and got a generated one, while "task-pick" above kept its
  // own.
  EXPECT_THAT(plan->tasks[1].id, StartsWith("task-"));
  EXPECT_THAT(plan->tasks[0].subtasks, IsEmpty());

  auto envelopes = events_.Envelopes();
  ASSERT_EQ(envelopes.size(), 1u);
  const auto& ready = envelopes[0];
  EXPECT_EQ(ready.type, "plan_proposal.ready");
  EXPECT_EQ(ready.channel, "dialogue");
  EXPECT_EQ(ready.importance, "normal");
  EXPECT_EQ(ready.session_id, "cs-1");
  EXPECT_EQ(ready.project_id, project_);
  EXPECT_EQ(ready.resource_type, "plan_proposal");
  EXPECT_EQ(ready.resource_id, proposal->id);
  EXPECT_EQ(ready.revision, 1);
  EXPECT_EQ((*ready.payload)["plan_proposal"]["status"], "ready");
}

// A conversation owns one open proposal: submitting again keeps the identifier and raises the
// revision from 1 to 2. A second conversation of the same project is refused while that proposal
// stands, even though nothing has been approved yet.
TEST_F(ServiceTest, AResubmissionRevisesTheConversationsProposalAndAnotherConversationIsRefused) {
  auto first = Submit("cs-1");
  ASSERT_TRUE(first) << first.error().Message();
  auto second = Submit("cs-1");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->revision, 2);

  auto other = Submit("cs-2");
  ASSERT_FALSE(other);
  // The error text carries the size of the refused draft, here two tasks and no dependencies, in
  // front of the cause. The cause must still be found by core::Is through this wrapping.
  EXPECT_THAT(other.error().Message(), StartsWith("保存 Plan Proposal 失败（tasks=2, dependencies=0）: "));
  EXPECT_TRUE(core::Is(other.error(), store::ErrWorkflowExists));
  // The two events belong to the two accepted submissions; the refused one adds none.
  EXPECT_THAT(events_.Types(), ElementsAre("plan_proposal.ready", "plan_proposal.ready"));
}

TEST_F(ServiceTest, RefusedSubmissionsStoreAndPublishNothing) {
  // An empty arrange function means the case needs no setup, and an empty message means only the
  // kind of error is checked.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string conversation;
    store::WorkflowDraft draft;
    core::Error want;
    std::string message;
  };
  store::WorkflowDraft no_tasks = Draft();
  no_tasks.tasks.clear();
  // Well formed and of the current generation, but naming an entity the map lacks. It must
  // therefore fail as not found, whereas the scope with the extra member fails as an invalid
  // state.
  const std::string unknown_entity =
      R"({"map_id":"simulation_map","generation":1,"selections":[{"kind":"region","entity_id":"nowhere"}]})";
  std::vector<Case> cases = {
      {"no task", nullptr, "cs-1", no_tasks, store::ErrInvalidState, "Plan Proposal 至少需要一个主要 Task: "},
      {"unknown map entity", nullptr, "cs-1", Draft(unknown_entity), store::ErrNotFound, ""},
      {"malformed map scope", nullptr, "cs-1", Draft(R"({"map_id":"simulation_map","generation":1,"extra":1})"),
       store::ErrInvalidState, ""},
      {"unknown conversation", nullptr, "cs-9", Draft(), store::ErrNotFound, ""},
      {"conversation of another user", [&] { Exec("UPDATE chat_sessions SET user_id = 'u2' WHERE id = 'cs-2'"); },
       "cs-2", Draft(), store::ErrNotFound, ""},
      {"archived conversation",
       [&] { Exec("UPDATE chat_sessions SET archived_at = ? WHERE id = 'cs-2'", {store::kT0}); }, "cs-2", Draft(),
       store::ErrNotFound, ""},
  };
  for (auto& c : cases) {
    if (c.arrange) c.arrange();
    auto got = Submit(c.conversation, c.draft);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(core::Is(got.error(), c.want)) << c.name << ": " << got.error().Message();
    if (!c.message.empty()) {
      EXPECT_THAT(got.error().Message(), StartsWith(c.message)) << c.name;
    }
  }
  // Checked once after all cases, so a row or event left behind by any of them fails the test.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_proposals"), 0);
  EXPECT_THAT(events_.Types(), IsEmpty());
}

TEST_F(ServiceTest, AnInactiveProjectRefusesSubmissions) {
  // Activating a second project leaves the fixture's project inactive, which is the only change
  // before the submission.
  auto other = NewActiveProject(*ts_, "Other");
  ASSERT_TRUE(other) << other.error().Message();
  auto got = Submit("cs-1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), store::ErrProjectInactive)) << got.error().Message();
}

TEST_F(ServiceTest, ApprovalPublishesInOrderPostsTheStartAndReservesTheRunnableTasks) {
  // Submitted twice so that the proposal stands at revision 2 and revision 1 becomes a real,
  // outdated value for the stale approval below.
  ASSERT_TRUE(Submit("cs-1"));
  auto proposal = Submit("cs-1");
  ASSERT_TRUE(proposal);
  events_.Clear();

  // Approval must name the current revision. This one is an older revision, so it conflicts and
  // publishes nothing, and the proposal stays open for the next attempt.
  auto stale = service_->ApprovePlanProposal(core::Context::Background(), "u1", project_, proposal->id, 1);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(core::Is(stale.error(), store::ErrRevisionConflict));
  EXPECT_THAT(events_.Types(), IsEmpty());

  auto view = service_->ApprovePlanProposal(core::Context::Background(), "u1", project_, proposal->id, 2);
  ASSERT_TRUE(view) << view.error().Message();
  const auto& workflow = view->workflow;
  EXPECT_EQ(workflow.status, "running");
  ASSERT_EQ(view->tasks.size(), 2u);
  EXPECT_EQ(view->tasks[0].status, "pending");
  EXPECT_EQ(view->tasks[1].status, "pending");

  auto envelopes = events_.Envelopes();
  // The order is part of the contract: first the proposal, then the workflow made from it, then
  // the chat message that announces the start.
  ASSERT_EQ(envelopes.size(), 3u);
  EXPECT_EQ(envelopes[0].type, "plan_proposal.approved");
  EXPECT_EQ((*envelopes[0].payload)["plan_proposal"]["status"], "approved");
  // Approving is itself a revision: two submissions gave 2, and the approval makes it 3.
  EXPECT_EQ(envelopes[0].revision, 3);
  EXPECT_EQ(envelopes[1].type, "workflow.approved");
  EXPECT_EQ(envelopes[1].resource_type, "workflow");
  EXPECT_EQ(envelopes[1].resource_id, workflow.id);
  EXPECT_EQ((*envelopes[1].payload)["workflow"]["id"], workflow.id);
  EXPECT_EQ((*envelopes[1].payload)["workflow_view"]["tasks"].size(), 2u);
  const auto& started = envelopes[2];
  EXPECT_EQ(started.type, "message.done");
  EXPECT_EQ(started.resource_type, "chat_message");
  EXPECT_EQ(started.agent.id, "leader");
  EXPECT_EQ(started.agent.role, "leader");
  // The text names revision 2, the one the user approved, not the 3 that the proposal carries
  // afterwards. The metadata's proposal_revision follows the same rule.
  const std::string text = "Plan revision 2 已批准，Workflow " + workflow.id + " 已开始";
  EXPECT_EQ((*started.payload)["text"], text);
  // Compared as serialized text, so the order of the members is checked along with their values.
  EXPECT_EQ(core::Marshal((*started.payload)["metadata"]),
            R"({"message_kind":"workflow_started","workflow_id":")" + workflow.id + R"(","proposal_id":")" +
                proposal->id + R"(","proposal_revision":2,"status":"running","message_type":"activity",)" +
                R"("agent_role":"leader"})");
  // The start message is stored in the conversation as well as published.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_messages WHERE session_id = 'cs-1' AND agent_id = 'leader'"), 1);

  // Both tasks are reserved; their work gives the reservations back and
  // leaves them pending.
  EXPECT_EQ(runner_.Pending(), 2u);
  EXPECT_TRUE(service_->Claims().Reserved(view->tasks[0].id));
  runner_.RunAll();
  EXPECT_FALSE(service_->Claims().Reserved(view->tasks[0].id));
  EXPECT_FALSE(service_->Claims().Reserved(view->tasks[1].id));
  EXPECT_EQ(StoredTask(view->tasks[0].id).status, "pending");
  // No planner is set up, so the jobs end before they reach the executor.
  EXPECT_EQ(executor_.calls, 0);
}

TEST_F(ServiceTest, ApprovalWithoutExecutorChangesNothing) {
  // The second service shares the store with service_, so it can be asked to approve a proposal
  // that service_ stored.
  auto service = NewService(nullptr, &events_);
  auto proposal = Submit("cs-1");
  ASSERT_TRUE(proposal);
  events_.Clear();
  auto got = service->ApprovePlanProposal(core::Context::Background(), "u1", project_, proposal->id, 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "Developer Task Runtime 尚未装配");
  EXPECT_TRUE(core::Is(got.error(), ErrExecutorUnavailable));
  // The missing executor has to be noticed before anything is written; otherwise the proposal
  // would be used up by a workflow that nothing can run.
  EXPECT_EQ(store::PlanProposals(*ts_).GetPlanProposal(proposal->id)->status, "ready");
  EXPECT_THAT(events_.Types(), IsEmpty());
}

TEST_F(ServiceTest, AMovedMapGenerationRefusesApprovalAndKeepsTheProposalReady) {
  auto proposal = Submit("cs-1", Draft(BoundScope()));
  ASSERT_TRUE(proposal) << proposal.error().Message();
  // The proposal was valid when submitted against generation 1. Moving the map on afterwards shows
  // that approval checks the scope again instead of relying on the check at submission.
  ASSERT_TRUE(NextMapGeneration(*ts_, project_, kSlot));
  events_.Clear();

  auto got = service_->ApprovePlanProposal(core::Context::Background(), "u1", project_, proposal->id, 1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), store::ErrStaleMapGeneration)) << got.error().Message();
  auto stored = store::PlanProposals(*ts_).GetPlanProposal(proposal->id);
  EXPECT_EQ(stored->status, "ready");
  // Still 1, so the refused approval wrote nothing to the proposal, and no workflow row exists
  // either.
  EXPECT_EQ(stored->revision, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflows"), 0);
  EXPECT_THAT(events_.Types(), IsEmpty());
}

TEST_F(ServiceTest, DiscardingEndsTheProposal) {
  auto proposal = Submit("cs-1");
  ASSERT_TRUE(proposal);
  events_.Clear();
  // The proposal is at revision 1, so a number ahead of it conflicts just as an outdated one does.
  auto stale = service_->DiscardPlanProposal("u1", project_, proposal->id, 2);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(core::Is(stale.error(), store::ErrRevisionConflict));

  auto discarded = service_->DiscardPlanProposal("u1", project_, proposal->id, 1);
  ASSERT_TRUE(discarded) << discarded.error().Message();
  EXPECT_EQ(discarded->status, "discarded");
  EXPECT_EQ(discarded->revision, 2);
  EXPECT_THAT(events_.Types(), ElementsAre("plan_proposal.discarded"));
  EXPECT_EQ(events_.Envelopes()[0].revision, 2);

  // Revision 2 is the proposal's current one, so the conflict comes from its discarded status and
  // not from the number.
  auto approved = service_->ApprovePlanProposal(core::Context::Background(), "u1", project_, proposal->id, 2);
  ASSERT_FALSE(approved);
  EXPECT_TRUE(core::Is(approved.error(), store::ErrRevisionConflict)) << approved.error().Message();
  EXPECT_THAT(events_.Types(), ElementsAre("plan_proposal.discarded"));
}

// A foreign proposal is answered as not found, even with the right revision, so the caller does
// not learn that it exists.
TEST_F(ServiceTest, AProposalOfAnotherUserOrProjectIsNotFound) {
  auto proposal = Submit("cs-1");
  ASSERT_TRUE(proposal);
  auto other = store::Projects(*ts_).CreateProject("u1", "Other");
  ASSERT_TRUE(other);
  struct Case {
    const char* name;
    std::string user;
    std::string project;
  };
  const std::vector<Case> cases = {{"another user", "u2", project_}, {"another project", "u1", other->id}};
  for (const auto& c : cases) {
    auto approved = service_->ApprovePlanProposal(core::Context::Background(), c.user, c.project, proposal->id, 1);
    ASSERT_FALSE(approved) << c.name;
    EXPECT_TRUE(core::Is(approved.error(), store::ErrNotFound)) << c.name;
    auto discarded = service_->DiscardPlanProposal(c.user, c.project, proposal->id, 1);
    ASSERT_FALSE(discarded) << c.name;
    EXPECT_TRUE(core::Is(discarded.error(), store::ErrNotFound)) << c.name;
  }
  // A conversation handed to another user hides the proposal too.
  Exec("UPDATE chat_sessions SET user_id = 'u2' WHERE id = 'cs-1'");
  // User, project and revision are all correct here; only the conversation's owner changed.
  // Ownership is thus read through the conversation at the time of the call.
  auto approved = service_->ApprovePlanProposal(core::Context::Background(), "u1", project_, proposal->id, 1);
  ASSERT_FALSE(approved);
  EXPECT_TRUE(core::Is(approved.error(), store::ErrNotFound));
}

// Reservations keep a task from being queued twice. Running the approval's jobs first frees both
// tasks, so both threads find the same two runnable ones.
TEST_F(ServiceTest, ConcurrentPassesReserveEachTaskOnce) {
  auto view = Approved();
  runner_.RunAll();
  ASSERT_EQ(runner_.Pending(), 0u);

  std::thread a([&] { service_->Schedule(core::Context::Background(), "u1", view.workflow.id); });
  std::thread b([&] { service_->Schedule(core::Context::Background(), "u1", view.workflow.id); });
  // Both passes must have ended before the jobs are counted. Without reservations there could be 4
  // of them instead of 2.
  a.join();
  b.join();
  EXPECT_EQ(runner_.Pending(), 2u);
  runner_.RunAll();
  service_->Schedule(core::Context::Background(), "u1", view.workflow.id);
  EXPECT_EQ(runner_.Pending(), 2u);  // released work is taken up again by the next pass
}

// Each case breaks one condition, expects no job, and restores it, so the next case starts from a
// workflow that could run.
TEST_F(ServiceTest, APassStartsNothingUnlessWorkflowAndProjectAllowIt) {
  auto view = Approved();
  runner_.RunAll();
  const std::string id = view.workflow.id;
  struct Case {
    const char* name;
    std::string arrange;
    std::string undo;
  };
  const std::vector<Case> cases = {
      {"unconfirmed revision", "UPDATE workflows SET confirmed_revision = revision - 1",
       "UPDATE workflows SET confirmed_revision = revision"},
      {"paused workflow", "UPDATE workflows SET status = 'paused'", "UPDATE workflows SET status = 'running'"},
      {"development mode", "UPDATE projects SET mode = 'development' WHERE id = '" + project_ + "'",
       "UPDATE projects SET mode = 'running' WHERE id = '" + project_ + "'"},
      {"inactive project", "UPDATE projects SET is_active = 0 WHERE id = '" + project_ + "'",
       "UPDATE projects SET is_active = 1 WHERE id = '" + project_ + "'"},
      {"archived project", "UPDATE projects SET archived_at = '2026-12-16T12:00:00Z' WHERE id = '" + project_ + "'",
       "UPDATE projects SET archived_at = NULL WHERE id = '" + project_ + "'"},
  };
  for (const auto& c : cases) {
    Exec(c.arrange);
    service_->Schedule(core::Context::Background(), "u1", id);
    EXPECT_EQ(runner_.Pending(), 0u) << c.name;
    Exec(c.undo);
  }
  auto without_executor = NewService(nullptr, &events_);
  // Uses the same runner as service_, so a job queued by this service would be counted here.
  without_executor->Schedule(core::Context::Background(), "u1", id);
  EXPECT_EQ(runner_.Pending(), 0u) << "no executor";

  // The counter-check: with every condition restored the same call queues both tasks, so the zeros
  // above came from the conditions and not from tasks that were unrunnable anyway.
  service_->Schedule(core::Context::Background(), "u1", id);
  EXPECT_EQ(runner_.Pending(), 2u) << "all restored";
}

// The pass checks the map binding when it meets the first runnable task. It marks that task,
// pauses the whole workflow and stops, so the second task is not touched.
TEST_F(ServiceTest, AStaleMapBindingPausesTheWorkflowAtTheFirstRunnableTask) {
  auto view = Approved(Draft(BoundScope()));
  runner_.RunAll();
  ASSERT_TRUE(NextMapGeneration(*ts_, project_, kSlot));
  events_.Clear();

  service_->Schedule(core::Context::Background(), "u1", view.workflow.id);
  EXPECT_EQ(runner_.Pending(), 0u);
  EXPECT_EQ(StoredTask(view.tasks[0].id).waiting_reason, "map_generation_changed");
  // Left as its first attempt left it: without a planner it waits.
  EXPECT_EQ(StoredTask(view.tasks[1].id).waiting_reason, "waiting_resource");
  auto workflow = StoredWorkflow(view.workflow.id);
  EXPECT_EQ(workflow.status, "paused");
  EXPECT_EQ(workflow.reason, "map_generation_changed");
  auto envelopes = events_.Envelopes();
  // One event for the whole workflow; neither the task's change nor the pause is announced
  // separately.
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_EQ(envelopes[0].type, "workflow.map_reference_stale");
  EXPECT_EQ((*envelopes[0].payload)["workflow"]["status"], "paused");
}

TEST_F(ServiceTest, ARobotBecomingAvailableReschedulesWorkflowsWithARobotTaskWaitingForOne) {
  auto view = Approved();
  runner_.RunAll();
  // Without a planner the first attempts left every task waiting; start
  // from tasks that do not wait.
  Exec("UPDATE tasks SET waiting_reason = ''");
  // Read after the SQL above, because SetPendingTaskReason below takes the task's revision and
  // needs the stored one.
  const auto pick = StoredTask(view.tasks[0].id);
  ASSERT_EQ(pick.required_role, "robot");

  service_->OnRobotAvailabilityChanged(core::Context::Background(), "robot-1");
  EXPECT_EQ(runner_.Pending(), 0u) << "no task waits for a robot";

  ASSERT_TRUE(
      store::TaskAssignments(*ts_).SetPendingTaskReason(pick.id, pick.revision, "waiting_resource", clock_.Now()));
  // A task is waiting by now, so only the blank identifier can be what keeps the runner empty.
  service_->OnRobotAvailabilityChanged(core::Context::Background(), " \t");
  EXPECT_EQ(runner_.Pending(), 0u) << "blank robot";

  // The robot's identifier does not select tasks. One waiting robot task is enough to schedule its
  // workflow, and that pass queues the developer task too, which makes 2 jobs.
  service_->OnRobotAvailabilityChanged(core::Context::Background(), "robot-7");
  EXPECT_EQ(runner_.Pending(), 2u) << "any robot reschedules the whole workflow";
  runner_.RunAll();

  // Shutdown stops the reaction to robots only. The direct Schedule call below still queues both
  // tasks.
  service_->Shutdown();
  service_->OnRobotAvailabilityChanged(core::Context::Background(), "robot-1");
  EXPECT_EQ(runner_.Pending(), 0u) << "shutting down";
  service_->Schedule(core::Context::Background(), "u1", view.workflow.id);
  EXPECT_EQ(runner_.Pending(), 2u) << "other passes go on";
}

// Ownership needs both links: the workflow must belong to the given project and its conversation
// to the given user. The answer carries the conversation and project that were found on the way.
TEST_F(ServiceTest, RequireWorkflowOnlyAnswersTheUsersWorkflowOfTheProject) {
  auto view = Approved();
  auto owned = service_->RequireWorkflow("u1", project_, view.workflow.id);
  ASSERT_TRUE(owned) << owned.error().Message();
  EXPECT_EQ(owned->conversation.id, "cs-1");
  EXPECT_EQ(owned->project.id, project_);

  auto other = store::Projects(*ts_).CreateProject("u1", "Other");
  ASSERT_TRUE(other);
  // The other project is the writable one while the workflow's is not.
  Exec("UPDATE projects SET is_active = 0 WHERE id = ?", {project_});
  Exec("UPDATE projects SET is_active = 1 WHERE id = ?", {other->id});
  auto foreign = service_->RequireWorkflow("u1", other->id, view.workflow.id);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(core::Is(foreign.error(), store::ErrNotFound)) << foreign.error().Message();
  // The flag goes back first, so that the last refusal is caused by the changed conversation owner
  // alone.
  Exec("UPDATE projects SET is_active = 0 WHERE id = ?", {other->id});
  Exec("UPDATE projects SET is_active = 1 WHERE id = ?", {project_});

  Exec("UPDATE chat_sessions SET user_id = 'u2' WHERE id = 'cs-1'");
  auto handed_on = service_->RequireWorkflow("u1", project_, view.workflow.id);
  ASSERT_FALSE(handed_on);
  EXPECT_TRUE(core::Is(handed_on.error(), store::ErrNotFound));
}

// The phrase depends on the status and on whether the task has a waiting reason. A milestone
// without a task speaks for the leader; one for an unassigned task speaks for the task's required
// role.
TEST_F(ServiceTest, MilestonesNameTheirAgentAndPhrase) {
  auto view = Approved();
  const std::string wf = view.workflow.id;
  const std::string task = view.tasks[1].id;  // the developer task, unassigned
  events_.Clear();
  // An empty task_id makes a milestone of the workflow itself; the reason is written to the task
  // row before the call, since AppendMilestone takes no reason.
  struct Case {
    const char* name;
    std::string reason;
    std::string task_id;
    std::string status;
    std::string text;
    std::string agent;
  };
  const std::vector<Case> cases = {
      {"workflow", "", "", "completed", "Workflow " + wf + " 状态更新为 completed", "leader"},
      {"failed without reason", "", task, "failed", "Task「写报告」失败", "developer"},
      {"failed with reason", "磁盘已满", task, "failed", "Task「写报告」失败：磁盘已满", "developer"},
      {"paused with reason", "waiting_input", task, "paused", "Task「写报告」已暂停：waiting_input", "developer"},
      {"other status", "", task, "cancelled", "Task「写报告」状态更新为 cancelled", "developer"},
  };
  for (const auto& c : cases) {
    Exec("UPDATE tasks SET waiting_reason = ? WHERE id = ?", {c.reason, task});
    events_.Clear();
    // The kind stays "task_failed" in every case while the text changes, which shows that the
    // wording follows the status and not the kind.
    service_->Events().AppendMilestone(wf, c.task_id, "", "task_failed", c.status);
    auto envelopes = events_.Envelopes();
    ASSERT_EQ(envelopes.size(), 1u) << c.name;
    EXPECT_EQ((*envelopes[0].payload)["text"], c.text) << c.name;
    EXPECT_EQ(envelopes[0].agent.id, c.agent) << c.name;
    EXPECT_EQ(envelopes[0].agent.role, c.agent) << c.name;
    const auto& metadata = (*envelopes[0].payload)["metadata"];
    // Task milestones name their task and agent role in the metadata; a workflow milestone must
    // leave both members out, not send them empty.
    EXPECT_EQ(metadata.contains("task_id"), !c.task_id.empty()) << c.name;
    EXPECT_EQ(metadata.contains("agent_role"), !c.task_id.empty()) << c.name;
  }
}

TEST_F(ServiceTest, MilestoneEvidenceIsRawAndMessagesAreStoredWithoutABus) {
  auto view = Approved();
  const std::string task = view.tasks[1].id;
  // The assigned agent replaces the required role as the envelope's agent identifier, while the
  // role stays "developer".
  Exec("UPDATE tasks SET evidence_json = ?, assigned_agent_id = 'robot:arm' WHERE id = ?",
       {std::string(R"({"photo":"a.png"})"), task});
  events_.Clear();
  service_->Events().AppendMilestone(view.workflow.id, task, "subtask-1", "task_completed", "completed");
  auto envelopes = events_.Envelopes();
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_EQ(envelopes[0].agent.id, "robot:arm");
  EXPECT_EQ(envelopes[0].agent.role, "developer");  // the metadata's agent role
  const auto& metadata = (*envelopes[0].payload)["metadata"];
  // Evidence is stored as text but must appear as a nested object. Had it been put in as a string,
  // the serialized form would be quoted and escaped.
  EXPECT_EQ(core::Marshal(metadata["evidence"]), R"({"photo":"a.png"})");
  EXPECT_EQ(metadata["subtask_id"], "subtask-1");

  const int64_t before = Count("SELECT COUNT(*) FROM chat_messages");
  // Built with a null publisher. The milestone must still add its row to the conversation, because
  // storing the message does not depend on anyone being told about it.
  WorkflowEvents silent(areas_.workflows, areas_.proposals, areas_.conversations, nullptr, clock_);
  silent.AppendMilestone(view.workflow.id, "", "", "workflow_completed", "completed");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_messages"), before + 1);
}

TEST_F(ServiceTest, AConversationMessageTakesItsRoleFromTheAgentIdentifier) {
  auto view = Approved();
  events_.Clear();
  store::ChatMessage message;
  message.id = "msg-1";
  message.agent_id = "robot:arm";
  // The message's own role is "assistant", yet the envelope must say "robot", which comes from the
  // agent identifier "robot:arm". The name keeps the whole identifier.
  message.message = core::Json{{"role", "assistant"}, {"content", "好"}};
  // The payload passed in is an empty object without metadata, so no agent role is available
  // there, unlike for a milestone.
  service_->Events().PublishConversationMessage(core::Json::object(), view.workflow, message);
  auto envelopes = events_.Envelopes();
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_EQ(envelopes[0].agent.role, "robot");
  EXPECT_EQ(envelopes[0].agent.name, "robot:arm");
  EXPECT_EQ(envelopes[0].resource_id, "msg-1");
}

// Form errors come back as an invalid state. Only a well-formed scope is compared with the map,
// where a different generation is stale and a missing entity is not found.
TEST_F(ServiceTest, MapScopesAreCheckedForFormThenAgainstTheMap) {
  struct Case {
    const char* name;
    std::string scope;
    // No value means the scope must be accepted.
    std::optional<core::Error> want;
  };
  // The empty, "{}" and "null" scopes all count as no binding. An entity and a region are both
  // looked up by entity_id, so "shelf-1" passes as either. A point has nothing to look up and
  // needs only a frame that is not blank and exactly three coordinates. The stale case asks for
  // generation 2 while the map is at 1, so a generation ahead of the map is refused just like one
  // behind it.
  const std::vector<Case> cases = {
      {"empty", "", std::nullopt},
      {"empty object", "{}", std::nullopt},
      {"null", "null", std::nullopt},
      {"entity", BoundScope(), std::nullopt},
      {"region", R"({"map_id":"simulation_map","generation":1,"selections":[{"kind":"region","entity_id":"shelf-1"}]})",
       std::nullopt},
      {"point only checked for form",
       R"({"map_id":"simulation_map","generation":1,"selections":[{"kind":"point","frame_id":"map","position":[1,2,3]}]})",
       std::nullopt},
      {"unknown member",
       R"({"map_id":"simulation_map","generation":1,"selections":[{"kind":"entity","entity_id":"shelf-1"}],"x":1})",
       store::ErrInvalidState},
      {"unknown slot", R"({"map_id":"moon_map","generation":1,"selections":[{"kind":"entity","entity_id":"shelf-1"}]})",
       store::ErrInvalidState},
      {"generation 0",
       R"({"map_id":"simulation_map","generation":0,"selections":[{"kind":"entity","entity_id":"shelf-1"}]})",
       store::ErrInvalidState},
      {"no selection", R"({"map_id":"simulation_map","generation":1,"selections":[]})", store::ErrInvalidState},
      {"two coordinates",
       R"({"map_id":"simulation_map","generation":1,"selections":[{"kind":"point","frame_id":"map","position":[1,2]}]})",
       store::ErrInvalidState},
      {"blank frame",
       R"({"map_id":"simulation_map","generation":1,"selections":[{"kind":"point","frame_id":" ","position":[1,2,3]}]})",
       store::ErrInvalidState},
      {"blank entity", R"({"map_id":"simulation_map","generation":1,"selections":[{"kind":"entity","entity_id":" "}]})",
       store::ErrInvalidState},
      {"unknown kind", R"({"map_id":"simulation_map","generation":1,"selections":[{"kind":"line"}]})",
       store::ErrInvalidState},
      {"not an object", "[1]", store::ErrInvalidState},
      {"old generation",
       R"({"map_id":"simulation_map","generation":2,"selections":[{"kind":"entity","entity_id":"shelf-1"}]})",
       store::ErrStaleMapGeneration},
      {"unknown entity",
       R"({"map_id":"simulation_map","generation":1,"selections":[{"kind":"entity","entity_id":"none"}]})",
       store::ErrNotFound},
  };
  for (const auto& c : cases) {
    // An empty text is not valid JSON, so that case passes a default value instead of parsing it.
    core::Json scope = c.scope.empty() ? core::Json() : core::RawJSON(c.scope);
    auto got = service_->MapScopes().ValidateMapScope(project_, scope);
    if (!c.want) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(core::Is(got.error(), *c.want)) << c.name << ": " << got.error().Message();
    }
  }
}

// Cancelling first writes "cancelling" to the run's row and then calls the function bound to the
// run, so whatever that function stops can already see why.
TEST_F(ServiceTest, CancellingAnAttemptMovesItsActiveRunToCancellingFirst) {
  auto view = Approved();
  // Frees the reservations taken at approval, so that the task can be reserved by hand below.
  runner_.RunAll();
  const std::string task = view.tasks[1].id;
  Exec(
      "INSERT INTO run_sessions (id, project_id, chat_session_id, kind, context_id, agent_id, agent_name, status, "
      "revision, started_at, updated_at) VALUES ('run-1', ?, 'cs-1', 'task_execution', 'task:x', 'developer', "
      "'developer', 'running', 1, ?, ?)",
      {project_, store::kT0, store::kT0});
  // The task is reserved before the run is bound to it, the same order of calls an attempt's claim
  // is built up in here.
  ASSERT_TRUE(service_->Claims().Reserve(task));
  std::string seen;
  // The callback reads the status at the moment it is called. If the row were updated only
  // afterwards it would see "running", and if it were never called the text would stay empty.
  ASSERT_TRUE(service_->Claims().BindRun(task, "run-1", [&] {
    seen = store::sqltest::QueryText(ts_, "SELECT status FROM run_sessions WHERE id = 'run-1'");
  }));
  service_->CancelTaskAttempt(task);
  EXPECT_EQ(seen, "cancelling");
  // Cancelling does not give the reservation back, so a scheduling pass cannot start the task
  // again while the cancelled attempt is still winding down.
  EXPECT_TRUE(service_->Claims().Reserved(task));
}

}  // namespace
}  // namespace talveron::workflow
