// The frame a client sends on the event WebSocket routes (agent events,
// chat, Studio): one JSON object per message. Every key is optional, a
// missing one leaves the empty value, and unknown keys are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/chat.h"
#include "pkg/core/error.h"

namespace talveron::ws {

// Where a chat message goes.
struct SendScope {
  std::string type;
  std::string intent;
  std::string target_agent_id;
};

struct UplinkMessage {
  std::string type;  // selects the action
  std::string session_id;
  std::string run_id;
  int64_t after_sequence = 0;
  std::string text;
  std::vector<std::string> attachments;  // attachment ids
  bool interrupt_current = false;
  std::string reasoning_effort;
  std::string reasoning_visibility;
  SendScope send_scope;
  std::string interaction_id;
  std::optional<bool> approved;  // absent and null are the same
  // The raw JSON text of the value; "null" for null, empty when absent.
  std::string response;
  int64_t expected_state_revision = 0;
  std::optional<int64_t> source_revision;
  std::string last_event_id;

  // "plan" when the send scope is the conversation with the intent "plan",
  // otherwise "collaboration".
  std::string_view ConversationMode() const;
};

// Reads one uplink frame. Fails when the text is not JSON, is not an object
// (null reads as an empty message), or a key has a value of the wrong type.
core::Result<UplinkMessage> DecodeUplink(std::string_view frame);

// The user's message a "chat.message" frame carries: its session_id, text,
// attachments, reasoning options, the mode of its send scope and its
// target agent.
app::ChatMessage ChatMessageOf(const std::string& user_id, const UplinkMessage& frame);

// Whether a chat message's reasoning options are accepted: effort "",
// "inherit", "auto", "low", "medium" or "high"; visibility "", "inherit",
// "auto", "show" or "hide" (exact comparison).
bool ChatReasoningOptionsAccepted(const std::string& effort, const std::string& visibility);

}  // namespace talveron::ws
