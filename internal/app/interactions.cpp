/*
 * Answers one page of a user's interactions in two steps: an ownership check when the query names
 * a project, then a single store read narrowed by owner, project, session and status. The first
 * failure ends the call and is returned with the step it came from.
 */
#include "internal/app/interactions.h"

#include <algorithm>
#include <limits>

namespace talveron::app {

std::expected<InteractionPage, InteractionListFailure> Interactions::ListForUser(const std::string& user_id,
                                                                                 const InteractionQuery& query,
                                                                                 int64_t limit, int64_t offset) {
  if (!query.project_id.empty()) {
    if (auto owned = access_.ProjectOwnedByUser(user_id, query.project_id); !owned) {
      return std::unexpected(InteractionListFailure{InteractionListStep::kProject, owned.error()});
    }
  }
  store::InteractionFilter filter;
  filter.owner_id = user_id;
  filter.project_id = query.project_id;
  filter.session_id = query.session_id;
  filter.status = query.status;
  // A page far beyond the last row is empty, whatever its exact offset.
  constexpr int64_t kMaxInt = std::numeric_limits<int>::max();
  // Clamping comes before the cast because a plain cast would wrap: an offset of 4294967296
  // becomes 2147483647 here instead of 0, and -5 becomes 0.
  auto page = rows_.ListInteractions(filter, static_cast<int>(std::clamp<int64_t>(limit, 0, kMaxInt)),
                                     static_cast<int>(std::clamp<int64_t>(offset, 0, kMaxInt)));
  if (!page) return std::unexpected(InteractionListFailure{InteractionListStep::kRead, page.error()});
  return std::move(*page);
}

}  // namespace talveron::app
