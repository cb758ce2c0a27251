// Assignment and planning through the task runs of a running runtime
// service: the team's roster, the stored task, the robot's catalog and the
// planning run's answer check.
#include <gtest/gtest.h>

#include "internal/agent/tasks/tasks_testing.h"
#include "internal/store/errors.h"
#include "internal/store/robot_pilots.h"
#include "internal/workflow/errors.h"

namespace talveron::agent::tasks {
namespace {

// A developer task resolves to a team member and leaves the robot id empty. A robot task whose
// robot is present but not available gives the waiting error, which callers recognise by its kind
// and not by its text.
TEST(TaskRunsAssignmentTest, AssignsTeamWorkersAndWaitsForRobots) {
  TaskRunsFixture f;
  workflow::TaskAssignmentRequest request{f.project, f.workflow, f.task};
  auto dev = f.runs->ResolveTaskAssignment(core::Context::Background(), request);
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_EQ(dev->agent_id, "developer-1");
  EXPECT_EQ(dev->robot_id, "");

  request.task = f.AddRobotTask();
  f.AddPilot();  // reports "IDLE" and "Ready": not available
  auto robot = f.runs->ResolveTaskAssignment(core::Context::Background(), request);
  ASSERT_FALSE(robot);
  EXPECT_TRUE(core::Is(robot.error(), workflow::ErrTaskWaitingResource));
}

// Both refusals come before a run is recorded or the model is asked, which the last two checks
// confirm for the robot task.
TEST(TaskRunsPlanningTest, FailsBeforeAnyRunWithoutTaskOrUsableRobotSkill) {
  TaskRunsFixture f;
  // The ghost has an id but no stored row, so the request is well formed and fails when the task
  // is looked up.
  store::Task ghost;
  ghost.id = "task-ghost";
  auto missing = f.runs->PlanTaskWithResult(core::Context::Background(), f.PlanRequest(ghost));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "Task Planning 缺少持久 Task: 记录不存在");

  store::Task robot = f.AddRobotTask();
  f.AddPilot();
  // The stored skill is read, switched off and saved again, so the pilot and its skill stay on
  // record and just the enabled flag decides the outcome.
  auto reported = store::RobotPilots(*f.st).GetRobotPilotSkill("pilot-r1", "pick", "1.0.0");
  ASSERT_TRUE(reported) << reported.error().Message();
  reported->enabled = false;
  ASSERT_TRUE(store::RobotPilots(*f.st).SaveRobotPilotSkill(*reported));
  auto waiting = f.runs->PlanTask(core::Context::Background(), f.PlanRequest(robot));
  ASSERT_FALSE(waiting);
  // The message puts the robot's detail before the text of the waiting error, and that error must
  // still be found by core::Is through the added detail.
  EXPECT_EQ(waiting.error().Message(), "Robot r1 没有已启用的 Robot Skill: Task 正在等待兼容资源");
  EXPECT_TRUE(core::Is(waiting.error(), workflow::ErrTaskWaitingResource));
  EXPECT_TRUE(f.Runs("task-robot").empty());
  EXPECT_EQ(f.model->Calls(), 0);
}

}  // namespace
}  // namespace talveron::agent::tasks
