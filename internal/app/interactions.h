// The interaction records the HTTP routes read: the questions and approval
// requests put to a user, across the user's projects.
#pragma once

#include <cstdint>
#include <string>

#include "internal/store/interactions.h"
#include "internal/store/project_access.h"
#include "pkg/core/error.h"

namespace talveron::app {

using Interaction = store::Interaction;
using InteractionPage = store::InteractionPage;

// The statuses an interaction can have.
inline constexpr std::string_view kInteractionPending = store::kInteractionPending;
inline constexpr std::string_view kInteractionAnswered = store::kInteractionAnswered;
inline constexpr std::string_view kInteractionExpired = store::kInteractionExpired;
inline constexpr std::string_view kInteractionCancelled = store::kInteractionCancelled;

// What to list; empty fields do not filter.
struct InteractionQuery {
  std::string project_id;  // must be the user's, not archived
  std::string session_id;  // taken as it is: the owner filter still applies
  std::string status;
};

// Why ListForUser failed.
enum class InteractionListStep {
  kProject,  // project_id names no project of the user that is not archived
  kRead,     // the store failed
};

struct InteractionListFailure {
  InteractionListStep step;
  core::Error error;
};

class Interactions {
 public:
  // The areas must outlive the service.
  Interactions(store::Interactions& rows, store::ProjectAccess& access) : rows_(rows), access_(access) {}

  // One page of the interactions of the user's projects that match the
  // query, newest first, with the count of all that match.
  std::expected<InteractionPage, InteractionListFailure> ListForUser(const std::string& user_id,
                                                                     const InteractionQuery& query, int64_t limit,
                                                                     int64_t offset);

 private:
  store::Interactions& rows_;
  store::ProjectAccess& access_;
};

}  // namespace talveron::app
