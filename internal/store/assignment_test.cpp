/*
 * Checks the calls of TaskAssignments against seeded rows, looking both at the returned records
 * and at what the database holds afterwards. A test seeds tasks and, where needed, subtasks, runs,
 * executions or pilots, then calls a fresh view on the store with the revision it believes to be
 * current. An accepted change raises the revision by one, so the next call in the same test must
 * pass the raised number. Refused calls are told apart by their error and followed by a read
 * showing that nothing was written. Two table-driven tests clear the rows before each case, and
 * one test races several threads for a single robot.
 */
#include "internal/store/assignment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/store/admission_testing.h"
#include "internal/store/errors.h"
#include "internal/store/workflows.h"

namespace talveron::store::robotwork {
namespace {

using ::testing::HasSubstr;

class AssignmentTest : public RobotWorkTest {
 public:
  void SetUp() override {
    RobotWorkTest::SetUp();
    SeedWorkflow("wf-1", "proj-1", "running");
  }

  // Uses EXPECT, as gtest's ASSERT macros only work in functions returning void. A failed read
  // marks the test failed and hands back a default Task, so the caller's comparisons still run
  // without touching a missing value.
  Task MustGetTask(const std::string& id) {
    auto t = Workflows(st()).GetTask(id);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : Task{};
  }
};

// ---- AssignTask ----

TEST_F(AssignmentTest, AssignSetsAgentAndRobot) {
  SeedTask("task-1", "wf-1", 0, "pending", "", "", "robot", "waiting_robot");
  // The padding around both ids must be gone in the stored values, so later comparisons and holder
  // checks work on trimmed ids.
  auto t = TaskAssignments(st()).AssignTask("task-1", 1, "  agent-1 ", " robot-1\t", kT1);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->assigned_agent_id, "agent-1");
  EXPECT_EQ(t->assigned_robot_id, "robot-1");
  // The assignment has a counter of its own: it stands at 1 here while the row's revision has gone
  // from 1 to 2.
  EXPECT_EQ(t->assignment_revision, 1);
  EXPECT_EQ(t->revision, 2);
  // The seeded "waiting_robot" is cleared by the assignment itself; no separate
  // SetPendingTaskReason call is needed.
  EXPECT_EQ(t->waiting_reason, "");
  EXPECT_EQ(t->updated_at, kT1);
  EXPECT_EQ(t->status, "pending");

  // The same assignment again is no change.
  auto same = TaskAssignments(st()).AssignTask("task-1", 2, "agent-1", "robot-1", kT2);
  ASSERT_TRUE(same) << same.error().Message();
  // The call passed kT2, so an unchanged revision and a time still at kT1 prove that no write took
  // place.
  EXPECT_EQ(same->revision, 2);
  EXPECT_EQ(same->updated_at, kT1);

  // Both calls pass the current revision 2, so the refusal comes from the differing assignment,
  // not from a stale read. Dropping the robot counts as a different assignment too.
  auto other_agent = TaskAssignments(st()).AssignTask("task-1", 2, "agent-2", "robot-1", kT2);
  ASSERT_FALSE(other_agent);
  EXPECT_TRUE(other_agent.error().SameIdentity(ErrInvalidState));
  auto no_robot = TaskAssignments(st()).AssignTask("task-1", 2, "agent-1", "", kT2);
  ASSERT_FALSE(no_robot);
  EXPECT_TRUE(no_robot.error().SameIdentity(ErrInvalidState));
  // Repeating the stored assignment is only accepted with the current revision: the pair matches
  // here, but revision 1 is out of date and the conflict wins.
  auto stale = TaskAssignments(st()).AssignTask("task-1", 1, "agent-1", "robot-1", kT2);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().SameIdentity(ErrRevisionConflict));
  EXPECT_EQ(MustGetTask("task-1").revision, 2);
}

TEST_F(AssignmentTest, AssignWithoutRobot) {
  SeedTask("task-1", "wf-1", 0, "pending", "", "", "planner");
  // A robot of blanks trims to empty and means no robot; the assignment is still counted.
  auto t = TaskAssignments(st()).AssignTask("task-1", 1, "agent-1", "  ", kT1);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->assigned_robot_id, "");
  EXPECT_EQ(t->assignment_revision, 1);
}

