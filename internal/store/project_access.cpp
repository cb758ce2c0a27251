// The ownership checks of projects, conversations, runs and interactions.
#include "internal/store/project_access.h"

#include <string>

#include "internal/store/conversations.h"
#include "internal/store/errors.h"
#include "internal/store/interactions.h"
#include "internal/store/projects.h"
#include "internal/store/runs.h"
#include "internal/store/store.h"

namespace talveron::store {
namespace {

using core::Fail;

}  // namespace

// ---- ownership checks ----
//
// Every failure to read becomes ErrNotFound, so that callers answer "not
// found" and reveal nothing about other users' records.

core::Status ProjectAccess::ProjectOwnedByUser(const std::string& user_id, const std::string& project_id) {
  // A missing row and a failed read both end here as an empty result, and the owner test joins
  // them in one answer. Ownership is tested before archived_at, so ErrProjectArchived reaches the
  // owner alone; the other order would tell another user that the id exists.
  auto project = Projects(store_).GetProject(project_id);
  if (!project || project->owner_id != user_id) return Fail(ErrNotFound);
  if (project->archived_at) return Fail(ErrProjectArchived);
  return core::Ok();
}

// The archived test has to precede the activity test. ArchiveProject also clears is_active, so in
// the other order an archived project would be reported as ErrProjectInactive.
core::Status ProjectAccess::ProjectWritableByUser(const std::string& user_id, const std::string& project_id) {
  auto project = Projects(store_).GetProject(project_id);
  if (!project || project->owner_id != user_id) return Fail(ErrNotFound);
  if (project->archived_at) return Fail(ErrProjectArchived);
  if (!project->is_active) return Fail(ErrProjectInactive);
  return core::Ok();
}

core::Status ProjectAccess::ConversationBelongsToProject(const std::string& user_id, const std::string& project_id,
                                                         const std::string& conversation_id) {
  // The writability check takes the project write lock for its read.
  auto writable = Conversations(store_).RequireWritableConversation(user_id, conversation_id);
  if (!writable) return Fail(ErrNotFound);
  // The user may hold this conversation in a different project, so both the conversation's project
  // id and the id of the project loaded with it must equal the requested one.
  if (writable->conversation.project_id != project_id || writable->project.id != project_id) {
    return Fail(ErrNotFound);
  }
  return core::Ok();
}

core::Status ProjectAccess::RunBelongsToProject(const std::string& user_id, const std::string& project_id,
                                                const std::string& run_id) {
  // The run is matched to the project before the project is read, so a run of another project
  // answers ErrNotFound even when the named project is archived. An inactive project passes, since
  // the final check is ownership and not writability.
  auto run = Runs(store_).GetRunSession(run_id);
  if (!run || run->project_id != project_id) return Fail(ErrNotFound);
  return ProjectOwnedByUser(user_id, project_id);
}

core::Status ProjectAccess::InteractionBelongsToProject(const std::string& user_id, const std::string& project_id,
                                                        const std::string& interaction_id) {
  // Works in the same order as the run check: a mismatch is ErrNotFound, and ErrProjectArchived
  // can appear once the interaction is known to be in the project.
  auto interaction = Interactions(store_).GetInteraction(interaction_id);
  if (!interaction || interaction->project_id != project_id) return Fail(ErrNotFound);
  return ProjectOwnedByUser(user_id, project_id);
}

}  // namespace talveron::store
