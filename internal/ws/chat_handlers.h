// What the chat gateway calls: the message handler (the agent runtime),
// asked by a type test at each use for richer capabilities, and the
// interaction reply handler (the interaction service). No network library
// here: the agent runtime implements these.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::ws {

// What a message handler returns once the run it started has ended: the
// run id (empty when the run record was never made) and the run's error
// (none for a completed or cancelled run).
struct MessageOutcome {
  std::string run_id;
  std::optional<core::Error> error;
};

class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  virtual MessageOutcome HandleMessage(const core::Context& ctx, const std::string& user_id,
                                       const std::string& session_id, const std::string& text) = 0;
};

class AttachmentMessageHandler {
 public:
  virtual ~AttachmentMessageHandler() = default;
  virtual MessageOutcome HandleMessageWithAttachments(const core::Context& ctx, const std::string& user_id,
                                                      const std::string& session_id, const std::string& text,
                                                      const std::vector<std::string>& attachments) = 0;
};

class ConfiguredMessageHandler {
 public:
  virtual ~ConfiguredMessageHandler() = default;
  virtual MessageOutcome HandleMessageWithOptions(const core::Context& ctx, const std::string& user_id,
                                                  const std::string& session_id, const std::string& text,
                                                  const std::vector<std::string>& attachments,
                                                  const std::string& reasoning_effort,
                                                  const std::string& reasoning_visibility) = 0;
};

class ModeAwareMessageHandler {
 public:
  virtual ~ModeAwareMessageHandler() = default;
  virtual MessageOutcome HandleMessageWithMode(const core::Context& ctx, const std::string& user_id,
                                               const std::string& session_id, const std::string& text,
                                               const std::vector<std::string>& attachments,
                                               const std::string& reasoning_effort,
                                               const std::string& reasoning_visibility,
                                               const std::string& interaction_mode) = 0;
};

class RoutedMessageHandler {
 public:
  virtual ~RoutedMessageHandler() = default;
  virtual MessageOutcome HandleMessageToAgent(const core::Context& ctx, const std::string& user_id,
                                              const std::string& session_id, const std::string& text,
                                              const std::vector<std::string>& attachments,
                                              const std::string& reasoning_effort,
                                              const std::string& reasoning_visibility,
                                              const std::string& interaction_mode,
                                              const std::string& target_agent_id) = 0;
};

// Tells whether a conversation has a run going in this process.
class RunActivity {
 public:
  virtual ~RunActivity() = default;
  virtual bool HasActiveRun(const std::string& session_id) const = 0;
};

// Cancels runs: the conversation's running answer (nothing when none
// runs), or one run by its id.
class RunController {
 public:
  virtual ~RunController() = default;
  virtual core::Status CancelRun(const core::Context& ctx, const std::string& user_id,
                                 const std::string& session_id) = 0;
  // Cancels one run of the user's project that executes in this process;
  // returns without waiting for the run to end.
  virtual core::Status CancelRunByID(const core::Context& ctx, const std::string& user_id,
                                     const std::string& project_id, const std::string& run_id) = 0;
};

// Forgets a conversation that is being deleted: cancels its run and its
// open questions and waits for the run to end (or ctx to end).
class SessionEvictor {
 public:
  virtual ~SessionEvictor() = default;
  virtual core::Status EvictSession(const core::Context& ctx, const std::string& session_id) = 0;
};

class InteractionReplyHandler {
 public:
  virtual ~InteractionReplyHandler() = default;
  virtual core::Status Reply(const core::Context& ctx, const std::string& interaction_id, bool approved) = 0;
};

class InteractionReplyAuthorizer {
 public:
  virtual ~InteractionReplyAuthorizer() = default;
  virtual core::Status AuthorizeReply(const core::Context& ctx, const std::string& user_id,
                                      const std::string& session_id, const std::string& interaction_id) = 0;
};

}  // namespace talveron::ws
