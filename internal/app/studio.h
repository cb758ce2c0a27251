// The Studio snapshot: the starting picture of one project for the Studio
// workspace. Its records (project, conversations, runs, pending
// interactions, robot executions, memory revision, journal position) are
// read in one transaction; the plan proposal, the workflows and the map
// summaries are read right after it, each on its own, and may show later
// changes (a client reconciles through the events after the journal
// position).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "internal/store/map_queries.h"
#include "internal/store/maps.h"
#include "internal/store/proposals.h"
#include "internal/store/studio.h"
#include "internal/store/workflows.h"
#include "pkg/core/error.h"

namespace talveron::app {

using StudioRecords = store::StudioSnapshot;

// The runs and robot executions the snapshot shows at most.
inline constexpr int64_t kStudioSnapshotLimit = 100;

// One semantic map in short.
struct MapSummary {
  std::string map_id;          // the slot name
  int64_t generation = 0;      // the map's current generation
  int64_t revision = 0;        // the map's revision
  int64_t entity_count = 0;    // entities of the current generation, any status
  int64_t relation_count = 0;  // its relations whose two ends are not removed
};

struct StudioSnapshot {
  StudioRecords records;
  // The most recently updated proposal in status "ready".
  std::optional<store::PlanProposal> plan_proposal;
  // The view of the most recently updated workflow that has not ended.
  std::optional<store::WorkflowView> workflow_view;
  // The workflows that have not ended, most recently updated first, then the
  // most recently updated ended one, if any.
  std::vector<store::Workflow> workflows;
  // "real_map" before "simulation_map".
  std::vector<MapSummary> map_summaries;
};

// Which read of Build failed.
enum class StudioStep {
  kRecords,       // the transaction: ErrNotFound, ErrProjectArchived or a failure
  kPlanProposal,  // the ready plan proposal
  kWorkflows,     // the workflow list
  kWorkflowView,  // the current workflow's view
  kMaps,          // the map list
  kMapSummary,    // the counts of one map
};

struct StudioFailure {
  StudioStep step;
  core::Error error;
};

class StudioSnapshots {
 public:
  // The store areas must outlive the service.
  StudioSnapshots(store::Studio& studio, store::PlanProposals& proposals, store::Workflows& workflows,
                  store::SemanticMaps& maps, store::MapQueries& map_queries)
      : studio_(studio), proposals_(proposals), workflows_(workflows), maps_(maps), map_queries_(map_queries) {}

  // The snapshot of the user's project; the first failing read ends it.
  std::expected<StudioSnapshot, StudioFailure> Build(const std::string& user_id, const std::string& project_id);

 private:
  store::Studio& studio_;
  store::PlanProposals& proposals_;
  store::Workflows& workflows_;
  store::SemanticMaps& maps_;
  store::MapQueries& map_queries_;
};

}  // namespace talveron::app
