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

#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

class Store;

inline constexpr std::string_view kInteractionPending = "pending";
inline constexpr std::string_view kInteractionAnswered = "answered";
inline constexpr std::string_view kInteractionExpired = "expired";
inline constexpr std::string_view kInteractionCancelled = "cancelled";

// One row of interactions.
struct Interaction {
  std::string id;          // given by the caller
  std::string project_id;  // filled in from the conversation when empty
  std::string session_id;  // the conversation the question belongs to
  int64_t revision = 0;    // 1 at creation, +1 on every status change
  std::string workflow_id;
  std::string task_id;
  std::string ui_kind;
  // Revision of the task, workflow or conversation the question was asked
  // against; 0 for none.
  int64_t source_revision = 0;
  std::string map_id;  // map slot ("simulation_map" or "real_map") or empty
  int64_t map_generation = 0;
  std::string target_agent_id;
  std::string response_schema;  // JSON text
  std::string agent;            // the agent that asked
  std::string type;
  std::string status;
  std::string payload;  // JSON text of the question
  std::string reply;
  std::string run_id;
  std::string checkpoint_id;
  core::Time created_at;  // given by the caller
  std::optional<core::Time> answered_at;
  std::optional<core::Time> expired_at;  // expiry or cancellation
  std::optional<core::Time> expires_at;  // deadline; the store never acts on it
  std::optional<core::Time> cancelled_at;
  std::optional<core::Time> handled_at;
  std::string handling_error;
};
// The columns of interactions, in the order every reader selects them.
inline constexpr auto kInteractionFields = core::Fields<Interaction>(
    "Interaction", core::Field("id", &Interaction::id), core::Field("project_id", &Interaction::project_id),
    core::Field("session_id", &Interaction::session_id), core::Field("revision", &Interaction::revision),
    core::Field("agent", &Interaction::agent), core::Field("type", &Interaction::type),
    core::Field("status", &Interaction::status), core::Field("payload", &Interaction::payload),
    core::Field("reply", &Interaction::reply), core::Field("run_id", &Interaction::run_id),
    core::Field("checkpoint_id", &Interaction::checkpoint_id), core::Field("workflow_id", &Interaction::workflow_id),
    core::Field("task_id", &Interaction::task_id), core::Field("ui_kind", &Interaction::ui_kind),
    core::Field("source_revision", &Interaction::source_revision), core::Field("map_id", &Interaction::map_id),
    core::Field("map_generation", &Interaction::map_generation),
    core::Field("target_agent_id", &Interaction::target_agent_id),
    core::Field("response_schema", &Interaction::response_schema), core::Field("created_at", &Interaction::created_at),
    core::Field("answered_at", &Interaction::answered_at), core::Field("expired_at", &Interaction::expired_at),
    core::Field("expires_at", &Interaction::expires_at), core::Field("cancelled_at", &Interaction::cancelled_at),
    core::Field("handled_at", &Interaction::handled_at), core::Field("handling_error", &Interaction::handling_error));

// The filter of ListInteractions; empty fields set no condition.
struct InteractionFilter {
  std::string owner_id;  // the owner of the interaction's project
  std::string project_id;
  std::string session_id;
  std::string status;
};

// One page of interactions and the number of all that match the filter.
struct InteractionPage {
  std::vector<Interaction> interactions;
  int64_t total = 0;
};

// Questions to the user and their answers.
// A view of the store: cheap to make, holding the store by reference;
// the store must outlive it.
class Interactions {
 public:
  explicit Interactions(Store& store) : store_(store) {}

  // Checks the caller's complete record (status "pending") against its
  // conversation, project, run, workflow, task, source revision and map,
  // then inserts it at revision 1. A missing conversation without a named
  // project stores it under "proj-default-system".
  core::Status CreateInteraction(const Interaction& interaction);
  // ErrNotFound when absent.
  core::Result<Interaction> GetInteraction(const std::string& id);
  // The run's newest pending interaction; ErrNotFound when none.
  core::Result<Interaction> GetPendingInteractionByRunID(const std::string& run_id);
  // Answers a pending interaction created at exactly source_revision;
  // ErrNotPending otherwise (also for an unknown id).
  core::Status AnswerInteractionAtRevision(const std::string& id, const std::string& reply, int64_t source_revision,
                                           core::Time answered_at);
  // AnswerInteractionAtRevision with source revision 0.
  core::Status AnswerInteraction(const std::string& id, const std::string& reply, core::Time answered_at);
  // Pending -> "expired" (reply emptied); ErrNotPending otherwise.
  core::Status ExpireInteraction(const std::string& id, core::Time expired_at);
  // Pending -> "cancelled" (reply emptied, expired_at and cancelled_at set);
  // ErrNotPending otherwise.
  core::Status CancelInteraction(const std::string& id, core::Time cancelled_at);
  // Cancels every pending interaction of the conversation (expired_at set,
  // reply and cancelled_at untouched); returns how many.
  core::Result<int64_t> CancelPendingInteractions(const std::string& conversation_id, core::Time cancelled_at);
  // Oldest first.
  core::Result<std::vector<Interaction>> ListPendingInteractions(const std::string& conversation_id);
  // Newest first (ties: larger id first); limit and offset go to SQL as
  // given. Total counts every match.
  core::Result<InteractionPage> ListInteractions(const InteractionFilter& filter, int limit, int offset);
  // Takes an answered or cancelled interaction out of the handled queue,
  // once; ErrInvalidState otherwise.
  core::Status MarkInteractionHandled(const std::string& id, core::Time handled_at, const std::string& handling_error);
  // Records why acting upon a queued interaction failed; it stays queued.
  core::Status RecordInteractionHandlingError(const std::string& id, const std::string& handling_error);
  // The handled queue: answered or cancelled, not handled, in the order
  // they were closed (cancelled with their conversation first), then by id.
  core::Result<std::vector<Interaction>> ListUnhandledAnsweredInteractions();

 private:
  // Moves a pending interaction to status with the given reply and times;
  // ErrNotPending when it is not pending.
  core::Status finalizeInteraction(const std::string& id, const std::string& status, const std::string& reply,
                                   std::optional<core::Time> answered_at, std::optional<core::Time> expired_at);

  Store& store_;
};

}  // namespace talveron::store
