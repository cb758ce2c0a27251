// GET /projects/{id}/studio/snapshot: the starting picture of one project
// for the Studio workspace.
#include <utility>

#include "internal/app/studio.h"
#include "internal/server/auth/context.h"
#include "internal/server/chatapi/chat_handler.h"
#include "internal/server/http/write.h"
#include "internal/server/interactionapi/interactions_handler.h"
#include "internal/server/projectapi/projects_handler.h"
#include "pkg/core/json.h"

namespace talveron::server::projectapi {

namespace {

// The version of the snapshot's form.
constexpr int kStudioSnapshotVersion = 3;

// Picks the text passed to InternalError for the step at which building the snapshot failed. The
// switch has no default, so a compiler that warns about unhandled enumerators can point out a
// newly added step; until it gets a case, such a step falls through to the general text at the
// end.
std::string_view FailureLog(app::StudioStep step) {
  switch (step) {
    case app::StudioStep::kPlanProposal:
      return "读取 Snapshot Plan Proposal 失败";
    case app::StudioStep::kWorkflows:
      return "读取 Snapshot Workflow 失败";
    case app::StudioStep::kWorkflowView:
      return "读取 Snapshot Workflow 详情失败";
    case app::StudioStep::kMaps:
      return "读取 Snapshot Semantic Map 失败";
    case app::StudioStep::kMapSummary:
      return "读取 Snapshot 地图摘要失败";
    case app::StudioStep::kRecords:
      break;
  }
  return "Project 操作失败";
}

// Turns the built snapshot into its JSON form without any further lookup, so nothing here can fail
// on the store. Every key is set on every call: an empty list becomes an empty array, not a
// missing key.
core::Json SnapshotJson(const app::StudioSnapshot& s) {
  const app::StudioRecords& records = s.records;
  core::Json j = core::Json::object();
  j["snapshot_version"] = kStudioSnapshotVersion;
  j["project"] = ToJson(records.project);
  core::Json conversations = core::Json::array();
  // Conversations and pending interactions are rendered by the views of the chat and interaction
  // APIs, so a change to either view also changes the snapshot and may call for a new snapshot
  // version.
  for (const auto& c : records.conversations) conversations.push_back(chatapi::SessionView(c));
  j["conversations"] = std::move(conversations);
  core::Json runs = core::Json::array();
  for (const auto& run : records.runs) runs.push_back(ToJson(run));
  j["runs"] = std::move(runs);
  core::Json pending = core::Json::array();
  for (const auto& i : records.pending_interactions) pending.push_back(interactionapi::InteractionView(i));
  j["pending_interactions"] = std::move(pending);
  j["memory_revision"] = records.memory_revision;
  j["event_sequence"] = records.event_sequence;
  j["captured_at"] = records.captured_at.FormatRFC3339Nano();
  // A project without a proposal or workflow view gets an explicit null, which lets a client tell
  // "none" from a key it does not know.
  j["plan_proposal"] = s.plan_proposal ? ToJson(*s.plan_proposal) : core::Json(nullptr);
  j["workflow_view"] = s.workflow_view ? ToJson(*s.workflow_view) : core::Json(nullptr);
  core::Json workflows = core::Json::array();
  for (const auto& workflow : s.workflows) workflows.push_back(ToJson(workflow));
  j["workflows"] = std::move(workflows);
  core::Json summaries = core::Json::array();
  for (const auto& m : s.map_summaries) {
    core::Json summary = core::Json::object();
    summary["map_id"] = m.map_id;
    summary["generation"] = m.generation;
    summary["revision"] = m.revision;
    summary["entity_count"] = m.entity_count;
    summary["relation_count"] = m.relation_count;
    summaries.push_back(std::move(summary));
  }
  j["map_summaries"] = std::move(summaries);
  core::Json executions = core::Json::array();
  for (const auto& e : records.robot_executions) executions.push_back(ToJson(e));
  j["robot_executions"] = std::move(executions);
  return j;
}

}  // namespace

// Builds the snapshot in full before anything is written, so a failure at any step gives an error
// response and never a partial snapshot.
void ProjectsHandler::HandleStudioSnapshotV030(http::ResponseWriter& w, http::Request& r) {
  auto built = studio_.Build(auth::UserIDFromContext(r.ctx), r.Param("id"));
  if (!built) {
    const app::StudioFailure& failure = built.error();
    // Only the records step can fail for reasons the caller should see, such as an unknown
    // project, so its error is mapped to a matching status. A failure in any later step is
    // reported as an internal error with the text for that step.
    if (failure.step == app::StudioStep::kRecords) {
      // Another user's or an unknown project 404, an archived one 410.
      (void)WriteStoreError(w, core::Status(core::Fail(failure.error)));
    } else {
      InternalError(w, FailureLog(failure.step), failure.error);
    }
    return;
  }
  core::Json body = core::Json::object();
  body["snapshot"] = SnapshotJson(*built);
  http::WriteJSON(w, 200, body);
}

}  // namespace talveron::server::projectapi
