/*
 * Checks what the workflow service leaves behind when task runs end: rows in the store, published
 * events, milestones, claims and resumed conversations. Tests seed workflows from drafts and then
 * either push one run through Execute or call the settling entry points directly. A follow-up run
 * launched by the service only queues on the manual runner, so a test can inspect the state in
 * between before it calls RunAll. Table-driven tests share one database, one event recorder and
 * one set of claims across their cases. Their cases therefore use distinct ids and stop the
 * previous workflow before the next one is seeded.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <thread>

#include "internal/store/assignment.h"
#include "internal/store/errors.h"
#include "internal/store/projects.h"
#include "internal/store/proposals.h"
#include "internal/store/robot_executions.h"
#include "internal/store/runs.h"
#include "internal/store/sql_testing.h"
#include "internal/store/store_testing.h"
#include "internal/workflow/errors.h"
#include "internal/workflow/service.h"
#include "internal/workflow/service_testing.h"
#include "internal/workflow/started_runs_testing.h"
#include "internal/workflow/workflow_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::workflow {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Access = ServiceTestAccess;

// The id is kept as given and later lookups such as StoredSubTask find the subtask under it, so
// the workflows seeded within one test need different ids.
store::SubTaskDraft Step(const std::string& id, std::string_view kind = store::kSubTaskKindAgentStep) {
  return store::SubTaskDraft{id, std::string(kind), "做 " + id, {}, {}, {}};
}

store::TaskDraft TaskOf(const std::string& id, std::vector<store::SubTaskDraft> subtasks) {
  store::TaskDraft task;
  task.id = id;
  task.required_role = "developer";
  task.goal = "目标 " + id;
  task.subtasks = std::move(subtasks);
  return task;
}

// The started-runs fixture with a scripted executor, a resumer and, in
// place of its thread, a runner that runs jobs only when told. Workflows
// are stored directly from a plan.
class TaskCompletionTest : public StartedRunsTest {
 protected:
  // The service gets pointers to fixture members, so a test can replace executor_.reply or read
  // what was recorded while the service is in use.
  void AddDeps(Deps& deps) override {
    deps.executor = &executor_;
    deps.conversation_resumer = &resumer_;
    deps.runner = &jobs_;
  }

  // Moves only the task, using the revision just read from the store. No run is created and the
  // subtasks keep their state. It has to come after Seed and before Execute, which passes on the
  // task as it is stored.
  void Start(const std::string& task_id) {
    auto task = StoredTask(task_id);
    auto running =
        store::Workflows(*ts_).TransitionTask(task.id, task.revision, "running", "", "", core::Json(), clock_.Now());
    ASSERT_TRUE(running) << running.error().Message();
  }

  // One run of the task on a stored running run; answers the run as it ended.
  store::RunSession Execute(const std::string& task_id, const core::Context& ctx = core::Context::Background()) {
    auto task = StoredTask(task_id);
    auto workflow = store::Workflows(*ts_).GetWorkflow(task.workflow_id);
    EXPECT_TRUE(workflow);
    store::RunSession run;
    // The counter belongs to the fixture, so run ids stay distinct when a test calls Execute once
    // per case: run-1, run-2 and so on.
    run.id = "run-" + std::to_string(++runs_);
    run.conversation_id = "cs-1";
    run.workflow_id = task.workflow_id;
    run.task_id = task.id;
    run.kind = "task_execution";
    run.context_id = task.context_id;
    run.agent_id = task.assigned_agent_id;
    run.status = "running";
    auto created = store::Runs(*ts_).CreateRunSession(run);
    EXPECT_TRUE(created) << created.error().Message();
    // The run was stored as running already, so this enters the service after the point where a
    // launch would reserve the task and queue a job. It executes on the calling thread, and the
    // run is read again afterwards because the local copy still says "running".
    Access::ExecuteTask(*service_, ctx, "u1", std::nullopt, *workflow, task, run);
    auto ended = store::Runs(*ts_).GetRunSession(run.id);
    EXPECT_TRUE(ended);
    return *ended;
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A missing row
  // gives a default task, so the caller's own checks fail instead of an empty result being
  // dereferenced. The streamed message is evaluated only on failure, so error() is not called on a
  // success.
  store::Task StoredTask(const std::string& id) {
    auto task = store::Workflows(*ts_).GetTask(id);
    EXPECT_TRUE(task) << id << ": " << task.error().Message();
    return task ? *task : store::Task{};
  }
  store::SubTask StoredSubTask(const std::string& id) {
    auto subtask = store::Workflows(*ts_).GetSubTask(id);
    EXPECT_TRUE(subtask) << id << ": " << subtask.error().Message();
    return subtask ? *subtask : store::SubTask{};
  }
  store::Workflow StoredWorkflow(const std::string& id) {
    auto workflow = store::Workflows(*ts_).GetWorkflow(id);
    EXPECT_TRUE(workflow) << workflow.error().Message();
    return workflow ? *workflow : store::Workflow{};
  }
  std::string ProjectMode() {
    return store::sqltest::QueryText(ts_, "SELECT mode FROM projects WHERE id = ?", {project_});
  }
  // Writes the columns directly, without the store's transitions and without touching the
  // revision. This lets a test set up combinations of status and reason that would otherwise need
  // a whole course of runs.
  void SetSubTask(const std::string& id, const std::string& status, const std::string& reason = "") {
    store::sqltest::ExecSQL(ts_, "UPDATE subtasks SET status = ?, waiting_reason = ? WHERE id = ?",
                            {status, reason, id});
  }

  // The published event types without the conversation messages.
  std::vector<std::string> EventTypes() const {
    std::vector<std::string> types;
    for (const auto& type : events_.Types()) {
      if (type != "message.done") types.push_back(type);
    }
    return types;
  }
  std::vector<std::string> Milestones() const { return events_.Milestones(); }

  ManualTaskRunner jobs_;
  ScriptedExecutor executor_;
  RecordingResumer resumer_;
  int runs_ = 0;
};

// Covers the whole chain: three steps, three runs, then the task and its workflow complete. Only
// the first run is made by the test; the service creates the other two.
TEST_F(TaskCompletionTest, EachAgentStepGetsARunAndTheLastRunCompletesTheTaskAndTheWorkflow) {
  RecordingResumer late;
  service_->SetConversationResumer(&late);
  const std::string wf = Seed({TaskOf("t-1", {Step("a1"), Step("a2"), Step("a3")})});
  Start("t-1");
  events_.Clear();

  // The first run launches the next one when it ends, on the runner.
  auto first = Execute("t-1");
  EXPECT_EQ(first.status, "completed");
  // Exactly one job is queued, the run for a2. The run for a3 does not exist yet; it is queued
  // when a2's run ends, so the single RunAll below also has to carry out jobs that are added while
  // it works.
  EXPECT_EQ(jobs_.Pending(), 1u);
  jobs_.RunAll();

  ASSERT_EQ(executor_.seen.size(), 3u);
  std::set<std::string> run_ids;
  for (size_t i = 0; i < 3; ++i) {
    const std::string step = "a" + std::to_string(i + 1);
    const auto& execution = executor_.seen[i];
    ASSERT_EQ(execution.subtasks.size(), 1u) << step;
    EXPECT_EQ(execution.subtasks[0].id, step);
    // The executor recorded the subtask as it was handed over, so it still reads "running" here
    // although the stored row checked further down is already completed.
    EXPECT_EQ(execution.subtasks[0].status, "running");
    EXPECT_EQ(execution.project.id, project_);
    EXPECT_EQ(execution.conversation.id, "cs-1");
    run_ids.insert(execution.run.id);
    auto run = store::Runs(*ts_).GetRunSession(execution.run.id);
    ASSERT_TRUE(run) << step;
    EXPECT_EQ(run->status, "completed") << step;
    EXPECT_EQ(run->error, "") << step;
    EXPECT_EQ(run->kind, "task_execution") << step;
    auto subtask = StoredSubTask(step);
    EXPECT_EQ(subtask.status, "completed");
    // The step's summary and evidence are stored together as one object. For a1 the text is
    // {"evidence":{"step":"a1"},"summary":"完成 a1"}.
    EXPECT_EQ(core::RawText(subtask.result),
              R"({"evidence":{"step":")" + step + R"("},"summary":"完成 )" + step + "\"}");
  }
  EXPECT_EQ(run_ids.size(), 3u);
  EXPECT_FALSE(service_->Claims().Reserved("t-1"));

  auto task = StoredTask("t-1");
  EXPECT_EQ(task.status, "completed");
  // The task takes its summary and evidence from the last step, a3; the results of a1 and a2
  // remain only on their subtasks.
  EXPECT_EQ(task.result_summary, "完成 a3");
  EXPECT_EQ(core::RawText(task.evidence), R"({"step":"a3"})");
  EXPECT_EQ(StoredWorkflow(wf).status, "completed");
  EXPECT_EQ(ProjectMode(), "development");
  // The order matters: a step is completed before the next one starts, and the task is announced
  // before its workflow.
  EXPECT_THAT(EventTypes(),
              ElementsAre("subtask.started", "subtask.completed", "subtask.started", "subtask.completed",
                          "subtask.started", "subtask.completed", "task.completed", "workflow.completed"));
  EXPECT_THAT(Milestones(), ElementsAre("task_completed/completed", "workflow_completed/completed"));
  EXPECT_THAT(late.summaries, ElementsAre(wf));
  EXPECT_THAT(resumer_.summaries, IsEmpty()) << "the resumer set later takes precedence";
}

TEST_F(TaskCompletionTest, ContinuingCompletesATaskOnlyWhenEverySubTaskIsDone) {
  struct Case {
    const char* name;
    std::vector<store::SubTaskDraft> subtasks;
    std::map<std::string, std::pair<std::string, std::string>> states;  // status and reason by subtask
    std::string want;
  };
  // A step counts as done when it is completed, or when it failed or stopped with a reason saying
  // that another step took its place. So c1, failed as "replaced_after_failure", does not hold the
  // task back, while e1, failed as "robot_execution_failed", does. An empty list does not count as
  // everything done: a task without subtasks stays running.
  const std::vector<Case> cases = {
      {"robot skill completed by its execution",
       {Step("b1"), Step("b2", store::kSubTaskKindRobotSkill)},
       {{"b1", {"completed", ""}}, {"b2", {"completed", ""}}},
       "completed"},
      {"failed step replaced",
       {Step("c1"), Step("c2")},
       {{"c1", {"failed", "replaced_after_failure"}}, {"c2", {"completed", ""}}},
       "completed"},
      {"stopped step revised",
       {Step("d1"), Step("d2")},
       {{"d1", {"stopped", "revised_after_failure"}}, {"d2", {"completed", ""}}},
       "completed"},
      {"failed step otherwise",
       {Step("e1"), Step("e2")},
       {{"e1", {"failed", "robot_execution_failed"}}, {"e2", {"completed", ""}}},
       "running"},
      {"no subtask", {}, {}, "running"},
  };
  for (const auto& c : cases) {
    const std::string task_id = std::string("t-") + c.name;
    Seed({TaskOf(task_id, c.subtasks)});
    Start(task_id);
    for (const auto& [id, state] : c.states) SetSubTask(id, state.first, state.second);
    events_.Clear();

    auto continued = Access::ContinueOrFinishTask(*service_, core::Context::Background(), task_id);
    ASSERT_TRUE(continued) << c.name << ": " << continued.error().Message();
    auto task = StoredTask(task_id);
    EXPECT_EQ(task.status, c.want) << c.name;
    if (c.want == "completed") {
      // No run reported anything in these cases, so the task gets a fixed summary and an empty
      // array as evidence instead of a step's result.
      EXPECT_EQ(task.result_summary, "所有 SubTask 已按真实结果完成") << c.name;
      EXPECT_EQ(core::RawText(task.evidence), "[]") << c.name;
      EXPECT_THAT(EventTypes(), ElementsAre("task.completed", "workflow.completed")) << c.name;
    } else {
      EXPECT_THAT(EventTypes(), IsEmpty()) << c.name;
    }
    // Each case ends its workflow, so the next one may be approved.
    store::sqltest::ExecSQL(ts_, "UPDATE workflows SET status = 'stopped'");
  }
}

// A robot step's run only has to get an execution started. The run then completes while the
// subtask stays running, linked to that execution. Without an execution, or with a link to a
// different one, the run and the task fail.
TEST_F(TaskCompletionTest, ARobotSkillRunLinksTheExecutionItsAgentStarted) {
  struct Case {
    const char* name;
    bool start_execution;
    // Empty links nothing. The bare prefix "rex-" stands for this case's own execution and is
    // replaced by its full id in the reply; another value is used as it is.
    std::string linked_before;  // what a reaction linked meanwhile
    std::string run_status;
    std::string run_error;
  };
  const std::vector<Case> cases = {
      {"started", true, "", "completed", ""},
      {"already linked by a reaction", true, "rex-", "completed", ""},
      {"no execution", false, "", "failed", "Robot Agent 未调用 robot.run 建立 Execution: 记录不存在"},
      {"linked to another execution", true, "rex-other", "failed", "关联 Robot Execution rex-"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string sub = "r" + std::to_string(++n);
    const std::string task_id = "t-" + sub;
    const std::string execution_id = "rex-" + sub;
    const std::string wf = Seed({TaskOf(task_id, {Step(sub, store::kSubTaskKindRobotSkill), Step(sub + "-next")})});
    Start(task_id);
    // The reply captures the loop's locals by reference. That holds because Execute runs it within
    // the same iteration and the next case assigns a new reply before it executes.
    executor_.reply = [&](const core::Context&, const TaskExecution& execution) -> core::Result<TaskResult> {
      const store::SubTask& subtask = execution.subtasks.at(0);
      if (c.start_execution) {
        store::RobotExecution started;
        started.id = execution_id;
        started.project_id = project_;
        started.workflow_id = wf;
        started.task_id = task_id;
        started.subtask_id = subtask.id;
        started.robot_id = "arm-1";
        started.request_key = "req-" + subtask.id;
        started.status = "running";
        started.revision = 1;
        started.created_at = started.updated_at = clock_.Now();
        EXPECT_TRUE(store::RobotExecutions(*ts_).SaveRobotExecution(started));
      }
      if (!c.linked_before.empty()) {
        const std::string ref = c.linked_before == "rex-" ? execution_id : c.linked_before;
        EXPECT_TRUE(store::Workflows(*ts_).AttachSubTaskExecution(subtask.id, subtask.revision, ref, clock_.Now()));
      }
      return TaskResult{"已下发", core::Json()};
    };

    auto run = Execute(task_id);
    EXPECT_EQ(run.status, c.run_status) << c.name;
    // Compares a prefix because the expected text in the table cannot contain the case's execution
    // id. The complete message of the fourth case is checked after the loop.
    EXPECT_THAT(run.error, ::testing::StartsWith(c.run_error)) << c.name;
    auto subtask = StoredSubTask(sub);
    auto task = StoredTask(task_id);
    // The end of the run is not the end of the step. The second subtask stays pending because the
    // first is still running on the robot, even though no run is active any more.
    if (c.run_status == "completed") {
      EXPECT_EQ(subtask.status, "running") << c.name;
      EXPECT_EQ(subtask.execution_ref, execution_id) << c.name;
      EXPECT_EQ(task.status, "running") << c.name;
      EXPECT_EQ(StoredSubTask(sub + "-next").status, "pending") << c.name << ": nothing else starts";
    } else {
      EXPECT_EQ(task.status, "failed") << c.name;
      EXPECT_EQ(task.waiting_reason, run.error) << c.name;
      EXPECT_EQ(subtask.status, "failed") << c.name;
      EXPECT_EQ(StoredSubTask(sub + "-next").status, "stopped") << c.name;
      EXPECT_EQ(StoredSubTask(sub + "-next").waiting_reason, "task_failed") << c.name;
    }
    store::sqltest::ExecSQL(ts_, "UPDATE workflows SET status = 'stopped'");
  }
  // The fourth case has sub "r4", so its execution is rex-r4, while the reply linked rex-other.
  // The message names both ids and the subtask's status. The row can still be read here because
  // the loop's cleanup changes only the workflows table.
  EXPECT_EQ(StoredTask("t-r4").waiting_reason,
            "关联 Robot Execution rex-r4（当前关联 rex-other，SubTask 状态 running）: 数据已被其他操作更新");
}

// Three tasks show how far one failure reaches: t-fail runs and fails, t-busy is already running
// and is left alone, and t-wait has not started and is stopped.
TEST_F(TaskCompletionTest, AFailedTaskFailsTheWorkflowStopsPendingWorkAndLeavesRunningTasksAlone) {
  const std::string wf = Seed(
      {TaskOf("t-fail", {Step("f1"), Step("f2")}), TaskOf("t-busy", {Step("g1")}), TaskOf("t-wait", {Step("h1")})});
  Start("t-fail");
  Start("t-busy");
  executor_.reply = [](const core::Context&, const TaskExecution&) -> core::Result<TaskResult> {
    return core::Fail("模型不可用");
  };

  auto run = Execute("t-fail");
  EXPECT_EQ(run.status, "failed");
  EXPECT_EQ(run.error, "模型不可用");
  auto failed = StoredTask("t-fail");
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.waiting_reason, "模型不可用");
  EXPECT_EQ(StoredSubTask("f1").status, "failed");
  EXPECT_EQ(StoredSubTask("f1").waiting_reason, "模型不可用");
  EXPECT_EQ(StoredSubTask("f2").status, "stopped");
  // The two reasons tell the causes apart: "task_failed" marks the remaining steps of the failed
  // task itself, "workflow_stopped" marks other tasks that had not started, together with their
  // steps.
  EXPECT_EQ(StoredSubTask("f2").waiting_reason, "task_failed");

  EXPECT_EQ(StoredTask("t-busy").status, "running");
  auto waiting = StoredTask("t-wait");
  EXPECT_EQ(waiting.status, "stopped");
  EXPECT_EQ(waiting.waiting_reason, "workflow_stopped");
  EXPECT_EQ(StoredSubTask("h1").status, "stopped");
  EXPECT_EQ(StoredSubTask("h1").waiting_reason, "workflow_stopped");

  auto workflow = StoredWorkflow(wf);
  EXPECT_EQ(workflow.status, "failed");
  EXPECT_EQ(workflow.reason, "task_failed");
  EXPECT_EQ(ProjectMode(), "development");
  // The events were not cleared beforehand, so the list also shows that seeding and starting add
  // nothing to it. The stopping of f2, t-wait and h1 is not announced separately.
  EXPECT_THAT(EventTypes(), ElementsAre("subtask.started", "task.failed", "workflow.failed"));
  EXPECT_THAT(Milestones(), ElementsAre("task_failed/failed", "workflow_failed/failed"));
  // A failed workflow is handed to the resumer once, just like a completed one, although t-busy is
  // still running.
  EXPECT_THAT(resumer_.summaries, ElementsAre(wf));
}

// Calls the settling step without a run before it. A paused workflow is not completed even when
// its tasks are, a workflow with no tasks is not taken for a finished one, and a pending task
// leads to one queued job.
TEST_F(TaskCompletionTest, SettlingLeavesPausedAndEmptyWorkflowsAloneAndSchedulesUnfinishedOnes) {
  struct Case {
    const char* name;
    std::vector<std::string> arrange;
    std::string want_status;
    size_t want_jobs;
  };
  const std::vector<Case> cases = {
      {"paused with every task completed",
       {"UPDATE tasks SET status = 'completed'", "UPDATE workflows SET status = 'paused' WHERE status = 'running'"},
       "paused",
       0},
      {"without tasks", {"DELETE FROM subtasks", "DELETE FROM tasks"}, "running", 0},
      {"with a pending task", {}, "running", 1},
  };
  for (const auto& c : cases) {
    const std::string wf = Seed({TaskOf(std::string("t-") + c.name, {Step(std::string("p-") + c.name)})});
    // The statements work on whole tables, so they also reach rows of earlier cases. Those
    // workflows are already stopped, and the condition on 'running' keeps the pause to the current
    // one.
    for (const auto& sql : c.arrange) store::sqltest::ExecSQL(ts_, sql);
    events_.Clear();
    Access::FinishOrSchedule(*service_, core::Context::Background(), "u1", wf);
    EXPECT_EQ(StoredWorkflow(wf).status, c.want_status) << c.name;
    EXPECT_EQ(jobs_.Pending(), c.want_jobs) << c.name;
    EXPECT_THAT(events_.Types(), IsEmpty()) << c.name;
    EXPECT_THAT(resumer_.summaries, IsEmpty()) << c.name;
    // Empties the queue so that a job does not count towards the next case's Pending. It comes
    // after the checks because a job that runs may change the state and publish events.
    jobs_.RunAll();
    store::sqltest::ExecSQL(ts_, "UPDATE workflows SET status = 'stopped'");
  }
}

// A question is not a failure: the executor returns an error, yet the run ends without error text,
// the task stays paused and the workflow keeps running.
TEST_F(TaskCompletionTest, AQuestionOfTheAgentPausesTheTaskAndCompletesTheRun) {
  struct Case {
    const char* name;
    std::string run_left;  // the run's status as the executor left it
    std::string run_status;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"run still running", "running", "completed", {"subtask.started", "task.waiting_input", "run.completed"}},
      {"run moved to wait", "waiting_input", "completed", {"subtask.started", "task.waiting_input", "run.completed"}},
      // Whoever ended the run announced it; it is not ended twice.
      {"run ended meanwhile", "cancelled", "cancelled", {"subtask.started", "task.waiting_input"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task_id = "t-ask" + std::to_string(++n);
    const std::string wf = Seed({TaskOf(task_id, {Step(task_id + "-q1"), Step(task_id + "-q2")})});
    Start(task_id);
    events_.Clear();
    executor_.reply = [&](const core::Context&, const TaskExecution& execution) -> core::Result<TaskResult> {
      // The question pauses the task and its subtask before the run returns.
      const auto& task = execution.task;
      // Reads the revision again because the task in the execution is a copy and the stored row
      // may have moved on since it was made.
      auto paused = store::Workflows(*ts_).TransitionTask(task.id, StoredTask(task.id).revision, "paused",
                                                          "waiting_input", "", core::Json(), clock_.Now());
      EXPECT_TRUE(paused) << paused.error().Message();
      if (c.run_left == "waiting_input") {
        EXPECT_TRUE(
            store::Runs(*ts_).TransitionRunStatus(execution.run.id, {"running"}, "waiting_input", clock_.Now()));
      } else if (c.run_left == "cancelled") {
        EXPECT_TRUE(store::Runs(*ts_).EndRunSession(execution.run.id, "cancelled", clock_.Now()));
      }
      // The error wraps ErrTaskWaitingInput, so it can be recognised by identity while its text is
      // free. That text must not turn up as the run's error, which is checked below.
      return core::Fail(core::Error::Wrap("等待用户回答", ErrTaskWaitingInput));
    };

    auto run = Execute(task_id);
    EXPECT_EQ(run.status, c.run_status);
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(StoredTask(task_id).status, "paused");
    EXPECT_EQ(StoredWorkflow(wf).status, "running");
    EXPECT_EQ(EventTypes(), c.events);
    EXPECT_THAT(Milestones(), ElementsAre("task_waiting_input/paused"));
    for (const auto& e : events_.Envelopes()) {
      // In the cancelled case no such event exists and the loop body checks nothing; the exact
      // event list above already covers its absence.
      if (e.type != "run.completed") continue;
      // The run as it ended, on its conversation.
      EXPECT_EQ(e.resource_type, "agent_run");
      EXPECT_EQ(e.resource_id, run.id);
      EXPECT_EQ(e.session_id, "cs-1");
      EXPECT_EQ(e.parent.run_id, run.id);
      ASSERT_NE(e.payload, nullptr);
      const core::Json& ended = e.payload->at("run");
      EXPECT_EQ(ended.value("status", ""), "completed");
      EXPECT_FALSE(ended.contains("error")) << "the error is empty";
    }
    store::sqltest::ExecSQL(ts_, "UPDATE workflows SET status = 'stopped'");
  }
}

// Two tasks of one workflow finish on two threads. The workflow may complete only after both have
// been announced, so whichever announcement comes last must settle it, and only once.
TEST_F(TaskCompletionTest, TasksCompletingAtOnceAnnounceThemselvesBeforeTheirWorkflow) {
  const std::string wf = Seed({TaskOf("t-a", {Step("a1")}), TaskOf("t-b", {Step("b1")})});
  Start("t-a");
  Start("t-b");
  events_.Clear();

  // The first task is completed but not yet announced while the last one
  // completes on another thread.
  events_.HoldNext("task.completed");
  std::jthread first([&] { Execute("t-a"); });
  // Declared after the thread and therefore destroyed before it. If the assertion below returns
  // early, the held publisher is released first; otherwise the jthread's destructor would wait for
  // a thread that is still blocked. On the normal path LetGo runs twice, so a second call has to
  // be harmless.
  struct LetGo {
    RecordingPublisher& events;
    ~LetGo() { events.LetGo(); }
  } let_go{events_};
  // Waits until t-a's thread is really blocked in its announcement. Without this t-b could finish
  // first, and the overlap under test would not occur.
  ASSERT_TRUE(events_.AwaitHeld());
  Execute("t-b");
  EXPECT_EQ(StoredTask("t-b").status, "completed");
  EXPECT_EQ(StoredWorkflow(wf).status, "running") << "the workflow waits for the first announcement";

  events_.LetGo();
  // The first thread settles the workflow after its announcement is released, so the state can be
  // checked only once it has ended.
  first.join();
  EXPECT_EQ(StoredWorkflow(wf).status, "completed");
  // Both step pairs come first because t-a is held only at its task event. The list does not tell
  // which task's completion is recorded first, only that the workflow follows both.
  EXPECT_THAT(EventTypes(), ElementsAre("subtask.started", "subtask.completed", "subtask.started", "subtask.completed",
                                        "task.completed", "task.completed", "workflow.completed"));
  EXPECT_THAT(Milestones(),
              ElementsAre("task_completed/completed", "task_completed/completed", "workflow_completed/completed"));
  EXPECT_THAT(resumer_.summaries, ElementsAre(wf));
}

TEST_F(TaskCompletionTest, AStoppedRunIsCancelledAndStopsTheSubTasksWithoutExecution) {
  struct Case {
    const char* name;
    bool cancel;        // the run's context is cancelled during the execution
    bool stop_task;     // the task is moved to "stopping" during the execution
    std::string first;  // the executed subtask afterwards
    std::string task;
  };
  // Cancelling only the context stops the step but leaves the task running, since nothing asked
  // the task itself to stop. With the task already "stopping", a result that still arrives is
  // kept, so the step is completed; the next step is not started and the task becomes stopped.
  const std::vector<Case> cases = {
      {"run cancelled", true, false, "stopped", "running"},
      {"task stopping", false, true, "completed", "stopped"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string prefix = "x" + std::to_string(++n);
    const std::string task_id = "t-" + prefix;
    Seed({TaskOf(task_id, {Step(prefix + "-1"), Step(prefix + "-2")})});
    Start(task_id);
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    executor_.reply = [&](const core::Context& run_ctx, const TaskExecution&) -> core::Result<TaskResult> {
      if (c.stop_task) {
        EXPECT_TRUE(store::Workflows(*ts_).TransitionTask(task_id, StoredTask(task_id).revision, "stopping",
                                                          "user_stopped", "", core::Json(), clock_.Now()));
      }
      if (c.cancel) {
        cancel();
        // Err() can be dereferenced here because cancel() has just been called on the context
        // Execute was given, from which the run's context takes its cancellation.
        return core::Fail(*run_ctx.Err());
      }
      return TaskResult{"完成", core::Json()};
    };

    auto run = Execute(task_id, ctx);
    // Holds in both cases: a run whose task is stopping ends as cancelled even though its executor
    // returned a result.
    EXPECT_EQ(run.status, "cancelled") << c.name;
    EXPECT_EQ(run.error, "Task 已停止") << c.name;
    auto first = StoredSubTask(prefix + "-1");
    EXPECT_EQ(first.status, c.first) << c.name;
    auto second = StoredSubTask(prefix + "-2");
    EXPECT_EQ(second.status, "stopped") << c.name;
    EXPECT_EQ(second.waiting_reason, "task_stopped") << c.name;
    auto task = StoredTask(task_id);
    EXPECT_EQ(task.status, c.task) << c.name;
    if (c.task == "stopped") {
      EXPECT_EQ(task.waiting_reason, "user_stopped") << c.name;
    }
    // Ends the context in the case that did not cancel it. In the first case this is the second
    // call, so cancelling has to be repeatable.
    cancel();
    store::sqltest::ExecSQL(ts_, "UPDATE workflows SET status = 'stopped'");
  }
}

// The same settling call is made twice, and only the state of t-open differs between them: a
// paused task still counts as active, a stopped one does not.
TEST_F(TaskCompletionTest, AStoppingWorkflowStopsOnceNoTaskIsActive) {
  const std::string wf = Seed({TaskOf("t-done", {Step("k1")}), TaskOf("t-open", {Step("k2")})});
  store::sqltest::ExecSQL(ts_, "UPDATE tasks SET status = 'completed' WHERE id = 't-done'");
  store::sqltest::ExecSQL(ts_, "UPDATE tasks SET status = 'paused' WHERE id = 't-open'");
  store::sqltest::ExecSQL(ts_, "UPDATE workflows SET status = 'stopping', reason = 'user_stopped'");
  // The key is held by a task that is already completed. That shows stopping the workflow also
  // gives back keys left over from tasks that ended earlier.
  ASSERT_TRUE(service_->Claims().ClaimResources({"workspace:a"}, "t-done"));

  Access::FinishOrSchedule(*service_, core::Context::Background(), "u1", wf);
  EXPECT_EQ(StoredWorkflow(wf).status, "stopping") << "a paused task holds the stop back";

  store::sqltest::ExecSQL(ts_, "UPDATE tasks SET status = 'stopped' WHERE id = 't-open'");
  Access::FinishOrSchedule(*service_, core::Context::Background(), "u1", wf);
  auto workflow = StoredWorkflow(wf);
  EXPECT_EQ(workflow.status, "stopped");
  EXPECT_EQ(workflow.reason, "user_stopped");
  EXPECT_EQ(ProjectMode(), "development");
  EXPECT_FALSE(service_->Claims().ResourceOwner("workspace:a").has_value());
  EXPECT_THAT(EventTypes(), ElementsAre("workflow.stopped"));
  // Unlike completion and failure, a stop asked for by the user does not resume the conversation.
  EXPECT_THAT(resumer_.summaries, IsEmpty());
}

// Takes one task through three obstacles in turn: reserved elsewhere, workspace held by another
// task, then free. The first two calls succeed without launching anything, so the claims and the
// queue show the outcome, not the returned status.
TEST_F(TaskCompletionTest, ContinuingReservesTheTaskAndClaimsItsKeysBeforeTheNextRun) {
  Seed({TaskOf("t-next", {Step("n1"), Step("n2")}), TaskOf("t-other", {Step("o1")})});
  // The requirement turns into the key "workspace:" plus the project id, built again below. The
  // update runs before Start so that the task is read with it from then on.
  store::sqltest::ExecSQL(ts_, R"(UPDATE tasks SET resource_requirements_json = '{"workspace_write":true}')");
  Start("t-next");
  SetSubTask("n1", "completed");
  // The other task only holds the workspace; it is not scheduled itself.
  store::sqltest::ExecSQL(ts_, "UPDATE tasks SET status = 'paused' WHERE id = 't-other'");
  const std::string key = "workspace:" + project_;

  // Reserved elsewhere: nothing is launched and the reservation stays.
  ASSERT_TRUE(service_->Claims().Reserve("t-next"));
  EXPECT_TRUE(Access::ContinueOrFinishTask(*service_, core::Context::Background(), "t-next"));
  // A reservation that was already there belongs to someone else, so the call must not release it
  // on its way out. The test gives it back itself before the next step.
  EXPECT_TRUE(service_->Claims().Reserved("t-next"));
  service_->Claims().Release("t-next");

  // Another task holds the workspace: the task waits, unreserved.
  ASSERT_TRUE(service_->Claims().ClaimResources({key}, "t-other"));
  EXPECT_TRUE(Access::ContinueOrFinishTask(*service_, core::Context::Background(), "t-next"));
  // Here the call made the reservation itself and has to undo it when the key is refused.
  // Otherwise every later attempt would find the task reserved.
  EXPECT_FALSE(service_->Claims().Reserved("t-next"));
  EXPECT_EQ(service_->Claims().ResourceOwner(key), "t-other");
  service_->Claims().ReleaseResources("t-other");

  // Free: the task claims the workspace and its next run is launched.
  ASSERT_TRUE(Access::ContinueOrFinishTask(*service_, core::Context::Background(), "t-next"));
  EXPECT_EQ(service_->Claims().ResourceOwner(key), "t-next");
  EXPECT_TRUE(service_->Claims().Reserved("t-next"));
  // The attempt names its run before the job has started, so a stop arriving in between already
  // has a run to refer to.
  EXPECT_FALSE(service_->Claims().CurrentAttempt("t-next").run_id.empty());
  ASSERT_EQ(jobs_.Pending(), 1u);
  jobs_.RunAll();
  // One execution in total confirms that neither of the two earlier calls launched a run, and it
  // is for n2 because n1 was set to completed above.
  ASSERT_EQ(executor_.seen.size(), 1u);
  EXPECT_EQ(executor_.seen[0].subtasks.at(0).id, "n2");
  EXPECT_EQ(StoredTask("t-next").status, "completed");
  EXPECT_FALSE(service_->Claims().Reserved("t-next"));
  EXPECT_FALSE(service_->Claims().ResourceOwner(key).has_value()) << "a completed task gives its keys back";
}

// While w1 is running, the task may neither finish nor go on to w2. The cases relink the same
// subtask one after another, so nothing is seeded again between them.
TEST_F(TaskCompletionTest, ARunningRobotSkillKeepsItsTaskWaitingForItsExecution) {
  Seed({TaskOf("t-robot", {Step("w1", store::kSubTaskKindRobotSkill), Step("w2")})});
  Start("t-robot");
  SetSubTask("w1", "running");
  struct Case {
    const char* name;
    std::string execution_ref;
    std::string execution_status;  // empty: no such execution stored
    bool ok;
  };
  const std::vector<Case> cases = {
      {"execution waits for its agent", "rex-wait", "waiting_agent", true},
      {"execution running", "rex-run", "running", true},
      {"execution record missing", "rex-gone", "", false},
  };
  for (const auto& c : cases) {
    store::sqltest::ExecSQL(ts_, "UPDATE subtasks SET execution_ref = ? WHERE id = 'w1'", {c.execution_ref});
    if (!c.execution_status.empty()) {
      store::RobotExecution execution;
      execution.id = c.execution_ref;
      execution.project_id = project_;
      execution.subtask_id = "w1";
      execution.robot_id = "arm-1";
      execution.request_key = "req-" + c.execution_ref;
      execution.status = c.execution_status;
      execution.revision = 1;
      execution.created_at = execution.updated_at = clock_.Now();
      ASSERT_TRUE(store::RobotExecutions(*ts_).SaveRobotExecution(execution));
    }
    auto continued = Access::ContinueOrFinishTask(*service_, core::Context::Background(), "t-robot");
    EXPECT_EQ(continued.has_value(), c.ok) << c.name;
    if (!c.ok) {
      // A link to an execution that is not stored is reported as not found instead of being taken
      // for a finished step. The reservation is released on this path too, as checked below.
      EXPECT_TRUE(core::Is(continued.error(), store::ErrNotFound)) << c.name << ": " << continued.error().Message();
    }
    EXPECT_FALSE(service_->Claims().Reserved("t-robot")) << c.name;
    EXPECT_EQ(jobs_.Pending(), 0u) << c.name << ": nothing new is launched";
    EXPECT_EQ(StoredSubTask("w2").status, "pending") << c.name;
  }
}

}  // namespace
}  // namespace talveron::workflow
