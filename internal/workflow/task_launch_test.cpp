/*
 * Drives a workflow's task from approval to a started execution and checks what remains in the
 * store, the claims and the published events, both when the launch succeeds and when a step stops
 * it. The fixture approves workflows through one service and launches through another, both on the
 * same test store and clock. A typical test calls Approve, then reserves, prepares and launches a
 * task synchronously, with fakes deciding the assignment and the plan. It then reads the task and
 * its runs afresh from the store, because the copies passed into a launch go stale.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/store/assignment.h"
#include "internal/store/errors.h"
#include "internal/store/interactions.h"
#include "internal/store/runs.h"
#include "internal/store/sql_testing.h"
#include "internal/store/store_testing.h"
#include "internal/workflow/errors.h"
#include "internal/workflow/service.h"
#include "internal/workflow/service_testing.h"
#include "internal/workflow/task_launch_testing.h"
#include "internal/workflow/workflow_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::workflow {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using Access = ServiceTestAccess;

const core::Context kCtx = core::Context::Background();

// Empty requirements leave resource_requirements at its default instead of storing an empty JSON
// text; any other value is passed on exactly as written.
store::TaskDraft TaskOf(const std::string& id, const std::string& role, const std::string& requirements = "") {
  store::TaskDraft task;
  task.id = id;
  task.required_role = role;
  task.goal = "目标 " + id;
  if (!requirements.empty()) task.resource_requirements = core::RawJSON(requirements);
  return task;
}

// A task with this requirement must own the key "workspace:" plus the project id before it can
// run, so two such tasks of one project exclude each other.
const std::string kWorkspaceWrite = R"({"workspace_write":true})";

// User "u1"'s active project with the conversation "cs-1". Workflows are
// approved by a service of their own whose scheduling never runs; the
// service under test prepares and launches their tasks on the test's
// thread, and the executions it starts wait in runner_ (they are not run).
class TaskLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto project = NewActiveProject(*ts_, "Launch");
    ASSERT_TRUE(project) << project.error().Message();
    project_ = project->id;
    ASSERT_TRUE(NewConversation(*ts_, "cs-1", "u1", project_));
    // With no planner and no publisher, the approver can neither plan a task nor put an event into
    // events_, so what the tests see there comes from the service that launches.
    approver_ = NewService(nullptr, &approvals_, nullptr);
    service_ = NewService(&runtime_, &runner_, &events_);
  }

  // Every service made here shares the store, executor and clock, and differs in planner, runner
  // and publisher. A failed creation is recorded as a test failure and gives null.
  std::unique_ptr<Service> NewService(Planner* planner, TaskRunner* runner, EventPublisher* publisher) {
    Deps deps;
    deps.store = areas_.Areas();
    deps.publisher = publisher;
    deps.planner = planner;
    deps.executor = &executor_;
    deps.runner = runner;
    deps.logger = ts_.logger;
    auto service = Service::New(std::move(deps), clock_);
    EXPECT_TRUE(service) << service.error().Message();
    return service ? std::move(*service) : nullptr;
  }

  // The running workflow of the tasks.
  store::WorkflowView Approve(std::vector<store::TaskDraft> tasks) {
    store::WorkflowDraft draft;
    draft.goal = "整理仓库";
    draft.tasks = std::move(tasks);
    auto proposal =
        approver_->SubmitPlanProposal(kCtx, "u1", project_, "cs-1", std::move(draft), "计划", core::RawJSON("{}"));
    // gtest's ASSERT macros need a function returning void, so the helpers that return a value use
    // EXPECT and leave by hand with an empty value.
    EXPECT_TRUE(proposal) << proposal.error().Message();
    if (!proposal) return {};
    auto view = approver_->ApprovePlanProposal(kCtx, "u1", project_, proposal->id, proposal->revision);
    EXPECT_TRUE(view) << view.error().Message();
    // A test's event checks start after the approval. In a test that approves once per case, this
    // also drops the events of the case before.
    events_.Clear();
    return view ? *view : store::WorkflowView{};
  }

  // Reserves the task as a scheduling pass does, then prepares and launches
  // it as stored now.
  void PrepareAndLaunch(const std::string& task_id, Service* service = nullptr) {
    // A null service means the fixture's service_; tests that need another planner pass their own.
    Service& target = service != nullptr ? *service : *service_;
    auto task = StoredTask(task_id);
    // The reservation must come before the call below, since preparation does nothing for a task
    // that is not reserved. A failed ASSERT only leaves this helper, and the calling test goes on.
    ASSERT_TRUE(target.Claims().Reserve(task_id));
    Access::PrepareAndLaunchTask(target, kCtx, "u1", StoredWorkflow(task.workflow_id), task);
  }

  // Runs the preparation alone, taking no reservation and launching nothing, so a test can repeat
  // it on one task and look at the returned copy.
  core::Result<store::Task> Prepare(const std::string& task_id) {
    auto task = StoredTask(task_id);
    return Access::PrepareRunnableTask(*service_, kCtx, "u1", StoredWorkflow(task.workflow_id), task);
  }

  // Reads the task anew on each call. Store transitions are made against a revision, so a copy
  // from before a launch must not be used for the next write.
  store::Task StoredTask(const std::string& id) {
    auto task = store::Workflows(*ts_).GetTask(id);
    EXPECT_TRUE(task) << id << ": " << task.error().Message();
    return task ? *task : store::Task{};
  }
  store::Workflow StoredWorkflow(const std::string& id) {
    auto workflow = store::Workflows(*ts_).GetWorkflow(id);
    EXPECT_TRUE(workflow) << workflow.error().Message();
    return workflow ? *workflow : store::Workflow{};
  }
  std::vector<store::RunSession> RunsOf(const std::string& task_id) {
    // The filter narrows only by project; the loop below picks out the task's runs and keeps the
    // order of the listing.
    auto page = store::Runs(*ts_).ListRunSessions(store::RunFilter{project_, "", ""}, 0, 0);
    EXPECT_TRUE(page) << page.error().Message();
    std::vector<store::RunSession> runs;
    if (page) {
      for (const auto& run : page->runs) {
        if (run.task_id == task_id) runs.push_back(run);
      }
    }
    return runs;
  }
  // The published events; a conversation message as "message:" + its kind.
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    for (const auto& envelope : events_.Envelopes()) {
      // Conversation messages share one event type, so the kind is what tells them apart: a
      // message of kind "task_started" becomes "message:task_started", while other events keep
      // their type, as in "task.started".
      if (envelope.type == kEventMessageDone) {
        out.push_back("message:" + envelope.payload->at("metadata").value("message_kind", std::string()));
      } else {
        out.push_back(envelope.type);
      }
    }
    return out;
  }
  int64_t Count(std::string_view sql, const std::vector<store::Arg>& args = {}) {
    return store::sqltest::QueryInt(ts_, sql, args);
  }
  void Exec(std::string_view sql, const std::vector<store::Arg>& args = {}) { store::sqltest::ExecSQL(ts_, sql, args); }

  // The order of these fields matters. The store is opened with the clock and the areas are built
  // on the store, so each must come after what it uses. Members are destroyed in reverse, so
  // service_ goes first, while the runtime, publisher, runner and executor it points to still
  // exist.
  core::FakeClock clock_{store::kT0};
  store::TestStore ts_ = store::OpenTestStore(clock_);
  TestStoreAreas areas_{*ts_};
  std::string project_;
  // Counts the executions that really ran. As runner_ only holds what it is given, the count stays
  // 0 after a launch.
  CountingExecutor executor_;
  ManualTaskRunner approvals_;
  std::unique_ptr<Service> approver_;
  // Stands in for both the assignment and the planning; it records the requests it gets, and
  // SetAssign and SetPlan replace its answers.
  FakePlanningRuntime runtime_;
  RecordingPublisher events_;
  ManualTaskRunner runner_;
  std::unique_ptr<Service> service_;
};

TEST_F(TaskLaunchTest, APreparedTaskIsAssignedPlannedOnceAndLaunched) {
  auto view = Approve({TaskOf("task-a", "developer")});
  PrepareAndLaunch("task-a");

  // The exact sequence is checked: the assignment is announced before planning begins, the plan
  // message follows the stored subtasks, and the start is announced last.
  EXPECT_THAT(Events(), ElementsAre("message:task_assigned", "task.planning_subtasks", "task.subtasks_planned",
                                    "message:task_plan_ready", "message:task_started", "task.started"));
  auto task = StoredTask("task-a");
  EXPECT_EQ(task.status, "running");
  EXPECT_EQ(task.assigned_agent_id, "developer");
  EXPECT_EQ(task.waiting_reason, "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM subtasks WHERE task_id = 'task-a'"), 1);

  auto requests = runtime_.PlanRequests();
  ASSERT_THAT(requests, SizeIs(1));
  EXPECT_EQ(requests[0].user_id, "u1");
  EXPECT_EQ(requests[0].conversation.id, "cs-1");
  EXPECT_EQ(requests[0].workflow.id, view.workflow.id);
  EXPECT_EQ(requests[0].task.id, "task-a");
  EXPECT_EQ(requests[0].task.goal, "目标 task-a");
  EXPECT_FALSE(requests[0].answer.has_value());
  // Read from the stored chat message rather than the event, which shows that the plan's summary
  // was written to the conversation.
  auto plan_text = store::sqltest::QueryText(ts_,
                                             "SELECT json_extract(message_json, '$.content') FROM chat_messages "
                                             "WHERE json_extract(metadata, '$.message_kind') = 'task_plan_ready'");
  EXPECT_EQ(plan_text, "先做再报");

  auto runs = RunsOf("task-a");
  ASSERT_THAT(runs, SizeIs(1));
  const auto& run = runs[0];
  EXPECT_THAT(run.id, ::testing::StartsWith("run-"));
  EXPECT_EQ(run.kind, "task_execution");
  EXPECT_EQ(run.status, "running");
  EXPECT_EQ(run.context_id, task.context_id);
  EXPECT_EQ(run.agent_id, "developer");
  EXPECT_EQ(run.agent_name, "developer");
  EXPECT_EQ(run.conversation_id, "cs-1");
  EXPECT_EQ(run.workflow_id, view.workflow.id);
  // Empty because no answered question led to this run; a run that continues after an answer is
  // found through this field.
  EXPECT_EQ(run.source_interaction_id, "");
  // The claim and the store must name the same run, since later steps find the run to end through
  // the current attempt.
  EXPECT_EQ(service_->Claims().CurrentAttempt("task-a").run_id, run.id);
  EXPECT_EQ(runner_.Pending(), 1u) << "the execution is started";
  EXPECT_EQ(executor_.calls, 0);

  // Its subtasks are stored: another preparation neither plans nor writes.
  events_.Clear();
  auto again = Prepare("task-a");
  ASSERT_TRUE(again) << again.error().Message();
  // An equal revision shows that the repeated preparation left the task's row alone, which the
  // event check by itself could not prove.
  EXPECT_EQ(again->revision, task.revision);
  EXPECT_THAT(runtime_.PlanRequests(), SizeIs(1));
  EXPECT_THAT(Events(), IsEmpty());
}

// A robot task asks for an assignment at every preparation, but its subtasks are planned once.
// Round one assigns r1 and plans; round two gets r1 again and changes nothing; round three gets r2
// and only reassigns. That makes three assignment requests and one plan request.
TEST_F(TaskLaunchTest, ARobotTaskIsAssignedAgainOnEveryAttempt) {
  Approve({TaskOf("task-r", "robot")});
  struct Step {
    std::string robot;
    std::vector<std::string> want_events;
  };
  const std::vector<Step> steps = {
      {"r1", {"message:task_assigned", "task.planning_subtasks", "task.subtasks_planned", "message:task_plan_ready"}},
      {"r1", {}},
      {"r2", {"message:task_reassigned"}},
  };
  for (const auto& step : steps) {
    runtime_.SetAssign([&](const TaskAssignmentRequest&) -> core::Result<TaskAssignment> {
      return TaskAssignment{"robot:" + step.robot, step.robot};
    });
    events_.Clear();
    // Taken before the preparation so that the round with no expected events can also prove that
    // nothing was written.
    const int64_t before = StoredTask("task-r").revision;
    auto task = Prepare("task-r");
    ASSERT_TRUE(task) << task.error().Message();
    EXPECT_EQ(task->assigned_agent_id, "robot:" + step.robot);
    EXPECT_EQ(task->assigned_robot_id, step.robot);
    EXPECT_EQ(Events(), step.want_events) << step.robot;
    if (step.want_events.empty()) {
      EXPECT_EQ(task->revision, before) << "unchanged";
    }
  }
  EXPECT_THAT(runtime_.AssignmentRequests(), SizeIs(3));
  EXPECT_THAT(runtime_.PlanRequests(), SizeIs(1));
}

TEST_F(TaskLaunchTest, APlannerWithoutSummaryPlansThroughPlanTaskAndWritesNoPlanMessage) {
  Approve({TaskOf("task-a", "developer")});
  // Declared before the service that points to it, so it is destroyed after that service.
  FakeAssigningPlanner planner;
  auto service = NewService(&planner, &runner_, &events_);
  PrepareAndLaunch("task-a", service.get());

  EXPECT_THAT(planner.PlanRequests(), SizeIs(1));
  EXPECT_EQ(StoredTask("task-a").status, "running");
  EXPECT_THAT(Events(), ElementsAre("message:task_assigned", "task.planning_subtasks", "task.subtasks_planned",
                                    "message:task_started", "task.started"));
  // The event list shows only that no plan message was published; this count shows that none was
  // stored either.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_messages WHERE json_extract(metadata, '$.message_kind') = "
                  "'task_plan_ready'"),
            0);
}

TEST_F(TaskLaunchTest, TasksWithoutAFreeAgentRobotOrCapabilityWait) {
  Approve({TaskOf("task-1", "developer"), TaskOf("task-2", "robot"), TaskOf("task-3", "developer"),
           TaskOf("task-4", "robot"), TaskOf("task-5", "developer"), TaskOf("task-holder", "robot")});
  // This task already has robot r9 when its case runs, yet it must still wait, because an earlier
  // robot assignment does not replace the new one each attempt needs.
  ASSERT_TRUE(
      store::TaskAssignments(*ts_).AssignTask("task-2", StoredTask("task-2").revision, "robot:r9", "r9", clock_.Now()));
  // Gives r1 to a task that is never launched, so that the planner's offer of r1 to task-4
  // collides with an assignment already in the store.
  ASSERT_TRUE(store::TaskAssignments(*ts_).AssignTask("task-holder", StoredTask("task-holder").revision, "robot:r1",
                                                      "r1", clock_.Now()));
  FakePlanner plain;
  FakeAssigningPlanner assigning;
  // The result is captured by value, because the closure is called later, during the launch, when
  // the argument passed here no longer exists.
  auto answer = [&](core::Result<TaskAssignment> result) {
    assigning.SetAssign([result](const TaskAssignmentRequest&) { return result; });
  };
  struct Case {
    const char* name;
    Planner* planner;
    std::function<void()> arrange;
    std::string task;
  };
  const std::vector<Case> cases = {
      {"no assignment capability", &plain, nullptr, "task-1"},
      {"robot task without assignment capability", &plain, nullptr, "task-2"},
      {"nothing suitable free", &assigning,
       [&] { answer(core::Fail(core::Error::Wrap("没有空闲的 Agent", ErrTaskWaitingResource))); }, "task-3"},
      {"robot reserved by another task", &assigning, [&] { answer(TaskAssignment{"robot:r1", "r1"}); }, "task-4"},
      {"task busy", &assigning, [&] { answer(core::Fail(ErrTaskBusy)); }, "task-5"},
  };
  for (const auto& c : cases) {
    if (c.arrange) c.arrange();
    events_.Clear();
    // The planner is handed over when a service is created, so each case builds its own. The store
    // is shared, which is why every case uses a different task.
    auto service = NewService(c.planner, &runner_, &events_);
    PrepareAndLaunch(c.task, service.get());
    auto task = StoredTask(c.task);
    EXPECT_EQ(task.status, "pending") << c.name;
    EXPECT_EQ(task.waiting_reason, "waiting_resource") << c.name;
    // The single event shows that the launch stopped at the assignment: no task was announced as
    // assigned and no planning began.
    EXPECT_THAT(Events(), ElementsAre("task.waiting")) << c.name;
    // The reservation has to be given back, or a later pass could not reserve the waiting task
    // again.
    EXPECT_FALSE(service->Claims().Reserved(c.task)) << c.name;
    EXPECT_THAT(RunsOf(c.task), IsEmpty()) << c.name;
  }
  EXPECT_THAT(plain.PlanRequests(), IsEmpty());
  EXPECT_THAT(assigning.PlanRequests(), IsEmpty());
  EXPECT_EQ(runner_.Pending(), 0u);
}

TEST_F(TaskLaunchTest, ASecondWorkspaceWriterWaitsForTheKey) {
  Approve({TaskOf("task-w1", "developer", kWorkspaceWrite), TaskOf("task-w2", "developer", kWorkspaceWrite),
           TaskOf("task-free", "developer")});
  // The key is built from the project id, so writers in the same project meet on it.
  const std::string key = "workspace:" + project_;
  PrepareAndLaunch("task-w1");
  ASSERT_EQ(StoredTask("task-w1").status, "running");
  EXPECT_EQ(service_->Claims().ResourceOwner(key), "task-w1");

  events_.Clear();
  PrepareAndLaunch("task-w2");
  auto waiting = StoredTask("task-w2");
  EXPECT_EQ(waiting.status, "pending");
  EXPECT_EQ(waiting.waiting_reason, "waiting_resource");
  // Only the last event is compared; what the preparation published before the key was refused is
  // left open here.
  EXPECT_EQ(Events().back(), "task.waiting");
  EXPECT_FALSE(service_->Claims().Reserved("task-w2"));
  // Releasing the refused task must not take the key from the task that holds it.
  EXPECT_EQ(service_->Claims().ResourceOwner(key), "task-w1");

  PrepareAndLaunch("task-free");
  EXPECT_EQ(StoredTask("task-free").status, "running") << "a task without the key runs beside the writer";
}

TEST_F(TaskLaunchTest, AWorkflowPausedWhilePlanningKeepsItsTaskPendingWithItsKey) {
  auto view = Approve({TaskOf("task-w", "developer", kWorkspaceWrite)});
  // The pause happens inside the planner call, after the launch was handed its copy of the
  // workflow. A launch that trusted that copy would start a task in a paused workflow.
  FakePlanner::PlanFunc plan = [&](const TaskPlanRequest&) -> core::Result<TaskPlanResult> {
    // Read afresh because the transition below needs the workflow's current revision.
    auto workflow = StoredWorkflow(view.workflow.id);
    EXPECT_TRUE(store::Workflows(*ts_).TransitionWorkflowWithReason(workflow.id, workflow.revision, "paused", "",
                                                                    clock_.Now()));
    return TaskPlanResult{"计划", {store::SubTaskDraft{"", "agent_step", "写代码", {}, {}, {}}}};
  };
  runtime_.SetPlan(plan);
  PrepareAndLaunch("task-w");

  EXPECT_EQ(StoredTask("task-w").status, "pending");
  // The plan made during the pause is kept, so the subtasks exist although the task never started.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM subtasks WHERE task_id = 'task-w'"), 1);
  EXPECT_FALSE(service_->Claims().Reserved("task-w"));
  // The reservation and the resource key are separate claims: the first is released here while the
  // second stays with the pending task.
  EXPECT_EQ(service_->Claims().ResourceOwner("workspace:" + project_), "task-w");
  EXPECT_THAT(RunsOf("task-w"), IsEmpty());
  EXPECT_THAT(Events(), Not(Contains("task.started")));
  EXPECT_EQ(runner_.Pending(), 0u);
}

TEST_F(TaskLaunchTest, ALaunchThatCannotStartEndsItsRun) {
  Approve({TaskOf("task-a", "developer"), TaskOf("task-b", "developer"), TaskOf("task-c", "developer")});
  // Launched before any trigger exists, and its first run is then ended, so that the third case
  // can ask for a next run of a task that is already running.
  PrepareAndLaunch("task-c");
  ASSERT_EQ(StoredTask("task-c").status, "running");
  ASSERT_TRUE(store::Runs(*ts_).EndRunSession(RunsOf("task-c")[0].id, "completed", clock_.Now()));
  // RAISE(ABORT) makes the refused statement fail and undoes its changes. The condition looks only
  // at a new status of 'running', so the updates made while preparing the task still go through.
  const std::string refuse_task_start =
      "CREATE TRIGGER refuse_task_start BEFORE UPDATE OF status ON tasks WHEN NEW.status = 'running' "
      "BEGIN SELECT RAISE(ABORT, 'task start refused'); END";
  // This refuses only an update to 'running'. Creating a run and marking it failed remain
  // possible, which is how a refused run can end up stored with an error.
  const std::string refuse_run_start =
      "CREATE TRIGGER refuse_run_start BEFORE UPDATE OF status ON run_sessions WHEN NEW.status = 'running' "
      "BEGIN SELECT RAISE(ABORT, 'run start refused'); END";
  struct Case {
    const char* name;
    std::string trigger;
    std::string task;
    std::function<void()> launch;
    std::string want_status;
    std::string want_reason;
    std::string want_run_error;
  };
  // The state left behind depends on how far the launch came. A task that could not be set running
  // stays pending with its planning reason, one whose first run could not start is paused, and one
  // that was already running keeps that status.
  const std::vector<Case> cases = {
      {"task cannot run", refuse_task_start, "task-a", [&] { PrepareAndLaunch("task-a"); }, "pending",
       "planning_subtasks", "Task 状态启动失败"},
      {"run cannot start", refuse_run_start, "task-b", [&] { PrepareAndLaunch("task-b"); }, "paused",
       "run_start_failed", "Task 运行启动失败"},
      {"next run cannot start", refuse_run_start, "task-c",
       [&] {
         // The task is already running, so the next run is launched directly instead of going
         // through reservation and preparation again.
         auto task = StoredTask("task-c");
         auto launched = Access::LaunchRunningTask(*service_, kCtx, "u1", StoredWorkflow(task.workflow_id), task);
         EXPECT_FALSE(launched);
       },
       "running", "", "Task 运行启动失败"},
  };
  for (const auto& c : cases) {
    Exec(c.trigger);
    // The runner still holds task-c's first execution and task-c already has one run, so both
    // checks compare with the counts before the launch. For task-c the runs go from 1 to 2 while
    // the pending count stays at 1.
    const size_t pending = runner_.Pending();
    const size_t runs_before = RunsOf(c.task).size();
    events_.Clear();
    c.launch();
    auto task = StoredTask(c.task);
    EXPECT_EQ(task.status, c.want_status) << c.name;
    EXPECT_EQ(task.waiting_reason, c.want_reason) << c.name;
    auto runs = RunsOf(c.task);
    ASSERT_EQ(runs.size(), runs_before + 1) << c.name;
    int failed = 0;
    for (const auto& run : runs) {
      // Skips task-c's earlier completed run, so that only the run created by this case is checked
      // for its error and end time.
      if (run.status != "failed") continue;
      ++failed;
      EXPECT_EQ(run.error, c.want_run_error) << c.name;
      EXPECT_TRUE(run.ended_at.has_value()) << c.name;
    }
    EXPECT_EQ(failed, 1) << c.name;
    EXPECT_THAT(Events(), Not(Contains("task.started"))) << c.name;
    EXPECT_EQ(runner_.Pending(), pending) << c.name << ": nothing executes";
    // Each trigger must be gone before the next case. If refuse_task_start stayed, task-b would be
    // stopped at the task's start and never reach the refused run, and creating refuse_run_start
    // twice would fail.
    Exec("DROP TRIGGER " + std::string(c.trigger == refuse_task_start ? "refuse_task_start" : "refuse_run_start"));
  }
  EXPECT_FALSE(service_->Claims().Reserved("task-a"));
  EXPECT_FALSE(service_->Claims().Reserved("task-b"));
}

TEST_F(TaskLaunchTest, EachSubtaskRunsInARunOfItsOwn) {
  Approve({TaskOf("task-a", "developer")});
  PrepareAndLaunch("task-a");
  auto task = StoredTask("task-a");
  auto workflow = StoredWorkflow(task.workflow_id);
  // Two rounds on top of the first launch give the three runs, and the three held executions,
  // expected at the end.
  for (int next = 0; next < 2; ++next) {
    // The execution ends each run before the task's next one starts.
    ASSERT_TRUE(
        store::Runs(*ts_).EndRunSession(service_->Claims().CurrentAttempt("task-a").run_id, "completed", clock_.Now()));
    auto launched = Access::LaunchRunningTask(*service_, kCtx, "u1", workflow, task);
    ASSERT_TRUE(launched) << launched.error().Message();
  }

  auto runs = RunsOf("task-a");
  ASSERT_THAT(runs, SizeIs(3));
  std::set<std::string> ids;
  for (const auto& run : runs) {
    ids.insert(run.id);
    EXPECT_EQ(run.kind, "task_execution");
    EXPECT_EQ(run.context_id, task.context_id);
    EXPECT_EQ(run.agent_id, "developer");
    // The earlier runs were ended in the loop, so only the current attempt's run is still expected
    // to be running.
    if (run.id == service_->Claims().CurrentAttempt("task-a").run_id) {
      EXPECT_EQ(run.status, "running");
    }
  }
  // Three different ids show that each launch created a run instead of reopening an ended one.
  EXPECT_THAT(ids, SizeIs(3));
  EXPECT_TRUE(ids.contains(service_->Claims().CurrentAttempt("task-a").run_id));
  EXPECT_EQ(runner_.Pending(), 3u);
}

TEST_F(TaskLaunchTest, AnAnswerContinuesThePausedTaskOnce) {
  auto view = Approve({TaskOf("task-a", "developer")});
  PrepareAndLaunch("task-a");
  auto first = RunsOf("task-a");
  ASSERT_THAT(first, SizeIs(1));
  // The lines from here to the answer set up by hand the state of an execution that stopped to
  // ask: its run has ended, the task is paused for input and the question is stored.
  ASSERT_TRUE(store::Runs(*ts_).EndRunSession(first[0].id, "completed", clock_.Now()));
  auto running = StoredTask("task-a");
  auto paused = store::Workflows(*ts_).TransitionTask("task-a", running.revision, "paused", "waiting_input", "",
                                                      core::Json(), clock_.Now());
  ASSERT_TRUE(paused) << paused.error().Message();

  store::Interaction question;
  question.id = "ix-1";
  question.session_id = "cs-1";
  question.workflow_id = view.workflow.id;
  question.task_id = "task-a";
  // The question is tied to the revision that the pause produced, and the answer is given against
  // that same revision.
  question.source_revision = paused->revision;
  question.type = "input";
  question.status = "pending";
  question.payload = "{}";
  question.created_at = clock_.Now();
  ASSERT_TRUE(store::Interactions(*ts_).CreateInteraction(question));
  ASSERT_TRUE(
      store::Interactions(*ts_).AnswerInteractionAtRevision("ix-1", R"({"ok":true})", paused->revision, clock_.Now()));
  auto answer = store::Interactions(*ts_).GetInteraction("ix-1");
  ASSERT_TRUE(answer) << answer.error().Message();

  auto workflow = StoredWorkflow(view.workflow.id);
  auto launched = Access::LaunchReservedTask(*service_, kCtx, "u1", workflow, *paused, *answer);
  ASSERT_TRUE(launched) << launched.error().Message();
  EXPECT_EQ(StoredTask("task-a").status, "running");
  // The new run is looked up by the question's id, which proves that the launch recorded the
  // answer it continues from.
  auto continuation = store::Runs(*ts_).GetRunSessionBySourceInteraction("ix-1");
  ASSERT_TRUE(continuation) << continuation.error().Message();
  EXPECT_EQ(continuation->status, "running");
  EXPECT_EQ(continuation->context_id, paused->context_id);
  EXPECT_EQ(service_->Claims().CurrentAttempt("task-a").run_id, continuation->id);

  // Repeats the call with the same paused copy although the task is running by now. It must be
  // refused as busy, leaving the first run and one continuation, so an answer delivered twice does
  // not execute twice.
  auto again = Access::LaunchReservedTask(*service_, kCtx, "u1", workflow, *paused, *answer);
  ASSERT_FALSE(again);
  EXPECT_TRUE(core::Is(again.error(), ErrTaskBusy)) << again.error().Message();
  EXPECT_THAT(RunsOf("task-a"), SizeIs(2));
  EXPECT_EQ(runner_.Pending(), 2u);
}

TEST_F(TaskLaunchTest, APlanningQuestionOrCancellationOnlyReleasesTheTask) {
  Approve({TaskOf("task-q", "developer"), TaskOf("task-c", "developer")});
  struct Case {
    const char* name;
    std::string task;
    FakePlanner::PlanFunc plan;
    // The events a case must end with. Those of the assignment come earlier and are not listed.
    std::vector<std::string> want_tail;
  };
  const std::vector<Case> cases = {
      {"question",
       "task-q",
       [](const TaskPlanRequest&) -> core::Result<TaskPlanResult> {
         return core::Fail(core::Error::Wrap("规划需要用户回答", ErrTaskWaitingInput));
       },
       {"task.planning_subtasks", "task.waiting_input"}},
      {"cancelled",
       "task-c",
       [&](const TaskPlanRequest& request) -> core::Result<TaskPlanResult> {
         // Cancels the attempt while its own planning call is still in progress, then returns the
         // error a cancelled planner would give.
         service_->CancelTaskAttempt(request.task.id);
         return core::Fail(core::ErrCanceled);
       },
       {"task.planning_subtasks"}},
  };
  for (const auto& c : cases) {
    runtime_.SetPlan(c.plan);
    events_.Clear();
    PrepareAndLaunch(c.task);
    auto events = Events();
    // Guards the subtraction below: with one event and an expected tail of two, end() - 2 would
    // point before the beginning of the vector.
    ASSERT_GE(events.size(), c.want_tail.size()) << c.name;
    EXPECT_EQ(std::vector<std::string>(events.end() - c.want_tail.size(), events.end()), c.want_tail) << c.name;
    auto task = StoredTask(c.task);
    EXPECT_EQ(task.status, "pending") << c.name;
    // Both cases leave the reason set when planning began. The question is told apart only by its
    // "task.waiting_input" event, while nothing follows the planning event after a cancellation.
    EXPECT_EQ(task.waiting_reason, "planning_subtasks") << c.name;
    EXPECT_FALSE(service_->Claims().Reserved(c.task)) << c.name;
  }
  EXPECT_EQ(runner_.Pending(), 0u);
}

TEST_F(TaskLaunchTest, APlanningFailureFailsTheTask) {
  struct Case {
    const char* name;
    std::string task;
    FakePlanner::PlanFunc plan;
    std::string want_reason;
  };
  // The planner's own error text becomes the task's reason. A plan without subtasks fails although
  // the planner reported success, and its reason is the store's invalid-state message.
  const std::vector<Case> cases = {
      {"planner error", "task-e",
       [](const TaskPlanRequest&) -> core::Result<TaskPlanResult> { return core::Fail("规划失败"); }, "规划失败"},
      {"invalid subtasks", "task-v",
       [](const TaskPlanRequest&) -> core::Result<TaskPlanResult> { return TaskPlanResult{"空计划", {}}; },
       store::ErrInvalidState.Message()},
  };
  for (const auto& c : cases) {
    // A workflow each: the failed task ends its workflow.
    Approve({TaskOf(c.task, "developer")});
    runtime_.SetPlan(c.plan);
    PrepareAndLaunch(c.task);
    auto task = StoredTask(c.task);
    EXPECT_EQ(task.status, "failed") << c.name;
    EXPECT_EQ(task.waiting_reason, c.want_reason) << c.name;
    EXPECT_THAT(Events(), Contains("task.failed")) << c.name;
    // A planning error must not be taken for a lack of resources, which would leave the task
    // pending to be tried again.
    EXPECT_THAT(Events(), Not(Contains("task.waiting"))) << c.name;
    EXPECT_THAT(Events(), Not(Contains("task.started"))) << c.name;
    EXPECT_FALSE(service_->Claims().Reserved(c.task)) << c.name;
    // The rejected plan must leave no subtask rows behind.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM subtasks WHERE task_id = ?", {c.task}), 0) << c.name;
    EXPECT_THAT(RunsOf(c.task), IsEmpty()) << c.name;
  }
}

TEST_F(TaskLaunchTest, AReservationGoneBeforePreparationDoesNothing) {
  Approve({TaskOf("task-a", "developer")});
  auto task = StoredTask("task-a");
  // Called directly, since the PrepareAndLaunch helper would reserve the task first.
  Access::PrepareAndLaunchTask(*service_, kCtx, "u1", StoredWorkflow(task.workflow_id), task);
  // The missing reservation is noticed before the planner is asked for anything, and the unchanged
  // revision below shows that the task was not written.
  EXPECT_THAT(runtime_.AssignmentRequests(), IsEmpty());
  EXPECT_THAT(Events(), IsEmpty());
  EXPECT_EQ(StoredTask("task-a").revision, task.revision);
}

}  // namespace
}  // namespace talveron::workflow
