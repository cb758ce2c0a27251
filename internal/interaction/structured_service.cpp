// The structured interactions of the interaction service: creation, the
// answer with all its checks, the cancellation, and agent questions.
#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "internal/event/bus.h"
#include "internal/interaction/errors.h"
#include "internal/interaction/service.h"
#include "internal/store/artifacts.h"
#include "internal/store/conversations.h"
#include "internal/store/errors.h"
#include "internal/store/maps.h"
#include "internal/store/projects.h"
#include "internal/store/runs.h"
#include "internal/store/workflows.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::interaction {

namespace {

// Cancellations go out under the resolved event as well; the payload's status tells them from
// answers.
constexpr std::string_view kStructuredRequestEvent = "interaction.request";
constexpr std::string_view kStructuredResolvedEvent = "interaction.resolved";

// The list has to agree with IsInputKind in structured.cpp: a kind known only there would pass
// BuildAgentQuestion and then be refused by CreateStructured.
bool IsPresentation(std::string_view kind) {
  return kind == kUIForm || kind == kUIParameter || kind == kUIMapSelect || kind == kUIFileSelect ||
         kind == kUIImageSelect || kind == kUIMultiSelect || kind == kUISingleSelect;
}

// The candidates of a request's payload when none are given.
std::string PayloadCandidates(const std::string& payload_text) {
  if (payload_text.empty()) return "";
  auto payload = core::Parse(payload_text);
  if (!payload || !payload->is_object()) return "";
  // The order matters: "options" is read only if "candidates" is missing or empty, and the first
  // hit is returned whole, without merging the two.
  for (const char* key : {"candidates", "options"}) {
    if (payload->contains(key) && !core::IsEmptyJson((*payload)[key])) return core::Marshal((*payload)[key]);
  }
  return "";
}

// A JSON member given as text: its value, or nothing when empty.
void SetRaw(core::Json& object, const char* key, const std::string& text) {
  // Blank text leaves the key out altogether, so later contains() checks see an absent member.
  if (core::Trimmed(text).empty()) return;
  object[key] = core::RawJSON(text);
}

// Reads back the flag CreateStructured wrote into the stored payload. Unreadable text, a missing
// flag or a non-boolean one counts as false, the stricter reading.
bool PayloadAllowsOther(const std::string& payload_text) {
  auto payload = core::Parse(payload_text);
  if (!payload || !payload->is_object() || !payload->contains("allow_other")) return false;
  const auto& value = (*payload)["allow_other"];
  return value.is_boolean() && value.get<bool>();
}

// Used both for a revision that does not match and for a task that is no longer waiting for input.
core::Status Conflict() { return core::Fail(store::ErrRevisionConflict); }
core::Status Invalid() { return core::Fail(store::ErrInvalidState); }

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A string member of an answer object; absent reads as "".
core::Result<std::string> StringMember(const core::Json& object, const char* key) {
  // An explicit null is treated like a missing member. Callers that need a value therefore have to
  // test for the empty string themselves.
  if (!object.contains(key) || object[key].is_null()) return std::string();
  if (!object[key].is_string()) return core::Fail(std::string("answer.") + key + ": expected a string");
  return object[key].get<std::string>();
}

// Checks run from cheap to costly: the map binding, then the form of each selection, then the
// store's own check of map, generation and entities. The schema has already passed by then, but it
// does not tie the members of a selection to its kind, so that is done here.
core::Status ValidateMapAnswer(store::SemanticMaps& maps, const core::Json& answer,
                               const store::Interaction& interaction) {
  if (!answer.is_object()) return core::Fail("answer: expected an object");
  auto map_id = StringMember(answer, "map_id");
  if (!map_id) return core::Fail(map_id.error());
  int64_t generation = 0;
  // A missing generation stays 0 and is compared as such with the map generation of a bound
  // question.
  if (answer.contains("generation")) {
    if (!answer["generation"].is_number_integer()) return core::Fail("answer.generation: expected an integer");
    generation = answer["generation"].get<int64_t>();
  }
  // A question bound to a map needs that very map; one without a binding
  // takes any place the store's check accepts.
  if (!interaction.map_id.empty() && (*map_id != interaction.map_id || generation != interaction.map_generation)) {
    return core::Fail(store::ErrStaleMapGeneration);
  }
  // Candidates limit entities and regions only; a point has no id to compare. An empty list means
  // the question named none, and the choice is left to the store's check.
  const std::vector<std::string> allowed = StructuredCandidateIDs(interaction.payload, "entity_id");
  if (!answer.contains("selections") || !answer["selections"].is_array()) return Invalid();
  const core::Json& selections = answer["selections"];
  if (selections.empty()) return Invalid();
  std::vector<std::string> entities;
  for (const auto& selection : selections) {
    if (!selection.is_object()) return Invalid();
    auto kind = StringMember(selection, "kind");
    if (!kind) return core::Fail(kind.error());
    if (*kind == "point") {
      auto frame = StringMember(selection, "frame_id");
      if (!frame || frame->empty()) return Invalid();
      if (!selection.contains("position") || !selection["position"].is_array()) return Invalid();
      const auto& position = selection["position"];
      // Exactly three numbers are needed: [1.5, 2, 0] passes, [1.5, 2] does not. The schema sets
      // no length, so it would let both through.
      if (position.size() != 3) return Invalid();
      for (const auto& n : position) {
        if (!n.is_number()) return Invalid();
      }
    } else if (*kind == "entity" || *kind == "region") {
      auto entity = StringMember(selection, "entity_id");
      if (!entity || entity->empty()) return Invalid();
      if (!allowed.empty() && !Contains(allowed, *entity)) return Invalid();
      entities.push_back(*entity);
    } else {
      return Invalid();
    }
  }
  // Points add nothing to entities. For a point followed by entity "e1" the store receives ["e1"];
  // for points alone it receives an empty list with the map id and generation.
  return maps.ValidateMapReference(interaction.project_id, *map_id, generation, entities);
}

// Gathers the ids of both members into one list, so that a single choice and a multiple one go
// through the same checks. With artifact_ids ["a","b"] and artifact_id "c" the list is a, b, c;
// one bad id fails the whole answer.
core::Status ValidateArtifactAnswer(store::Artifacts& artifacts, const std::string& user_id, const core::Json& answer,
                                    const store::Interaction& interaction) {
  if (!answer.is_object()) return core::Fail("answer: expected an object");
  std::vector<std::string> ids;
  if (answer.contains("artifact_ids") && !answer["artifact_ids"].is_null()) {
    if (!answer["artifact_ids"].is_array()) return core::Fail("answer.artifact_ids: expected a list");
    for (const auto& id : answer["artifact_ids"]) {
      if (!id.is_string()) return core::Fail("answer.artifact_ids: expected strings");
      ids.push_back(id.get<std::string>());
    }
  }
  auto single = StringMember(answer, "artifact_id");
  if (!single) return core::Fail(single.error());
  if (!single->empty()) ids.push_back(*single);
  // Reached by {"artifact_ids":[]} or an artifact_ids of null without a single id; an answer has
  // to name at least one artifact.
  if (ids.empty()) return Invalid();
  // Without candidates the user chooses among their own artifacts.
  const std::vector<std::string> allowed = StructuredCandidateIDs(interaction.payload, "artifact_id");
  for (const auto& id : ids) {
    if (!allowed.empty() && !Contains(allowed, id)) return Invalid();
    auto artifact = artifacts.GetArtifactMeta(id);
    // A missing artifact and one owned by somebody else give the same error, so the reply does not
    // reveal that a foreign id exists.
    if (!artifact || artifact->owner_id != user_id) return core::Fail(store::ErrNotFound);
    // The schema is the same for files and images, so the media type is what sets image_select
    // apart.
    if (interaction.ui_kind == kUIImageSelect && !artifact->media_type.starts_with("image/")) return Invalid();
  }
  return core::Ok();
}

// Repeats the option check outside the schema, because ReplyStructured may have removed the enum.
// An answer counts only if its values are among the payload's candidates or the payload allows
// others.
core::Status ValidateSelectionAnswer(const core::Json& answer, const store::Interaction& interaction) {
  const std::vector<std::string> allowed = StructuredCandidateIDs(interaction.payload, "value");
  // Candidates are needed even when other values are allowed: without them the question is not
  // answerable as a selection.
  if (allowed.empty()) return Invalid();
  if (!answer.is_object()) return core::Fail("answer: expected an object");
  // The stored schema is used here, not the loosened one; loosening keeps the property names, so
  // both lead to the same member.
  const std::string field = SelectionResponseField(interaction.response_schema, interaction.ui_kind);
  std::vector<std::string> values;
  if (!answer.contains(field)) return Invalid();
  const core::Json& member = answer[field];
  if (interaction.ui_kind == kUISingleSelect) {
    if (!member.is_string()) return Invalid();
    values.push_back(member.get<std::string>());
  } else {
    if (!member.is_array()) return Invalid();
    for (const auto& v : member) {
      if (!v.is_string()) return Invalid();
      values.push_back(v.get<std::string>());
    }
  }
  // Only a multi_select answer of [] gets here empty, since a single choice has already added its
  // value.
  if (values.empty()) return Invalid();
  const bool allow_other = PayloadAllowsOther(interaction.payload);
  for (const auto& v : values) {
    // Free text may be outside the candidates when others are allowed, but it may not be blank.
    // With candidates "a" and "b", "c" passes only under allow_other, and "  " fails in both
    // cases.
    if (core::Trimmed(v).empty()) return Invalid();
    if (!allow_other && !Contains(allowed, v)) return Invalid();
  }
  return core::Ok();
}

}  // namespace

