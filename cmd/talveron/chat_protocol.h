// The part of the server's chat WebSocket protocol that the chat command
// speaks: the two uplinks it sends, and the events and protocol replies it
// reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace talveron::cli {

inline constexpr std::string_view kUplinkChatMessage = "chat.message";
inline constexpr std::string_view kUplinkInteractionReply = "interaction.reply";

// An outgoing message. Empty texts are left out; approved is present only
// in a reply (false included).
//   type            "chat.message" or "interaction.reply"
//   session_id      the session of a chat message
//   text            the message text
//   interaction_id  the request a reply answers
//   approved        the answer of a reply
//   last_event_id   never set by this program
struct UplinkMessage {
  std::string type;
  std::string session_id;
  std::string text;
  std::string interaction_id;
  std::optional<bool> approved;
  std::string last_event_id;
};

// Compact JSON; bytes of invalid UTF-8 in a text become U+FFFD. Error:
// "序列化上行消息失败: …".
core::Result<std::string> EncodeUplink(const UplinkMessage& message);

// An event (a message with a non-empty "channel").
struct DownEnvelope {
  std::string id;
  std::string channel;
  std::string type;
  std::string importance;
  std::string payload;  // the raw JSON of "payload"; "null" when absent
};

// A protocol reply (no "channel", or an empty one).
struct DownReply {
  std::string type;
  int64_t count = 0;
  std::string code;
  std::string message;
};

// One incoming message: an envelope or a reply.
struct Downlink {
  std::optional<DownEnvelope> envelope;  // set for an event
  DownReply reply;                       // for a reply
};

// Errors: "下行消息不是合法 JSON: …", "下行 envelope 解析失败: …",
// "下行协议应答解析失败: …".
core::Result<Downlink> DecodeDownlink(std::string_view message);

// Payloads, by channel and type.
struct DeltaPayload {  // "dialogue", "message.delta"
  std::string run_id;
  std::string text;
};

struct DoneUsage {
  int64_t total_tokens = 0;
};

struct DonePayload {  // "dialogue", "message.done"
  std::string run_id;
  std::string text;
  int64_t turns = 0;
  std::optional<DoneUsage> usage;  // absent or null: not reported
  std::string error;
};

struct InteractionRequestPayload {  // "interaction", "interaction.request"
  std::string interaction_id;
  std::string type;
  std::string question;
  std::string risk;
  int64_t timeout_ts = 0;
};

core::Result<DeltaPayload> DecodeDeltaPayload(std::string_view payload);
core::Result<DonePayload> DecodeDonePayload(std::string_view payload);
core::Result<InteractionRequestPayload> DecodeInteractionRequestPayload(std::string_view payload);

}  // namespace talveron::cli
