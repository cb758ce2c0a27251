// Interactions: questions and approval requests an agent puts to the user.
//
// An interaction is created "pending" and leaves that status exactly once,
// as "answered", "expired" or "cancelled"; every status change is one
// guarded statement that requires "pending". Answered and cancelled
// interactions then wait in the handled queue until the interaction service
// has acted upon them (handled_at set), so that nothing answered is lost
// across a restart.
//
// The record has no JSON form of its own; the HTTP and WebSocket layers
// build their own views of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/db.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

inline constexpr std::string_view kInteractionPending = "pending";
inline constexpr std::string_view kInteractionAnswered = "answered";
inline constexpr std::string_view kInteractionExpired = "expired";
inline constexpr std::string_view kInteractionCancelled = "cancelled";

// One row of interactions.
struct Interaction {
  std::string ID;         // given by the caller
  std::string ProjectID;  // filled in from the conversation when empty
  std::string SessionID;  // the conversation the question belongs to
  int64_t Revision = 0;   // 1 at creation, +1 on every status change
  std::string WorkflowID;
  std::string TaskID;
  std::string UIKind;
  // Revision of the task, workflow or conversation the question was asked
  // against; 0 for none.
  int64_t SourceRevision = 0;
  std::string MapID;  // map slot ("simulation_map" or "real_map") or empty
  int64_t MapGeneration = 0;
  std::string TargetAgentID;
  std::string ResponseSchema;  // JSON text
  std::string Agent;           // the agent that asked
  std::string Type;
  std::string Status;
  std::string Payload;  // JSON text of the question
  std::string Reply;
  std::string RunID;
  std::string CheckpointID;
  core::Time CreatedAt;  // given by the caller
  std::optional<core::Time> AnsweredAt;
  std::optional<core::Time> ExpiredAt;  // expiry or cancellation
  std::optional<core::Time> ExpiresAt;  // deadline; the store never acts on it
  std::optional<core::Time> CancelledAt;
  std::optional<core::Time> HandledAt;
  std::string HandlingError;
};

// The filter of ListInteractions; empty fields set no condition.
struct InteractionFilter {
  std::string OwnerID;  // the owner of the interaction's project
  std::string ProjectID;
  std::string SessionID;
  std::string Status;
};

// One page of interactions and the number of all that match the filter.
struct InteractionPage {
  std::vector<Interaction> Interactions;
  int64_t Total = 0;
};

// The twenty-six columns of an interaction in the order scanInteraction
// reads them. Every reader of interactions selects them in this order.
inline constexpr std::string_view kInteractionColumns =
    "id, project_id, session_id, revision, agent, type, status, payload, reply, run_id, checkpoint_id, "
    "workflow_id, task_id, ui_kind, source_revision, map_id, map_generation, target_agent_id, response_schema, "
    "created_at, answered_at, expired_at, expires_at, cancelled_at, handled_at, handling_error";

// Reads an interaction from the twenty-six columns starting at first.
Interaction scanInteraction(const Row& row, int first = 0);

}  // namespace talveron::store