// Everything that can be refused is checked before the record is written, and the event is
// published only after the store has taken it. The same payload text goes into the record and the
// event, so a listener and a later reply work from the same data.
core::Result<store::Interaction> Service::CreateStructured(const core::Context&, const StructuredRequest& request) {
  auto project = projects_.GetProject(request.project_id);
  if (!project || project->archived_at || !project->is_active) return core::Fail(store::ErrProjectInactive);
  const std::string prompt = core::Trimmed(request.prompt);
  if (prompt.empty()) return core::Fail(store::ErrInvalidState);
  std::string ui_kind;
  // ui_kind is copied for an input only. For a confirm it stays empty whatever the request says,
  // which lets CreateAgentQuestion pass "confirm" there.
  if (request.type == kTypeInput) {
    if (!IsPresentation(request.ui_kind)) return core::Fail(store::ErrInvalidState);
    ui_kind = request.ui_kind;
  } else if (request.type != "confirm") {
    return core::Fail(store::ErrInvalidState);
  }
  std::string schema = request.response_schema;
  // Only a confirm has a default answer shape; an input without a schema would leave the reply
  // nothing to be checked against.
  if (core::Trimmed(schema).empty()) {
    if (request.type == kTypeInput) {
      return core::Fail(core::Error::Wrap("input response_schema 不能为空", store::ErrInvalidState));
    }
    schema = std::string(kDefaultConfirmSchema);
  }
  // Compiling now keeps an unusable schema out of the store. The compiled form is dropped, and the
  // reply compiles the stored text again.
  if (auto compiled = CheckResponseSchema(schema); !compiled) return core::Fail(compiled.error());

  const std::string id = core::NewID("int-");
  std::string candidates = request.candidates;
  // Candidates found inside the caller's payload are lifted to the top level of the stored one,
  // where SelectionCandidates looks first.
  if (core::Trimmed(candidates).empty()) candidates = PayloadCandidates(request.payload);
  // A selection allows other values unless the request says no; for other kinds the flag is forced
  // to false. It is written into the payload below because the reply reads it from there.
  const bool allow_other =
      (ui_kind == kUISingleSelect || ui_kind == kUIMultiSelect) && request.allow_other.value_or(true);

  core::Json payload = core::Json::object();
  if (!request.interaction_mode.empty()) payload["interaction_mode"] = request.interaction_mode;
  payload["interaction_id"] = id;
  if (!request.workflow_id.empty()) payload["workflow_id"] = request.workflow_id;
  if (!request.task_id.empty()) payload["task_id"] = request.task_id;
  payload["source_revision"] = request.source_revision;
  payload["type"] = request.type;
  if (!ui_kind.empty()) payload["ui_kind"] = ui_kind;
  payload["prompt"] = prompt;
  SetRaw(payload, "data", request.payload);
  SetRaw(payload, "candidates", candidates);
  SetRaw(payload, "response_schema", schema);
  if (request.expires_at) payload["expires_at"] = request.expires_at->FormatRFC3339Nano();
  payload["allow_other"] = allow_other;
  const std::string payload_text = core::Marshal(payload);

  store::Interaction record;
  record.id = id;
  record.project_id = request.project_id;
  record.session_id = request.session_id;
  record.workflow_id = request.workflow_id;
  record.task_id = request.task_id;
  record.run_id = request.run_id;
  record.agent = request.source_agent_id;
  record.target_agent_id = request.target_agent_id;
  record.source_revision = request.source_revision;
  record.type = request.type;
  record.ui_kind = ui_kind;
  record.payload = payload_text;
  record.response_schema = schema;
  record.map_id = request.map_id;
  record.map_generation = request.map_generation;
  record.created_at = clock_.Now();
  record.expires_at = request.expires_at;
  record.status = store::kInteractionPending;
  if (auto created = interactions_.CreateInteraction(record); !created) return core::Fail(created.error());
  // The record is read back so that the event and the caller get what the store holds, not the
  // local copy.
  auto stored = interactions_.GetInteraction(id);
  if (!stored) return core::Fail(core::Error::Wrap("读取刚创建的交互失败", stored.error()));
  // The event carries the payload as stored.
  auto event_payload = core::Parse(payload_text);
  PublishEvent(std::string(kStructuredRequestEvent), event_payload ? *event_payload : payload, *stored);
  deps_.logger.Info(
      "结构化交互已发起",
      {{"interaction_id", id}, {"session_id", request.session_id}, {"type", request.type}, {"ui_kind", ui_kind}});
  return *stored;
}

