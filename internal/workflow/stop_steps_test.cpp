/*
 * Drives the single steps of the stop procedure through access_ on stored workflow, task and
 * subtask rows, then compares the resulting status and waiting reason. States() lists these pairs
 * for the workflow, the task and the subtask, in that order. The robot side is played by stopper_,
 * which records each stop request and can answer with an error, while events_ collects what was
 * published. Tests that loop over cases rebuild or reset their rows in each round, since recorded
 * stops and statuses would otherwise carry over.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/store/errors.h"
#include "internal/workflow/errors.h"
#include "internal/workflow/robot_stop_testing.h"

namespace talveron::workflow {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using StopTest = RobotStopTest;

// Two questions are put to the same event log. "May have acted" is answered true on doubt, so a
// missing start, a missing "physical" flag or an empty action id is enough; "started" needs an
// explicit "physical_started":true. The first answer decides whether a failed execution without
// safe evidence ends its subtask as stopped or pauses it as unknown.
TEST_F(StopTest, PhysicalActionEvidenceReadsTheWholeLog) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> events;  // type, payload
    bool may_have_acted;
    bool started;
  } cases[] = {
      {"no action events", {{"execution.progress", "{}"}}, false, false},
      {"a non-physical action",
       {{"action.started", R"({"action_id":"a","physical":false,"physical_started":false})"},
        {"action.finished", R"({"action_id":"a"})"}},
       false,
       false},
      {"an action without its start", {{"action.finished", R"({"action_id":"a"})"}}, true, false},
      {"a start without a boolean physical",
       {{"action.started", R"({"action_id":"a","physical_started":false})"}},
       true,
       false},
      {"an action event without identifier", {{"action.progress", R"({"action_id":""})"}}, true, false},
      {"a physical action whose start was rejected",
       {{"action.started", R"({"action_id":"a","physical":true,"physical_started":false})"}},
       true,
       false},
      {"a physical start",
       {{"action.started", R"({"action_id":"a","physical":true,"physical_started":true})"}},
       true,
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes under its own execution id, rex-1 to rex-7, so no case reads the events of
    // another.
    const std::string id = "rex-" + std::to_string(++n);
    int64_t sequence = 0;
    for (const auto& [type, payload] : c.events) AddEvent(id, ++sequence, type, payload);
    auto may = access_->MayHavePhysicalAction(id);
    ASSERT_TRUE(may) << may.error().Message();
    EXPECT_EQ(*may, c.may_have_acted);
    auto started = access_->StartedPhysicalAction(id);
    ASSERT_TRUE(started) << started.error().Message();
    EXPECT_EQ(*started, c.started);
  }

  // Beyond the first page of a thousand events.
  AddFillerEvents("rex-late", 1, 1000);
  // Asked on the filler alone first, so that the later true can only come from event 1001, the
  // first one past a page of 1000.
  auto before = access_->MayHavePhysicalAction("rex-late");
  ASSERT_TRUE(before);
  EXPECT_FALSE(*before);
  AddEvent("rex-late", 1001, "action.started", R"({"action_id":"a","physical":true,"physical_started":true})");
  auto started = access_->StartedPhysicalAction("rex-late");
  auto may = access_->MayHavePhysicalAction("rex-late");
  ASSERT_TRUE(started && may);
  EXPECT_TRUE(*started);
  EXPECT_TRUE(*may);
}

// With two lost races, attempts 1 and 2 conflict and attempt 3 moves the subtask. With three,
// attempt 3 conflicts as well, equals kStopMoveTries and ends the loop with the conflict error.
TEST_F(StopTest, MovesTowardStopAreTriedThreeTimesAgainstConcurrentWriters) {
  OneRobotTask("running", "running", "running", "");
  Exec("CREATE TABLE lost (n INTEGER)");
  for (int lost : {2, 3}) {
    SCOPED_TRACE(lost);
    // The trigger name is used again in the second round, and the subtask must be "running" again:
    // left at "stopping" it has no move target, so no write would be tried and no race lost.
    Exec("DROP TRIGGER IF EXISTS race");
    Exec("UPDATE subtasks SET status = 'running'");
    Exec("DELETE FROM lost");
    // Plays the concurrent writer: while fewer rows than wanted are in lost, it adds one, raises
    // the revision and makes SQLite skip the status update itself. Its own update touches only
    // revision, so it does not fire the trigger again.
    Exec("CREATE TRIGGER race BEFORE UPDATE OF status ON subtasks WHEN (SELECT COUNT(*) FROM lost) < " +
         std::to_string(lost) +
         " BEGIN INSERT INTO lost VALUES (1); UPDATE subtasks SET revision = revision + 1 WHERE id = OLD.id; "
         "SELECT RAISE(IGNORE); END");
    auto moved = access_->MoveSubTaskTowardStop(SubTask());
    if (lost < 3) {
      ASSERT_TRUE(moved) << moved.error().Message();
      EXPECT_EQ(moved->status, "stopping");
      EXPECT_EQ(moved->waiting_reason, "task_stopped");
    } else {
      ASSERT_FALSE(moved);
      EXPECT_TRUE(core::Is(moved.error(), store::ErrRevisionConflict));
    }
  }
  // The trigger watches subtasks only, so the task moves at the first try.
  auto task = access_->MoveTaskTowardStop(Task());
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, "stopping");
  EXPECT_EQ(task->waiting_reason, "user_stopped");
  // A task already "stopping" has an empty move target and comes back without a write; the equal
  // revision shows that repeating the step changes nothing.
  auto unchanged = access_->MoveTaskTowardStop(*task);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->revision, task->revision);
}

// One subtask for each way through the loop: sub-done has no move left, sub-step goes to
// "stopping" and, having no execution, straight on to "stopped", sub-1 waits for its live
// execution, sub-ended is settled from its stored record, and sub-next goes from "pending" to
// "stopped" in one move.
TEST_F(StopTest, StoppingSubtasksAsksActiveExecutionsAndSettlesEndedOnes) {
  AddWorkflow("stopping", "user_stopped");
  AddTask("task-1", 1, "stopping", "robot-1");
  AddSubTask("sub-done", "task-1", 1, "completed");
  AddSubTask("sub-step", "task-1", 2, "running", "", "agent_step");
  AddSubTask("sub-1", "task-1", 3, "running", "rex-1");
  AddSubTask("sub-ended", "task-1", 4, "running", "rex-2");
  AddSubTask("sub-next", "task-1", 5, "pending");
  SaveExecution("rex-1", "running");
  SaveExecution("rex-2", "stopped", R"({"safe":true})");

  ASSERT_TRUE(access_->StopTaskSubTasks(project_, Task()));
  EXPECT_EQ(SubTask("sub-done").status, "completed");
  EXPECT_EQ(SubTask("sub-step").status + "/" + SubTask("sub-step").waiting_reason, "stopped/task_stopped");
  EXPECT_EQ(SubTask("sub-1").status, "stopping");
  EXPECT_EQ(SubTask("sub-ended").status + "/" + SubTask("sub-ended").waiting_reason, "stopped/robot_execution_stopped");
  EXPECT_EQ(SubTask("sub-next").status + "/" + SubTask("sub-next").waiting_reason, "stopped/task_stopped");
  // rex-2 is settled before a request would be made, so only the running rex-1 is asked to stop.
  ASSERT_EQ(stopper_.stops.size(), 1u);
  EXPECT_EQ(stopper_.stops[0].project_or_user, project_);
  EXPECT_EQ(stopper_.stops[0].execution_id, "rex-1");
  EXPECT_EQ(stopper_.stops[0].reason, "workflow_stopped");
}

// The subtasks start with an empty reference, and the stop has to find the execution by subtask id
// and link it before moving the subtask. Without that link the subtask would count as having no
// execution and be marked stopped while the robot still runs.
TEST_F(StopTest, AnExecutionItsSubtaskHasNotLinkedYetIsStoppedLikeALinkedOne) {
  // robot.run created the execution; the robot agent's run has not ended
  // and linked it when the stop comes.
  struct Case {
    const char* subtask;
    const char* execution;  // empty: robot.run created none
    const char* result;
    const char* settled;  // sub-1's status/reason afterwards
    const char* ref;      // sub-1's execution reference afterwards
    bool asked_to_stop;
  } cases[] = {
      {"running", "running", "", "stopping/task_stopped", "rex-1", true},
      {"paused", "waiting_agent", "", "stopping/task_stopped", "rex-1", true},
      {"running", "completed", R"({"ok":true})", "stopped/robot_execution_completed_during_stop", "rex-1", false},
      {"running", "stopped", R"({"safe":true})", "stopped/robot_execution_stopped", "rex-1", false},
      {"running", "", "", "stopped/task_stopped", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.subtask) + " with execution " + c.execution);
    Reset();
    // The last case expects no execution at all; a rex-1 left from an earlier case would be found
    // by its subtask id and linked.
    Exec("DELETE FROM robot_executions");
    stopper_.stops.clear();
    AddWorkflow("stopping", "user_stopped");
    AddTask("task-1", 1, "stopping", "robot-1");
    AddSubTask("sub-1", "task-1", 1, c.subtask);
    if (*c.execution != '\0') SaveExecution("rex-1", c.execution, c.result);

    auto got = access_->StopTaskSubTasks(project_, Task());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(SubTask().status + "/" + SubTask().waiting_reason, c.settled);
    EXPECT_EQ(SubTask().execution_ref, c.ref);
    // Ended executions are settled from their record alone, so only the "running" and
    // "waiting_agent" cases produce a request.
    ASSERT_EQ(stopper_.stops.size(), c.asked_to_stop ? 1u : 0u);
    if (c.asked_to_stop) {
      EXPECT_EQ(stopper_.stops[0].execution_id, "rex-1");
      EXPECT_EQ(stopper_.stops[0].reason, "workflow_stopped");
    }
  }
}

// Covers both halves of a stop: the pass that only asks, and the later report that ends it.
TEST_F(StopTest, TheReportsOfAnExecutionLinkedByTheStopFinishTheStop) {
  AddWorkflow("stopping", "user_stopped");
  AddTask("task-1", 1, "running", "robot-1");
  AddSubTask("sub-1", "task-1", 1, "running");
  SaveExecution("rex-1", "running");
  ASSERT_TRUE(access_->StopWorkflowTasks(project_, "wf-1"));
  // An accepted request proves nothing yet, so all three levels stay "stopping" until the
  // execution reports its end.
  EXPECT_THAT(States(), ElementsAre("stopping/user_stopped", "stopping/user_stopped", "stopping/task_stopped"));
  ASSERT_EQ(stopper_.stops.size(), 1u);

  auto stopped = SaveExecution("rex-1", "stopped", R"({"safe":true})");
  ASSERT_TRUE(React(stopped, "execution.stopped"));
  // The task and subtask take the execution's reason, while the workflow keeps the reason it was
  // stopped for.
  EXPECT_THAT(States(), ElementsAre("stopped/user_stopped", "stopped/robot_execution_stopped",
                                    "stopped/robot_execution_stopped"));
}

TEST_F(StopTest, AStopThatCannotBeDeliveredPausesOnlyAnInterruptedExecution) {
  for (std::string after : {"interrupted", "running"}) {
    SCOPED_TRACE(after);
    Reset();
    AddWorkflow("stopping", "user_stopped");
    AddTask("task-1", 1, "stopping", "robot-1");
    AddSubTask("sub-1", "task-1", 1, "stopping", "rex-1");
    SaveExecution("rex-1", "running");
    // The record changes during the request itself. The first read still sees "running" and leads
    // to the stop call; only the second read, made after the error, sees the new status.
    stopper_.on_stop = [&](const std::string&) {
      SaveExecution("rex-1", after);
      return ExecutionStopResult{{}, core::Error::New("pilot unreachable")};
    };
    auto got = access_->StopTaskSubTasks(project_, Task());
    if (after == "interrupted") {
      // Pausing as unknown is a regular outcome, so the delivery error is dropped and the call
      // succeeds.
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_THAT(States(), ElementsAre("paused/execution_state_unknown", "paused/execution_state_unknown",
                                        "paused/execution_state_unknown"));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "pilot unreachable");
      // The subtask was already "stopping" and nothing is written before the error returns, so its
      // reason stays empty as it was added.
      EXPECT_THAT(States(), ElementsAre("stopping/user_stopped", "stopping/", "stopping/"));
    }
  }
}

// The reference rex-gone has no record. The stop then works on an "interrupted" execution built in
// its place, which pauses all levels and ends the walk through the task's subtasks.
TEST_F(StopTest, AMissingExecutionRecordNeverCountsAsSafe) {
  AddWorkflow("stopping", "user_stopped");
  AddTask("task-1", 1, "running", "robot-1");
  AddSubTask("sub-1", "task-1", 1, "running", "rex-gone");
  AddSubTask("sub-2", "task-1", 2, "pending");
  ASSERT_TRUE(access_->StopWorkflowTasks(project_, "wf-1"));
  EXPECT_THAT(States(), ElementsAre("paused/execution_state_unknown", "paused/execution_state_unknown",
                                    "paused/execution_state_unknown"));
  // The rest of the task's subtasks are left as they are.
  EXPECT_EQ(SubTask("sub-2").status, "pending");
  auto doc = ResultDoc(SubTask().result);
  EXPECT_EQ(doc["terminal_event"], "execution.state_unknown");
  EXPECT_EQ(doc["status"], "interrupted");
  EXPECT_EQ(doc["error"]["code"], "EXECUTION_RECORD_MISSING");
  EXPECT_EQ(doc["error"]["message"], "SubTask 引用的 Robot Execution 记录不存在");
  // The pass returns before it reaches the stop request, as there is no execution to address.
  EXPECT_THAT(stopper_.stops, IsEmpty());
}

// Tasks are passed in order and each one that does not block gives up its claims at once, even if
// a later task then keeps the workflow from stopping.
TEST_F(StopTest, ConvergenceWaitsForActiveTasksAndReleasesTheClaimsOfThoseItPasses) {
  AddWorkflow("stopping", "user_stopped");
  AddTask("task-1", 1, "stopped");
  AddTask("task-2", 2, "completed");
  AddTask("task-3", 3, "paused");
  for (std::string task : {"task-1", "task-2", "task-3"}) {
    ASSERT_TRUE(service_->Claims().ClaimResources({"key:" + task}, task));
  }
  // Waiting is no error: the call succeeds, and only the unchanged status and the missing event
  // show that task-3 still blocks.
  ASSERT_TRUE(access_->ConvergeStoppedWorkflow("wf-1"));
  EXPECT_EQ(Workflow().status, "stopping");
  EXPECT_FALSE(service_->Claims().ResourceOwner("key:task-1"));
  EXPECT_FALSE(service_->Claims().ResourceOwner("key:task-2"));
  EXPECT_EQ(service_->Claims().ResourceOwner("key:task-3"), "task-3");
  EXPECT_THAT(events_.Types(), IsEmpty());

  // "failed" does not block convergence, so the next pass gets through and releases the last
  // claim.
  Exec("UPDATE tasks SET status = 'failed' WHERE id = 'task-3'");
  ASSERT_TRUE(access_->ConvergeStoppedWorkflow("wf-1"));
  EXPECT_EQ(Workflow().status + "/" + Workflow().reason, "stopped/user_stopped");
  EXPECT_FALSE(service_->Claims().ResourceOwner("key:task-3"));
  EXPECT_THAT(events_.Types(), ElementsAre("workflow.stopped"));
  // A workflow that is not stopping is left alone.
  ASSERT_TRUE(access_->ConvergeStoppedWorkflow("wf-1"));
  // Still a single entry: the repeated call returns at the status check, before anything is
  // published.
  EXPECT_THAT(events_.Types(), ElementsAre("workflow.stopped"));
}

}  // namespace
}  // namespace talveron::workflow
