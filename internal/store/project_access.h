// Ownership checks: whether a user may read or write a project and the
// conversations, runs and interactions in it.
#pragma once

#include <string>

#include "pkg/core/error.h"

namespace talveron::store {

class Store;

// Whether a user may read or write a project and the records in it.
// A view of the store: cheap to make, holding the store by reference;
// the store must outlive it.
class ProjectAccess {
 public:
  explicit ProjectAccess(Store& store) : store_(store) {}

  // The ownership checks answer ErrNotFound for every failure to read.
  // The user's project, active or not; ErrProjectArchived when archived.
  core::Status ProjectOwnedByUser(const std::string& user_id, const std::string& project_id);
  // As ProjectOwnedByUser, and ErrProjectInactive when not active.
  core::Status ProjectWritableByUser(const std::string& user_id, const std::string& project_id);
  // The user's writable conversation in that project (the writability
  // check, under the project write lock); ErrNotFound otherwise.
  core::Status ConversationBelongsToProject(const std::string& user_id, const std::string& project_id,
                                            const std::string& conversation_id);
  // The run belongs to the project; then ProjectOwnedByUser.
  core::Status RunBelongsToProject(const std::string& user_id, const std::string& project_id,
                                   const std::string& run_id);
  // The interaction belongs to the project; then ProjectOwnedByUser.
  core::Status InteractionBelongsToProject(const std::string& user_id, const std::string& project_id,
                                           const std::string& interaction_id);

 private:
  Store& store_;
};

}  // namespace talveron::store
