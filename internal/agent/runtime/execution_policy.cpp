/*
 * Switches host execution for the whole server and reads and writes each conversation's execution
 * policy. Both kinds of change discard cached session state, so that later messages are built from
 * the new values; turning the switch off also cancels the active runs. The policy setter checks
 * its input, takes the conversation's lock without waiting, stores the policy and then drops the
 * cached session. Getter and setter both answer through ExecutionPolicyView, which joins the
 * stored policy with the current switch and busy state.
 */
#include "internal/agent/runtime/execution_policy.h"

#include <utility>
#include <vector>

#include "internal/agent/runtime/errors.h"
#include "internal/agent/runtime/service.h"
#include "internal/store/errors.h"
#include "internal/store/session_settings.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"

namespace talveron::agent::runtime {

const core::Error ErrExecutionModeUnsupported = core::Error::New("执行模式仅支持 ask/auto/full");
const core::Error ErrHostExecutionDisabled = core::Error::New("Server 未启用宿主执行");

core::Json ToJson(const SessionExecutionPolicyView& view) { return kSessionExecutionPolicyViewFields.ToJson(view); }

// The stored conversation flags are left alone here, so with the switch off a view can show
// host_execution_enabled true beside host_execution_allowed false.
void Service::SetHostExecutionAllowed(bool allowed) {
  {
    // The lock covers only the assignment; invalidating and cancelling run after this block has
    // released it.
    core::MutexLock lock(mu_);
    allow_host_execution_ = allowed;
  }
  // After the switch changed: a runtime built from the old value is never
  // cached, since its generation is gone.
  sessions_.InvalidateAll();
  if (allowed) return;
  // Every active run is stopped, whether or not it uses host execution.
  const std::vector<ActiveRun> active = sessions_.ActiveRuns();
  for (const auto& run : active) CancelActiveRun(run);
}

core::Result<SessionExecutionPolicyView> Service::GetSessionExecutionPolicy(const std::string& user_id,
                                                                            const std::string& session_id) {
  if (auto owned = models_->RequireOwnedSession(user_id, session_id); !owned) return core::Fail(owned.error());
  auto policy = deps_.store.session_settings->GetSessionExecutionPolicy(session_id);
  if (!policy) return core::Fail(policy.error());
  return ExecutionPolicyView(*policy);
}

core::Result<SessionExecutionPolicyView> Service::SetSessionExecutionPolicy(const std::string& user_id,
                                                                            const std::string& session_id,
                                                                            const std::string& mode,
                                                                            bool host_enabled) {
  if (auto writable = RequireWritableSession(user_id, session_id); !writable) return core::Fail(writable.error());
  if (!store::IsExecutionMode(mode)) return core::Fail(ErrExecutionModeUnsupported);
  // Only turning the flag on depends on the server switch; false is accepted while the switch is
  // off.
  if (host_enabled && !HostExecutionAllowed()) return core::Fail(ErrHostExecutionDisabled);

  // A conversation that is answering a message holds its lock: it is
  // reported busy instead of waited for.
  auto held = sessions_.TryLockSession(session_id);
  // The held lock lives until the method returns, so saving and dropping the session both happen
  // under it. Busy also refuses a conversation whose lock was free but which still counts as
  // active.
  if (!held || sessions_.Busy(session_id)) return core::Fail(ErrSessionBusy);

  store::SessionExecutionPolicy stored;
  auto saved = deps_.store.conversations->WithWritableConversation(
      user_id, session_id, [&](const store::ChatSession&, const store::Project&) -> core::Status {
        store::SessionExecutionPolicy policy;
        policy.session_id = session_id;
        policy.mode = mode;
        policy.host_execution_enabled = host_enabled;
        auto set = deps_.store.session_settings->SetSessionExecutionPolicy(policy);
        if (!set) return core::Fail(set.error());
        stored = std::move(*set);
        return core::Ok();
      });
  if (!saved) {
    // ErrNotFound is translated whether it comes from the conversation check or from the write in
    // the callback.
    if (core::Is(saved.error(), store::ErrNotFound)) return core::Fail(ErrSessionNotFound);
    return core::Fail(saved.error());
  }
  // The next message builds the agents' tools with or without
  // "execute_host".
  sessions_.Drop(session_id);
  return ExecutionPolicyView(stored);
}

SessionExecutionPolicyView Service::ExecutionPolicyView(const store::SessionExecutionPolicy& policy) const {
  SessionExecutionPolicyView view;
  view.mode = policy.mode;
  view.host_execution_enabled = policy.host_execution_enabled;
  view.host_execution_allowed = HostExecutionAllowed();
  view.busy = sessions_.Busy(policy.session_id);
  return view;
}

}  // namespace talveron::agent::runtime
