// The robot service's store areas over a test store:
//
//   TestStoreAreas areas_{*ts_};
//   Service svc_{areas_.Areas(), sink_, clock_};
#pragma once

#include "internal/robot/service.h"
#include "internal/store/admission.h"
#include "internal/store/artifacts.h"
#include "internal/store/enrollments.h"
#include "internal/store/projects.h"
#include "internal/store/robot_executions.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/robot_skill_packages.h"
#include "internal/store/runs.h"
#include "internal/store/runtime_instances.h"
#include "internal/store/workflows.h"

namespace talveron::robot {

// One object of each area the service uses, over store (which must
// outlive them).
struct TestStoreAreas {
  explicit TestStoreAreas(store::Store& store)
      : pilots(store),
        executions(store),
        skill_packages(store),
        enrollments(store),
        runtime_instances(store),
        admission(store),
        runs(store),
        workflows(store),
        projects(store),
        artifacts(store) {}
  TestStoreAreas(const TestStoreAreas&) = delete;
  TestStoreAreas& operator=(const TestStoreAreas&) = delete;

  StoreAreas Areas() {
    return {&pilots,    &executions, &skill_packages, &enrollments, &runtime_instances,
            &admission, &runs,       &workflows,      &projects,    &artifacts};
  }

  store::RobotPilots pilots;
  store::RobotExecutions executions;
  store::RobotSkillPackages skill_packages;
  store::Enrollments enrollments;
  store::RuntimeInstances runtime_instances;
  store::Admission admission;
  store::Runs runs;
  store::Workflows workflows;
  store::Projects projects;
  store::Artifacts artifacts;
};

}  // namespace talveron::robot