// Runs from access to state to content: project and owner, pending and not expired, revision,
// schema, then the resources the answer names. Only after that is the answer stored, and the
// event, the wake-up and the routing follow the write. Moving one of them ahead of it would
// announce an answer the store may still refuse.
core::Status Service::ReplyStructured(const core::Context&, const std::string& user_id, const std::string& project_id,
                                      const std::string& interaction_id, const std::string& answer,
                                      int64_t expected_revision) {
  auto project = projects_.GetProject(project_id);
  if (!project || project->owner_id != user_id) return core::Fail(store::ErrNotFound);
  if (project->archived_at) return core::Fail(store::ErrProjectArchived);
  if (!project->is_active) return core::Fail(store::ErrProjectInactive);

  auto found = interactions_.GetInteraction(interaction_id);
  if (!found || found->project_id != project_id) return core::Fail(ErrNotFound);
  if (found->status != store::kInteractionPending) return core::Fail(ErrNotPending);
  // The deadline itself is already too late: with expires_at 12:00:00, a reply at exactly 12:00:00
  // is refused. Expiry is recorded here, on the reply, and the asking run is finished only if that
  // write succeeds.
  if (found->expires_at && !(clock_.Now() < *found->expires_at)) {
    if (interactions_.ExpireInteraction(interaction_id, clock_.Now())) FinishAskingRun(*found);
    return core::Fail(ErrNotPending);
  }
  // A source_revision of 0 means the question is tied to no revision, so the caller's number is
  // not compared here.
  if (found->source_revision > 0 && found->source_revision != expected_revision) return Conflict();
  // Checkpoint approvals leave before the schema and resource checks and are not routed;
  // ReplyCheckpointApproval does its own check and write.
  if (!found->checkpoint_id.empty()) return ReplyCheckpointApproval(answer, *found);

  std::string schema = found->response_schema;
  // The stored schema still lists the options in its enum. Without loosening it, a free answer
  // would fail in ValidateResponse before ValidateSelectionAnswer could allow it.
  if ((found->ui_kind == kUISingleSelect || found->ui_kind == kUIMultiSelect) && PayloadAllowsOther(found->payload)) {
    schema = SelectionSchemaAllowOther(schema, found->ui_kind);
  }
  if (auto valid = ValidateResponse(schema, answer); !valid) return valid;
  if (auto valid = ValidateStructuredResources(user_id, answer, *found); !valid) return valid;

  // The status test above may be outdated by now, for example when two replies arrive together.
  // The store has the last word, and its ErrNotPending is mapped to this package's error of the
  // same name.
  if (auto answered =
          interactions_.AnswerInteractionAtRevision(interaction_id, answer, expected_revision, clock_.Now());
      !answered) {
    if (core::Is(answered.error(), store::ErrNotPending)) return core::Fail(ErrNotPending);
    return answered;
  }
  // Read again for the status and revision after the write, which the resolved event reports.
  auto stored = interactions_.GetInteraction(interaction_id);
  if (!stored) return core::Fail(stored.error());
  auto reply = core::Parse(answer);
  PublishResolved(reply ? *reply : core::Json::object(), *stored);
  WakeConfirm(answer, *stored);
  FinishAskingRun(*stored);
  // The answer is already stored, so a routing failure is logged and the caller still gets
  // success; an error would suggest the reply was lost. The background context keeps routing
  // independent of the caller's request.
  if (auto routed = RouteInteractionAnswer(core::Context::Background(), *stored); !routed) {
    deps_.logger.Error("Interaction answer routing deferred",
                       {{"interaction_id", interaction_id}, {"error", routed.error()}});
  }
  return core::Ok();
}

