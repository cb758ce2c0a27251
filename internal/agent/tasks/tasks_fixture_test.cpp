// The shared fixture of the task runs' tests starts where its comment says.
#include <gtest/gtest.h>

#include "internal/agent/tasks/tasks_testing.h"

namespace talveron::agent::tasks {
namespace {

TEST(TaskRunsFixtureTest, StartsWithAnAssignedDeveloperTask) {
  TaskRunsFixture f;
  EXPECT_EQ(f.task.assigned_agent_id, "developer-1");
  EXPECT_EQ(f.task.context_id, "task:task-dev");
  EXPECT_EQ(f.workflow.project_id, f.project.id);
  auto robot = f.AddRobotTask();
  EXPECT_EQ(robot.assigned_robot_id, "r1");
  EXPECT_EQ(f.Execution("task-robot").subtasks.size(), 1u);
}

}  // namespace
}  // namespace talveron::agent::tasks
