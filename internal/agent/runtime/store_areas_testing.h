// The runtime's store areas over a test store:
//
//   TestStoreAreas areas_{*ts_};
//   deps.store = areas_.Areas();
#pragma once

#include "internal/agent/runtime/service.h"
#include "internal/store/artifacts.h"
#include "internal/store/contexts.h"
#include "internal/store/conversations.h"
#include "internal/store/metering.h"
#include "internal/store/project_access.h"
#include "internal/store/projects.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/runs.h"
#include "internal/store/runtime_instances.h"
#include "internal/store/session_settings.h"
#include "internal/store/spans.h"

namespace talveron::agent::runtime {

// One object of each area the runtime uses, over store (which must
// outlive them).
struct TestStoreAreas {
  // The areas share the one store passed in, and the struct keeps no reference of its own to it.
  explicit TestStoreAreas(store::Store& store)
      : conversations(store),
        runs(store),
        projects(store),
        project_access(store),
        session_settings(store),
        contexts(store),
        artifacts(store),
        runtime_instances(store),
        robot_pilots(store),
        spans(store),
        metering(store) {}
  // Areas() hands out pointers into this object, so a copy would still be reached only through the
  // original's addresses. Deleting the copy also suppresses the implicit move, which keeps the
  // members in place.
  TestStoreAreas(const TestStoreAreas&) = delete;
  TestStoreAreas& operator=(const TestStoreAreas&) = delete;

  // Fills StoreAreas by position, so the order here must follow the order StoreAreas expects. The
  // pointers are borrowed: they dangle once this object is gone, so declare it to outlive the
  // service that receives them.
  StoreAreas Areas() {
    return {&conversations,     &runs,         &projects, &project_access, &session_settings, &contexts, &artifacts,
            &runtime_instances, &robot_pilots, &spans,    &metering};
  }

  // Members are built in this order, whatever the initializer list says; keep the two in step.
  store::Conversations conversations;
  store::Runs runs;
  store::Projects projects;
  store::ProjectAccess project_access;
  store::SessionSettings session_settings;
  store::Contexts contexts;
  store::Artifacts artifacts;
  store::RuntimeInstances runtime_instances;
  store::RobotPilots robot_pilots;
  store::Spans spans;
  store::MeteringLog metering;
};

}  // namespace talveron::agent::runtime
