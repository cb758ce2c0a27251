// The way out of an interrupted scene instance: when the snapshot reports
// the project's instance as interrupted, the instance is given up (a normal
// stop tried first), the managed runtime process stopped, the instance
// recorded as interrupted with the reason, and the project's runtime brought
// up again so that a new scene can start. The scene itself is never
// restarted.
//
// A remote runtime is not under the server's control: its instance is never
// abandoned, the user restores the connection and stops it normally.
#pragma once

#include <string>

#include "internal/simulation/file_store.h"
#include "internal/simulation/wire.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::simulation {

class ActiveSceneStopper;
class ProjectRuntimeLifecycle;
class ProjectSnapshots;
class RuntimeInstallationCatalog;
class RuntimeSupervisor;

struct InterruptedRecoveryDeps {
  ProjectSnapshots* snapshots = nullptr;                // required
  ActiveSceneStopper* scenes = nullptr;                 // required: the normal stop
  ProjectRuntimeLifecycle* lifecycle = nullptr;         // required: the state lock and the runtime brought up
  RuntimeStateStore* states = nullptr;                  // required
  RuntimeSupervisor* supervisor = nullptr;              // required
  RuntimeInstallationCatalog* installations = nullptr;  // null: launch modes are not known
};

class InterruptedProjectRecovery {
 public:
  // Everything named must outlive this object.
  InterruptedProjectRecovery(InterruptedRecoveryDeps deps, const core::Clock& clock);

  // Gives up the project's interrupted instance instance_id and returns the
  // project's runtime as brought up again. ErrConflict when the snapshot
  // shows another instance ("待恢复的场景实例已变化"), an instance that is not
  // interrupted ("当前实例不是中断状态，请使用正常 stop") or when the active
  // instance changed meanwhile; ErrRuntimeUnavailable for a remote runtime.
  // The failures after the normal stop come joined after its error. The
  // state lock is held only around each load and save of the state file.
  core::Result<RuntimeInfo> RecoverInterruptedProject(const core::Context& ctx, const std::string& project_id,
                                                      const std::string& instance_id);

 private:
  InterruptedRecoveryDeps deps_;
  const core::Clock& clock_;
};

}  // namespace talveron::simulation
