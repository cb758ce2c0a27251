/*
 * Gives up an interrupted scene instance and hands back the project's runtime. The path is a check
 * against the snapshot, a normal stop, a stop of the managed process, a rewrite of the state
 * record and a fresh runtime start. The state lock is free during the stops, so the record is
 * loaded before and again after the process stop, and each load is compared with instance_id. An
 * error of the normal stop does not end the sequence; it is kept and joined to failures of the
 * later loads, lookups, stop and save.
 */
#include "internal/simulation/project_recovery.h"

#include <optional>
#include <utility>
#include <vector>

#include "internal/simulation/catalog.h"
#include "internal/simulation/errors.h"
#include "internal/simulation/project_lifecycle.h"
#include "internal/simulation/project_snapshot.h"
#include "internal/simulation/supervisor.h"
#include "pkg/core/mutex.h"

namespace talveron::simulation {

namespace {
namespace project_recovery_detail {

// err after the stop error (when the stop failed), both kept for identity
// tests.
core::Error AfterStop(const std::optional<core::Error>& stop_error, core::Error err) {
  if (!stop_error) return err;
  return core::Error::Join({*stop_error, std::move(err)});
}

}  // namespace project_recovery_detail
}  // namespace

InterruptedProjectRecovery::InterruptedProjectRecovery(InterruptedRecoveryDeps deps, const core::Clock& clock)
    : deps_(deps), clock_(clock) {}

core::Result<RuntimeInfo> InterruptedProjectRecovery::RecoverInterruptedProject(const core::Context& ctx,
                                                                                const std::string& project_id,
                                                                                const std::string& instance_id) {
  using project_recovery_detail::AfterStop;
  // Both snapshot checks come before the first stop, so a refused request has stopped nothing and
  // written nothing.
  auto snapshot = deps_.snapshots->Snapshot(ctx, project_id);
  if (!snapshot) return core::Fail(snapshot.error());
  if (!snapshot->instance || snapshot->instance->instance_id != instance_id) {
    return core::Fail(WrapSentinel(ErrConflict, "待恢复的场景实例已变化"));
  }
  if (!snapshot->recovery_info || snapshot->recovery_info->derived_state != kDerivedStateInterrupted) {
    return core::Fail(WrapSentinel(ErrConflict, "当前实例不是中断状态，请使用正常 stop"));
  }
  // Taken now because it later becomes the failure_reason of the recorded instance.
  const std::string reason = snapshot->recovery_info->message;

  // A runtime that came back may still accept the stop; its failure is only
  // reported alongside a later one.
  std::optional<core::Error> stop_error;
  if (auto stopped = deps_.scenes->StopActiveScene(ctx, project_id, instance_id); !stopped) {
    stop_error = stopped.error();
  }

  // Starts as an error only so that it can be declared outside the lock's scope; the load
  // overwrites it.
  core::Result<ProjectRuntimeState> state = core::Fail(ErrNotFound);
  {
    core::MutexLock lock(deps_.lifecycle->StateMutex());
    state = deps_.states->LoadRuntimeState(project_id);
  }
  if (!state) return core::Fail(AfterStop(stop_error, state.error()));
  // No active instance is left, so there is nothing to give up or record, and a stop error is
  // dropped.
  if (state->instance_id.empty()) return deps_.lifecycle->EnsureProjectRuntime(ctx, project_id);
  if (state->instance_id != instance_id) return core::Fail(WrapSentinel(ErrConflict, "恢复期间活动实例已变化"));

  // An empty installation id falls back to the profile id: "" and "p" give the key "p", used for
  // both the lookup and the process stop.
  const std::string key =
      state->runtime_installation_id.empty() ? state->runtime_profile_id : state->runtime_installation_id;
  if (deps_.installations != nullptr) {
    auto installation = deps_.installations->Get(key);
    if (!installation) return core::Fail(AfterStop(stop_error, installation.error()));
    if (installation->launch_mode == "remote") {
      return core::Fail(
          WrapSentinel(ErrRuntimeUnavailable, "远程 Runtime 状态不可确认，不能强制放弃实例；请先恢复远程连接后 stop"));
    }
  }
  // Runs before the record is cleared: if the process cannot be stopped, the state still names the
  // instance and the recovery can be tried again.
  if (auto stopped = deps_.supervisor->StopManaged(ctx, key); !stopped) {
    return core::Fail(AfterStop(stop_error, stopped.error()));
  }

  {
    core::MutexLock lock(deps_.lifecycle->StateMutex());
    auto current = deps_.states->LoadRuntimeState(project_id);
    if (!current) return core::Fail(AfterStop(stop_error, current.error()));
    // Another request may have acted since the first load: its state stays.
    if (current->instance_id == instance_id) {
      const core::Time now = clock_.Now();
      if (current->last_instance) {
        current->last_instance->state = "interrupted";
        current->last_instance->failure_reason = reason;
        current->last_instance->updated_at = now;
      }
      current->project_id = project_id;
      // Clearing the id is what frees the project for a new scene. The revision goes up with it,
      // for example from 7 to 8, even when there is no last_instance to mark.
      current->instance_id.clear();
      current->revision += 1;
      current->updated_at = now;
      if (auto saved = deps_.states->SaveRuntimeState(*current); !saved) {
        return core::Fail(AfterStop(stop_error, saved.error()));
      }
    }
  }
  // The instance is given up; the stop error no longer matters.
  return deps_.lifecycle->EnsureProjectRuntime(ctx, project_id);
}

}  // namespace talveron::simulation