TEST_F(AssignmentTest, AssignRefusals) {
  SeedTask("task-1", "wf-1", 0, "running");
  // The task is running as well, so this also fixes the order: the blank agent is reported before
  // the status is.
  auto blank = TaskAssignments(st()).AssignTask("task-1", 1, " \t", "robot-1", kT1);
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().SameIdentity(ErrInvalidState));
  auto unknown = TaskAssignments(st()).AssignTask("task-x", 1, "agent-1", "robot-1", kT1);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().SameIdentity(ErrNotFound));
  // Revision 1 is current, yet the answer is a revision conflict: a task that is no longer pending
  // is treated like one that changed since the caller read it.
  auto running = TaskAssignments(st()).AssignTask("task-1", 1, "agent-1", "robot-1", kT1);
  ASSERT_FALSE(running);
  EXPECT_TRUE(running.error().SameIdentity(ErrRevisionConflict));
}

TEST_F(AssignmentTest, AssignChecksEveryHolder) {
  // One holder situation: seed adds it beside the pending task-1, and want is the exact refusal
  // text, naming the kind and id of the holder.
  struct Case {
    std::string name;
    std::function<void(AssignmentTest&)> seed;
    std::string want;  // empty: assigned
  };
  // The cases cover tasks, runs, executions and pilots. A pilot holds the robot by being busy,
  // even without an execution (the text then ends in an empty id), or by naming an execution while
  // idle. An active execution of task-1 itself does not stand in its way.
  const std::vector<Case> cases = {
      {"another pending task",
       [](AssignmentTest& t) { t.SeedTask("task-b", "wf-1", 1, "pending", "robot-1", "agent-b"); },
       "Robot 已被其他工作占用: Task task-b"},
      {"a run", [](AssignmentTest& t) { t.SeedRun("run-9", "queued", "robot-1"); },
       "Robot 已被其他工作占用: Run run-9"},
      {"an execution of another task",
       [](AssignmentTest& t) { t.SaveExecution("rex-9", "robot-1", "starting", "task-b"); },
       "Robot 已被其他工作占用: Execution rex-9"},
      {"a direct execution", [](AssignmentTest& t) { t.SaveExecution("rex-9", "robot-1", "running", "", "run-9"); },
       "Robot 已被其他工作占用: Execution rex-9"},
      {"a busy pilot", [](AssignmentTest& t) { t.SavePilot("pilot-1", "robot-1", "busy"); },
       "Robot 已被其他工作占用: Pilot pilot-1 / Execution "},
      {"the latest pilot decides",
       [](AssignmentTest& t) {
         // Both pilots are idle and only the newer one names an execution. If the older row
         // decided, the robot would count as free and the case would fail.
         t.SavePilot("pilot-old", "robot-1", "idle", "", kT0);
         t.SavePilot("pilot-new", "robot-1", "idle", "rex-7", kT1);
       },
       "Robot 已被其他工作占用: Pilot pilot-new / Execution rex-7"},
      {"an active execution of this task",
       [](AssignmentTest& t) { t.SaveExecution("rex-9", "robot-1", "running", "task-1"); }, ""},
      {"ended work",
       [](AssignmentTest& t) {
         // The completed task keeps robot-1 in its row, so the check has to look at the status and
         // not just at the robot id. The run, the execution and the idle pilot likewise no longer
         // hold it.
         t.SeedTask("task-b", "wf-1", 1, "completed", "robot-1", "agent-b");
         t.SeedRun("run-9", "failed", "robot-1");
         t.SaveExecution("rex-9", "robot-1", "interrupted", "task-b");
         t.SavePilot("pilot-1", "robot-1", "idle");
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's holder must go first, or it would still block robot-1 and decide this
    // case.
    ResetRows();
    SeedWorkflow("wf-1", "proj-1", "running");
    SeedTask("task-1", "wf-1", 0, "pending");
    c.seed(*this);
    auto t = TaskAssignments(st()).AssignTask("task-1", 1, "agent-1", "robot-1", kT1);
    if (c.want.empty()) {
      ASSERT_TRUE(t) << t.error().Message();
      EXPECT_EQ(t->assigned_robot_id, "robot-1");
      continue;
    }
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(), c.want);
    EXPECT_TRUE(t.error().Is(ErrRobotReserved));
    // A refusal must not leave half an assignment behind: neither the agent nor the revision may
    // have moved.
    auto unchanged = MustGetTask("task-1");
    EXPECT_EQ(unchanged.revision, 1);
    EXPECT_EQ(unchanged.assigned_agent_id, "");
  }
}

// Every caller has its own task and agent, each task at its first revision, so the revision guard
// cannot pick the winner. Only the robot is contested: of six calls one succeeds and five report
// it reserved.
TEST_F(AssignmentTest, RacingAssignmentsForOneRobot) {
  constexpr int kTasks = 6;
  for (int i = 0; i < kTasks; ++i) SeedTask("task-" + std::to_string(i), "wf-1", i, "pending");
  // Atomic, because the callers count from several threads at once.
  std::atomic<int> ok{0}, reserved{0}, other{0};
  {
    // The jthreads join when the vector is destroyed at the end of this block. The counters are
    // read after it, so they are final.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kTasks; ++i) {
      // The index is captured by value since the loop goes on changing it; the counters are
      // captured by reference and outlive the threads.
      callers.emplace_back([&, i] {
        auto t = TaskAssignments(st()).AssignTask("task-" + std::to_string(i), 1, "agent-" + std::to_string(i),
                                                  "robot-1", kT1);
        if (t) {
          ++ok;
        } else if (t.error().Is(ErrRobotReserved)) {
          ++reserved;
        } else {
          // Catches a failure that was not mapped to ErrRobotReserved, such as a bare constraint
          // error; the test demands none.
          ++other;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(reserved.load(), kTasks - 1);
  EXPECT_EQ(other.load(), 0);
  // Counts the rows as well, so that a second stored reservation would show whatever the callers
  // were told.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM tasks WHERE assigned_robot_id = 'robot-1'"), 1);
}

// ---- ReassignPendingTask ----

TEST_F(AssignmentTest, ReassignReplacesOrRemovesTheRobot) {
  SeedTask("task-1", "wf-1", 0, "pending", "robot-1", "agent-1", "robot", "waiting_robot");
  // Its own robot does not hold it back.
  auto t = TaskAssignments(st()).ReassignPendingTask("task-1", 1, " agent-2 ", "robot-1", kT1);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->assigned_agent_id, "agent-2");
  EXPECT_EQ(t->assigned_robot_id, "robot-1");
  EXPECT_EQ(t->assignment_revision, 1);
  EXPECT_EQ(t->revision, 2);
  EXPECT_EQ(t->waiting_reason, "");

  // Only the robot changes, yet this is a full reassignment: the assignment counter goes to 2 and
  // the revision to 3.
  auto removed = TaskAssignments(st()).ReassignPendingTask("task-1", 2, "agent-2", "", kT2);
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(removed->assigned_robot_id, "");
  EXPECT_EQ(removed->assignment_revision, 2);
  EXPECT_EQ(removed->revision, 3);
  EXPECT_EQ(removed->updated_at, kT2);
}

TEST_F(AssignmentTest, ReassignRefusals) {
  SeedTask("task-1", "wf-1", 0, "pending", "", "agent-1");
  SeedTask("task-2", "wf-1", 1, "running", "robot-2", "agent-2");

  auto blank = TaskAssignments(st()).ReassignPendingTask("task-1", 1, "", "", kT1);
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().SameIdentity(ErrInvalidState));
  auto unknown = TaskAssignments(st()).ReassignPendingTask("task-x", 1, "agent-1", "", kT1);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().SameIdentity(ErrNotFound));
  auto stale = TaskAssignments(st()).ReassignPendingTask("task-1", 5, "agent-1", "", kT1);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().SameIdentity(ErrRevisionConflict));
  auto running = TaskAssignments(st()).ReassignPendingTask("task-2", 1, "agent-1", "", kT1);
  ASSERT_FALSE(running);
  EXPECT_TRUE(running.error().SameIdentity(ErrRevisionConflict));
  // The holder is a running task, so a robot is blocked by tasks beyond the pending ones.
  auto held = TaskAssignments(st()).ReassignPendingTask("task-1", 1, "agent-1", "robot-2", kT1);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().Message(), "Robot 已被其他工作占用: Task task-2");

  // Once the task has an execution, of any status, its assignment stays.
  SaveExecution("rex-1", "robot-9", "failed", "task-1");
  auto executed = TaskAssignments(st()).ReassignPendingTask("task-1", 1, "agent-1", "", kT1);
  ASSERT_FALSE(executed);
  EXPECT_TRUE(executed.error().SameIdentity(ErrInvalidState));
  // Still at revision 1 after all the refusals, which is also why the calls above could keep
  // passing 1.
  EXPECT_EQ(MustGetTask("task-1").revision, 1);
}

