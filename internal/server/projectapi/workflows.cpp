// The workflow routes: a project's workflows, its unfinished one, one
// workflow's full view, and the actions on a workflow through the workflow
// service.
#include <utility>

#include "internal/server/auth/context.h"
#include "internal/server/http/write.h"
#include "internal/server/projectapi/projects_handler.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"
#include "pkg/core/text.h"

namespace talveron::server::projectapi {

namespace {

// Wraps the view as {"workflow_view": view}. A null pointer keeps the key with JSON null, so a
// client finds it in both cases.
core::Json ViewBody(const app::WorkflowView* view) {
  core::Json body = core::Json::object();
  body["workflow_view"] = view != nullptr ? ToJson(*view) : core::Json(nullptr);
  return body;
}

// Either key gives the revision the client last read; "expected_revision"
// wins when it is not 0. The confirmation and the reason matter to
// "confirm-stop" only.
struct WorkflowRevisionRequest {
  int64_t revision = 0;
  int64_t expected_revision = 0;
  bool physical_state_confirmed = false;
  std::string reason;

  // With revision 4 and expected_revision 7 this gives 7, and with expected_revision 0 it gives 4.
  // A negative expected_revision is not 0, so it wins too: 4 and -1 give -1.
  int64_t Effective() const { return expected_revision != 0 ? expected_revision : revision; }
};

// Keys match whatever their case, so "Revision" fills revision. Done gives one status for the
// whole chain of reads.
core::Status FromJson(const core::Json& value, WorkflowRevisionRequest& out) {
  core::JsonFields::Options options;
  options.match_keys_ignoring_case = true;
  core::JsonFields f(value, "workflowRevisionRequest", options);
  f.Int("revision", out.revision)
      .Int("expected_revision", out.expected_revision)
      .Bool("physical_state_confirmed", out.physical_state_confirmed)
      .Text("reason", out.reason);
  return f.Done();
}

}  // namespace

// Writes the 404 itself when it returns nothing, so a caller only has to return. A workflow of
// another project gets the same answer as an unknown id, which keeps its existence from the
// caller.
std::optional<app::Workflow> ProjectsHandler::OwnedWorkflow(http::ResponseWriter& w, const std::string& project_id,
                                                            const std::string& workflow_id) {
  auto workflow = workflows_.Get(workflow_id);
  if (!workflow || workflow->project_id != project_id) {
    http::WriteError(w, 404, "WORKFLOW_NOT_FOUND", "Workflow 不存在");
    return std::nullopt;
  }
  return std::move(*workflow);
}

void ProjectsHandler::HandleListWorkflows(http::ResponseWriter& w, http::Request& r) {
  auto project = OwnedProject(w, r);
  if (!project) return;
  auto workflows = workflows_.List(project->id, QueryFlag(r, "include_ended"));
  if (WriteV030Error(w, workflows, "读取 Workflow 失败")) return;
  // Starting from an array makes a project without workflows answer [] instead of null.
  core::Json list = core::Json::array();
  for (const auto& workflow : *workflows) list.push_back(ToJson(workflow));
  core::Json body = core::Json::object();
  body["workflows"] = std::move(list);
  http::WriteJSON(w, 200, body);
}

void ProjectsHandler::HandleGetActiveWorkflow(http::ResponseWriter& w, http::Request& r) {
  auto project = OwnedProject(w, r);
  if (!project) return;
  auto workflows = workflows_.List(project->id, false);
  if (WriteV030Error(w, workflows, "读取当前 Workflow 失败")) return;
  // No unfinished workflow is a normal 200 with a null view, not an error. The return also keeps
  // front() away from an empty list, where it is undefined.
  if (workflows->empty()) {
    http::WriteJSON(w, 200, ViewBody(nullptr));
    return;
  }
  // The list comes most recently updated first.
  auto view = workflows_.View(workflows->front().id);
  // The view is a second read after the list and can fail by itself, so it is checked before *view
  // is used.
  if (WriteV030Error(w, view, "读取当前 Workflow 失败")) return;
  http::WriteJSON(w, 200, ViewBody(&*view));
}

void ProjectsHandler::HandleGetWorkflowView(http::ResponseWriter& w, http::Request& r) {
  auto project = OwnedProject(w, r);
  if (!project) return;
  auto workflow = OwnedWorkflow(w, project->id, r.Param("workflow_id"));
  if (!workflow) return;
  // View takes only the workflow id; the OwnedWorkflow check above is what ties the answer to the
  // project in the path.
  auto view = workflows_.View(workflow->id);
  if (WriteV030Error(w, view, "读取 Workflow 详情失败")) return;
  http::WriteJSON(w, 200, ViewBody(&*view));
}

// Checks run from the project through the workflow, body and revision to the service, and a failed
// one ends the request. The action name is looked at last, so an unknown action with a bad
// revision gets the revision's error, not ACTION_NOT_FOUND.
void ProjectsHandler::HandleWorkflowAction(http::ResponseWriter& w, http::Request& r) {
  auto project = OwnedProject(w, r);
  if (!project) return;
  // An inactive project is refused before the workflow and the body are
  // looked at.
  if (!WritableProject(w, r, project->id)) return;
  auto workflow = OwnedWorkflow(w, project->id, r.Param("workflow_id"));
  if (!workflow) return;
  WorkflowRevisionRequest req;
  if (!DecodeV030JSON(w, r, [&req](const core::Json& value) { return FromJson(value, req); })) return;
  const int64_t revision = req.Effective();
  if (!PositiveRevision(w, revision)) return;
  // The service pointer may be null; the read routes use workflows_ and do not need it.
  if (deps_.workflow == nullptr) {
    http::WriteError(w, 503, "WORKFLOW_SERVICE_UNAVAILABLE", "Workflow 服务尚未装配");
    return;
  }
  const std::string user_id = auth::UserIDFromContext(r.ctx);
  const std::string action = r.Param("action");
  // Each branch below assigns the view or returns, so the check after the chain sees a result of
  // the service.
  core::Result<app::WorkflowView> view;
  if (action == "stop") {
    view = deps_.workflow->StopWorkflow(r.ctx, user_id, project->id, workflow->id, revision);
  } else if (action == "confirm-stop") {
    // Trimming serves this test only: a reason of blanks counts as missing. Both conditions are
    // refused before the service is called.
    if (!req.physical_state_confirmed || core::TrimUnicodeSpace(req.reason).empty()) {
      http::WriteError(w, 422, "PHYSICAL_CONFIRMATION_REQUIRED", "必须确认现场物理状态安全并填写原因");
      return;
    }
    // The reason goes on as sent; the service keeps it trimmed.
    view = deps_.workflow->ConfirmWorkflowStop(r.ctx, user_id, project->id, workflow->id, revision,
                                               req.physical_state_confirmed, req.reason);
  } else if (action == "pause") {
    view = deps_.workflow->PauseWorkflow(r.ctx, user_id, project->id, workflow->id, revision);
  } else if (action == "resume") {
    view = deps_.workflow->ResumeWorkflow(r.ctx, user_id, project->id, workflow->id, revision);
  } else if (action == "retry-decision") {
    view = deps_.workflow->RetryRobotAgentDecision(r.ctx, user_id, project->id, workflow->id, revision);
  } else {
    http::WriteError(w, 404, "ACTION_NOT_FOUND", "Workflow 操作不存在");
    return;
  }
  if (WriteV030Error(w, view, "Workflow 状态更新失败")) return;
  http::WriteJSON(w, 200, ViewBody(&*view));
}

}  // namespace talveron::server::projectapi
