/*
 * Writes an interaction record as a JSON object, with InteractionTimeValue covering the times that
 * may be absent. created_at is formatted directly because it is not optional.
 * InteractionAnswerJson produces the same keys in the same order, so a change made in only one of
 * them lets the two shapes drift apart.
 */
#include "internal/agent/tasks/interaction_document.h"

#include "pkg/core/json.h"

namespace talveron::agent::tasks {
namespace {

core::Json InteractionTimeValue(const std::optional<core::Time>& t) {
  // Both branches are core::Json because the conditional operator needs a common type; a
  // default-constructed one is null.
  return t ? core::Json(t->FormatRFC3339Nano()) : core::Json();
}

}  // namespace

core::Json InteractionAnswerDocument(const store::Interaction& i) {
  core::Json out = core::Json::object();
  out["ID"] = i.id;
  out["ProjectID"] = i.project_id;
  out["SessionID"] = i.session_id;
  out["Revision"] = i.revision;
  out["WorkflowID"] = i.workflow_id;
  out["TaskID"] = i.task_id;
  out["UIKind"] = i.ui_kind;
  out["SourceRevision"] = i.source_revision;
  out["MapID"] = i.map_id;
  out["MapGeneration"] = i.map_generation;
  out["TargetAgentID"] = i.target_agent_id;
  out["ResponseSchema"] = i.response_schema;
  out["Agent"] = i.agent;
  out["Type"] = i.type;
  out["Status"] = i.status;
  out["Payload"] = i.payload;
  out["Reply"] = i.reply;
  out["RunID"] = i.run_id;
  out["CheckpointID"] = i.checkpoint_id;
  out["CreatedAt"] = i.created_at.FormatRFC3339Nano();
  out["AnsweredAt"] = InteractionTimeValue(i.answered_at);
  out["ExpiredAt"] = InteractionTimeValue(i.expired_at);
  out["ExpiresAt"] = InteractionTimeValue(i.expires_at);
  out["CancelledAt"] = InteractionTimeValue(i.cancelled_at);
  out["HandledAt"] = InteractionTimeValue(i.handled_at);
  out["HandlingError"] = i.handling_error;
  return out;
}

}  // namespace talveron::agent::tasks
