// What a connection sends: stored events and the replies of the gateways,
// each written as one JSON object in one text frame.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

// A stored event as queued: one object shared by the queues of all its
// targets, whose text the first writer that needs it makes for all.
class EventFrame {
 public:
  explicit EventFrame(event::Envelope envelope) : envelope_(std::move(envelope)) {}
  const event::Envelope& envelope() const { return envelope_; }
  // The JSON text, made once (safe from any thread).
  const core::Result<std::string>& Text() const;

 private:
  event::Envelope envelope_;
  mutable std::once_flag once_;
  mutable std::optional<core::Result<std::string>> text_;
};

std::shared_ptr<const EventFrame> MakeEventFrame(event::Envelope envelope);

// One queued item.
using OutFrame = std::variant<std::shared_ptr<const EventFrame>, Reply>;

// The text of the frame. Fails when the item holds text that is not valid
// UTF-8 or a number JSON cannot hold.
core::Result<std::string> MarshalFrame(const OutFrame& frame);
core::Result<std::string> MarshalReply(const Reply& reply);

}  // namespace talveron::ws
