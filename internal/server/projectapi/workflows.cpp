// The workflow read routes: a project's workflows, its unfinished one and
// one workflow's full view.
#include <utility>

#include "internal/server/http/write.h"
#include "internal/server/projectapi/projects_handler.h"
#include "internal/store/workflows.h"
#include "pkg/core/json.h"

namespace talveron::server::projectapi {

namespace {

core::Json ViewBody(const store::WorkflowView* view) {
  core::Json body = core::Json::object();
  body["workflow_view"] = view != nullptr ? store::ToJson(*view) : core::Json(nullptr);
  return body;
}

}  // namespace

std::optional<store::Workflow> ProjectsHandler::OwnedWorkflow(http::ResponseWriter& w, const std::string& project_id,
                                                              const std::string& workflow_id) {
  auto workflow = store::Workflows(store_).GetWorkflow(workflow_id);
  if (!workflow || workflow->project_id != project_id) {
    http::WriteError(w, 404, "WORKFLOW_NOT_FOUND", "Workflow 不存在");
    return std::nullopt;
  }
  return std::move(*workflow);
}

void ProjectsHandler::HandleListWorkflows(http::ResponseWriter& w, http::Request& r) {
  auto project = OwnedProject(w, r);
  if (!project) return;
  auto workflows = store::Workflows(store_).ListWorkflows(project->id, QueryFlag(r, "include_ended"));
  if (WriteV030Error(w, workflows, "读取 Workflow 失败")) return;
  core::Json list = core::Json::array();
  for (const auto& workflow : *workflows) list.push_back(store::ToJson(workflow));
  core::Json body = core::Json::object();
  body["workflows"] = std::move(list);
  http::WriteJSON(w, 200, body);
}

void ProjectsHandler::HandleGetActiveWorkflow(http::ResponseWriter& w, http::Request& r) {
  auto project = OwnedProject(w, r);
  if (!project) return;
  auto workflows = store::Workflows(store_).ListWorkflows(project->id, false);
  if (WriteV030Error(w, workflows, "读取当前 Workflow 失败")) return;
  if (workflows->empty()) {
    http::WriteJSON(w, 200, ViewBody(nullptr));
    return;
  }
  // The list comes most recently updated first.
  auto view = store::Workflows(store_).GetWorkflowView(workflows->front().id);
  if (WriteV030Error(w, view, "读取当前 Workflow 失败")) return;
  http::WriteJSON(w, 200, ViewBody(&*view));
}

void ProjectsHandler::HandleGetWorkflowView(http::ResponseWriter& w, http::Request& r) {
  auto project = OwnedProject(w, r);
  if (!project) return;
  auto workflow = OwnedWorkflow(w, project->id, r.Param("workflow_id"));
  if (!workflow) return;
  auto view = store::Workflows(store_).GetWorkflowView(workflow->id);
  if (WriteV030Error(w, view, "读取 Workflow 详情失败")) return;
  http::WriteJSON(w, 200, ViewBody(&*view));
}

}  // namespace talveron::server::projectapi
