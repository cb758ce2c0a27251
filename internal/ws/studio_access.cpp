/*
 * Answers the gateway's access questions by building a store::ProjectAccess over store_ for the
 * one call and handing back its status unchanged. The rules themselves live in that store class,
 * so a change of who may do what belongs there and not here. Nothing is remembered between calls:
 * a project that changes while a connection is open is judged by the store again at the next
 * command.
 */
#include "internal/ws/studio_access.h"

#include "internal/store/project_access.h"

namespace talveron::ws {

core::Status StoreStudioAccess::ProjectOwnedByUser(const std::string& user_id, const std::string& project_id) {
  return store::ProjectAccess(store_).ProjectOwnedByUser(user_id, project_id);
}

core::Status StoreStudioAccess::ProjectWritableByUser(const std::string& user_id, const std::string& project_id) {
  return store::ProjectAccess(store_).ProjectWritableByUser(user_id, project_id);
}

core::Status StoreStudioAccess::ConversationBelongsToProject(const std::string& user_id, const std::string& project_id,
                                                             const std::string& session_id) {
  return store::ProjectAccess(store_).ConversationBelongsToProject(user_id, project_id, session_id);
}

core::Status StoreStudioAccess::RunBelongsToProject(const std::string& user_id, const std::string& project_id,
                                                    const std::string& run_id) {
  return store::ProjectAccess(store_).RunBelongsToProject(user_id, project_id, run_id);
}

core::Status StoreStudioAccess::InteractionBelongsToProject(const std::string& user_id, const std::string& project_id,
                                                            const std::string& interaction_id) {
  return store::ProjectAccess(store_).InteractionBelongsToProject(user_id, project_id, interaction_id);
}

}  // namespace talveron::ws
