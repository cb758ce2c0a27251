#include "internal/pilot/actions/runner.h"

#include <algorithm>
#include <utility>

#include "internal/pilot/records/status.h"
#include "internal/pilot/store/memory_stores.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"

namespace talveron::pilot::actions {

namespace {

robotslots::SlotHolder ActionHolder(const std::string& action_id) {
  return {std::string(robotslots::kHolderAction), action_id};
}

core::Json ErrorObject(std::string_view code, std::string_view message) {
  core::Json error = core::Json::object();
  error["code"] = code;
  error["message"] = message;
  return error;
}

bool IsSettled(std::string_view status) {
  return status == records::kActionSucceeded || status == records::kActionFailed || status == records::kActionStopped;
}

ActionOutcome WithRecord(records::ActionExecution action, std::optional<core::Error> error = std::nullopt) {
  return ActionOutcome{std::move(action), std::move(error)};
}

ActionOutcome Failed(core::Error error) { return ActionOutcome{std::nullopt, std::move(error)}; }

}  // namespace

Runner::Runner(const bindings::Catalog& catalog, ability::AbilityClient& client, robotslots::RobotSlots& slots,
               store::ActionJournal* journal, const core::Clock& clock)
    : catalog_(catalog),
      client_(client),
      slots_(slots),
      own_journal_(journal == nullptr ? std::make_unique<store::MemoryActionJournal>() : nullptr),
      journal_(journal == nullptr ? *own_journal_ : *journal),
      clock_(clock) {
  // A journal that cannot list its actions leaves every slot free: the
  // runner cannot fail to start, and what the list holds is all it knows.
  auto active = journal_.ListActiveActions();
  if (!active) return;
  for (const auto& action : *active) {
    if (!action.physical) continue;
    // Two active physical actions of one robot cannot both hold it: the
    // first keeps the slot.
    (void)slots_.Take(action.robot_id, ActionHolder(action.id));
  }
}

core::Result<records::ActionExecution> Runner::Read(std::string_view action_id) {
  auto stored = journal_.GetActionByID(action_id);
  if (stored) return stored;
  if (core::Is(stored.error(), store::ErrJournalRecordNotFound)) return core::Fail(ErrExecutionNotFound);
  // Keep the journal's reason beside the runner's error value.
  return core::Fail(core::Error::WrapText(ErrExecutionNotFound.Message() + ": " + stored.error().Message(),
                                          std::vector<core::Error>{ErrExecutionNotFound, stored.error()}));
}

ActionOutcome Runner::StartAction(const core::Context& ctx, const ActionRequest& request) {
  if (request.skill_execution_id.empty() || request.key.empty()) {
    return Failed(core::Error::New("skill execution id and action key are required"));
  }
  auto normalized = NormalizeActionRequest(request);
  if (!normalized) return Failed(normalized.error());

  auto stored = journal_.GetAction(request.skill_execution_id, request.key);
  if (stored) {
    if (stored->request_json != *normalized) return Failed(ErrActionKeyConflict);
    if (stored->status == records::kActionInterrupted) return WithRecord(std::move(*stored), ErrReplayForbidden);
    if (records::IsTerminalActionStatus(stored->status)) return WithRecord(std::move(*stored));
    ConfigureFeedback(stored->id, request.feedback_interval);
    return Refresh(ctx, stored->id);
  }
  if (!core::Is(stored.error(), store::ErrJournalRecordNotFound)) return Failed(stored.error());

  auto binding = catalog_.Resolve(request.robot_id, request.action);
  if (!binding) return Failed(binding.error());

  records::ActionExecution action;
  action.id = core::NewID("action-");
  action.invocation_id = core::NewID("invocation-");

  // The busy test and the taking of the slot are one step: of two physical
  // starts for one robot that race each other, one gets ErrRobotBusy. Every
  // start that stores nothing or is refused gives the slot back.
  if (binding->physical) {
    if (auto taken = slots_.Take(request.robot_id, ActionHolder(action.id)); !taken) return Failed(taken.error());
  }

  const core::Time now = clock_.Now();
  action.skill_execution_id = request.skill_execution_id;
  action.key = request.key;
  action.request_json = std::move(*normalized);
  action.robot_id = request.robot_id;
  action.action = request.action;
  action.ability_name = binding->ability_name;
  action.task_name = binding->task_name;
  action.instance_id = binding->instance_id;
  action.physical = binding->physical;
  action.status = std::string(records::kActionAccepted);
  action.started_at = now;
  action.updated_at = now;
  if (auto saved = journal_.SaveAction(action); !saved) {
    // Also the later of two concurrent starts under one key: the journal
    // refuses its second id for the pair.
    if (action.physical) ReleasePhysical(action.robot_id, action.id);
    return Failed(saved.error());
  }
  ConfigureFeedback(action.id, request.feedback_interval);

  core::Json input = request.input.is_object() ? request.input : core::Json::object();
  input["invocation_id"] = action.invocation_id;
  input["robot_id"] = action.robot_id;
  auto task = client_.StartTask(ctx, action.instance_id, action.task_name, input);
  if (task) {
    action.framework_task_id = task->task_id;
    action.status = std::string(records::kActionRunning);
    action.updated_at = clock_.Now();
    // The task runs: its slot stays held even when the journal keeps the
    // "accepted" record.
    if (auto saved = journal_.SaveAction(action); !saved) return Failed(saved.error());
    return WithRecord(std::move(action));
  }

  const core::Error& start_error = task.error();
  if (start_error.As<ability::AbilityStartRejectedError>() != nullptr) {
    action.status = std::string(records::kActionFailed);
    action.error = ErrorObject(kCodeAbilityStartRejected, start_error.Message());
    if (action.physical) ReleasePhysical(action.robot_id, action.id);
  } else {
    auto state = client_.GetExecution(ctx, action.instance_id, action.invocation_id, 0);
    if (state && IsSettled(MapAbilityStatus(state->status))) {
      return WithRecord(ApplyAbilityState(std::move(action), *state), start_error);
    }
    // Nothing proves where the robot is: the slot stays held.
    action.status = std::string(records::kActionInterrupted);
    action.error = ErrorObject(kCodeAbilityStartUnconfirmed, start_error.Message());
  }
  action.updated_at = clock_.Now();
  (void)journal_.SaveAction(action);  // the returned record shows the outcome even when the journal lags
  {
    core::MutexLock lock(feedback_mu_);
    feedback_.erase(action.id);
  }
  return WithRecord(std::move(action), start_error);
}

ActionOutcome Runner::Refresh(const core::Context& ctx, std::string_view action_id) {
  auto stored = Read(action_id);
  if (!stored) return Failed(stored.error());
  if (records::IsTerminalActionStatus(stored->status)) return WithRecord(std::move(*stored));
  auto state = client_.GetExecution(ctx, stored->instance_id, stored->invocation_id, stored->feedback_cursor);
  if (!state) {
    // One failed query is enough; the action is never asked about again.
    return WithRecord(MarkInterrupted(std::move(*stored), kCodeAbilityUnavailable, state.error().Message()),
                      state.error());
  }
  return WithRecord(ApplyAbilityState(std::move(*stored), *state));
}

ActionOutcome Runner::Result(const core::Context& ctx, std::string_view action_id) { return Refresh(ctx, action_id); }

FeedbackOutcome Runner::Feedback(const core::Context& ctx, std::string_view action_id, int64_t after_sequence) {
  ActionOutcome refreshed = Refresh(ctx, action_id);
  if (!refreshed.action) return FeedbackOutcome{{}, false, std::move(refreshed.error)};
  FeedbackOutcome out;
  for (const auto& item : refreshed.action->feedback) {
    if (item.sequence > after_sequence) out.items.push_back(item);
  }
  out.terminal = records::IsTerminalActionStatus(refreshed.action->status);
  out.error = std::move(refreshed.error);
  return out;
}

ActionOutcome Runner::Stop(const core::Context& ctx, std::string_view action_id, std::string_view reason) {
  auto stored = Read(action_id);
  if (!stored) return Failed(stored.error());
  if (records::IsTerminalActionStatus(stored->status)) return WithRecord(std::move(*stored));
  records::ActionExecution action = std::move(*stored);
  action.status = std::string(records::kActionStopping);
  action.updated_at = clock_.Now();
  if (auto saved = journal_.SaveAction(action); !saved) return Failed(saved.error());
  auto state = client_.StopExecution(ctx, action.instance_id, action.invocation_id, reason);
  if (!state) {
    return WithRecord(MarkInterrupted(std::move(action), kCodeStopUnconfirmed, state.error().Message()), state.error());
  }
  return WithRecord(ApplyAbilityState(std::move(action), *state));
}

core::Result<records::ActionExecution> Runner::ConfirmInterrupted(std::string_view action_id) {
  auto stored = Read(action_id);
  if (!stored) return stored;
  if (stored->status != records::kActionInterrupted) return core::Fail(ErrManualCheckRequired);
  if (stored->physical) ReleasePhysical(stored->robot_id, stored->id);
  return stored;
}

core::Duration Runner::ActionPollInterval(std::string_view action_id) const {
  core::MutexLock lock(feedback_mu_);
  auto it = feedback_.find(action_id);
  if (it == feedback_.end()) return kMinPollInterval;
  return std::max(it->second.interval, kMinPollInterval);
}

records::ActionExecution Runner::ApplyAbilityState(records::ActionExecution action,
                                                   const ability::AbilityExecution& state) {
  action.status = std::string(MapAbilityStatus(state.status));
  ApplyFeedback(action, state.feedback);
  action.observations = state.observations;
  action.result = state.result;
  action.error = state.error;
  action.updated_at = clock_.Now();
  (void)journal_.SaveAction(action);  // the returned record shows the new state even when the journal lags
  // An "interrupted" action keeps its slot: nothing proves the robot is at
  // rest.
  if (action.physical && IsSettled(action.status)) ReleasePhysical(action.robot_id, action.id);
  return action;
}

records::ActionExecution Runner::MarkInterrupted(records::ActionExecution action, std::string_view code,
                                                 std::string_view message) {
  action.status = std::string(records::kActionInterrupted);
  action.error = ErrorObject(code, message);
  action.updated_at = clock_.Now();
  (void)journal_.SaveAction(action);  // the returned record shows the new state even when the journal lags
  {
    core::MutexLock lock(feedback_mu_);
    feedback_.erase(action.id);
  }
  return action;
}

void Runner::ApplyFeedback(records::ActionExecution& action, const std::vector<records::AbilityFeedback>& items) {
  const core::Time now = clock_.Now();
  core::MutexLock lock(feedback_mu_);
  // An action first seen here (after a restart) records every item.
  auto it = feedback_.try_emplace(action.id).first;
  actions::ApplyFeedback(it->second, action, items, now);
  if (records::IsTerminalActionStatus(action.status)) feedback_.erase(it);
}

void Runner::ConfigureFeedback(const std::string& action_id, core::Duration interval) {
  core::MutexLock lock(feedback_mu_);
  FeedbackThrottle throttle;
  throttle.interval = interval;
  feedback_.try_emplace(action_id, std::move(throttle));
}

void Runner::ReleasePhysical(const std::string& robot_id, const std::string& action_id) {
  (void)slots_.Release(robot_id, ActionHolder(action_id));  // frees the slot only when this action holds it
}

}  // namespace talveron::pilot::actions
