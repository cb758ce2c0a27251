// What the Studio gateway asks before it serves a project and before each
// command: the checks of a user's access to a project and to the
// conversations, runs and interactions in it. Each returns no error when
// the access is allowed.
#pragma once

#include <string>

#include "pkg/core/error.h"

namespace talveron::ws {

class StudioAccess {
 public:
  virtual ~StudioAccess() = default;
  // The user's project, not archived.
  virtual core::Status ProjectOwnedByUser(const std::string& user_id, const std::string& project_id) = 0;
  // The user's project, not archived and active.
  virtual core::Status ProjectWritableByUser(const std::string& user_id, const std::string& project_id) = 0;
  virtual core::Status ConversationBelongsToProject(const std::string& user_id, const std::string& project_id,
                                                    const std::string& session_id) = 0;
  virtual core::Status RunBelongsToProject(const std::string& user_id, const std::string& project_id,
                                           const std::string& run_id) = 0;
  virtual core::Status InteractionBelongsToProject(const std::string& user_id, const std::string& project_id,
                                                   const std::string& interaction_id) = 0;
};

// Told when a Studio connection of a project opens and when it closes.
class ProjectPresence {
 public:
  virtual ~ProjectPresence() = default;
  virtual void Connected(const std::string& project_id) = 0;
  virtual void Disconnected(const std::string& project_id) = 0;
};

}  // namespace talveron::ws
