// Task pauses for the questions of task runs, their undoing, and the
// routing of answers back to the conversation or the task.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "internal/interaction/answer_router.h"
#include "internal/store/errors.h"
#include "internal/store/interactions.h"
#include "internal/store/runs.h"
#include "internal/workflow/errors.h"
#include "internal/workflow/robot_agent_testing.h"
#include "internal/workflow/task_launch_testing.h"

namespace talveron::workflow {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;
using Access = ServiceTestAccess;

// Shared by the routing and launching calls below; it comes from Background, so the refusals these
// tests expect arise from the stored state and the claims rather than from a caller that gave up.
const core::Context kAnswerCtx = core::Context::Background();

// The robot agent fixture with developer tasks, their runs and questions.
class TaskQuestionsTest : public RobotAgentTest {
 protected:
  // A task of the "developer" agent in wf-1.
  void AddAgentTask(const std::string& id, int64_t position, const std::string& status, const std::string& reason) {
    // The row is written directly, so a test can begin in any status and reason without walking
    // through the transitions that lead there. The context id "task:" + id has to match the one
    // AddRun gives its runs. The revision is left to the table's default.
    Exec(
        "INSERT INTO tasks (id, workflow_id, position, required_role, assigned_agent_id, goal, status, "
        "waiting_reason, context_id, created_at, updated_at) VALUES (?, 'wf-1', ?, 'developer', 'developer', 'g', "
        "?, ?, ?, ?, ?)",
        {id, position, status, reason, "task:" + id, store::kT0, store::kT0});
  }
  // SQL cannot bind a table name, hence the concatenation; callers pass the literals "tasks" or
  // "subtasks". Only the reason changes and the revision column is not touched, so this counts as
  // seeding and not as a change by other work.
  void SetReason(const std::string& table, const std::string& id, const std::string& reason) {
    Exec("UPDATE " + table + " SET waiting_reason = ? WHERE id = ?", {reason, id});
  }
  // A run of the task's agent in its context.
  void AddRun(const std::string& id, const std::string& task_id, const std::string& kind, const std::string& status,
              const std::string& source_interaction = "") {
    // source_interaction names the answer a run continues from, and
    // GetRunSessionBySourceInteraction finds the run by it. It stays empty for a run that asks.
    // The ASSERT at the end leaves only this helper, so the calling test goes on after a failure.
    store::RunSession run;
    run.id = id;
    run.project_id = project_;
    run.conversation_id = "cs-1";
    run.workflow_id = "wf-1";
    run.task_id = task_id;
    run.source_interaction_id = source_interaction;
    run.kind = kind;
    run.context_id = "task:" + task_id;
    run.agent_id = "developer";
    run.status = status;
    run.started_at = clock_.Now();
    run.updated_at = clock_.Now();
    auto created = store::Runs(*ts_).CreateRunSession(run);
    ASSERT_TRUE(created) << created.error().Message();
  }
  // The answered question of the run, asked at the task's revision now.
  store::Interaction Answered(const std::string& id, const std::string& task_id, const std::string& run_id,
                              const std::string& workflow_id = "wf-1") {
    store::Interaction question;
    question.id = id;
    question.project_id = project_;
    question.session_id = "cs-1";
    question.workflow_id = workflow_id;
    question.task_id = task_id;
    question.run_id = run_id;
    // The revision is read when the helper runs, so a test that pauses the task has to call this
    // after the pause; otherwise the question would carry the revision from before it. A question
    // without a task has no revision to read and uses 0.
    question.source_revision = task_id.empty() ? 0 : Task(task_id).revision;
    question.type = "input";
    question.ui_kind = "form";
    question.status = "pending";
    question.payload = "{}";
    question.created_at = clock_.Now();
    // The question is stored as pending first because answering is a separate step, checked
    // against the revision it was asked at. Both calls use the same source_revision.
    EXPECT_TRUE(store::Interactions(*ts_).CreateInteraction(question));
    EXPECT_TRUE(store::Interactions(*ts_).AnswerInteractionAtRevision(id, R"({"shelf":"B"})", question.source_revision,
                                                                      clock_.Now()));
    // Read back from the store so that the caller routes the answered record; the local one still
    // says "pending" and has no answer.
    return *store::Interactions(*ts_).GetInteraction(id);
  }
  // Joins status and reason so that one string compares both: a running task without a reason
  // gives "running/", a waiting one "paused/waiting_input".
  std::string State(const store::Task& task) { return task.status + "/" + task.waiting_reason; }
  std::string State(const store::SubTask& subtask) { return subtask.status + "/" + subtask.waiting_reason; }
  // Keeps the order of the recorded envelopes, so an ElementsAre on the result checks the sequence
  // as well as the absence of further events.
  std::vector<std::string> EventTypes() {
    std::vector<std::string> types;
    for (const auto& envelope : events_.Envelopes()) types.push_back(envelope.type);
    return types;
  }
  int64_t Count(std::string_view sql) { return store::sqltest::QueryInt(ts_, sql, {}); }
};

// Each case walks one task through four calls: a pause at a wrong revision, the real pause, its
// undoing and a second undoing. The undoing has to restore what the task was doing before, which
// differs by case: planning goes from "pending/planning_subtasks" to "paused/waiting_input" and
// back, not to "running/".
TEST_F(TaskQuestionsTest, AQuestionPausesItsTaskAndAFailedOneUndoesThePause) {
  struct Case {
    std::string name;
    std::function<void()> seed;
    std::vector<std::string> paused;  // task, then each subtask
    std::vector<std::string> undone;  // after the failed question
    std::string undo_event;
  };
  const std::vector<Case> cases = {
      {"execution with two running steps",
       [&] {
         // Two running steps show that the pause and its undoing reach the whole set of running
         // subtasks, not just the first.
         AddAgentTask("task-1", 1, "running", "");
         AddSubTask("sub-1", "task-1", 1, "running", "", "agent_step");
         AddSubTask("sub-2", "task-1", 2, "running", "", "agent_step");
       },
       {"paused/waiting_input", "paused/waiting_input", "paused/waiting_input"},
       {"running/", "running/", "running/"},
       "task.interaction_failed"},
      {"planning",
       [&] { AddAgentTask("task-1", 1, "pending", "planning_subtasks"); },
       {"paused/waiting_input"},
       {"pending/planning_subtasks"},
       "task.interaction_failed"},
      {"recovery",
       [&] {
         // A recovery is already paused before the question, so only the reason moves. The subtask
         // refers to the failed execution rex-1, which is what marks it as the robot step being
         // recovered. Undoing returns both records to "recovery_running" and announces that
         // instead of a failed interaction.
         AddTask("task-1", 1, "paused", "robot-1");
         SetReason("tasks", "task-1", "recovery_running");
         AddSubTask("sub-1", "task-1", 1, "paused", "rex-1");
         SetReason("subtasks", "sub-1", "recovery_running");
         SaveExecution("rex-1", "failed");
       },
       {"paused/waiting_input", "paused/waiting_input"},
       {"paused/recovery_running", "paused/recovery_running"},
       "task.recovery_running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // Cleared in addition to Reset so that the execution a case saves cannot meet one left over
    // under the same id.
    Exec("DELETE FROM robot_executions");
    AddWorkflow("running");
    c.seed();
    // Reads the store again on each call, task first and then its subtasks, in the order the
    // expected vectors of the table use.
    auto states = [&] {
      std::vector<std::string> out{State(Task())};
      auto subtasks = store::Workflows(*ts_).ListSubTasks("task-1");
      for (const auto& subtask : *subtasks) out.push_back(State(subtask));
      return out;
    };

    // One above the current revision: a task at revision 3 is asked to pause at 4. The refusal
    // must leave no trace, which the checks after the real pause confirm, as they find one event
    // only.
    auto stale = service_->PauseTaskForInteraction("u1", project_, "wf-1", "task-1", Task().revision + 1);
    ASSERT_FALSE(stale);
    EXPECT_TRUE(stale.error().SameIdentity(store::ErrRevisionConflict));

    auto paused = service_->PauseTaskForInteraction("u1", project_, "wf-1", "task-1", Task().revision);
    ASSERT_TRUE(paused) << paused.error().Message();
    EXPECT_EQ(states(), c.paused);
    // The returned revision has to be the stored one, because the caller keeps it and hands it
    // back to undo the pause.
    EXPECT_EQ(paused->revision, Task().revision);
    EXPECT_THAT(EventTypes(), ElementsAre("task.waiting_input"));

    auto undone = service_->ResumeTaskAfterInteractionFailure("u1", project_, "wf-1", "task-1", paused->revision);
    ASSERT_TRUE(undone) << undone.error().Message();
    EXPECT_EQ(states(), c.undone);
    EXPECT_THAT(EventTypes(), ElementsAre("task.waiting_input", c.undo_event));

    // Undone once: the task no longer waits for the question.
    auto again = service_->ResumeTaskAfterInteractionFailure("u1", project_, "wf-1", "task-1", Task().revision);
    ASSERT_FALSE(again);
    // The revision passed was current, so the conflict here reports that the task's state no
    // longer fits, not that the caller's copy was old.
    EXPECT_TRUE(again.error().SameIdentity(store::ErrRevisionConflict));
  }
}

// Every call uses the task's current revision, so the refusals come from state alone. A workflow
// that is not running and a recovery without its robot step give ErrInvalidState; a task whose
// status and reason do not allow a question gives ErrRevisionConflict. None of them may change the
// task or publish an event.
TEST_F(TaskQuestionsTest, TasksThatCannotPauseForAQuestion) {
  struct Case {
    std::string name;
    std::string workflow;
    std::function<void()> seed;
    // A reference to the store's named error objects, which outlive the table.
    const core::Error& want;
  };
  const std::vector<Case> cases = {
      {"workflow paused", "paused", [&] { AddAgentTask("task-1", 1, "running", ""); }, store::ErrInvalidState},
      {"task completed", "running", [&] { AddAgentTask("task-1", 1, "completed", ""); }, store::ErrRevisionConflict},
      {"pending, not planning", "running", [&] { AddAgentTask("task-1", 1, "pending", "waiting_resource"); },
       store::ErrRevisionConflict},
      {"recovery without its robot step", "running",
       [&] {
         // Task and subtask both carry the recovery reason, but the step is an agent step without
         // an execution reference, so there is no failed robot execution for the recovery to
         // belong to.
         AddAgentTask("task-1", 1, "paused", "recovery_running");
         AddSubTask("sub-1", "task-1", 1, "paused", "", "agent_step");
         SetReason("subtasks", "sub-1", "recovery_running");
       },
       store::ErrInvalidState},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    AddWorkflow(c.workflow);
    c.seed();
    const store::Task before = Task();
    auto paused = service_->PauseTaskForInteraction("u1", project_, "wf-1", "task-1", before.revision);
    ASSERT_FALSE(paused);
    EXPECT_TRUE(paused.error().SameIdentity(c.want)) << paused.error().Message();
    EXPECT_EQ(State(Task()), State(before));
    EXPECT_TRUE(EventTypes().empty());
  }
  // The rows of the last case are still in place, so this call names an existing workflow and task
  // and differs by its user.
  auto foreign = service_->PauseTaskForInteraction("u2", project_, "wf-1", "task-1", Task().revision);
  ASSERT_FALSE(foreign);
}

TEST_F(TaskQuestionsTest, AnAnswerToAnExecutionQuestionStartsOneContinuation) {
  AddWorkflow("running");
  AddAgentTask("task-1", 1, "paused", "waiting_input");
  AddSubTask("sub-1", "task-1", 1, "paused", "", "agent_step");
  SetReason("subtasks", "sub-1", "waiting_input");
  // The asking run has ended and nothing has claimed the task, so the answer can be acted on at
  // once. Its kind is also the kind expected of the continuation.
  AddRun("run-ask", "task-1", "task_execution", "completed");
  auto answer = Answered("int-1", "task-1", "run-ask");

  ASSERT_TRUE(service_->RouteInteractionAnswer(kAnswerCtx, answer));
  auto continuation = store::Runs(*ts_).GetRunSessionBySourceInteraction("int-1");
  ASSERT_TRUE(continuation) << continuation.error().Message();
  EXPECT_EQ(continuation->kind, "task_execution");
  EXPECT_EQ(continuation->status, "running");
  EXPECT_EQ(State(Task()), "running/");
  // The task is running while its step is only pending: the step is handed back to be executed
  // again by the continuation. The runner of this fixture keeps jobs until RunAll, so the test
  // sees this moment before the run does any work.
  EXPECT_EQ(State(SubTask()), "pending/");
  EXPECT_THAT(EventTypes(), ElementsAre("task.started"));
  EXPECT_EQ(runner_.Pending(), 1u) << "the continuation run is started";

  // Routed again (a second delivery, a restart): the same continuation.
  ASSERT_TRUE(service_->RouteInteractionAnswer(kAnswerCtx, answer));
  // The run recorded under the source interaction is what makes routing repeatable: the second
  // call finds it, creates no row and queues no job.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM run_sessions WHERE source_interaction_id = 'int-1'"), 1);
  EXPECT_EQ(runner_.Pending(), 1u);

  // Once that run failed the user has to resume explicitly.
  ASSERT_TRUE(store::Runs(*ts_).EndRunSession(continuation->id, "failed", clock_.Now()));
  auto interrupted = service_->RouteInteractionAnswer(kAnswerCtx, answer);
  ASSERT_FALSE(interrupted);
  // The failed run still stands under int-1, so routing finds it and reports the interruption
  // instead of starting a second attempt on its own.
  EXPECT_TRUE(interrupted.error().SameIdentity(ErrContinuationInterrupted));
  EXPECT_EQ(interrupted.error().Message(), "Interaction continuation 已中断，需要用户显式恢复");
}

// A robot step can wait for input in two ways. With a reference to a failed execution the answer
// belongs to a recovery; here the reference is empty because the question came before any
// execution existed, so the step simply goes back to pending.
TEST_F(TaskQuestionsTest, ARobotStepThatAskedBeforeStartingItsExecutionRunsAgain) {
  AddWorkflow("running");
  AddTask("task-1", 1, "paused", "robot-1");
  SetReason("tasks", "task-1", "waiting_input");
  // AddTask is given the robot, not the agent, so the agent is set here to match the "developer"
  // that AddRun records.
  Exec("UPDATE tasks SET assigned_agent_id = 'developer' WHERE id = 'task-1'");
  AddSubTask("sub-1", "task-1", 1, "paused", "");
  SetReason("subtasks", "sub-1", "waiting_input");
  AddRun("run-ask", "task-1", "task_execution", "completed");
  auto answer = Answered("int-1", "task-1", "run-ask");

  ASSERT_TRUE(service_->RouteInteractionAnswer(kAnswerCtx, answer));
  EXPECT_EQ(State(SubTask()), "pending/");
  EXPECT_EQ(State(Task()), "running/");
}

// The ids in an interaction decide its route: neither workflow nor task leads to the conversation,
// a workflow without a task is refused, and a task's answer needs the workflow running. The
// workflow is paused by a changed map here, so the last route is refused too.
TEST_F(TaskQuestionsTest, AnswersGoWhereTheirQuestionCameFrom) {
  AddWorkflow("paused", "map_generation_changed");
  AddAgentTask("task-1", 1, "paused", "waiting_input");
  AddRun("run-ask", "task-1", "task_execution", "completed");

  // A conversation question needs the conversation resumer.
  store::Interaction conversation;
  // Never stored, and with its workflow and task ids left empty: the routing works from the value
  // it is given, and the empty ids make it a conversation question.
  conversation.id = "int-chat";
  conversation.project_id = project_;
  auto unwired = service_->RouteInteractionAnswer(kAnswerCtx, conversation);
  ASSERT_FALSE(unwired);
  EXPECT_TRUE(unwired.error().SameIdentity(ErrExecutorUnavailable));
  RecordingResumer resumer;
  service_->SetConversationResumer(&resumer);
  ASSERT_TRUE(service_->RouteInteractionAnswer(kAnswerCtx, conversation));
  EXPECT_THAT(resumer.resumed, ElementsAre("int-chat"));

  // A workflow question needs its task; a task's answer its running workflow.
  auto workflow_only = Answered("int-wf", "", "", "wf-1");
  auto refused = service_->RouteInteractionAnswer(kAnswerCtx, workflow_only);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameIdentity(store::ErrInvalidState));
  auto while_paused = service_->RouteInteractionAnswer(kAnswerCtx, Answered("int-1", "task-1", "run-ask"));
  ASSERT_FALSE(while_paused);
  EXPECT_TRUE(while_paused.error().SameIdentity(store::ErrInvalidState));
  EXPECT_EQ(State(Task()), "paused/waiting_input");
  // Still the one resumption from before: neither refused answer was passed on to the conversation
  // instead.
  EXPECT_THAT(resumer.resumed, SizeIs(1));
  // The resumer is a local of this test while the service belongs to the fixture, so the pointer
  // is taken back before the local goes away.
  service_->SetConversationResumer(nullptr);
}

// Only the user's own pause promises a resume that picks the answer up, so only "user_paused"
// yields ErrAnswerKept; the other reasons yield ErrInvalidState. The two checks in the loop are
// opposites, so an error matching both or neither fails the case.
TEST_F(TaskQuestionsTest, AnAnswerDuringTheUsersPauseIsKeptAndOtherPausesRefuseIt) {
  struct Case {
    std::string workflow_reason;
    bool kept;
  } cases[] = {
      {"user_paused", true},       {"map_generation_changed", false}, {"robot_agent_decision_failed", false},
      {"server_restarted", false}, {"resume_failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workflow_reason);
    Reset();
    // Each case uses int-1 and run-ask again, so the rows of the former case have to go first.
    Exec("DELETE FROM interactions");
    Exec("DELETE FROM run_sessions");
    AddWorkflow("paused", c.workflow_reason);
    AddAgentTask("task-1", 1, "paused", "waiting_input");
    AddSubTask("sub-1", "task-1", 1, "paused", "", "agent_step");
    SetReason("subtasks", "sub-1", "waiting_input");
    AddRun("run-ask", "task-1", "task_execution", "completed");
    auto answer = Answered("int-1", "task-1", "run-ask");

    auto routed = service_->RouteInteractionAnswer(kAnswerCtx, answer);
    ASSERT_FALSE(routed);
    EXPECT_EQ(core::Is(routed.error(), interaction::ErrAnswerKept), c.kept) << routed.error().Message();
    EXPECT_EQ(core::Is(routed.error(), store::ErrInvalidState), !c.kept) << routed.error().Message();
    if (c.kept) {
      // The text reads as the wrapping explanation, a colon and the message of the wrapped error,
      // which is why core::Is can still find ErrAnswerKept beneath it.
      EXPECT_EQ(routed.error().Message(),
                "Workflow 已被用户暂停，答复将在恢复后继续: Interaction 的答复已保留，稍后继续");
    }
    // Nothing starts either way.
    EXPECT_EQ(State(Task()), "paused/waiting_input");
    EXPECT_EQ(State(SubTask()), "paused/waiting_input");
    // No run may be recorded under the answer: one left here would make a later routing take the
    // answer for already continued.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM run_sessions WHERE source_interaction_id = 'int-1'"), 0);
    EXPECT_EQ(runner_.Pending(), 0u);
    EXPECT_THAT(EventTypes(), ::testing::IsEmpty());
  }
}

// Follows a kept answer through the pause. Routing it fails but leaves it in the queue of
// unhandled answers, and resuming the workflow is then enough to start the continuation; the test
// does not route it again.
TEST_F(TaskQuestionsTest, AKeptAnswerStaysUnhandledAndContinuesItsTaskOnResume) {
  AddWorkflow("paused", "user_paused");
  AddAgentTask("task-1", 1, "paused", "waiting_input");
  AddSubTask("sub-1", "task-1", 1, "paused", "", "agent_step");
  SetReason("subtasks", "sub-1", "waiting_input");
  AddRun("run-ask", "task-1", "task_execution", "completed");
  auto answer = Answered("int-1", "task-1", "run-ask");
  // The answer was kept when it came.
  ASSERT_FALSE(service_->RouteInteractionAnswer(kAnswerCtx, answer));
  auto queued = store::Interactions(*ts_).ListUnhandledAnsweredInteractions();
  ASSERT_TRUE(queued);
  ASSERT_THAT(*queued, SizeIs(1));

  auto resumed = service_->ResumeWorkflow(kAnswerCtx, "u1", project_, "wf-1", 1);
  ASSERT_TRUE(resumed) << resumed.error().Message();
  auto continuation = store::Runs(*ts_).GetRunSessionBySourceInteraction("int-1");
  ASSERT_TRUE(continuation) << continuation.error().Message();
  EXPECT_EQ(continuation->status, "running");
  EXPECT_EQ(State(Task()), "running/");
  auto handled = store::Interactions(*ts_).GetInteraction("int-1");
  ASSERT_TRUE(handled);
  // The resume marks the answer itself, since no caller is waiting on a routing call that could do
  // so.
  EXPECT_TRUE(handled->handled_at.has_value());
  EXPECT_EQ(handled->handling_error, "");
}

class EarlyAnswerTest : public TaskQuestionsTest {
 protected:
  // The base fills in its dependencies first and the executor is set afterwards, so the scripted
  // one is what the service gets.
  void AddDeps(Deps& deps) override {
    TaskQuestionsTest::AddDeps(deps);
    deps.executor = &executor_;
  }
  ScriptedExecutor executor_;
};

TEST_F(EarlyAnswerTest, AnAnswerGivenWhileTheAskingRunHeldTheTaskContinuesItOnceTheRunEnds) {
  AddWorkflow("running");
  AddAgentTask("task-1", 1, "running", "");
  AddSubTask("sub-1", "task-1", 1, "pending", "", "agent_step");
  AddRun("run-ask", "task-1", "task_execution", "running");
  // ExecuteTask is called directly below, so the test takes the claim that a launch would have
  // taken. This claim is what the early answer runs into.
  ASSERT_TRUE(service_->Claims().Reserve("task-1"));

  // Runs inside ExecuteTask, which makes the order certain: pause, answer, refused routing, then
  // the end of the run. Recording the refusal leaves the answer unhandled with an error on it, the
  // state the workflow has to pick up once it lets go of the task.
  executor_.reply = [&](const core::Context&, const TaskExecution& execution) -> core::Result<TaskResult> {
    // The agent asks; the user answers before the run has ended.
    auto paused = service_->PauseTaskForInteraction("u1", project_, "wf-1", "task-1", Task().revision);
    EXPECT_TRUE(paused) << paused.error().Message();
    auto answer = Answered("int-1", "task-1", execution.run.id);
    auto early = service_->RouteInteractionAnswer(kAnswerCtx, answer);
    EXPECT_FALSE(early);
    if (!early) {
      EXPECT_TRUE(early.error().SameIdentity(ErrTaskBusy)) << early.error().Message();
      EXPECT_TRUE(store::Interactions(*ts_).RecordInteractionHandlingError("int-1", early.error().Message()));
    }
    // Tells the workflow that the run stopped for a question. It therefore ends as "completed" and
    // not as failed, and the workflow looks for an answer that came early.
    return core::Fail(ErrTaskWaitingInput);
  };
  Access::ExecuteTask(*service_, kAnswerCtx, "u1", std::nullopt, Workflow(), Task(),
                      *store::Runs(*ts_).GetRunSession("run-ask"));

  EXPECT_EQ(store::Runs(*ts_).GetRunSession("run-ask")->status, "completed");
  // Ended once, by the workflow: the answer found the run still running.
  EXPECT_EQ(std::ranges::count(EventTypes(), "run.completed"), 1);
  auto continuation = store::Runs(*ts_).GetRunSessionBySourceInteraction("int-1");
  ASSERT_TRUE(continuation) << continuation.error().Message();
  EXPECT_EQ(continuation->status, "running");
  EXPECT_EQ(State(Task()), "running/");
  auto handled = store::Interactions(*ts_).GetInteraction("int-1");
  ASSERT_TRUE(handled);
  EXPECT_TRUE(handled->handled_at.has_value());
  // The continuation was queued as a job and not run inside ExecuteTask, so it is on record as
  // running while its work has yet to start.
  EXPECT_EQ(runner_.Pending(), 1u);
}

TEST_F(TaskQuestionsTest, AnAnswerGivenWhileARecoveryOrADecisionHeldTheTaskContinuesItOnceItEnds) {
  // The agent asks and the user answers before the run has let go of the
  // task: the answer cannot continue the task yet.
  auto ask_and_answer_early = [&](const std::string& run_id) {
    auto paused = service_->PauseTaskForInteraction("u1", project_, "wf-1", "task-1", Task().revision);
    EXPECT_TRUE(paused) << paused.error().Message();
    // The run is stored as already completed, so the busy refusal comes from the claim on the
    // task. In the recovery case the routing finds the one waiting robot step and then fails at
    // Claims().Reserve.
    AddRun(run_id, "task-1", "task_execution", "completed");
    auto early = service_->RouteInteractionAnswer(kAnswerCtx, Answered("int-1", "task-1", run_id));
    EXPECT_FALSE(early);
    if (!early) {
      EXPECT_TRUE(early.error().SameIdentity(ErrTaskBusy)) << early.error().Message();
      EXPECT_TRUE(store::Interactions(*ts_).RecordInteractionHandlingError("int-1", early.error().Message()));
    }
  };
  struct Case {
    const char* name;
    std::function<void()> start;                                              // the run that asks, reserved and queued
    std::function<std::vector<std::optional<store::Interaction>>()> answers;  // of the agent's calls
    std::vector<std::string> want_states;
  } cases[] = {
      {"recovery",
       [&] {
         // The recovery path: the first call asks and returns ErrTaskWaitingInput, after which the
         // job drops its hold, releases the claim and only then continues the early answer. That
         // moves the reasons from "waiting_input" back to "recovery_running" and queues a second
         // recovery carrying the answer.
         OneRobotTask("running", "running", "running");
         Exec("UPDATE tasks SET assigned_agent_id = 'developer' WHERE id = 'task-1'");
         auto execution = SaveExecution("rex-1", "failed");
         agent_.OnRecover(
             [&](const core::Context&, const TaskRecoveryRequest& request) -> core::Result<TaskRecoveryDecision> {
               // "fail_task" ends in failPausedTask: the robot step fails as "recovery_exhausted",
               // the task as "robot_recovery_failed", and the workflow follows with "task_failed".
               // These are the states expected below, workflow first.
               if (request.answer) return TaskRecoveryDecision{"fail_task", {}, "用户要求放弃"};
               ask_and_answer_early("run-recovery");
               return core::Fail(ErrTaskWaitingInput);
             });
         ASSERT_TRUE(React(execution, "execution.failed"));
       },
       [&] {
         std::vector<std::optional<store::Interaction>> out;
         for (const auto& request : agent_.Recoveries()) out.push_back(request.answer);
         return out;
       },
       {"failed/task_failed", "failed/robot_recovery_failed", "failed/recovery_exhausted"}},
      {"decision",
       [&] {
         OneRobotTask("running", "running", "running");
         Exec("UPDATE tasks SET assigned_agent_id = 'developer' WHERE id = 'task-1'");
         auto execution = SaveExecution("rex-1", "waiting_agent");
         AddEvent("rex-1", 1, "agent.requested", R"({"decision_revision":1})");
         agent_.OnDecide(
             [&](const core::Context&, const RobotAgentDecisionRequest& request) -> core::Result<core::Json> {
               // Once the answer is there the agent decides, and the execution that waited for the
               // decision goes on. Workflow, task and step therefore all end as "running/".
               if (request.answer) return core::Json{{"choice", "B"}};
               ask_and_answer_early("run-decision");
               return core::Fail(ErrTaskWaitingInput);
             });
         ASSERT_TRUE(React(execution, "agent.requested", R"({"decision_revision":1})"));
       },
       [&] {
         std::vector<std::optional<store::Interaction>> out;
         for (const auto& request : agent_.Decisions()) out.push_back(request.answer);
         return out;
       },
       {"running/", "running/", "running/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    for (const char* table : {"interactions", "run_sessions", "robot_executions"}) {
      Exec(std::string("DELETE FROM ") + table);
    }
    c.start();
    ASSERT_EQ(runner_.Pending(), 1u);
    // Only the first call is queued at this point. The second is queued while the first job
    // finishes, so RunAll has to run jobs added during its own pass for both answers to show up.
    runner_.RunAll();

    auto answers = c.answers();
    ASSERT_EQ(answers.size(), 2u);
    // The first call had nothing to go on and the second carried int-1; exactly two calls also
    // means the answer was not delivered twice.
    EXPECT_FALSE(answers[0].has_value());
    ASSERT_TRUE(answers[1].has_value());
    EXPECT_EQ(answers[1]->id, "int-1");
    EXPECT_EQ(States(), c.want_states);
    auto handled = store::Interactions(*ts_).GetInteraction("int-1");
    ASSERT_TRUE(handled);
    EXPECT_TRUE(handled->handled_at.has_value());
    EXPECT_FALSE(service_->Claims().Reserved("task-1"));
  }
}

// Planning continuations run as jobs of the runner: the routing returns
// once the new planning run is on record. The runner has one thread, so a
// job that waited for a job it queued would wait for ever.
class PlanningQuestionsTest : public TaskQuestionsTest {
 protected:
  // Replaces the runner as well as the planner: jobs run on a real thread here, so these tests
  // wait on threads_ and do not use runner_.
  void AddDeps(Deps& deps) override {
    TaskQuestionsTest::AddDeps(deps);
    deps.planner = &planner_;
    deps.runner = &threads_;
  }
  // Jobs use the service and the planner, so they have to end before the fixture is taken down,
  // also when a failed ASSERT left the test early.
  void TearDown() override { threads_.Wait(); }

  // Inside a planning run: the run asks (the task pauses) and the user
  // answers while the run still holds the task. The routing is refused as
  // busy and the refusal recorded, as the interaction service does; then
  // the run ends.
  void AskAndAnswerWhileHeld(const std::string& run_id, const std::string& interaction_id) {
    auto paused = service_->PauseTaskForInteraction("u1", project_, "wf-1", "task-1", Task().revision);
    EXPECT_TRUE(paused) << paused.error().Message();
    auto early = service_->RouteInteractionAnswer(kAnswerCtx, Answered(interaction_id, "task-1", run_id));
    EXPECT_FALSE(early);
    if (!early) {
      EXPECT_TRUE(early.error().SameIdentity(ErrTaskBusy)) << early.error().Message();
      EXPECT_TRUE(store::Interactions(*ts_).RecordInteractionHandlingError(interaction_id, early.error().Message()));
    }
    // Last on purpose: while the answer is routed the run is still running, as it would be with a
    // live agent.
    EXPECT_TRUE(store::Runs(*ts_).EndRunSession(run_id, "completed", clock_.Now()));
  }

  // The answer continued the planning exactly once and carries no handling
  // error; handled tells whether it is marked handled.
  void ExpectContinuedOnce(const std::string& interaction_id, bool handled) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM run_sessions WHERE source_interaction_id = '" + interaction_id + "'"), 1);
    auto interaction = store::Interactions(*ts_).GetInteraction(interaction_id);
    ASSERT_TRUE(interaction);
    EXPECT_EQ(interaction->handled_at.has_value(), handled);
    EXPECT_EQ(interaction->handling_error, "");
  }

  FakePlanningRuntime planner_;
  // Declared after planner_ and therefore destroyed before it.
  PoolTaskRunner threads_{1};
};

TEST_F(PlanningQuestionsTest, APlanningAnswerReturnsOnceTheNewPlanningRunExists) {
  AddWorkflow("running");
  AddAgentTask("task-1", 1, "paused", "waiting_input");
  AddRun("run-ask", "task-1", "task_planning", "completed");
  auto answer = Answered("int-1", "task-1", "run-ask");

  std::promise<void> release;
  // A shared_future can be copied, so the callback holds its own handle and may itself be copied.
  // It blocks the planning run until the test has routed the answer twice.
  std::shared_future<void> released = release.get_future().share();
  planner_.SetPlan([&, released](const TaskPlanRequest& request) -> core::Result<TaskPlanResult> {
    // The planning run records the answer it continues from, then plans
    // until the test lets it go.
    AddRun("run-plan", request.task.id, "task_planning", "running", request.answer ? request.answer->id : "");
    released.wait();
    return core::Fail(core::Error::Wrap("规划又需要回答", ErrTaskWaitingInput));
  });

  // Returns although the planner is still blocked, which shows that routing waits for the run's
  // record and not for the plan. Waiting for the plan would hang here, because the release comes
  // later on this same thread.
  ASSERT_TRUE(service_->RouteInteractionAnswer(kAnswerCtx, answer));
  EXPECT_EQ(State(Task()), "pending/planning_subtasks");
  // While that run plans, the answer routed again finds it.
  ASSERT_TRUE(service_->RouteInteractionAnswer(kAnswerCtx, answer));
  // Must come before Wait, which would otherwise wait for a job that is blocked on this promise.
  release.set_value();
  threads_.Wait();
  auto requests = planner_.PlanRequests();
  // One request for two routings: the second found run-plan under int-1 and planned nothing.
  ASSERT_THAT(requests, SizeIs(1));
  ASSERT_TRUE(requests[0].answer.has_value());
  EXPECT_EQ(requests[0].answer->id, "int-1");
  EXPECT_FALSE(service_->Claims().Reserved("task-1"));
}

TEST_F(PlanningQuestionsTest, AnAnswerGivenWhileThePlanningRunHeldTheTaskPlansItAgainOnce) {
  AddWorkflow("running");
  AddAgentTask("task-1", 1, "pending", "");
  std::promise<void> replanned;
  planner_.SetPlan([&](const TaskPlanRequest& request) -> core::Result<TaskPlanResult> {
    if (request.answer) {
      // The planning that continues from the answer asks once more.
      AddRun("run-replan", request.task.id, "task_planning", "running", request.answer->id);
      // A promise can be set once only, so a second planning with an answer would throw here.
      replanned.set_value();
      return core::Fail(core::Error::Wrap("规划又需要回答", ErrTaskWaitingInput));
    }
    // The planning run asks; the user answers before the run has ended.
    AddRun("run-plan", request.task.id, "task_planning", "running");
    AskAndAnswerWhileHeld("run-plan", "int-1");
    return core::Fail(core::Error::Wrap("规划需要回答", ErrTaskWaitingInput));
  });

  ASSERT_TRUE(service_->Claims().Reserve("task-1"));
  // Runs the first planning on the test's own thread, outside any job; the replanning it leads to
  // goes to the pool.
  Access::PrepareAndLaunchTask(*service_, kAnswerCtx, "u1", Workflow(), Task());
  // Waits until the second planning has begun, then lets the pool finish it, so the checks below
  // see both requests and the released claim.
  replanned.get_future().wait();
  threads_.Wait();

  auto requests = planner_.PlanRequests();
  ASSERT_THAT(requests, SizeIs(2));
  EXPECT_FALSE(requests[0].answer.has_value());
  ASSERT_TRUE(requests[1].answer.has_value());
  EXPECT_EQ(requests[1].answer->id, "int-1");
  ExpectContinuedOnce("int-1", /*handled=*/true);
  EXPECT_FALSE(service_->Claims().Reserved("task-1"));
}

TEST_F(PlanningQuestionsTest, AnEarlyAnswerFoundByAJobPlansWithinThatJob) {
  AddWorkflow("running");
  AddAgentTask("task-1", 1, "pending", "");
  planner_.SetPlan([&](const TaskPlanRequest& request) -> core::Result<TaskPlanResult> {
    if (request.answer) {
      // The pool has one thread and the first planning's job occupies it. Reaching this point
      // inside a job, with the test able to finish, shows that the job did not wait for another
      // one queued behind it.
      EXPECT_TRUE(threads_.InJob());
      AddRun("run-replan", request.task.id, "task_planning", "running", request.answer->id);
      return core::Fail(core::Error::Wrap("规划又需要回答", ErrTaskWaitingInput));
    }
    AddRun("run-plan", request.task.id, "task_planning", "running");
    AskAndAnswerWhileHeld("run-plan", "int-1");
    return core::Fail(core::Error::Wrap("规划需要回答", ErrTaskWaitingInput));
  });

  // The first planning runs as a job on the runner's one thread, as the
  // scheduling pass starts it.
  ASSERT_TRUE(service_->Claims().Reserve("task-1"));
  // Workflow() and Task() are read when the job runs, so the launch gets the records as they are
  // then.
  threads_.Go([&] { Access::PrepareAndLaunchTask(*service_, kAnswerCtx, "u1", Workflow(), Task()); });
  threads_.Wait();

  auto requests = planner_.PlanRequests();
  ASSERT_THAT(requests, SizeIs(2));
  ASSERT_TRUE(requests[1].answer.has_value());
  EXPECT_EQ(requests[1].answer->id, "int-1");
  ExpectContinuedOnce("int-1", /*handled=*/true);
  EXPECT_FALSE(service_->Claims().Reserved("task-1"));
}

// Two answers are in play at once: int-1 started run-2, and run-2 asked int-2, which was answered
// while it held the task. When run-2 ends only int-2 may be routed, giving run-3; routing int-1
// again would record a refusal on an answer that is already being continued.
TEST_F(PlanningQuestionsTest, TheAnswerAPlanningRunContinuedFromIsNotRoutedAgainWhenThatRunAsks) {
  AddWorkflow("running");
  AddAgentTask("task-1", 1, "paused", "waiting_input");
  AddRun("run-ask", "task-1", "task_planning", "completed");
  auto first = Answered("int-1", "task-1", "run-ask");
  std::promise<void> third;
  planner_.SetPlan([&](const TaskPlanRequest& request) -> core::Result<TaskPlanResult> {
    EXPECT_TRUE(request.answer.has_value());
    // The missing answer is tested first because a failed EXPECT does not stop the callback, and
    // reading the id of an empty optional would be undefined.
    if (!request.answer || request.answer->id == "int-2") {
      AddRun("run-3", request.task.id, "task_planning", "running", "int-2");
      third.set_value();
      return core::Fail(core::Error::Wrap("规划又需要回答", ErrTaskWaitingInput));
    }
    // The run that continues from int-1 asks again and the user answers
    // before it has ended.
    AddRun("run-2", request.task.id, "task_planning", "running", "int-1");
    AskAndAnswerWhileHeld("run-2", "int-2");
    return core::Fail(core::Error::Wrap("规划需要回答", ErrTaskWaitingInput));
  });

  // Routed here, int-1 is marked by whoever routed it: this test.
  ASSERT_TRUE(service_->RouteInteractionAnswer(kAnswerCtx, first));
  third.get_future().wait();
  threads_.Wait();

  // int-2 continued the planning once and is handled.
  ExpectContinuedOnce("int-2", /*handled=*/true);
  // int-1 was left to its own routing: not routed again, no error on it.
  ExpectContinuedOnce("int-1", /*handled=*/false);
  auto requests = planner_.PlanRequests();
  // The run from int-1 and the run from int-2; run-3 asks as well, but no answer follows it, so
  // the chain ends there.
  ASSERT_THAT(requests, SizeIs(2));
  EXPECT_FALSE(service_->Claims().Reserved("task-1"));
}

TEST_F(PlanningQuestionsTest, APlanningContinuationThatStartsNoRunFails) {
  AddWorkflow("running");
  AddAgentTask("task-1", 1, "paused", "waiting_input");
  AddRun("run-ask", "task-1", "task_planning", "completed");
  auto answer = Answered("int-1", "task-1", "run-ask");
  // Returns without recording a run, so the routing finds none under int-1 once the planning is
  // over and has to report that instead of success.
  planner_.SetPlan([](const TaskPlanRequest&) -> core::Result<TaskPlanResult> {
    return core::Fail(core::Error::Wrap("规划又需要回答", ErrTaskWaitingInput));
  });

  auto routed = service_->RouteInteractionAnswer(kAnswerCtx, answer);
  ASSERT_FALSE(routed);
  EXPECT_TRUE(core::Is(routed.error(), store::ErrInvalidState));
  // The message names the state the task was left in, "pending" with "planning_subtasks": the
  // routing had already moved it out of "waiting_input" before the planning came to nothing.
  EXPECT_EQ(routed.error().Message(),
            "Task Planning continuation 未启动（状态=pending，原因=planning_subtasks）: 状态或状态迁移非法");
}

}  // namespace
}  // namespace talveron::workflow
