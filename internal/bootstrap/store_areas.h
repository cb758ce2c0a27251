// The store's areas, one object each, made once at start-up from the open
// store. Wiring hands each component the areas it uses (store::Runs&,
// store::Conversations&, …); no component makes areas of its own.
//
// Every area is a view of the store: the store must outlive this object,
// and this object every component it was handed to.
#pragma once

#include <cstdint>
#include <functional>

#include "internal/store/admission.h"
#include "internal/store/artifacts.h"
#include "internal/store/assignment.h"
#include "internal/store/contexts.h"
#include "internal/store/continuation.h"
#include "internal/store/conversations.h"
#include "internal/store/enrollments.h"
#include "internal/store/events.h"
#include "internal/store/interactions.h"
#include "internal/store/map_queries.h"
#include "internal/store/map_updates.h"
#include "internal/store/maps.h"
#include "internal/store/metering.h"
#include "internal/store/project_access.h"
#include "internal/store/project_simulation.h"
#include "internal/store/projects.h"
#include "internal/store/proposals.h"
#include "internal/store/robot_executions.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/robot_skill_packages.h"
#include "internal/store/runs.h"
#include "internal/store/runtime_instances.h"
#include "internal/store/session_settings.h"
#include "internal/store/spans.h"
#include "internal/store/studio.h"
#include "internal/store/subtask_plans.h"
#include "internal/store/users.h"
#include "internal/store/workflows.h"

namespace talveron::bootstrap {

struct StoreAreas {
  explicit StoreAreas(store::Store& store);
  StoreAreas(const StoreAreas&) = delete;
  StoreAreas& operator=(const StoreAreas&) = delete;

  store::Admission admission;
  store::Artifacts artifacts;
  store::TaskAssignments assignments;
  store::Contexts contexts;
  store::TaskContinuations continuations;
  store::Conversations conversations;
  store::Enrollments enrollments;
  store::Events events;
  store::Interactions interactions;
  store::MapQueries map_queries;
  store::MapUpdates map_updates;
  store::SemanticMaps maps;
  store::MeteringLog metering;
  store::ProjectAccess project_access;
  store::ProjectSimulation project_simulation;
  store::Projects projects;
  store::PlanProposals proposals;
  store::RobotExecutions robot_executions;
  store::RobotPilots robot_pilots;
  store::RobotSkillPackages robot_skill_packages;
  store::Runs runs;
  store::RuntimeInstances runtime_instances;
  store::SessionSettings session_settings;
  store::Spans spans;
  store::Studio studio;
  store::SubTaskPlans subtask_plans;
  store::Users users;
  store::Workflows workflows;
  // The store's version of the projects table (store::Store::ProjectsVersion),
  // for the project lists kept in memory.
  std::function<uint64_t()> projects_version;
};

}  // namespace talveron::bootstrap