// Requires a boolean "approved" and ignores other members: {"approved":true,"note":"x"} passes,
// {"approved":"yes"} does not. The write uses the interaction's own source_revision as the
// expected one.
core::Status Service::ReplyCheckpointApproval(const std::string& answer, const store::Interaction& interaction) {
  auto parsed = core::Parse(answer);
  if (!parsed || !parsed->is_object() || !parsed->contains("approved") || !(*parsed)["approved"].is_boolean()) {
    return core::Fail(core::Error::Wrap("工具审批响应必须包含 approved", store::ErrInvalidState));
  }
  if (auto answered =
          interactions_.AnswerInteractionAtRevision(interaction.id, answer, interaction.source_revision, clock_.Now());
      !answered) {
    if (core::Is(answered.error(), store::ErrNotPending)) return core::Fail(ErrNotPending);
    return answered;
  }
  auto stored = interactions_.GetInteraction(interaction.id);
  if (!stored) return core::Fail(stored.error());
  PublishResolved(*parsed, *stored);
  WakeConfirm(answer, *stored);
  // Marks the answer as handled at once, since this path does not go through
  // RouteInteractionAnswer.
  return interactions_.MarkInteractionHandled(interaction.id, clock_.Now(), "");
}

// Follows the reply's order of write, read back, publish, finish and route, but has no answer to
// check. A checkpoint approval is reported as not found, so it cannot be cancelled this way.
core::Status Service::CancelStructured(const core::Context&, const std::string& user_id, const std::string& project_id,
                                       const std::string& interaction_id) {
  auto found = interactions_.GetInteraction(interaction_id);
  if (!found || found->project_id != project_id || !found->checkpoint_id.empty()) return core::Fail(ErrNotFound);
  auto project = projects_.GetProject(project_id);
  if (!project || project->owner_id != user_id || !project->is_active || project->archived_at) {
    return core::Fail(store::ErrProjectInactive);
  }
  if (found->status != store::kInteractionPending) return core::Fail(ErrNotPending);
  // A question that belongs to a task can be cancelled only while that task is still paused for
  // input; otherwise the cancellation would be routed to a task that has moved on.
  if (!found->task_id.empty()) {
    auto task = workflows_.GetTask(found->task_id);
    if (!task || task->workflow_id != found->workflow_id || task->status != "paused" ||
        task->waiting_reason != "waiting_input") {
      return Conflict();
    }
  }
  if (auto cancelled = interactions_.CancelInteraction(interaction_id, clock_.Now()); !cancelled) return cancelled;
  auto stored = interactions_.GetInteraction(interaction_id);
  if (!stored) return core::Fail(stored.error());
  // The reply is an empty object because nobody answered; the status in the re-read record says
  // what happened.
  PublishResolved(core::Json::object(), *stored);
  FinishAskingRun(*stored);
  if (auto routed = RouteInteractionAnswer(core::Context::Background(), *stored); !routed) {
    deps_.logger.Error("Interaction cancel routing deferred",
                       {{"interaction_id", interaction_id}, {"error", routed.error()}});
  }
  return core::Ok();
}

