/*
 * Assembles the starting picture of a project from a fixed sequence of store reads: records, plan
 * proposal, workflows, maps. Each failing read returns at once, tagged with its StudioStep, so the
 * caller can tell which one broke and no partial snapshot gets out. The records come first, so a
 * project they refuse costs no further reads.
 */
#include "internal/app/studio.h"

#include <utility>

#include "internal/store/errors.h"

namespace talveron::app {

namespace {

std::unexpected<StudioFailure> Failed(StudioStep step, core::Error error) {
  return std::unexpected(StudioFailure{step, std::move(error)});
}

// "failed", "stopped" and "completed" end a workflow; every other status
// leaves it open.
bool Ended(const store::Workflow& workflow) {
  return workflow.status == store::kWorkStatusFailed || workflow.status == store::kWorkStatusStopped ||
         workflow.status == store::kWorkStatusCompleted;
}

}  // namespace

std::expected<StudioSnapshot, StudioFailure> StudioSnapshots::Build(const std::string& user_id,
                                                                    const std::string& project_id) {
  StudioSnapshot out;
  auto records = studio_.BuildStudioSnapshot(user_id, project_id, kStudioSnapshotLimit);
  if (!records) return Failed(StudioStep::kRecords, records.error());
  out.records = std::move(*records);

  auto proposal = proposals_.GetActivePlanProposal(project_id);
  if (proposal) {
    // Having no ready proposal is normal: ErrNotFound leaves plan_proposal empty, and other errors
    // end the build.
    out.plan_proposal = std::move(*proposal);
  } else if (!core::Is(proposal.error(), store::ErrNotFound)) {
    return Failed(StudioStep::kPlanProposal, proposal.error());
  }

  // Most recently updated first: the open ones in order, then the first
  // ended one met.
  auto workflows = workflows_.ListWorkflows(project_id, true);
  if (!workflows) return Failed(StudioStep::kWorkflows, workflows.error());
  std::optional<store::Workflow> last_ended;
  // With A open, B ended, C open and D ended in that order, workflows becomes A, C and last_ended
  // keeps B; D is dropped.
  for (auto& workflow : *workflows) {
    if (!Ended(workflow)) {
      out.workflows.push_back(std::move(workflow));
    } else if (!last_ended) {
      last_ended = std::move(workflow);
    }
  }
  // Runs before the ended workflow is appended. Otherwise, with nothing open, front() would be the
  // ended one and it would get a view.
  if (!out.workflows.empty()) {
    auto view = workflows_.GetWorkflowView(out.workflows.front().id);
    if (!view) return Failed(StudioStep::kWorkflowView, view.error());
    out.workflow_view = std::move(*view);
  }
  if (last_ended) out.workflows.push_back(std::move(*last_ended));

  auto maps = maps_.ListSemanticMaps(project_id);
  if (!maps) return Failed(StudioStep::kMaps, maps.error());
  for (const auto& map : *maps) {
    // Counted at the generation the list shows, without reading the
    // entities themselves.
    auto counts = map_queries_.CountMapContents(map.id, map.generation);
    if (!counts) return Failed(StudioStep::kMapSummary, counts.error());
    out.map_summaries.push_back(MapSummary{.map_id = map.slot,
                                           .generation = map.generation,
                                           .revision = map.revision,
                                           .entity_count = counts->entity_count,
                                           .relation_count = counts->relation_count});
  }
  return out;
}

}  // namespace talveron::app