// ---- IsRobotTaskReserved ----

TEST_F(AssignmentTest, IsRobotTaskReserved) {
  // A paused task still holds its robot.
  SeedTask("task-1", "wf-1", 0, "paused", "robot-1", "agent-1");
  SaveExecution("rex-1", "robot-2", "running", "task-9");  // executions are not consulted
  SavePilot("pilot-3", "robot-3", "busy");                 // nor pilots
  SeedRun("run-4", "running", "robot-4");

  struct Case {
    std::string robot, leave_out;
    bool want;
  };
  // A blank robot is never reserved, and the left-out id is trimmed before it is compared. Leaving
  // out task-1 frees robot-1 but not robot-4, which a run holds.
  const std::vector<Case> cases = {
      {"", "", false},
      {"  ", "task-1", false},
      {"robot-1", "", true},
      {"robot-1", " task-1 ", false},
      {"robot-1", "task-2", true},
      {"robot-2", "", false},
      {"robot-3", "", false},
      {"robot-4", "task-1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.robot + "/" + c.leave_out);
    auto r = TaskAssignments(st()).IsRobotTaskReserved(c.robot, c.leave_out);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.want);
  }
}

// ---- waiting reasons ----

TEST_F(AssignmentTest, SetPendingTaskReason) {
  SeedTask("task-1", "wf-1", 0, "pending");
  SeedTask("task-2", "wf-1", 1, "running");
  auto t = TaskAssignments(st()).SetPendingTaskReason("task-1", 1, "  waiting_robot ", kT1);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->waiting_reason, "waiting_robot");
  EXPECT_EQ(t->revision, 2);
  EXPECT_EQ(t->updated_at, kT1);
  auto cleared = TaskAssignments(st()).SetPendingTaskReason("task-1", 2, "", kT2);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->waiting_reason, "");
  // Clearing the reason is a write like any other and raises the revision from 2 to 3.
  EXPECT_EQ(cleared->revision, 3);

  // A stale revision (task-1 is at 3 by now), a running task and an unknown id all give the same
  // conflict; unlike AssignTask, this call does not report an unknown task as ErrNotFound.
  for (const auto& [id, rev] :
       std::vector<std::pair<std::string, int64_t>>{{"task-1", 1}, {"task-2", 1}, {"task-x", 1}}) {
    SCOPED_TRACE(id);
    auto r = TaskAssignments(st()).SetPendingTaskReason(id, rev, "x", kT2);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameIdentity(ErrRevisionConflict));
  }
}