// Checks first that whatever the question hangs on is still in the state it was asked in, then the
// answer by kind. The closest binding decides: the task if there is one, else the workflow, else
// the conversation.
core::Status Service::ValidateStructuredResources(const std::string& user_id, const std::string& answer,
                                                  const store::Interaction& interaction) {
  if (!interaction.task_id.empty()) {
    auto task = workflows_.GetTask(interaction.task_id);
    // A task may have moved ahead while it waits, a workflow or conversation may not. With
    // source_revision 3, a task at revision 5 passes, while a workflow at 5 is a conflict.
    if (!task || task->workflow_id != interaction.workflow_id || task->status != "paused" ||
        task->waiting_reason != "waiting_input" || interaction.source_revision < 1 ||
        task->revision < interaction.source_revision) {
      return Conflict();
    }
  } else if (!interaction.workflow_id.empty()) {
    auto workflow = workflows_.GetWorkflow(interaction.workflow_id);
    if (!workflow || workflow->project_id != interaction.project_id ||
        workflow->revision != interaction.source_revision) {
      return Conflict();
    }
  } else if (interaction.source_revision > 0) {
    auto conversation = conversations_.GetChatSession(interaction.session_id);
    if (!conversation || conversation->project_id != interaction.project_id ||
        conversation->revision != interaction.source_revision) {
      return Conflict();
    }
  }
  auto parsed = core::Parse(answer);
  if (!parsed) return core::Fail(parsed.error());
  if (interaction.ui_kind == kUIMapSelect) return ValidateMapAnswer(maps_, *parsed, interaction);
  if (interaction.ui_kind == kUIFileSelect || interaction.ui_kind == kUIImageSelect) {
    return ValidateArtifactAnswer(artifacts_, user_id, *parsed, interaction);
  }
  if (interaction.ui_kind == kUISingleSelect || interaction.ui_kind == kUIMultiSelect) {
    return ValidateSelectionAnswer(*parsed, interaction);
  }
  // Forms, parameters and confirmations name no stored resource, so the schema check is enough for
  // them.
  return core::Ok();
}

