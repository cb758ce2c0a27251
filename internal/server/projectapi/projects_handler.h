// The project-centred routes of the API under /api/v1: the caller's
// projects (list, create, read, rename, archive, activate), a project's
// agent and skill bindings and its memory text, its conversations (list,
// create, archive), its runs (list, read, events, cancel), its plan
// proposals (read, approve, discard), its workflows (list, read, stop,
// confirm a stop), its two semantic maps (read, query, new generation,
// edits) and the Studio snapshot. Every route follows one frame: the caller and the path
// parameters, an ownership or writability check, the body where there is
// one, one store or service call, a resource event for a change, and a JSON
// answer. The frame's operations are public so that the handler's other
// route files share them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/app/maps.h"
#include "internal/app/projects.h"
#include "internal/app/runs.h"
#include "internal/app/workflows.h"
#include "internal/event/envelope.h"
#include "internal/server/api/router.h"
#include "internal/server/http/request.h"
#include "internal/server/http/response.h"
#include "internal/server/projectapi/project_list_cache.h"
#include "internal/server/projectapi/simulation_lifecycle.h"
#include "internal/server/projectapi/workflow_application.h"
#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"
#include "pkg/log/log.h"

namespace talveron::event {
class Bus;
}  // namespace talveron::event
namespace talveron::app {
class Conversations;
class RunControl;
class StudioSnapshots;
}  // namespace talveron::app

namespace talveron::server::projectapi {

struct ProjectsDeps {
  // The use cases of the routes; all required.
  app::Projects* projects = nullptr;
  app::Runs* runs = nullptr;
  app::Workflows* workflows = nullptr;
  // The conversation use cases (creation with the runtime's set-up,
  // archiving with its eviction); required.
  app::Conversations* conversations = nullptr;
  // The semantic maps and the Studio snapshot; required.
  app::Maps* maps = nullptr;
  app::StudioSnapshots* studio = nullptr;
  // The agent runtime's run control; without it runs cannot be cancelled
  // (503).
  app::RunControl* run_control = nullptr;
  event::Bus* events = nullptr;  // nothing is published when null
  // The workflow service; the proposal and workflow actions answer 503
  // without it.
  WorkflowApplication* workflow = nullptr;
  // The simulation service; without it a project cannot be created with a
  // runtime preference (503) and archiving releases nothing.
  ProjectSimulationLifecycle* simulation = nullptr;
  // The project lists kept in memory; without it every list reads the
  // store.
  ProjectListCache* project_lists = nullptr;
  log::Logger logger;
};

// Where a resource event points.
struct ResourceRef {
  std::string project_id;
  std::string session_id;
  std::string resource_type;
  std::string resource_id;
  int64_t revision = 0;
  std::string parent_run_id;
  std::string parent_trace_id;
};

// The event of one edited entity or relation of a map change.
struct MapElementChange {
  std::string resource_type;  // "map_entity" or "map_relation"
  std::string resource_id;
  std::string type;  // "map_entity.updated", "map_entity.removed", ...
};

// The first value of a query flag: "1", "t", "T", "TRUE", "true", "True"
// are true, everything else (an absent flag too) false.
bool QueryFlag(const http::Request& r, std::string_view key);

// Reads the first JSON value of the body (what follows is ignored) and
// hands it to decode. A body over limit bytes (none when limit is
// negative), an empty or malformed body and a value decode refuses are
// answered 400 BAD_REQUEST with refusal; false then.
bool DecodeBody(http::ResponseWriter& w, const http::Request& r, int64_t limit,
                const std::function<core::Status(const core::Json&)>& decode,
                std::string_view refusal = "请求体不是合法 JSON");
// DecodeBody with the limit of 2 MiB.
bool DecodeV030JSON(http::ResponseWriter& w, const http::Request& r,
                    const std::function<core::Status(const core::Json&)>& decode);

// Answers 422 INVALID_REVISION "revision 必须大于 0" for a revision that is
// not positive and returns false; true (nothing written) otherwise.
bool PositiveRevision(http::ResponseWriter& w, int64_t revision);

// Answers an error of the store-error table of the project routes (404
// PROJECT_NOT_FOUND, 409 REVISION_CONFLICT ...) and returns true; false
// (nothing written) for any other error.
bool WriteMappedStoreError(http::ResponseWriter& w, const core::Error& err);

class ProjectsHandler {
 public:
  // The clock stamps the published events; it must outlive the handler.
  ProjectsHandler(ProjectsDeps deps, const core::Clock& clock);

  // --- The shared frame.

