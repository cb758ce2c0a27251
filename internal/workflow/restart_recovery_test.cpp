/*
 * Puts workflows, tasks and subtasks straight into the store, runs the restart recovery over them
 * and checks the states, reasons, execution links and events it leaves. One table covers work that
 * was interrupted; the tests after it cover a workflow that goes on, one without tasks, and stops
 * that finish or fail. States are compared as "status/reason", with nothing after the slash when
 * there is no reason. The fixture's scripted stopper decides whether a robot execution can be
 * stopped.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/workflow/robot_agent_testing.h"

namespace talveron::workflow {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class RestartRecoveryTest : public RobotAgentTest {
 protected:
  core::Status Recover() { return service_->RecoverInterruptedWorkflows(clock_.Now()); }
  // The kind is put into the SQL as the table name, so it has to be a table with a waiting_reason
  // column, such as "tasks" or "subtasks"; workflows keep theirs in "reason". The revision is left
  // alone.
  void Pause(const std::string& kind, const std::string& id, const std::string& reason) {
    Exec("UPDATE " + kind + " SET status = 'paused', waiting_reason = ? WHERE id = ?", {reason, id});
  }
};

TEST_F(RestartRecoveryTest, RunningWorkIsPausedWithWhatIsKnownAboutIt) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> want;  // workflow, task-1, sub-1
    std::string execution_ref;      // of sub-1 afterwards
  } cases[] = {
      {"agent step",
       [this] {
         // No robot is involved in an agent step, so its interruption is never an unknown
         // execution state.
         AddWorkflow("running");
         AddTask("task-1", 1, "running");
         AddSubTask("sub-1", "task-1", 1, "running", "", "agent_step");
       },
       {"paused/server_restarted", "paused/server_restarted", "paused/server_restarted"},
       ""},
      {"robot skill without an execution",
       [this] { OneRobotTask("running", "running", "running", ""); },
       {"paused/server_restarted", "paused/server_restarted", "paused/server_restarted"},
       ""},
      {"robot skill with its stored execution",
       [this] { OneRobotTask("running", "running", "running"); },
       {"paused/execution_state_unknown", "paused/execution_state_unknown", "paused/execution_state_unknown"},
       "rex-1"},
      {"robot skill whose execution is found",
       [this] {
         // The subtask starts without an execution_ref while an execution is already stored.
         // Recovery finds it by the subtask, links it, and so ends with "rex-7" and the unknown
         // state.
         OneRobotTask("running", "running", "running", "");
         SaveExecution("rex-7", "running");
       },
       {"paused/execution_state_unknown", "paused/execution_state_unknown", "paused/execution_state_unknown"},
       "rex-7"},
      {"workflow paused by the user",
       [this] { OneRobotTask("paused", "running", "running", ""); },
       {"paused/", "paused/server_restarted", "paused/server_restarted"},
       ""},
      {"pending work waits for the resume",
       [this] {
         // The running task-2 is what makes the workflow count as interrupted. Pending work is
         // neither paused nor given a reason.
         AddWorkflow("running");
         AddTask("task-1", 1, "pending");
         AddSubTask("sub-1", "task-1", 1, "pending");
         AddTask("task-2", 2, "running");
       },
       {"paused/server_restarted", "pending/", "pending/"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // An execution left from an earlier case, rex-7 for example, would be found for sub-1 and turn
    // an expected "server_restarted" into "execution_state_unknown".
    Exec("DELETE FROM robot_executions");
    c.arrange();
    ASSERT_TRUE(Recover());
    EXPECT_THAT(States(), ElementsAreArray(c.want));
    EXPECT_EQ(SubTask().execution_ref, c.execution_ref);
    // Exactly one event per workflow: the separate pauses of tasks and subtasks publish nothing of
    // their own here.
    EXPECT_THAT(events_.Types(), ElementsAre("workflow.recovered"));
  }
}

TEST_F(RestartRecoveryTest, AWorkflowThatLostNothingRunsOn) {
  // Its only open task waits for the user's answer.
  AddWorkflow("running");
  // With nothing running and the one paused task waiting for input, recovery sees no loss and
  // schedules the workflow instead of pausing it.
  AddTask("task-1", 1, "paused");
  Pause("tasks", "task-1", "waiting_input");
  AddSubTask("sub-1", "task-1", 1, "paused", "", "agent_step");
  Pause("subtasks", "sub-1", "waiting_input");
  ASSERT_TRUE(Recover());
  EXPECT_THAT(States(), ElementsAre("running/", "paused/waiting_input", "paused/waiting_input"));
  // An unchanged revision shows that the workflow row was not written at all.
  EXPECT_EQ(Workflow().revision, 1);
  EXPECT_THAT(events_.Types(), ElementsAre("workflow.recovered"));
}

// Nothing was interrupted here; the empty task list alone leads to the pause.
TEST_F(RestartRecoveryTest, AWorkflowWithoutTasksIsPaused) {
  AddWorkflow("running");
  ASSERT_TRUE(Recover());
  EXPECT_EQ(Workflow().status + "/" + Workflow().reason, "paused/server_restarted");
}

TEST_F(RestartRecoveryTest, AStopUnderWayIsFinished) {
  AddWorkflow("stopping", "user_stopped");
  AddTask("task-1", 1, "pending");
  AddSubTask("sub-1", "task-1", 1, "pending");
  ASSERT_TRUE(Recover());
  EXPECT_THAT(States(), ElementsAre("stopped/user_stopped", "stopped/user_stopped", "stopped/task_stopped"));
  // Only the last event is checked, as finishing the stop may publish others before it.
  EXPECT_EQ(events_.Types().back(), "workflow.recovered");
}

TEST_F(RestartRecoveryTest, AFailedStopEndsTheRecoveryWithTheWorkflowsName) {
  // wf-1: a stop whose execution cannot be stopped.
  OneRobotTask("stopping", "stopping", "stopping");
  Exec("UPDATE workflows SET reason = 'user_stopped'");
  SaveExecution("rex-1", "running");
  // The error makes stopWorkflowTasks fail, so recovery returns before it publishes anything for
  // this workflow.
  stopper_.on_stop = [](const std::string&) { return ExecutionStopResult{{}, core::Error::New("pilot unreachable")}; };
  auto failed = Recover();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "恢复 Workflow wf-1 失败: pilot unreachable");
  EXPECT_EQ(events_.Types().size(), 0u);

  // Once the robot answers, the same workflow recovers.
  stopper_.on_stop = nullptr;
  ASSERT_TRUE(Recover());
  EXPECT_THAT(events_.Types(), ElementsAre("workflow.recovered"));
  // Recovery succeeds once the stop calls return without an error; the workflow itself may still
  // be stopping, as it is here.
  EXPECT_EQ(Workflow().status, "stopping");
}

}  // namespace
}  // namespace talveron::workflow
