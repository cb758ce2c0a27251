// A user's chat message on its way into the agent runtime, and the one
// call through which every gateway hands one over. No network library
// here: the WebSocket gateways decode a frame into a ChatMessage, the agent
// runtime implements ChatHandler.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::app {

struct ChatMessage {
  std::string user_id;
  std::string session_id;                          // the conversation; empty: a new one
  std::string text;                                // may be empty when attachments are given
  std::vector<std::string> attachments;            // attachment ids
  std::string reasoning_effort;                    // "" / "inherit" / "auto" / "low" / "medium" / "high"
  std::string reasoning_visibility;                // "" / "inherit" / "auto" / "show" / "hide"
  std::string interaction_mode = "collaboration";  // or "plan"
  std::string target_agent_id;                     // the addressed agent; empty: the leader
};

// What the handler returns once the run it started has ended: the run id
// (empty when the run record was never made) and the run's error (none for
// a completed or cancelled run).
struct ChatOutcome {
  std::string run_id;
  std::optional<core::Error> error;
};

class ChatHandler {
 public:
  virtual ~ChatHandler() = default;
  // Runs the message to the end of its run; ctx is the caller's (the
  // gateways pass a fresh background context).
  virtual ChatOutcome HandleChat(const core::Context& ctx, const ChatMessage& message) = 0;
};

}  // namespace talveron::app