  // The caller's project of the path parameter "id"; otherwise answers 404
  // PROJECT_NOT_FOUND "Project 不存在" (unknown, another owner's) or 410
  // PROJECT_ARCHIVED "Project 已归档" and returns none.
  std::optional<app::Project> OwnedProject(http::ResponseWriter& w, const http::Request& r);
  // The run of the path parameter "id" when its project is the caller's and
  // not archived (the store's ErrNotFound otherwise); a failed read is
  // returned as it is. Writes nothing.
  core::Result<app::RunSession> OwnedRun(const http::Request& r);
  // Answers an OwnedRun failure: 404 RUN_NOT_FOUND "Run 不存在" or an
  // internal error logged as "查询 Run 失败".
  void WriteRunLookupError(http::ResponseWriter& w, const core::Error& err);
  // Whether the caller may write the project; otherwise answered through
  // WriteV030Error with the log message "Project 当前不可写".
  bool WritableProject(http::ResponseWriter& w, const http::Request& r, const std::string& project_id);
  // Logs log_message with the error, then answers 500 INTERNAL_ERROR
  // "服务内部错误".
  void InternalError(http::ResponseWriter& w, std::string_view log_message, const core::Error& err);
  // Answers a store error of the project routes (WriteMappedStoreError,
  // any other error as an internal error logged as "Project 操作失败") and
  // returns true; false (nothing written) for no error.
  bool WriteStoreError(http::ResponseWriter& w, const core::Status& status);
  // The same with the table of the project resources (404
  // RESOURCE_NOT_FOUND ...); other errors are logged as log_message.
  bool WriteV030Error(http::ResponseWriter& w, const core::Status& status, std::string_view log_message);
  // The same for the error of a value-returning call.
  template <typename T>
  bool WriteV030Error(http::ResponseWriter& w, const core::Result<T>& result, std::string_view log_message) {
    if (result) return false;
    return WriteV030Error(w, core::Status(core::Fail(result.error())), log_message);
  }
  // Publishes the event on "agent.events" (channel "dialogue", importance
  // "normal", a fresh id and the current time); nothing without a bus.
  void PublishResourceEvent(const ResourceRef& ref, std::string type, core::Json payload);
  // The same with a payload that several events share.
  void PublishResourceEvent(const ResourceRef& ref, std::string type, event::Payload payload);

  // --- Projects.

  // GET /projects?include_archived: 200 {"projects"}.
  void HandleListProjects(http::ResponseWriter& w, http::Request& r);
  // Whether the list of the request is in memory for the user (the route
  // then runs on the I/O thread). Never blocks.
  bool ProjectListReady(const http::Request& r, std::string_view user_id) const;
  // POST /projects {"name", "runtime_profile_id",
  // "preferred_runtime_installation_id"}: 201 {"project"}.
  void HandleCreateProject(http::ResponseWriter& w, http::Request& r);
  // GET /projects/{id}: 200 {"project"}.
  void HandleGetProject(http::ResponseWriter& w, http::Request& r);
  // PATCH /projects/{id} {"name", "revision"}: 200 {"project"}.
  void HandleUpdateProject(http::ResponseWriter& w, http::Request& r);
  // DELETE /projects/{id}?revision or {"revision"}: 200 {"project"}.
  void HandleArchiveProject(http::ResponseWriter& w, http::Request& r);
  // POST /projects/{id}/activate: 200 {"project"}.
  void HandleActivateProject(http::ResponseWriter& w, http::Request& r);

  // --- Bindings and memory.

  // GET /projects/{id}/bindings: 200 {"bindings"}.
  void HandleGetProjectBindings(http::ResponseWriter& w, http::Request& r);
  // PUT /projects/{id}/bindings {"agent_ids", "skill_names"}:
  // 200 {"project", "bindings"}.
  void HandleReplaceProjectBindings(http::ResponseWriter& w, http::Request& r);
  // GET /projects/{id}/memory: 200 {"memory"}.
  void HandleGetMemory(http::ResponseWriter& w, http::Request& r);
  // PUT /projects/{id}/memory {"content", "revision"}: 200 {"memory"}.
  void HandleSaveMemory(http::ResponseWriter& w, http::Request& r);

  // --- Conversations.

  // GET /projects/{id}/conversations?include_archived: 200 {"conversations"}.
  void HandleListConversations(http::ResponseWriter& w, http::Request& r);
  // POST /projects/{id}/conversations {"title"}: 201 {"conversation"}.
  void HandleCreateConversation(http::ResponseWriter& w, http::Request& r);
  // DELETE /projects/{id}/conversations/{conversation_id}: 200 {"conversation"}.
  void HandleArchiveConversation(http::ResponseWriter& w, http::Request& r);

  // --- Runs.

  // GET /projects/{id}/runs?status&conversation_id&page&page_size:
  // 200 {"runs", "page", "page_size", "total"}.
  void HandleListRuns(http::ResponseWriter& w, http::Request& r);
  // GET /runs/{id}: 200 {"run"}.
  void HandleGetRun(http::ResponseWriter& w, http::Request& r);
  // GET /runs/{id}/events?after_sequence&limit:
  // 200 {"events", "has_more", "next_sequence"}.
  void HandleRunEvents(http::ResponseWriter& w, http::Request& r);
  // POST /runs/{id}/cancel: 202 {"run"}.
  void HandleCancelRun(http::ResponseWriter& w, http::Request& r);

