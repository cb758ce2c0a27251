// The plan proposal routes: the project's ready proposal, one proposal, and
// approving or discarding one through the workflow service.
#include <utility>

#include "internal/app/errors.h"
#include "internal/server/auth/context.h"
#include "internal/server/http/write.h"
#include "internal/server/projectapi/projects_handler.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"

namespace talveron::server::projectapi {

namespace {

// Either key gives the revision the client last read; "expected_revision"
// wins when it is not 0.
struct PlanProposalActionRequest {
  int64_t revision = 0;
  int64_t expected_revision = 0;

  // Revision 3 with expected_revision 5 gives 5, and with expected_revision 0 gives 3. Only 0
  // gives way: a negative expected_revision is passed on and not replaced by revision. With
  // neither key sent the result is 0.
  int64_t Effective() const { return expected_revision != 0 ? expected_revision : revision; }
};

core::Status FromJson(const core::Json& value, PlanProposalActionRequest& out) {
  core::JsonFields::Options options;
  options.match_keys_ignoring_case = true;
  core::JsonFields f(value, "planProposalActionRequest", options);
  f.Int("revision", out.revision).Int("expected_revision", out.expected_revision);
  return f.Done();
}

// A null proposal keeps the key with the value null, so a client finds "plan_proposal" in the body
// either way.
core::Json ProposalBody(const app::PlanProposal* proposal) {
  core::Json body = core::Json::object();
  body["plan_proposal"] = proposal != nullptr ? ToJson(*proposal) : core::Json(nullptr);
  return body;
}

}  // namespace

void ProjectsHandler::HandleGetActivePlanProposal(http::ResponseWriter& w, http::Request& r) {
  auto project = OwnedProject(w, r);
  if (!project) return;
  auto proposal = workflows_.ActiveProposal(project->id);
  // Having no ready proposal is a normal state and is answered with 200 and null. This has to come
  // before WriteV030Error, which would turn it into an error answer.
  if (!proposal && core::Is(proposal.error(), app::ErrNotFound)) {
    http::WriteJSON(w, 200, ProposalBody(nullptr));
    return;
  }
  if (WriteV030Error(w, proposal, "读取 Plan Proposal 失败")) return;
  http::WriteJSON(w, 200, ProposalBody(&*proposal));
}

void ProjectsHandler::HandleGetPlanProposal(http::ResponseWriter& w, http::Request& r) {
  auto project = OwnedProject(w, r);
  if (!project) return;
  // The lookup goes by id alone, so the owner is compared afterwards. A mismatch becomes the same
  // error as an unknown id, and the client cannot tell the two apart.
  auto proposal = workflows_.Proposal(r.Param("proposal_id"));
  // A proposal of another project is not shown.
  if (proposal && proposal->project_id != project->id) proposal = core::Fail(app::ErrNotFound);
  if (WriteV030Error(w, proposal, "读取 Plan Proposal 失败")) return;
  http::WriteJSON(w, 200, ProposalBody(&*proposal));
}

// Each check writes its own answer and ends the request, so their order decides which refusal a
// client sees: project, writable state, body, revision, service, and the action's name last.
void ProjectsHandler::HandlePlanProposalAction(http::ResponseWriter& w, http::Request& r) {
  auto project = OwnedProject(w, r);
  if (!project) return;
  // An inactive project is refused before the body is looked at.
  if (!WritableProject(w, r, project->id)) return;
  PlanProposalActionRequest req;
  if (!DecodeV030JSON(w, r, [&req](const core::Json& value) { return FromJson(value, req); })) return;
  const int64_t revision = req.Effective();
  if (!PositiveRevision(w, revision)) return;
  // Reading goes through workflows_, so the two GET routes do not depend on this pointer.
  if (deps_.workflow == nullptr) {
    http::WriteError(w, 503, "PLAN_SERVICE_UNAVAILABLE", "Plan 服务尚未装配");
    return;
  }
  const std::string user_id = auth::UserIDFromContext(r.ctx);
  const std::string proposal_id = r.Param("proposal_id");
  const std::string action = r.Param("action");
  if (action == "approve") {
    // The revision goes along so that the service can compare it with the proposal's. Approving
    // answers with the workflow view, discarding with the proposal itself.
    auto view = deps_.workflow->ApprovePlanProposal(r.ctx, user_id, project->id, proposal_id, revision);
    if (WriteV030Error(w, view, "批准 Plan Proposal 失败")) return;
    core::Json body = core::Json::object();
    body["workflow_view"] = ToJson(*view);
    http::WriteJSON(w, 200, body);
    return;
  }
  if (action == "discard") {
    auto discarded = deps_.workflow->DiscardPlanProposal(user_id, project->id, proposal_id, revision);
    if (WriteV030Error(w, discarded, "丢弃 Plan Proposal 失败")) return;
    http::WriteJSON(w, 200, ProposalBody(&*discarded));
    return;
  }
  http::WriteError(w, 404, "ACTION_NOT_FOUND", "Plan Proposal 操作不存在");
}

}  // namespace talveron::server::projectapi
