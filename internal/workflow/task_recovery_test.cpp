/*
 * Drives a failed robot skill from its first report to the end of its recovery, and checks what
 * the workflow, task, subtasks, claims and events look like at each stop. A test seeds rows,
 * reports the failure through React, which pauses the task and only queues the recovery, and then
 * lets runner_ execute the queue. The agent is consulted when the queue runs, so its scripted
 * answer has to be installed before that, not before React. The recovery holds a claim on the task
 * while in flight, and many tests end by checking that the claim is gone. Table-driven tests share
 * one fixture, so their loops reset it and clean up claims or queued work between cases.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/store/assignment.h"
#include "internal/store/errors.h"
#include "internal/store/runs.h"
#include "internal/workflow/robot_agent_testing.h"

namespace talveron::workflow {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Seeds one workflow whose first subtask has failed on the robot and scripts the agent's decision
// about it. States() lists "status/reason" of the workflow, the task and sub-1 in that order,
// while SubTaskStates() covers the whole plan of task-1, including replacements added later.
class TaskRecoveryTest : public RobotAgentTest {
 protected:
  // Running task-1 of running wf-1: robot skill sub-1 of execution rex-1
  // and the pending sub-2 and sub-3 after it. Returns the failed rex-1.
  store::RobotExecution FailedRobotTask() {
    OneRobotTask("running", "running", "running", "rex-1");
    AddSubTask("sub-2", "task-1", 2, "pending", "", "agent_step");
    AddSubTask("sub-3", "task-1", 3, "pending");
    // Only the execution is failed at this point. The workflow, task and subtask still say
    // running, so any pause a test sees was brought about by React.
    return SaveExecution("rex-1", "failed", R"({"code":"GRIP_LOST"})");
  }
  // The same, with task-1 and sub-1 already paused with the reason.
  store::RobotExecution PausedRobotTask(const std::string& reason) {
    auto execution = FailedRobotTask();
    // Written straight to the rows, so a test can begin at any waiting reason without going
    // through React, and with no recovery queued. The revisions are not part of these updates.
    Exec("UPDATE tasks SET status = 'paused', waiting_reason = ? WHERE id = 'task-1'", {reason});
    Exec("UPDATE subtasks SET status = 'paused', waiting_reason = ? WHERE id = 'sub-1'", {reason});
    return execution;
  }

  // Every recovery answers with the decision.
  void Decide(std::string decision, std::vector<store::SubTaskDraft> replacements = {}, std::string summary = "") {
    // Captures by copy because the callback runs long after Decide has returned; references to the
    // parameters would dangle by then.
    agent_.OnRecover([=](const core::Context&, const TaskRecoveryRequest&) -> core::Result<TaskRecoveryDecision> {
      return TaskRecoveryDecision{decision, replacements, summary};
    });
  }

  // "id status/reason" of each subtask of task-1, in plan order.
  std::vector<std::string> SubTaskStates() {
    auto subtasks = store::Workflows(*ts_).ListSubTasks("task-1");
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // On an error the loop below sees an empty list, and the caller's matcher fails too.
    EXPECT_TRUE(subtasks) << subtasks.error().Message();
    std::vector<std::string> states;
    for (const auto& s : subtasks.value_or(std::vector<store::SubTask>{})) {
      // The slash stays when there is no reason, so an untouched subtask reads "sub-2 pending/".
      states.push_back(s.id + " " + s.status + "/" + s.waiting_reason);
    }
    return states;
  }

  // A replacement subtask.
  static store::SubTaskDraft Draft(std::string id, std::string kind, std::string goal,
                                   std::vector<std::string> depends_on = {}) {
    store::SubTaskDraft draft;
    draft.id = std::move(id);
    draft.kind = std::move(kind);
    draft.goal = std::move(goal);
    // Names the ids of other drafts in the same decision, as r-2 does with {"r-1"}.
    draft.depends_on = std::move(depends_on);
    return draft;
  }

  // The agent's question moved the reasons on, as the question's pause does.
  void MoveReasons(const std::string& from, const std::string& to) {
    // Both rows are read right before the update because it is checked against their revisions;
    // copies taken earlier in a test could be out of date.
    auto task = Task();
    auto subtask = SubTask();
    auto moved = store::TaskAssignments(*ts_).UpdatePausedRobotWaitReason(task.id, task.revision, subtask.id,
                                                                          subtask.revision, from, to, store::kT0);
    // A failed ASSERT leaves only this helper. The calling callback carries on, so later checks
    // may fail as a consequence.
    ASSERT_TRUE(moved) << moved.error().Message();
  }
};

TEST_F(TaskRecoveryTest, AFailureStartsExactlyOneRecovery) {
  auto execution = FailedRobotTask();
  ASSERT_TRUE(React(execution, "execution.failed"));
  EXPECT_THAT(States(), ElementsAre("running/", "paused/recovery_running", "paused/recovery_running"));
  // The recovery is queued but has not run, so the agent has not been asked yet.
  EXPECT_EQ(runner_.Pending(), 1u);

  // The same failure reported again finds the recovery under way.
  events_.Clear();
  ASSERT_TRUE(React(execution, "execution.failed"));
  // The events were cleared before the second report, so this one comes from the repeat: it is
  // still answered with a pause event, but the queue stays at one.
  EXPECT_THAT(events_.Types(), Contains("task.paused"));
  EXPECT_THAT(States(), ElementsAre("running/", "paused/recovery_running", "paused/recovery_running"));
  EXPECT_EQ(runner_.Pending(), 1u);

  // An answer the workflow cannot act on leaves the task paused.
  Decide("ask_again_later");
  events_.Clear();
  runner_.RunAll();
  auto recoveries = agent_.Recoveries();
  ASSERT_EQ(recoveries.size(), 1u);
  const auto& request = recoveries[0];
  EXPECT_EQ(request.user_id, "u1");
  EXPECT_EQ(request.project.id, project_);
  EXPECT_EQ(request.conversation.id, "cs-1");
  EXPECT_EQ(request.workflow.id, "wf-1");
  // The agent sees the task as it stands after the pause, not as it was when the execution failed.
  EXPECT_EQ(request.task.waiting_reason, "recovery_running");
  EXPECT_EQ(request.subtask.id, "sub-1");
  EXPECT_EQ(request.execution.id, "rex-1");
  EXPECT_FALSE(request.answer.has_value());
  EXPECT_THAT(States(), ElementsAre("running/", "paused/recovery_running", "paused/recovery_running"));
  EXPECT_THAT(events_.Milestones(), ElementsAre("task_recovery_waiting/paused"));
  // The claim is given back even though the decision led nowhere; otherwise a later attempt would
  // find the task busy.
  EXPECT_FALSE(service_->Claims().Reserved("task-1"));
}

TEST_F(TaskRecoveryTest, NoRecoveryStartsForRecordsInAnotherState) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"another attempt holds the task", [&] { ASSERT_TRUE(service_->Claims().Reserve("task-1")); }},
      {"the subtask names another execution",
       [&] { Exec("UPDATE subtasks SET execution_ref = 'rex-2' WHERE id = 'sub-1'"); }},
      {"the execution did not fail", [&] { SaveExecution("rex-1", "running"); }},
      {"a recovery already failed",
       [&] { Exec("UPDATE tasks SET waiting_reason = 'recovery_exhausted' WHERE id = 'task-1'"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // The first case leaves task-1 reserved. If that carried over, the later cases would be
    // refused for the wrong reason and prove nothing.
    service_->Claims().Release("task-1");
    auto execution = PausedRobotTask("robot_execution_failed");
    // Task, subtask and execution are copied before the case changes the stored rows, so the
    // launch is handed outdated records. In the third case, for example, the passed execution says
    // failed while the stored one says running. The launch must go by what is stored.
    auto task = Task();
    auto subtask = SubTask();
    c.arrange();
    access_->LaunchTaskRecovery(task, subtask, execution);
    EXPECT_EQ(runner_.Pending(), 0u);
    // Only the subtask's reason is compared, because the last case rewrites the task's reason
    // itself.
    EXPECT_EQ(SubTask().waiting_reason, "robot_execution_failed");
  }
}

TEST_F(TaskRecoveryTest, ARevisionReplacesThePendingWorkAndTheTaskRunsOn) {
  auto execution = FailedRobotTask();
  Decide("revise_pending",
         {Draft("r-1", "agent_step", "check the gripper"), Draft("r-2", "robot_skill", "grasp again", {"r-1"})});
  ASSERT_TRUE(React(execution, "execution.failed"));
  events_.Clear();

  // Runs just the recovery. The run it queues for the replacements stays pending, so the revised
  // plan can be examined before that run changes it.
  ASSERT_TRUE(runner_.RunNext());
  // Old subtasks are kept as history: the one that failed becomes failed, those that never started
  // become stopped, and the replacements are appended.
  EXPECT_THAT(SubTaskStates(), ElementsAre("sub-1 failed/replaced_after_failure", "sub-2 stopped/revised_after_failure",
                                           "sub-3 stopped/revised_after_failure", "r-1 pending/", "r-2 pending/"));
  // sub-3 sits at position 3, so the replacements must come after it, in the order of the
  // decision, rather than reuse the freed positions.
  EXPECT_GT(SubTask("r-1").position, 3);
  EXPECT_GT(SubTask("r-2").position, SubTask("r-1").position);
  EXPECT_THAT(States(), ElementsAre("running/", "running/", "failed/replaced_after_failure"));
  EXPECT_THAT(events_.Types(), Contains("task.recovery_revised"));
  EXPECT_THAT(events_.Milestones(), ElementsAre("task_recovery_revised/running"));

  // The continuation started a run of the task for its replacements.
  const std::string run_id = service_->Claims().CurrentAttempt("task-1").run_id;
  ASSERT_FALSE(run_id.empty());
  EXPECT_EQ(runner_.Pending(), 1u);
  runner_.RunAll();  // the fixture's executor fails every run
  auto run = store::Runs(*ts_).GetRunSession(run_id);
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->status, "failed");
  EXPECT_EQ(Task().status, "failed");
}

TEST_F(TaskRecoveryTest, AFailedTaskFailsItsWorkflow) {
  // A summary of only whitespace gives way to the default text, while one with any content is
  // stored as it came, outer spaces included.
  struct Case {
    const char* name;
    std::string summary;
    std::string want_summary;
  } cases[] = {
      {"blank summary", " \t", "Robot Skill 恢复预算已耗尽"},
      {"own summary, untrimmed", " 夹爪损坏 ", " 夹爪损坏 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    auto execution = FailedRobotTask();
    const std::string key = "workspace:" + project_;
    // Gives the task a resource to hold, so the check further down can show that failing the task
    // releases it.
    ASSERT_TRUE(service_->Claims().ClaimResources({key}, "task-1"));
    Decide("fail_task", {}, c.summary);
    ASSERT_TRUE(React(execution, "execution.failed"));
    runner_.RunAll();

    EXPECT_THAT(States(),
                ElementsAre("failed/task_failed", "failed/robot_recovery_failed", "failed/recovery_exhausted"));
    EXPECT_EQ(Task().result_summary, c.want_summary);
    // The name of the event given to React ends up in the failed subtask's result document.
    EXPECT_EQ(ResultDoc(SubTask().result)["terminal_event"], "execution.failed");
    EXPECT_THAT(SubTaskStates(), ElementsAre("sub-1 failed/recovery_exhausted", "sub-2 stopped/task_failed",
                                             "sub-3 stopped/task_failed"));
    EXPECT_THAT(events_.Types(), Contains("task.failed"));
    EXPECT_THAT(events_.Milestones(), Contains("task_failed/failed"));
    EXPECT_THAT(events_.Milestones(), Contains("workflow_failed/failed"));
    EXPECT_FALSE(service_->Claims().ResourceOwner(key).has_value());
    EXPECT_FALSE(service_->Claims().Reserved("task-1"));
  }
}

TEST_F(TaskRecoveryTest, OnlyAnOrdinaryRecoveryErrorExhaustsTheRecoveryAndStaleDecisionsAreDropped) {
  using Recover = ScriptedRobotAgent::RecoverFn;
  auto fail_with = [](core::Error err) -> Recover {
    return [err](const core::Context&, const TaskRecoveryRequest&) -> core::Result<TaskRecoveryDecision> {
      return core::Fail(err);
    };
  };
  // Runs the change, then decides to fail the task.
  auto after = [](std::function<void()> change, std::string decision = "fail_task") -> Recover {
    // The change happens while the recovery is in flight, so the decision returned next rests on
    // records that are no longer current.
    return [=](const core::Context&, const TaskRecoveryRequest&) -> core::Result<TaskRecoveryDecision> {
      change();
      // The replacement list is empty. That does not matter to fail_task, but with revise_pending
      // it leaves nothing to take the place of the pending work, which is what the last case
      // needs.
      return TaskRecoveryDecision{decision, {}, ""};
    };
  };
  // Only the ordinary error moves the reason to recovery_exhausted and reports a milestone. In
  // every other case the rows keep recovery_running and no milestone appears.
  struct Case {
    const char* name;
    Recover recover;
    std::string want_reason;  // of task-1 and sub-1, both still paused
    std::vector<std::string> want_milestones;
  } cases[] = {
      {"an ordinary error",
       fail_with(core::Error::New("model unreachable")),
       "recovery_exhausted",
       {"task_recovery_failed/paused"}},
      {"a cancellation", fail_with(core::ErrCanceled), "recovery_running", {}},
      {"a question to the user", fail_with(core::Error::Wrap("asked", ErrTaskWaitingInput)), "recovery_running", {}},
      {"a stop released the task", after([&] { service_->Claims().Release("task-1"); }), "recovery_running", {}},
      {"the user paused the workflow",
       after([&] { Exec("UPDATE workflows SET status = 'paused', reason = 'user_paused'"); }),
       "recovery_running",
       {}},
      {"the task changed meanwhile",
       after([&] { Exec("UPDATE tasks SET revision = revision + 1"); }),
       "recovery_running",
       {}},
      {"replacements the store refuses", after([] {}, "revise_pending"), "recovery_running", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    auto execution = FailedRobotTask();
    agent_.OnRecover(c.recover);
    ASSERT_TRUE(React(execution, "execution.failed"));
    // Drops the events of the pause itself, so that an empty milestone list below speaks for the
    // recovery alone.
    events_.Clear();
    runner_.RunAll();
    EXPECT_EQ(Task().status + "/" + Task().waiting_reason, "paused/" + c.want_reason);
    EXPECT_EQ(SubTask().status + "/" + SubTask().waiting_reason, "paused/" + c.want_reason);
    // A failed task would have stopped sub-2 and a revision would have replaced it, so its pending
    // state shows that neither was applied.
    EXPECT_THAT(SubTaskStates(), Contains("sub-2 pending/"));
    EXPECT_EQ(events_.Milestones(), c.want_milestones);
    EXPECT_THAT(events_.Types(), Not(Contains("task.recovery_revised")));
    EXPECT_FALSE(service_->Claims().Reserved("task-1"));
  }
}

TEST_F(TaskRecoveryTest, TheUsersAnswerRunsTheRecoveryAgain) {
  auto execution = FailedRobotTask();
  // The first run asks the user; the second one gets the answer.
  agent_.OnRecover([&](const core::Context&, const TaskRecoveryRequest& request) -> core::Result<TaskRecoveryDecision> {
    if (!request.answer) {
      // The reasons must be moved before returning: the error alone leaves them at
      // recovery_running, as the question case of the previous test shows.
      MoveReasons("recovery_running", "waiting_input");
      return core::Fail(core::Error::Wrap("asked the user", ErrTaskWaitingInput));
    }
    return TaskRecoveryDecision{"fail_task", {}, "用户要求放弃"};
  });
  ASSERT_TRUE(React(execution, "execution.failed"));
  runner_.RunAll();
  EXPECT_THAT(States(), ElementsAre("running/", "paused/waiting_input", "paused/waiting_input"));

  store::Interaction answer;
  answer.id = "ix-1";
  answer.task_id = "task-1";
  answer.reply = R"({"choice":"give up"})";
  // Neither the subtask nor its execution is passed in; they are found from the task's stored
  // rows. The call only moves the reasons and queues the recovery, and the agent gets the answer
  // when the queue runs.
  ASSERT_TRUE(access_->ResumeTaskRecoveryFromInteraction(answer, Task()));
  EXPECT_THAT(States(), ElementsAre("running/", "paused/recovery_running", "paused/recovery_running"));
  runner_.RunAll();

  auto recoveries = agent_.Recoveries();
  ASSERT_EQ(recoveries.size(), 2u);
  EXPECT_FALSE(recoveries[0].answer.has_value());
  ASSERT_TRUE(recoveries[1].answer.has_value());
  EXPECT_EQ(recoveries[1].answer->id, "ix-1");
  EXPECT_EQ(recoveries[1].answer->reply, answer.reply);
  EXPECT_EQ(Task().status, "failed");
  EXPECT_EQ(Task().result_summary, "用户要求放弃");
}

TEST_F(TaskRecoveryTest, AQuestionThatCouldNotBeAskedLeavesTheRecoverysDecisionStanding) {
  // The recovery agent's question pauses the task; its creation fails and
  // the pause is undone, as the plan entry does it.
  auto refused_question = [&] {
    auto paused = service_->PauseTaskForInteraction("u1", project_, "wf-1", "task-1", Task().revision);
    ASSERT_TRUE(paused) << paused.error().Message();
    // The undo takes the revision that the pause returned. A second question reads the task's
    // revision afresh, so rounds can follow one another.
    auto undone = service_->ResumeTaskAfterInteractionFailure("u1", project_, "wf-1", "task-1", paused->revision);
    ASSERT_TRUE(undone) << undone.error().Message();
  };
  auto resume = [&] {
    auto resumed = service_->ResumeWorkflow(core::Context::Background(), "u1", project_, "wf-1", Workflow().revision);
    ASSERT_TRUE(resumed) << resumed.error().Message();
  };
  const std::vector<std::string> revised = {"sub-1 failed/replaced_after_failure",
                                            "sub-2 stopped/revised_after_failure",
                                            "sub-3 stopped/revised_after_failure", "r-1 pending/"};
  // The plan when the decision was dropped: sub-1 still waits and r-1 was never added.
  const std::vector<std::string> untouched = {"sub-1 paused/recovery_running", "sub-2 pending/", "sub-3 pending/"};
  // Pausing and undoing, or the user pausing the workflow, must not make the decision stale, while
  // one extra revision step on the task or on sub-1 must. The two kinds of change are mixed in
  // each of the last two cases to show that the tolerated one does not hide the other.
  struct Case {
    const char* name;
    int questions;                 // refused before the decision
    std::function<void()> before;  // after the questions, before the decision
    std::function<void()> after;   // after the recovery ended
    std::vector<std::string> want_subtasks;
  } cases[] = {
      {"one refused question", 1, [] {}, [] {}, revised},
      {"two refused questions", 2, [] {}, [] {}, revised},
      {"the user paused the workflow meanwhile", 1,
       [&] {
         ASSERT_TRUE(service_->PauseWorkflow(core::Context::Background(), "u1", project_, "wf-1", Workflow().revision));
       },
       resume, revised},
      {"the task changed otherwise as well", 1, [&] { Exec("UPDATE tasks SET revision = revision + 1"); }, [] {},
       untouched},
      {"the subtask changed otherwise as well", 1,
       [&] {
         Exec("UPDATE subtasks SET revision = revision + 1 WHERE id = 'sub-1'");
         ASSERT_TRUE(service_->PauseWorkflow(core::Context::Background(), "u1", project_, "wf-1", Workflow().revision));
       },
       resume, untouched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // The agent's record may still hold requests from earlier cases, so only the difference is
    // counted.
    const size_t recoveries_before = agent_.Recoveries().size();
    auto execution = FailedRobotTask();
    agent_.OnRecover([&](const core::Context&, const TaskRecoveryRequest&) -> core::Result<TaskRecoveryDecision> {
      for (int i = 0; i < c.questions; ++i) refused_question();
      c.before();
      return TaskRecoveryDecision{"revise_pending", {Draft("r-1", "agent_step", "check the gripper")}, ""};
    });
    ASSERT_TRUE(React(execution, "execution.failed"));
    // One step only, so that the work queued afterwards cannot alter the plan before it is
    // compared.
    ASSERT_TRUE(runner_.RunNext());
    c.after();
    // Read after c.after(), so where the workflow was paused this shows the plan once it has been
    // resumed.
    EXPECT_EQ(SubTaskStates(), c.want_subtasks);
    EXPECT_EQ(Task().status, c.want_subtasks == revised ? "running" : "paused");
    EXPECT_EQ(agent_.Recoveries().size() - recoveries_before, 1u);
    // Whatever starts next (the replacements' run, a recovery the resume
    // starts again) is not looked at here.
    agent_.OnRecover(nullptr);
    // Empties the queue before the next case. The callback was removed first because it refers to
    // this iteration's case and would decide again.
    runner_.RunAll();
  }
}

TEST_F(TaskRecoveryTest, AnAnswerResumesOnlyOneWaitingRecoveryOfAFreeTask) {
  store::Interaction answer;
  answer.id = "ix-1";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const core::Error* want;  // null: resumed
  } cases[] = {
      {"another attempt holds the task", [&] { ASSERT_TRUE(service_->Claims().Reserve("task-1")); }, &ErrTaskBusy},
      {"no robot skill waits", [&] { Exec("UPDATE subtasks SET kind = 'agent_step' WHERE id = 'sub-1'"); },
       &store::ErrInvalidState},
      {"the waiting subtask's execution did not fail", [&] { SaveExecution("rex-1", "stopped"); },
       &store::ErrInvalidState},
      {"two subtasks wait",
       [&] {
         // sub-4 needs a failed execution of its own to count as a second candidate. With sub-1
         // also waiting, the answer could belong to either, so it is refused.
         SaveExecution("rex-2", "failed");
         AddSubTask("sub-4", "task-1", 4, "paused", "rex-2");
         Exec("UPDATE subtasks SET waiting_reason = 'waiting_input' WHERE id = 'sub-4'");
       },
       &store::ErrInvalidState},
      {"an unreadable execution is passed over",
       [&] {
         // No execution is saved under this id, so sub-4 drops out and sub-1 remains the single
         // candidate, which lets the answer through.
         AddSubTask("sub-4", "task-1", 4, "paused", "rex-missing");
         Exec("UPDATE subtasks SET waiting_reason = 'waiting_input' WHERE id = 'sub-4'");
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    service_->Claims().Release("task-1");
    PausedRobotTask("waiting_input");
    c.arrange();
    auto resumed = access_->ResumeTaskRecoveryFromInteraction(answer, Task());
    if (c.want == nullptr) {
      ASSERT_TRUE(resumed) << resumed.error().Message();
      EXPECT_EQ(SubTask().waiting_reason, "recovery_running");
      EXPECT_EQ(runner_.Pending(), 1u);
      // Runs the recovery just queued, so that it does not count towards the pending work of a
      // following case.
      runner_.RunAll();
      continue;
    }
    ASSERT_FALSE(resumed);
    EXPECT_TRUE(core::Is(resumed.error(), *c.want)) << resumed.error().Message();
    EXPECT_EQ(Task().waiting_reason, "waiting_input");
    EXPECT_EQ(SubTask().waiting_reason, "waiting_input");
    EXPECT_EQ(runner_.Pending(), 0u);
  }
}

// Without a recovery executor nothing recovers: the task keeps its reason.
using NoRecoveryExecutorTest = RobotStopTest;

TEST_F(NoRecoveryExecutorTest, NothingRecoversTheTask) {
  OneRobotTask("running", "running", "running", "rex-1");
  auto execution = SaveExecution("rex-1", "failed");
  // The report still succeeds and pauses the task; the reason stays at robot_execution_failed
  // because no recovery takes over.
  ASSERT_TRUE(React(execution, "execution.failed"));
  EXPECT_THAT(States(), ElementsAre("running/", "paused/robot_execution_failed", "paused/robot_execution_failed"));
  EXPECT_EQ(runner_.Pending(), 0u);

  // No WHERE clause is needed, as this test seeds a single task with a single subtask.
  Exec("UPDATE tasks SET waiting_reason = 'waiting_input'");
  Exec("UPDATE subtasks SET waiting_reason = 'waiting_input'");
  auto resumed = access_->ResumeTaskRecoveryFromInteraction(store::Interaction{}, Task());
  ASSERT_FALSE(resumed);
  EXPECT_TRUE(core::Is(resumed.error(), ErrExecutorUnavailable)) << resumed.error().Message();
  // The refusal comes without moving the reason, so the subtask goes on waiting for input.
  EXPECT_EQ(SubTask().waiting_reason, "waiting_input");
}

}  // namespace
}  // namespace talveron::workflow
