// The task runs' store areas over a test store:
//
//   TestStoreAreas areas{*ts};
//   deps.store = areas.Areas();
#pragma once

#include "internal/agent/tasks/task_runs.h"
#include "internal/store/assignment.h"
#include "internal/store/contexts.h"
#include "internal/store/conversations.h"
#include "internal/store/interactions.h"
#include "internal/store/projects.h"
#include "internal/store/robot_executions.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/robot_skill_packages.h"
#include "internal/store/runs.h"
#include "internal/store/session_settings.h"
#include "internal/store/workflows.h"

namespace talveron::agent::tasks {

// One object of each area the task runs use, over store (which must
// outlive them).
struct TestStoreAreas {
  // All eleven areas are built over the one store passed in, and members are constructed in
  // declaration order, which this list follows. A new area needs a member, an initializer here and
  // an entry in Areas().
  explicit TestStoreAreas(store::Store& store)
      : workflows(store),
        runs(store),
        conversations(store),
        projects(store),
        interactions(store),
        contexts(store),
        session_settings(store),
        assignments(store),
        robot_pilots(store),
        robot_skill_packages(store),
        robot_executions(store) {}
  // Copying is deleted, which also rules out implicit moves, so the members keep their addresses
  // and the pointers given out by Areas() stay tied to this one object.
  TestStoreAreas(const TestStoreAreas&) = delete;
  TestStoreAreas& operator=(const TestStoreAreas&) = delete;

  // The result owns nothing: it points into this object, so this object must outlive whatever is
  // given the result.
  StoreAreas Areas() {
    // The braces fill StoreAreas by position, so the order here has to follow that type's own
    // field order.
    return {&workflows,        &runs,
            &conversations,    &projects,
            &interactions,     &contexts,
            &session_settings, &assignments,
            &robot_pilots,     &robot_skill_packages,
            &robot_executions};
  }

  store::Workflows workflows;
  store::Runs runs;
  store::Conversations conversations;
  store::Projects projects;
  store::Interactions interactions;
  store::Contexts contexts;
  store::SessionSettings session_settings;
  store::TaskAssignments assignments;
  store::RobotPilots robot_pilots;
  store::RobotSkillPackages robot_skill_packages;
  store::RobotExecutions robot_executions;
};

}  // namespace talveron::agent::tasks
