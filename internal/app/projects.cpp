/*
 * Finds the project a user works in, falling back to the default one.
 */
#include "internal/app/projects.h"

#include "internal/store/errors.h"

namespace talveron::app {

core::Result<store::Project> Projects::ActiveOrDefault(const std::string& user_id) {
  auto active = rows_.GetActiveProject(user_id);
  // Only ErrNotFound leads to the fallback; any other error is returned, so a failed read does not
  // switch the user's project.
  if (active || !core::Is(active.error(), store::ErrNotFound)) return active;
  auto fallback = rows_.EnsureDefaultProject(user_id);
  if (fallback && !fallback->is_active) fallback = rows_.ActivateProject(user_id, fallback->id);
  return fallback;
}

}  // namespace talveron::app
