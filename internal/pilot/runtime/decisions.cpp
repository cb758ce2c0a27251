// The agent decision flow, the import of ability evidence and the execution
// summary.
#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <utility>
#include <vector>

#include "internal/pilot/records/status.h"
#include "internal/pilot/runtime/params.h"
#include "internal/pilot/runtime/skill_runtime.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/sorted_json.h"

namespace talveron::pilot::runtime {

namespace {

// Fields of a reply payload that an agent may never set, in the order they
// are looked for.
constexpr std::array<std::string_view, 4> kForbiddenReplyFields = {"python", "trajectory", "stage", "action_type"};

// Name of the summary file inside the execution's workspace.
constexpr std::string_view kSummaryFileName = "execution-summary.json";
constexpr std::string_view kSummaryText = "Robot Skill 执行结果摘要";
constexpr std::string_view kEvidenceText = "Robot Skill 关键检查点传感器证据";

// The revision the decision answers: the context's decision_revision, else
// that of its state object, else its plan_revision; 0 when none is set.
int64_t DecisionRevision(const core::Json& context) {
  auto revision = static_cast<int64_t>(NumberParam(context, "decision_revision"));
  // A stored 0 counts as not set. With decision_revision 0, a state holding 5 and plan_revision 7
  // the answer is 5; without the state it is 7.
  if (revision == 0) {
    const core::Json state = ObjectParam(context, "state");
    if (state.is_object()) revision = static_cast<int64_t>(NumberParam(state, "decision_revision"));
  }
  if (revision == 0) revision = static_cast<int64_t>(NumberParam(context, "plan_revision"));
  return revision;
}

// Ends the decision context on every way out of a decision.
struct DecisionScope {
  ActiveSkill& active;
  core::CancelFunc cancel;
  ~DecisionScope() {
    // Cleared so that a later stop does not fire the cancellation of a decision that is over.
    active.ClearDecisionCancel();
    cancel();
  }
};

}  // namespace

// Runs one decision from start to end: it saves the request, marks the execution as waiting,
// blocks in the gateway, checks the reply, saves it and marks the execution as running.
// decision_mu is held for the two groups of saves but not for the wait between them, because
// StopDecisions needs that lock before it can cancel the wait.
core::Result<core::Json> SkillRuntime::RequestAgent(const core::Context& ctx, const records::SkillExecution& record,
                                                    const std::shared_ptr<ActiveSkill>& active,
                                                    const core::Json& params) {
  if (deps_.agent == nullptr) return core::Fail(ErrAgentGatewayMissing);

  auto [decision_ctx, cancel] = core::Context::WithCancel(ctx);
  if (!active->SetDecisionCancel(cancel)) {
    // The scope below does not exist yet, so this way out has to end the context itself.
    cancel();
    return core::Fail(core::ErrCanceled);
  }
  DecisionScope scope{*active, cancel};

  const core::Json context = ObjectParam(params, "context");
  records::AgentRequest request;
  request.execution_id = record.id;
  request.skill_name = record.skill_name;
  request.stage = TextParam(context, "stage");
  request.decision_key = TextParam(params, "key");
  request.decision_revision = DecisionRevision(context);
  request.reason = TextParam(params, "reason");
  request.context = context;
  request.response_model = TextParam(params, "response_model");
  request.response_schema = ObjectParam(params, "response_schema");
  request.created_at = deps_.clock.Now();

  {
    core::MutexLock decisions(active->decision_mu);
    // The cancellation was accepted above, but a stop may have begun since. Checked under
    // decision_mu, the answer holds until both saves are done.
    if (active->Stopping()) return core::Fail(core::ErrCanceled);
    // Saved before anything is sent, so a request that reaches the server already has its row.
    if (auto saved = deps_.store.SaveAgentRequest(request); !saved) return core::Fail(saved.error());
    auto waiting = Update(record.id, [&](records::SkillExecution& r) {
      r.status = records::kSkillWaitingAgent;
      r.updated_at = deps_.clock.Now();
      return true;
    });
    if (!waiting.ok()) return core::Fail(*waiting.error);
  }

  auto reply = deps_.agent->Request(decision_ctx, request);
  if (!reply) {
    // The stop ended the wait: the skill learns why, whichever of the
    // decision's cancellation and the gateway's came first.
    if (active->Stopping() && reply.error().Is(core::ErrCanceled)) return core::Fail(ErrAgentRequestCancelled);
    return core::Fail(reply.error());
  }
  // The gateway pairs replies by execution id and decision key only, so the remaining fields are
  // compared here. A reply for revision 2 to a request with revision 3 reaches this point and is
  // refused.
  if (reply->execution_id != request.execution_id || reply->skill_name != request.skill_name ||
      reply->stage != request.stage || reply->decision_key != request.decision_key ||
      reply->decision_revision != request.decision_revision) {
    return core::Fail(ErrAgentReplyMismatch);
  }
  if (reply->payload.is_object()) {
    // The order of the list decides which field the error names: a payload with both "trajectory"
    // and "python" is reported for "python".
    for (std::string_view field : kForbiddenReplyFields) {
      if (reply->payload.contains(field))
        return core::Fail(fmt::format("agent reply contains forbidden field {}", field));
    }
  }

  records::SkillExecution resolved;
  {
    core::MutexLock decisions(active->decision_mu);
    // A reply that arrives while the execution is being stopped is dropped.
    if (active->Stopping()) return core::Fail(core::ErrCanceled);
    // One reading of the clock serves both rows, so the request's resolved_at equals the
    // execution's updated_at.
    const core::Time r = deps_.clock.Now();
    request.resolved_at = r;
    // Saves the same request again, now with its answer. A failure here fails the decision, unlike
    // a failed status update below.
    request.response = ObjectOrNull(reply->payload);
    if (auto saved = deps_.store.SaveAgentRequest(request); !saved) return core::Fail(saved.error());
    auto running = Update(record.id, [&](records::SkillExecution& rec) {
      rec.status = records::kSkillRunning;
      rec.updated_at = r;
      return true;
    });
    // The skill goes on whether or not the status was saved.
    if (running.record) {
      resolved = std::move(*running.record);
    } else {
      // Built from the caller's copy of the record, so the report below still says running.
      resolved = record;
      resolved.status = records::kSkillRunning;
      resolved.updated_at = r;
    }
  }
  // Sent after decision_mu is released, so a stop does not have to wait for the report.
  Report(resolved, "agent.resolved", core::Json{{"decision_key", request.decision_key}, {"stage", request.stage}});
  return reply->payload;
}

// Imports the files an ability listed as artifact candidates and writes the outcome of each into
// the action's result. A candidate that fails is marked and does not stop the others. Without an
// importer or a non-empty candidate list the action comes back unchanged and is not saved.
records::ActionExecution SkillRuntime::ImportAbilityArtifacts(const core::Context& ctx, const std::string& id,
                                                              records::ActionExecution action) {
  auto* service = Artifacts();
  auto* importer = service != nullptr ? service->Importer() : nullptr;
  if (importer == nullptr || !action.result.is_object()) return action;
  const auto listed = action.result.find("artifact_candidates");
  if (listed == action.result.end() || !listed->is_array() || listed->empty()) return action;

  records::SkillExecution record;
  if (auto read = deps_.store.GetSkillExecution(id)) {
    record = std::move(*read);
  } else {
    // The import goes ahead with a record that carries nothing but the id.
    record.id = id;
  }

  // The edits go into a copy because listed still points into action.result, which must stay as it
  // is until the loop is over.
  core::Json result = action.result;
  core::Json candidates = core::Json::array();
  core::Json references = core::Json::array();
  core::Json errors = core::Json::array();
  for (const auto& element : *listed) {
    if (!element.is_object()) {
      // Kept as it is, so the new list has the length and order of the old one.
      candidates.push_back(element);
      continue;
    }
    core::Json candidate = element;
    auto imported = importer->ImportAbilityArtifact(ctx, record, TextParam(candidate, "exchange_path"),
                                                    TextParam(candidate, "media_type"), std::string(kEvidenceText));
    if (!imported) {
      const std::string message = imported.error().Message();
      candidate["publication_state"] = "failed";
      candidate["publication_error"] = message;
      const auto candidate_id = candidate.find("candidate_id");
      errors.push_back(core::Json{{"candidate_id", candidate_id != candidate.end() ? *candidate_id : core::Json()},
                                  {"message", message}});
    } else {
      candidate["publication_state"] = TextParam(*imported, "sync_status");
      const auto local_ref = imported->find("local_ref");
      candidate["local_ref"] = local_ref != imported->end() ? *local_ref : core::Json();
      // A candidate without a usable reference still counts as imported, but adds nothing to the
      // references.
      if (local_ref != imported->end() && local_ref->is_string() && !local_ref->get<std::string>().empty()) {
        references.push_back(*local_ref);
      }
    }
    candidates.push_back(std::move(candidate));
  }
  result["artifact_candidates"] = std::move(candidates);
  // Set even when empty, while the error list appears only when something failed. Three
  // candidates, one imported with a reference, one failed and one a plain string, give three
  // candidates, one reference and one error.
  result["artifact_refs"] = references;
  if (!errors.empty()) result["artifact_publication_errors"] = std::move(errors);
  action.result = std::move(result);

  if (!references.empty() && action.observations.is_array()) {
    for (auto& observation : action.observations) {
      if (!observation.is_object()) continue;
      const auto kind = observation.find("kind");
      if (kind != observation.end() && kind->is_string() && kind->get<std::string>() == "sensor.frame") {
        // Each sensor frame gets the whole list, since nothing here ties a reference to a single
        // frame; a list it had before is replaced.
        observation["evidence_refs"] = references;
      }
    }
  }
  (void)deps_.journal.SaveAction(action);  // the evidence stays in the answer even when the journal fails
  return action;
}

// Writes the summary into the execution's workspace first and then publishes that file by its
// path, so a failed write publishes nothing.
core::Result<core::Json> SkillRuntime::PublishExecutionSummary(const core::Context& ctx,
                                                               const records::SkillExecution& record) {
  auto* service = Artifacts();
  auto* workspaces = service != nullptr ? service->Workspaces() : nullptr;
  if (workspaces == nullptr) return core::Fail(ErrArtifactWorkspaceUnavailable);
  auto dir = workspaces->Workspace(record);
  if (!dir) return core::Fail(dir.error());

  const core::Json summary{{"execution_id", record.id},       {"robot_id", record.robot_id},
                           {"skill_name", record.skill_name}, {"skill_version", record.skill_version},
                           {"status", record.status},         {"result", ObjectOrNull(record.result)}};
  const std::string path = (std::filesystem::path(*dir) / kSummaryFileName).string();
  // Sorted keys give equal summaries the same text. The mode lets only the file's owner read and
  // write it.
  if (auto written = core::WriteFileAtomic(path, core::MarshalIndent(core::SortKeys(summary)) + "\n", 0600); !written) {
    return core::Fail(written.error());
  }
  return service->Publish(ctx, record, path, "application/json", std::string(kSummaryText));
}

}  // namespace talveron::pilot::runtime
