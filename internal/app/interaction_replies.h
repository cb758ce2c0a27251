// The user's answers to the questions of the agents, as the gateways hand
// them over: approvals (yes or no, on /ws/chat and /ws/studio) and
// structured answers and cancellations (on /ws/studio). Implemented by the
// interaction service.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::app {

class InteractionReplies {
 public:
  virtual ~InteractionReplies() = default;
  // Approves or denies a pending interaction.
  virtual core::Status Reply(const core::Context& ctx, const std::string& interaction_id, bool approved) = 0;
  // No error only when the interaction belongs to session_id and that
  // conversation to user_id.
  virtual core::Status AuthorizeReply(const core::Context& ctx, const std::string& user_id,
                                      const std::string& session_id, const std::string& interaction_id) = 0;
};

class StructuredInteractions {
 public:
  virtual ~StructuredInteractions() = default;
  // answer is the JSON text of the user's answer; expected_revision the
  // revision of the state the user saw when answering (0 for none).
  virtual core::Status ReplyStructured(const core::Context& ctx, const std::string& user_id,
                                       const std::string& project_id, const std::string& interaction_id,
                                       const std::string& answer, int64_t expected_revision) = 0;
  virtual core::Status CancelStructured(const core::Context& ctx, const std::string& user_id,
                                        const std::string& project_id, const std::string& interaction_id) = 0;
};

}  // namespace talveron::app