TEST_F(AssignmentTest, ResumePausedTaskPlanning) {
  // Only task-1 meets every condition: task-2 waits for another reason and task-3 already has a
  // subtask.
  SeedTask("task-1", "wf-1", 0, "paused", "robot-1", "agent-1", "robot", "waiting_input");
  SeedTask("task-2", "wf-1", 1, "paused", "", "agent-2", "robot", "waiting_robot");
  SeedTask("task-3", "wf-1", 2, "paused", "", "agent-3", "robot", "waiting_input");
  SeedSubTask("sub-3", "task-3", 0, "pending");

  auto t = TaskAssignments(st()).ResumePausedTaskPlanning("task-1", 1, kT1);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->status, "pending");
  EXPECT_EQ(t->waiting_reason, "planning_subtasks");
  EXPECT_EQ(t->revision, 2);
  EXPECT_EQ(t->assigned_robot_id, "robot-1");

  // Revision 2 is current, but the first call has made the task pending, so resuming twice is
  // refused.
  auto again = TaskAssignments(st()).ResumePausedTaskPlanning("task-1", 2, kT1);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().SameIdentity(ErrRevisionConflict));
  auto other_reason = TaskAssignments(st()).ResumePausedTaskPlanning("task-2", 1, kT1);
  ASSERT_FALSE(other_reason);
  EXPECT_TRUE(other_reason.error().SameIdentity(ErrRevisionConflict));
  auto with_subtasks = TaskAssignments(st()).ResumePausedTaskPlanning("task-3", 1, kT1);
  ASSERT_FALSE(with_subtasks);
  EXPECT_TRUE(with_subtasks.error().SameIdentity(ErrInvalidState));
  EXPECT_EQ(MustGetTask("task-3").status, "paused");
}

