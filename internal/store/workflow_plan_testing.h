// The plan the workflow tests store: two tasks with their subtasks, the
// second after the first.
#pragma once

#include "internal/store/workflows.h"

namespace talveron::store {

// Goal "整理仓库": "task-a" (role "robot", goal "pick") with robot skill
// "s1" ("grasp") and agent step "s2" ("check") after it, and "task-b"
// (role "planner", goal "report") with agent step "s3" ("write"); task-b
// depends on task-a.
inline WorkflowDraft TwoTaskDraft() {
  WorkflowDraft d;
  d.goal = "整理仓库";
  TaskDraft a;
  a.id = "task-a";
  a.required_role = "robot";
  a.goal = "pick";
  a.subtasks = {SubTaskDraft{"s1", "robot_skill", "grasp", {}, {}, {}},
                SubTaskDraft{"s2", "agent_step", "check", {}, {}, {"s1"}}};
  TaskDraft b;
  b.id = "task-b";
  b.required_role = "planner";
  b.goal = "report";
  b.subtasks = {SubTaskDraft{"s3", "agent_step", "write", {}, {}, {}}};
  d.tasks = {a, b};
  d.dependencies = {TaskDependency{"task-b", "task-a"}};
  return d;
}

}  // namespace talveron::store
