// The Studio snapshot: one consistent picture of a project (its open
// conversations, newest runs and robot executions, pending interactions,
// memory revision and event journal position), read in one transaction so
// that a client following the project's events after the snapshot's
// position misses no change. Built per call, never stored.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/store/conversations.h"
#include "internal/store/interactions.h"
#include "internal/store/projects.h"
#include "internal/store/robots.h"
#include "internal/store/runs.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

class Store;

// The run limit used when the caller gives 0 or less.
inline constexpr int64_t kStudioSnapshotDefaultLimit = 100;

struct StudioSnapshot {
  store::Project project;
  // Non-archived conversations, most recently updated first.
  std::vector<ChatSession> conversations;
  // Newest runs by start time (ties by id, descending), at most the limit.
  std::vector<RunSession> runs;
  // Interactions with status "pending", oldest first.
  std::vector<Interaction> pending_interactions;
  // Most recently updated robot executions, at most the limit; their
  // artifact mappings are not attached.
  std::vector<RobotExecution> robot_executions;
  int64_t memory_revision = 0;  // 0 when the project has no memory
  int64_t event_sequence = 0;   // highest journal position; 0 when none
  core::Time captured_at;       // taken after the read committed
};

// Conversations and interactions have no JSON form of their own; the
// caller supplies the views it shows them in.
using ChatSessionView = std::function<core::Json(const ChatSession&)>;
using InteractionView = std::function<core::Json(const Interaction&)>;

// {"project", "conversations", "runs", "pending_interactions",
// "robot_executions", "memory_revision", "event_sequence", "captured_at"};
// every list is an array, [] when empty.
core::Json ToJson(const StudioSnapshot& snapshot, const ChatSessionView& conversation_view,
                  const InteractionView& interaction_view);

// The Studio snapshot of a project.
// A view of the store: cheap to make, holding the store by reference;
// the store must outlive it.
class Studio {
 public:
  explicit Studio(Store& store) : store_(store) {}

  // The owner's project with its open conversations, newest runs and robot
  // executions (at most run_limit each; 100 when run_limit <= 0), pending
  // interactions, memory revision and journal position, all read in one
  // transaction. ErrNotFound for another owner's project, ErrProjectArchived
  // for an archived one; an inactive project is accepted.
  core::Result<StudioSnapshot> BuildStudioSnapshot(const std::string& owner_id, const std::string& project_id,
                                                   int64_t run_limit);

 private:
  Store& store_;
};

}  // namespace talveron::store
