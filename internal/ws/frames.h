// What a connection sends: stored events and the replies of the gateways,
// each written as one JSON object in one text message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "internal/event/envelope.h"
#include "pkg/core/error.h"

namespace talveron::ws {

// A refused or failed uplink: {"type":"error","code":...,"message":...}.
struct ErrorReply {
  std::string code;
  std::string message;
};

// End of a conversation replay: {"type":"sync.done","count":n}.
struct SyncDoneReply {
  int64_t count = 0;
};

// End of a project replay: {"type":"sync.done","count":n,"last_sequence":s}.
struct StudioSyncDoneReply {
  int64_t count = 0;
  int64_t last_sequence = 0;
};

using Reply = std::variant<ErrorReply, SyncDoneReply, StudioSyncDoneReply>;

// The largest payload of one WebSocket frame the connections write: a
// longer message goes out as a text frame and continuation frames of this
// size (the last one shorter), as Beast writes it by default.
inline constexpr size_t kMaxFramePayload = 4096;

// The bytes of a server's (unmasked, uncompressed) WebSocket text message
// carrying text: frame headers and payload, ready for the socket.
std::string EncodeTextMessage(std::string_view text);

// A stored event as queued: one object shared by the queues of all its
// targets. Its text and the bytes of its WebSocket message are made once,
// when it is made, and every connection writes those same bytes.
class EventFrame {
 public:
  explicit EventFrame(event::Envelope envelope);
  const event::Envelope& envelope() const { return envelope_; }
  // The JSON text; an error when the envelope cannot be marshalled.
  const core::Result<std::string>& Text() const { return text_; }
  // The message as written (empty when Text failed).
  const std::string& Wire() const { return wire_; }

 private:
  event::Envelope envelope_;
  core::Result<std::string> text_;
  std::string wire_;
};

std::shared_ptr<const EventFrame> MakeEventFrame(event::Envelope envelope);

// One queued item.
using OutFrame = std::variant<std::shared_ptr<const EventFrame>, Reply>;

// The text of the frame. Fails when the item holds text that is not valid
// UTF-8 or a number JSON cannot hold.
core::Result<std::string> MarshalFrame(const OutFrame& frame);
core::Result<std::string> MarshalReply(const Reply& reply);

}  // namespace talveron::ws