  // --- Plan proposals.

  // GET /projects/{id}/plan-proposals/active: 200 {"plan_proposal"}, null
  // when the project has no ready proposal.
  void HandleGetActivePlanProposal(http::ResponseWriter& w, http::Request& r);
  // GET /projects/{id}/plan-proposals/{proposal_id}: 200 {"plan_proposal"}.
  void HandleGetPlanProposal(http::ResponseWriter& w, http::Request& r);
  // POST /projects/{id}/plan-proposals/{proposal_id}/{action} {"revision"
  // or "expected_revision"}: "approve" 200 {"workflow_view"}, "discard"
  // 200 {"plan_proposal"}.
  void HandlePlanProposalAction(http::ResponseWriter& w, http::Request& r);

  // --- Workflows.

  // The workflow of the project; otherwise answers 404 WORKFLOW_NOT_FOUND
  // "Workflow 不存在" and returns none.
  std::optional<app::Workflow> OwnedWorkflow(http::ResponseWriter& w, const std::string& project_id,
                                             const std::string& workflow_id);
  // GET /projects/{id}/workflows?include_ended: 200 {"workflows"}.
  void HandleListWorkflows(http::ResponseWriter& w, http::Request& r);
  // GET /projects/{id}/workflows/active: 200 {"workflow_view"}, null when
  // no workflow of the project is unfinished.
  void HandleGetActiveWorkflow(http::ResponseWriter& w, http::Request& r);
  // GET /projects/{id}/workflows/{workflow_id}/view: 200 {"workflow_view"}.
  void HandleGetWorkflowView(http::ResponseWriter& w, http::Request& r);
  // POST /projects/{id}/workflows/{workflow_id}/{action} {"revision" or
  // "expected_revision", "physical_state_confirmed", "reason"}: "stop" and
  // "confirm-stop" 200 {"workflow_view"}; any other action 404
  // ACTION_NOT_FOUND.
  void HandleWorkflowAction(http::ResponseWriter& w, http::Request& r);

  // --- Semantic maps.

  // The caller's project (OwnedProject) and the map slot of the path
  // parameter "map_id", exactly "simulation_map" or "real_map"; otherwise
  // answers 404 MAP_NOT_FOUND "Semantic Map 不存在" and returns none.
  std::optional<std::pair<std::string, app::Project>> OwnedMap(http::ResponseWriter& w, const http::Request& r);
  // GET /projects/{id}/maps/{map_id}?generation: 200 {"map_snapshot"}.
  void HandleGetSemanticMap(http::ResponseWriter& w, http::Request& r);
  // POST /projects/{id}/maps/{map_id}/query: 200 {"map_view"}.
  void HandleQuerySemanticMap(http::ResponseWriter& w, http::Request& r);
  // POST /projects/{id}/maps/{map_id}/generations {"revision" or
  // "expected_revision", "reason"}: 201 {"map_snapshot"}.
  void HandleCreateMapGeneration(http::ResponseWriter& w, http::Request& r);
  // POST /projects/{id}/maps/{map_id}/updates: 200 {"map_snapshot"}.
  void HandleUpdateSemanticMap(http::ResponseWriter& w, http::Request& r);
  // Publishes a map change: the map event of type, then one event per
  // element change, in order, all with one payload ({"map_id",
  // "generation", "revision", "map_snapshot"}) and the map's revision. Call
  // only after the change was stored.
  void PublishMapSnapshot(std::string type, const std::vector<MapElementChange>& changes,
                          const app::MapSnapshot& snapshot);

  // --- Studio.

  // GET /projects/{id}/studio/snapshot: 200 {"snapshot"}.
  void HandleStudioSnapshotV030(http::ResponseWriter& w, http::Request& r);

 private:
  app::Projects& projects_;
  app::Conversations& conversations_;
  app::Runs& runs_;
  app::Workflows& workflows_;
  app::Maps& maps_;
  app::StudioSnapshots& studio_;
  ProjectsDeps deps_;
  const core::Clock& clock_;
  log::Logger logger_;
};

// The public form of a semantic map snapshot: "map_id" and "slot" (both the
// slot name), "project_id", "generation", "revision", "frame_id",
// "created_at", "updated_at", "generation_view", "read_only", "entities",
// "relations".
core::Json MapView(const app::MapSnapshot& snapshot);

// The route module of these routes under "/api/v1".
api::RouteModule ProjectRoutes(ProjectsHandler& handler);

}  // namespace talveron::server::projectapi