// Expects the record as read after the change, since status and revision are taken from it.
void Service::PublishResolved(core::Json reply, const store::Interaction& interaction) const {
  core::Json payload = core::Json::object();
  payload["interaction_id"] = interaction.id;
  payload["status"] = interaction.status;
  payload["reply"] = std::move(reply);
  payload["revision"] = interaction.revision;
  PublishEvent(std::string(kStructuredResolvedEvent), std::move(payload), interaction);
}

// A confirm may have its own schema, so "approved" can be missing: {} is offered as a refusal. A
// value that is not a boolean wakes nobody.
void Service::WakeConfirm(const std::string& answer, const store::Interaction& interaction) {
  if (interaction.type != "confirm") return;
  auto parsed = core::Parse(answer);
  if (!parsed || !parsed->is_object()) return;
  bool approved = false;
  if (parsed->contains("approved")) {
    if (!(*parsed)["approved"].is_boolean()) return;
    approved = (*parsed)["approved"].get<bool>();
  }
  Offer(interaction.id, Outcome{approved, false});
}

// Ties the question to the run that asks it. The run must be running and match the request in
// project, conversation, agent, workflow and task, so an agent cannot ask in the name of another
// run.
core::Result<store::Interaction> Service::CreateAgentQuestion(const core::Context& ctx,
                                                              const AgentQuestionRequest& request) {
  auto run = runs_.GetRunSession(request.run_id);
  if (!run || run->status != store::kRunRunning || run->project_id != request.project_id ||
      run->conversation_id != request.session_id || run->agent_id != request.source_agent_id ||
      run->workflow_id != request.workflow_id || run->task_id != request.task_id) {
    return core::Fail(store::ErrInvalidState);
  }
  auto conversation = conversations_.GetChatSession(request.session_id);
  if (!conversation || conversation->project_id != request.project_id) return core::Fail(store::ErrNotFound);
  int64_t source_revision = conversation->revision;
  if (!request.task_id.empty()) {
    auto task = workflows_.GetTask(request.task_id);
    if (!task || task->workflow_id != request.workflow_id) return core::Fail(store::ErrNotFound);
    // The task's revision replaces the conversation's, because ValidateStructuredResources
    // compares with the task when one is set.
    source_revision = task->revision;
  }
  auto question = BuildAgentQuestion(request);
  if (!question) return core::Fail(question.error());

  // Map binding, expiry and target agent keep their defaults. A map question asked by an agent is
  // therefore not bound to one map, and such questions have no deadline.
  StructuredRequest structured;
  structured.interaction_mode = request.interaction_mode;
  structured.project_id = request.project_id;
  structured.session_id = request.session_id;
  structured.workflow_id = request.workflow_id;
  structured.task_id = request.task_id;
  structured.run_id = request.run_id;
  structured.source_agent_id = request.source_agent_id;
  structured.source_revision = source_revision;
  structured.type = question->type;
  structured.ui_kind = request.ui_kind;
  structured.prompt = request.prompt;
  structured.payload = question->payload;
  structured.candidates = question->candidates;
  structured.response_schema = question->response_schema;
  structured.allow_other = request.allow_other;
  return CreateStructured(ctx, structured);
}

}  // namespace talveron::interaction
