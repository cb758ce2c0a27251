// Binds a project to its runtime and lets it go again: the runtime brought
// up and recorded in the project's runtime state file, the profile and
// installation a scene start of the project must use, and the release of
// the runtime a project holds.
#pragma once

#include <string>

#include "internal/simulation/file_store.h"
#include "internal/simulation/project_runtime.h"
#include "internal/simulation/registry.h"
#include "internal/simulation/runtime_service.h"
#include "internal/simulation/supervisor.h"
#include "internal/simulation/wire.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::simulation {

// Stops a project's active scene instance (holding its robots, taking a map
// checkpoint, clearing the instance in the state file). ErrNotFound when
// the instance or its record is already gone.
class ActiveSceneStopper {
 public:
  virtual ~ActiveSceneStopper() = default;
  virtual core::Status StopActiveScene(const core::Context& ctx, const std::string& project_id,
                                       const std::string& instance_id) = 0;
};

struct ProjectRuntimeLifecycleDeps {
  ProjectRuntimeSelection* selection = nullptr;     // required
  RuntimeInstallationRuntimes* runtimes = nullptr;  // required
  RuntimeRegistry* registry = nullptr;              // required
  RuntimeSupervisor* supervisor = nullptr;          // required
  RuntimeStateStore* states = nullptr;              // required
  ActiveSceneStopper* scenes = nullptr;             // null: an active instance is left recorded on release
};

class ProjectRuntimeLifecycle {
 public:
  // Everything named must outlive this object.
  ProjectRuntimeLifecycle(ProjectRuntimeLifecycleDeps deps, const core::Clock& clock);

  // Selects the project's installation (nothing requested), checks it is
  // available, makes its runtime ready, then records installation and
  // profile in the state file (the revision raised by one, updated_at now
  // in UTC, every other field kept). The project record is not changed. A
  // state file that cannot be saved fails the call; the runtime keeps
  // running.
  core::Result<RuntimeInfo> EnsureProjectRuntime(const core::Context& ctx, const std::string& project_id);

  // The profile a scene start of the project must use: the stored one
  // (never derived), else the requested one. Without project resources the
  // requested profile or the registry's only one.
  core::Result<std::string> ResolveProjectProfile(const std::string& project_id, const std::string& requested_profile);

  // The installation that serves the project for profile_id and
  // installation_id (either may be empty); ErrConflict "Project Runtime
  // Profile 与场景状态不一致" when a named profile is not the selected
  // installation's.
  core::Result<std::string> RuntimeIdentity(const std::string& project_id, const std::string& profile_id,
                                            const std::string& installation_id);

  // Stops the project's active scene instance (one already gone is no
  // failure) and the managed process of its recorded runtime; a project
  // that never ran succeeds at once. Both failures are reported joined. The
  // state file keeps installation and profile.
  core::Status ReleaseProject(const core::Context& ctx, const std::string& project_id);

  // The lock of every read-modify-write of the projects' state files. The
  // scene service takes the same one, so a runtime recorded here never
  // interleaves with a scene start or stop; never taken while calling out
  // to the scene service.
  core::Mutex& StateMutex() { return state_mu_; }

 private:
  ProjectRuntimeLifecycleDeps deps_;
  const core::Clock& clock_;
  // Serialises every read-modify-write of the projects' state files; held
  // here never across a runtime call.
  core::Mutex state_mu_;
};

}  // namespace talveron::simulation
