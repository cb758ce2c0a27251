/*
 * Builds a JSON object from an interaction record, one assignment per field. The AnswerTime
 * overloads decide how a time appears, depending on whether it can be unset. Text fields are
 * passed on without parsing, so a reply holding JSON text stays one string.
 */
#include "internal/agent/tasks/interaction_answer.h"

#include <optional>

#include "internal/store/interactions.h"
#include "pkg/core/json.h"

namespace talveron::agent::tasks {
namespace {

core::Json AnswerTime(const core::Time& t) { return t.FormatRFC3339Nano(); }

// Returning nullptr yields a JSON null, so an unset time keeps its key in the object instead of
// dropping out.
core::Json AnswerTime(const std::optional<core::Time>& t) {
  if (!t) return nullptr;
  return t->FormatRFC3339Nano();
}

}  // namespace

core::Json InteractionAnswerJson(const store::Interaction& answer) {
  core::Json out = core::Json::object();
  // The keys keep the order of these assignments. Nothing walks the struct, so a field added to
  // the record has to be added here by hand.
  out["ID"] = answer.id;
  out["ProjectID"] = answer.project_id;
  out["SessionID"] = answer.session_id;
  out["Revision"] = answer.revision;
  out["WorkflowID"] = answer.workflow_id;
  out["TaskID"] = answer.task_id;
  out["UIKind"] = answer.ui_kind;
  out["SourceRevision"] = answer.source_revision;
  out["MapID"] = answer.map_id;
  out["MapGeneration"] = answer.map_generation;
  out["TargetAgentID"] = answer.target_agent_id;
  out["ResponseSchema"] = answer.response_schema;
  out["Agent"] = answer.agent;
  out["Type"] = answer.type;
  out["Status"] = answer.status;
  out["Payload"] = answer.payload;
  out["Reply"] = answer.reply;
  out["RunID"] = answer.run_id;
  out["CheckpointID"] = answer.checkpoint_id;
  out["CreatedAt"] = AnswerTime(answer.created_at);
  out["AnsweredAt"] = AnswerTime(answer.answered_at);
  out["ExpiredAt"] = AnswerTime(answer.expired_at);
  out["ExpiresAt"] = AnswerTime(answer.expires_at);
  out["CancelledAt"] = AnswerTime(answer.cancelled_at);
  out["HandledAt"] = AnswerTime(answer.handled_at);
  out["HandlingError"] = answer.handling_error;
  return out;
}

}  // namespace talveron::agent::tasks