TEST_F(AssignmentTest, UpdatePausedRobotWaitReason) {
  // The task starts at revision 4 and the subtask at 3. With different numbers, swapping the two
  // expected revisions would make the call fail.
  SeedTask("task-1", "wf-1", 0, "paused", "robot-1", "agent-1", "robot", "robot_offline", 4);
  SeedSubTask("sub-1", "task-1", 0, "paused", "{}", "robot_skill", "rex-1", "robot_offline", 3);

  auto r = TaskAssignments(st()).UpdatePausedRobotWaitReason("task-1", 4, "sub-1", 3, " robot_offline ", " robot_busy ",
                                                             kT1);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->task.waiting_reason, "robot_busy");
  // Both rows move together, each by one from its own revision: 4 to 5 and 3 to 4.
  EXPECT_EQ(r->task.revision, 5);
  EXPECT_EQ(r->task.updated_at, kT1);
  EXPECT_EQ(r->subtask.waiting_reason, "robot_busy");
  EXPECT_EQ(r->subtask.revision, 4);
  EXPECT_EQ(r->subtask.updated_at, kT1);
  EXPECT_EQ(r->task.status, "paused");
  EXPECT_EQ(r->subtask.status, "paused");
}

TEST_F(AssignmentTest, UpdatePausedRobotWaitReasonRefusals) {
  // The defaults describe a call that would succeed on the seeded rows. A case departs from them
  // in one point, so its refusal can be traced to that point. want has to be set, as the check
  // dereferences it.
  struct Case {
    std::string name;
    std::string task_id = "task-1";
    int64_t task_rev = 4;
    std::string sub_id = "sub-1";
    int64_t sub_rev = 3;
    std::string from = "robot_offline";
    std::string to = "robot_busy";
    std::string change = "";  // SQL run after seeding
    const core::Error* want = nullptr;
  };
  const std::vector<Case> cases = {
      {.name = "empty task id", .task_id = "", .want = &ErrInvalidState},
      {.name = "empty subtask id", .sub_id = "", .want = &ErrInvalidState},
      {.name = "blank from", .from = "  ", .want = &ErrInvalidState},
      {.name = "blank to", .to = "\t", .want = &ErrInvalidState},
      {.name = "unknown task", .task_id = "task-x", .want = &ErrRevisionConflict},
      {.name = "stale task", .task_rev = 3, .want = &ErrRevisionConflict},
      {.name = "stale subtask", .sub_rev = 2, .want = &ErrRevisionConflict},
      {.name = "subtask of another task", .sub_id = "sub-2", .want = &ErrRevisionConflict},
      {.name = "no execution",
       .change = "UPDATE subtasks SET execution_ref = '' WHERE id = 'sub-1'",
       .want = &ErrInvalidState},
      {.name = "other from reason", .from = "robot_busy", .want = &ErrInvalidState},
      {.name = "subtask reason differs",
       .change = "UPDATE subtasks SET waiting_reason = 'waiting_input' WHERE id = 'sub-1'",
       .want = &ErrInvalidState},
      {.name = "task running",
       .change = "UPDATE tasks SET status = 'running' WHERE id = 'task-1'",
       .want = &ErrInvalidState},
      {.name = "subtask running",
       .change = "UPDATE subtasks SET status = 'running' WHERE id = 'sub-1'",
       .want = &ErrInvalidState},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRows();
    SeedTask("task-1", "wf-1", 0, "paused", "robot-1", "agent-1", "robot", "robot_offline", 4);
    SeedSubTask("sub-1", "task-1", 0, "paused", "{}", "robot_skill", "rex-1", "robot_offline", 3);
    // A second valid pair with the same revisions and reason: naming sub-2 under task-1 can then
    // only fail because the subtask belongs elsewhere.
    SeedTask("task-2", "wf-1", 1, "paused", "", "agent-2", "robot", "robot_offline", 4);
    SeedSubTask("sub-2", "task-2", 0, "paused", "{}", "robot_skill", "rex-2", "robot_offline", 3);
    // The SQL leaves the revision columns alone, so the expected revisions still match and the
    // refusal must come from the changed state.
    if (!c.change.empty()) Exec(c.change);
    auto r = TaskAssignments(st()).UpdatePausedRobotWaitReason(c.task_id, c.task_rev, c.sub_id, c.sub_rev, c.from, c.to,
                                                               kT1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameIdentity(*c.want)) << r.error().Message();
    // The two counts span both pairs. They would expose a call that wrote the task and then
    // refused the subtask.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM tasks WHERE revision <> 4"), 0);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM subtasks WHERE revision <> 3"), 0);
  }
}

}  // namespace
}  // namespace talveron::store::robotwork
