/*
 * Builds every store area from the one open store, so all of them work on the same store::Store
 * object.
 */
#include "internal/bootstrap/store_areas.h"

#include "internal/store/store.h"

namespace talveron::bootstrap {

// projects_version captures the store by reference and asks it anew at each call, so it gives the
// version of that moment and must not be called after the store is gone.
StoreAreas::StoreAreas(store::Store& store)
    : admission(store),
      artifacts(store),
      assignments(store),
      contexts(store),
      continuations(store),
      conversations(store),
      enrollments(store),
      events(store),
      interactions(store),
      map_queries(store),
      map_updates(store),
      maps(store),
      metering(store),
      project_access(store),
      project_simulation(store),
      projects(store),
      proposals(store),
      robot_executions(store),
      robot_pilots(store),
      robot_skill_packages(store),
      runs(store),
      runtime_instances(store),
      session_settings(store),
      spans(store),
      studio(store),
      subtask_plans(store),
      users(store),
      workflows(store),
      projects_version([&store] { return store.ProjectsVersion(); }) {}

}  // namespace talveron::bootstrap
