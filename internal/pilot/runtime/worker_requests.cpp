// The requests a skill worker sends while its skill runs, and the bridge
// from the skill's actions to the action runner.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "internal/pilot/records/status.h"
#include "internal/pilot/runtime/params.h"
#include "internal/pilot/runtime/skill_runtime.h"
#include "pkg/core/json.h"

namespace talveron::pilot::runtime {

namespace {

// The stage of the execution's checkpoint, when it is a non-empty text.
void AddStage(core::Json& fields, const records::SkillExecution& record) {
  // A checkpoint holds whatever state the skill last saved, so it may be any JSON value. Looking
  // up a key is only meaningful on an object.
  if (!record.checkpoint.is_object()) return;
  auto it = record.checkpoint.find("stage");
  // An empty or non-text stage leaves the key out of the fields altogether, so readers of an event
  // see either a usable stage or none.
  if (it != record.checkpoint.end() && it->is_string() && !it->get<std::string>().empty()) fields["stage"] = *it;
}

// Params that are not an object become an empty object, so logs, events and the stored stop
// outcome get an object in every case.
core::Json AllParams(const core::Json& params) { return params.is_object() ? params : core::Json::object(); }

// Judges the effect by status alone. A stopped action counts as confirmed just like a succeeded
// one, and a status outside the three named here, such as one still running when "action.stop"
// answers, gives "unknown".
std::string PhysicalEffect(std::string_view status) {
  if (status == records::kActionSucceeded || status == records::kActionStopped) return "confirmed";
  if (status == records::kActionFailed) return "none";
  return "unknown";
}

// What the skill gets for an action.
core::Json ActionResultPayload(const records::ActionExecution& action) {
  // The five keys set here are present in every answer, whatever the action holds. Observations
  // that are not an array turn into an empty one, so the skill can loop over them without a check.
  core::Json payload{{"status", action.status},
                     {"output", ObjectOrNull(action.result)},
                     {"observations", action.observations.is_array() ? action.observations : core::Json::array()},
                     {"evidence_refs", core::Json::array()},
                     {"physical_effect", PhysicalEffect(action.status)}};
  // Evidence references travel inside the action's result. They replace the empty default above
  // only when the result is an object that has them.
  if (action.result.is_object() && action.result.contains("evidence_refs")) {
    payload["evidence_refs"] = action.result["evidence_refs"];
  }
  // The error keys are added one by one and only when present, so the absence of "error_code"
  // means that the action recorded no code.
  if (action.error.is_object()) {
    if (action.error.contains("code")) payload["error_code"] = action.error["code"];
    if (action.error.contains("message")) payload["error_message"] = action.error["message"];
  }
  return payload;
}

// The fields every action event shares.
core::Json ActionFields(const records::ActionExecution& action, const std::string& key, const std::string& type) {
  // Key and type are passed in because the callers take them from different places: a start uses
  // the request's values, a finished action its own.
  return core::Json{{"action_key", key},
                    {"action_type", type},
                    {"action_id", action.id},
                    {"ability_name", action.ability_name},
                    {"ability_task", action.task_name},
                    {"ability_instance_id", action.instance_id},
                    {"invocation_id", action.invocation_id},
                    {"framework_task_id", action.framework_task_id},
                    {"status", action.status}};
}

}  // namespace

// Answers one worker request by its method name. A null answer means success with nothing to tell.
// The record is read before the name is looked at, so an unreadable record fails every request,
// even an unknown one. That record is a snapshot; changes must go through Update, which hands its
// callback the record to modify, or they could undo a change made since the read.
core::Result<core::Json> SkillRuntime::HandleWorker(const core::Context& ctx, const std::string& id,
                                                    const std::shared_ptr<ActiveSkill>& active,
                                                    const std::string& method, const core::Json& params) {
  auto read = deps_.store.GetSkillExecution(id);
  if (!read) return core::Fail(read.error());
  const records::SkillExecution& record = *read;

  if (method == "log") {
    Log(record, TextParam(params, "level"), TextParam(params, "message"), AllParams(params));
    return core::Json();
  }
  // Both are acknowledged here without touching the record or reporting an event.
  if (method == "fail" || method == "complete") return core::Json();
  if (method == "checkpoint") {
    const core::Json state = ObjectParam(params, "state");
    auto saved = Update(id, [&](records::SkillExecution& r) {
      // The state replaces the whole checkpoint. A stage set earlier by "stage.running" is lost
      // unless the new state carries its own.
      r.checkpoint = state;
      r.updated_at = deps_.clock.Now();
      return true;
    });
    if (!saved.ok()) return core::Fail(*saved.error);
    return core::Json();
  }
  if (method == "runtime.now") return core::Json(deps_.clock.Now().FormatRFC3339Nano());
  if (method == "event.report") {
    const std::string event = TextParam(params, "event");
    const std::string stage = TextParam(params, "stage");
    // Starts as the snapshot and is swapped for the saved record when the stage changes, so the
    // event goes out with the record that already holds the new stage.
    records::SkillExecution reported = record;
    // Only this event with a non-empty stage alters the checkpoint. Other events, even with an
    // empty name, are reported and change nothing.
    if (event == "stage.running" && !stage.empty()) {
      auto saved = Update(id, [&](records::SkillExecution& r) {
        // The stage is merged into the existing checkpoint: {"n": 1} becomes {"n": 1, "stage":
        // "reach"}. A checkpoint that is not an object is replaced by a new one.
        core::Json checkpoint = r.checkpoint.is_object() ? r.checkpoint : core::Json::object();
        checkpoint["stage"] = stage;
        r.checkpoint = std::move(checkpoint);
        r.updated_at = deps_.clock.Now();
        return true;
      });
      if (!saved.ok()) return core::Fail(*saved.error);
      reported = *saved.record;
    }
    Report(reported, event, AllParams(params));
    return core::Json();
  }
  if (method == "stop.outcome") {
    // The event goes out before the lock is taken, so it does not depend on the store write below.
    Report(record, "stop.outcome", AllParams(params));
    // Held until the end of this block, so that the outcome is written under the record's lock.
    auto guard = record_locks_.Lock(id);
    (void)deps_.store.UpdateSkillStopOutcome(id, AllParams(params));  // the skill's answer to the stop still counts
    return core::Json();
  }
  if (method == "action.start") return StartWorkerAction(ctx, active, params, record);
  if (method == "action.stop") {
    // The answer shows the action as the runner returns it from the stop. If it has not ended yet,
    // its physical effect reads "unknown" and the skill can follow up with "action.result".
    auto stopped = deps_.runner.Stop(ctx, TextParam(params, "action_id"), TextParam(params, "reason"));
    if (stopped.error) return core::Fail(*stopped.error);
    if (!stopped.action) return core::Fail(ErrExecutionNotFound);
    return ActionResultPayload(*stopped.action);
  }
  if (method == "action.result") return WaitActionResult(ctx, id, active, TextParam(params, "action_id"));
  if (method == "action.feedback") return ActionFeedback(ctx, id, params);
  if (method == "agent.request") return RequestAgent(ctx, record, active, params);
  if (method == "observation.get") {
    // Without an observation source the skill gets null rather than an error, unlike the artifact
    // methods below.
    if (deps_.observations == nullptr) return core::Json();
    return deps_.observations->Get(ctx, record.robot_id, TextParam(params, "observation_ref"));
  }
  if (method == "observation.latest") {
    if (deps_.observations == nullptr) return core::Json();
    // The cast drops fractions, so 5.5 becomes 5 milliseconds.
    const auto max_age = std::chrono::milliseconds(static_cast<int64_t>(NumberParam(params, "max_age_ms")));
    return deps_.observations->Latest(ctx, record.robot_id, TextParam(params, "kind"), TextParam(params, "subject_ref"),
                                      max_age);
  }
  if (method == "artifact.publish" || method == "artifact.resolve") {
    auto* service = Artifacts();
    if (service == nullptr) return core::Fail(ErrArtifactServiceUnavailable);
    if (method == "artifact.publish") {
      return service->Publish(ctx, record, TextParam(params, "path"), TextParam(params, "media_type"),
                              TextParam(params, "summary"));
    }
    return service->Resolve(ctx, record, TextParam(params, "ref"));
  }
  return core::Fail(fmt::format("unsupported worker method {}", method));
}

// Starts an action for the skill in a fixed order: check that the skill declares it, start it,
// note a physical start, then deal with errors, and only then track and report it. A refused
// declaration never reaches the runner.
core::Result<core::Json> SkillRuntime::StartWorkerAction(const core::Context& ctx,
                                                         const std::shared_ptr<ActiveSkill>& active,
                                                         const core::Json& params,
                                                         const records::SkillExecution& record) {
  const std::string key = TextParam(params, "key");
  const core::Json action = ObjectParam(params, "action");
  records::ActionRef ref{TextParam(action, "type"), static_cast<int64_t>(NumberParam(action, "schema_version"))};
  const bool stop_action = BoolParam(params, "stop_action");

  // Just one list is searched. An ordinary action is not accepted as a stop action, nor the other
  // way round, unless the skill declares it in both.
  const auto& declared = stop_action ? active->definition.stop_actions : active->definition.required_actions;
  bool found = false;
  for (const auto& entry : declared) {
    // Type and schema version must both match; declaring version 1 does not permit version 2.
    if (entry.type == ref.type && entry.schema_version == ref.schema_version) found = true;
  }
  if (!found) return core::Fail(fmt::format("action {}@{} is not declared by skill", ref.type, ref.schema_version));

  actions::ActionRequest request;
  request.skill_execution_id = record.id;
  request.key = key;
  request.robot_id = record.robot_id;
  request.action = ref;
  request.input = ObjectParam(action, "parameters");
  // Seconds may be fractional: 1.5 gives 1,500,000,000 nanoseconds. Scaling before the cast is
  // what keeps the fraction.
  request.timeout = std::chrono::nanoseconds(static_cast<int64_t>(NumberParam(action, "timeout_seconds") * 1e9));
  request.feedback_interval =
      std::chrono::milliseconds(static_cast<int64_t>(NumberParam(ObjectParam(action, "feedback"), "interval_ms")));
  request.stop_action = stop_action;

  // The result can hold an action and an error together, so the action is examined before the
  // error is returned.
  auto started = deps_.runner.StartAction(ctx, request);
  bool rejected = false;
  if (started.action) {
    const auto& a = *started.action;
    // Only a failure with this code shows that the ability never began. An action that failed for
    // another reason still counts as physically started.
    rejected = a.status == records::kActionFailed && a.error.is_object() && a.error.contains("code") &&
               a.error["code"] == actions::kCodeAbilityStartRejected;
    // An unconfirmed start of a physical action counts as started.
    if (a.physical && !rejected) active->MarkPhysicalActionStarted();
  }
  // A forbidden replay is let through when the action is known: the skill gets the existing
  // action's id and status instead of an error. Without an action, the next line returns the error
  // itself.
  if (started.error && !started.error->Is(actions::ErrReplayForbidden)) return core::Fail(*started.error);
  if (!started.action) return core::Fail(started.error.value_or(ErrExecutionNotFound));
  const records::ActionExecution& a = *started.action;

  // Tracked until WaitActionResult sees the action end and forgets it.
  active->TrackAction(key, a.id);
  core::Json fields = ActionFields(a, key, ref.type);
  fields["physical"] = a.physical;
  fields["physical_started"] = a.physical && !rejected;
  AddStage(fields, record);
  Report(record, "action.started", fields);
  return core::Json{{"action_id", a.id}, {"status", a.status}};
}

// Polls the action until its status is terminal, passing on new feedback at each round, then
// reports observations and the end, and returns the same payload as a stop.
core::Result<core::Json> SkillRuntime::WaitActionResult(const core::Context& ctx, const std::string& id,
                                                        const std::shared_ptr<ActiveSkill>& active,
                                                        const std::string& action_id) {
  ticker::Ticker ticks(deps_.wait_clock, deps_.runner.ActionPollInterval(action_id));
  // Lives across all rounds of the loop, so feedback is not repeated within this wait even while
  // the record cannot be read.
  int64_t fallback_cursor = 0;
  records::ActionExecution action;
  while (true) {
    auto refreshed = deps_.runner.Refresh(ctx, action_id);
    // A refresh error ends the wait only when no action came with it. Otherwise polling goes on
    // with the action returned.
    if (!refreshed.action || refreshed.action->id.empty()) {
      return core::Fail(refreshed.error.value_or(ErrExecutionNotFound));
    }
    action = std::move(*refreshed.action);
    // Runs before the terminal check, so feedback that arrives together with the end is not
    // skipped.
    ReportFeedbackItems(id, action, action.feedback, fallback_cursor);
    if (records::IsTerminalActionStatus(action.status)) break;
    // When the context ends first, the action stays tracked, since ForgetAction is not reached.
    if (!ticks.Wait(ctx)) return core::Fail(ctx.Err().value_or(core::ErrCanceled));
  }
  active->ForgetAction(action_id);

  action = ImportAbilityArtifacts(ctx, id, std::move(action));
  // The import returns the action anew, so its feedback is offered once more. The cursor filters
  // out what the loop already reported.
  ReportFeedbackItems(id, action, action.feedback, fallback_cursor);

  records::SkillExecution record;
  if (auto read = deps_.store.GetSkillExecution(id)) {
    record = std::move(*read);
  } else {
    // If the record is unreadable, the remaining events still go out under the bare id, without a
    // stage.
    record.id = id;
  }
  if (action.observations.is_array()) {
    for (const auto& observation : action.observations) {
      core::Json fields{{"action_id", action.id}, {"action_type", action.action.type}, {"observation", observation}};
      AddStage(fields, record);
      Report(record, "observation.recorded", fields);
    }
  }
  core::Json fields = ActionFields(action, action.key, action.action.type);
  fields["result"] = ObjectOrNull(action.result);
  fields["error"] = ObjectOrNull(action.error);
  AddStage(fields, record);
  Report(record, "action.terminal", fields);
  return ActionResultPayload(action);
}

// Emits each feedback item whose sequence lies beyond the cursor kept per action key in the
// skill's record. Because the cursor is stored, a new worker asking about the same action does not
// cause repeats. Actions without a key are skipped, as they have no cursor.
void SkillRuntime::ReportFeedbackItems(const std::string& id, const records::ActionExecution& action,
                                       const std::vector<records::AbilityFeedback>& items, int64_t& fallback_cursor) {
  if (items.empty() || action.key.empty()) return;
  // Points into the caller's items, which outlive this call.
  std::vector<const records::AbilityFeedback*> reported;
  // The cursor rises with each item taken. With cursor 1, the sequences 1, 2, 3 yield 2 and 3, and
  // an item at or below one already taken is dropped.
  auto collect = [&](int64_t cursor) {
    for (const auto& item : items) {
      if (item.sequence > cursor) {
        reported.push_back(&item);
        cursor = item.sequence;
      }
    }
  };
  auto update = Update(id, [&](records::SkillExecution& r) {
    auto it = r.feedback_cursors.find(action.key);
    // The larger cursor wins, so items sent while the record was unreadable are not sent again
    // once it can be read.
    collect(std::max(it == r.feedback_cursors.end() ? 0 : it->second, fallback_cursor));
    // Nothing new means nothing to save. It also guards the back() call below against an empty
    // list.
    if (reported.empty()) return false;
    // The cursor moves before the events go out, so an interruption in between loses events rather
    // than repeating them.
    r.feedback_cursors[action.key] = reported.back()->sequence;
    r.updated_at = deps_.clock.Now();
    return true;
  });
  records::SkillExecution record;
  if (update.record) {
    record = std::move(*update.record);
  } else {
    // Unreadable: the events go out for the id alone and the cursor is kept
    // here, never written over the stored record.
    record.id = id;
    collect(fallback_cursor);
  }
  if (reported.empty()) return;
  fallback_cursor = std::max(fallback_cursor, reported.back()->sequence);
  for (const auto* item : reported) {
    core::Json fields{
        {"action_id", action.id}, {"action_type", action.action.type}, {"feedback", records::ToJson(*item)}};
    AddStage(fields, record);
    Report(record, "feedback.emitted", fields);
  }
}

// Answers with everything after the skill's own "after_sequence", while events follow the stored
// cursor. A skill that asks again from 0 gets the full list, but no event is emitted twice.
core::Result<core::Json> SkillRuntime::ActionFeedback(const core::Context& ctx, const std::string& id,
                                                      const core::Json& params) {
  const std::string action_id = TextParam(params, "action_id");
  const auto after = static_cast<int64_t>(NumberParam(params, "after_sequence"));
  auto outcome = deps_.runner.Feedback(ctx, action_id, after);
  if (!outcome.error && !outcome.items.empty()) {
    // The journal supplies the action's key and type for the events. If it has no such action, the
    // skill is still answered and only the events are left out.
    if (auto action = deps_.journal.GetActionByID(action_id)) {
      int64_t fallback_cursor = 0;
      ReportFeedbackItems(id, *action, outcome.items, fallback_cursor);
    }
  }
  if (outcome.error) return core::Fail(*outcome.error);
  core::Json feedback = core::Json::array();
  for (const auto& item : outcome.items) feedback.push_back(records::ToJson(item));
  return core::Json{{"feedback", std::move(feedback)}, {"terminal", outcome.terminal}};
}

}  // namespace talveron::pilot::runtime
