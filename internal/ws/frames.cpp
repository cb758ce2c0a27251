/*
 * Turns events and gateway replies into JSON text, and text into the bytes of a WebSocket message.
 * An event is marshalled and framed once, while its EventFrame is built, and is only read
 * afterwards; a reply is marshalled anew on each call. Failures to marshal come back as a Result.
 */
#include "internal/ws/frames.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "pkg/core/json.h"

namespace talveron::ws {

core::Result<std::string> MarshalReply(const Reply& reply) {
  core::Json out = core::Json::object();
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, ErrorReply>) {
          out["type"] = "error";
          out["code"] = r.code;
          out["message"] = r.message;
        } else if constexpr (std::is_same_v<T, SyncDoneReply>) {
          out["type"] = "sync.done";
          out["count"] = r.count;
        } else {
          // StudioSyncDoneReply, by elimination: another alternative added to Reply would land
          // here too if it had both fields.
          out["type"] = "sync.done";
          out["count"] = r.count;
          out["last_sequence"] = r.last_sequence;
        }
      },
      reply);
  return event::MarshalStrict(out);
}

static_assert(kMaxFramePayload <= 65535, "frame lengths above 65535 take the eight-byte form");

std::string EncodeTextMessage(std::string_view text) {
  constexpr unsigned char kFin = 0x80;
  constexpr unsigned char kText = 0x1;
  constexpr unsigned char kContinuation = 0x0;
  // Rounds up: 4,096 bytes give 8191 / 4096 = 1 frame, 4,097 give 2. Empty text still needs one
  // frame, or nothing would be sent.
  const size_t frames = text.empty() ? 1 : (text.size() + kMaxFramePayload - 1) / kMaxFramePayload;
  std::string out;
  out.reserve(text.size() + frames * 4);
  size_t at = 0;
  for (size_t i = 0; i < frames; ++i) {
    const size_t n = std::min(kMaxFramePayload, text.size() - at);
    const bool last = i + 1 == frames;
    // A lone frame starts with 0x81; a message of three starts its frames with 0x01, 0x00 and
    // 0x80.
    out.push_back(static_cast<char>((last ? kFin : 0) | (i == 0 ? kText : kContinuation)));
    // A payload of at most kMaxFramePayload bytes takes the one-byte or
    // the two-byte length form.
    if (n <= 125) {
      out.push_back(static_cast<char>(n));
    } else {
      // 126 announces a two-byte length, high byte first: 4,096 goes out as 126, 16, 0.
      out.push_back(static_cast<char>(126));
      out.push_back(static_cast<char>((n >> 8) & 0xFF));
      out.push_back(static_cast<char>(n & 0xFF));
    }
    out.append(text.substr(at, n));
    at += n;
  }
  return out;
}

// text_ is built from envelope_, not from the moved-from parameter; this needs envelope_ declared
// before text_ in the class.
EventFrame::EventFrame(event::Envelope envelope)
    : envelope_(std::move(envelope)), text_(event::MarshalStrict(event::EnvelopeJson(envelope_))) {
  if (text_) wire_ = EncodeTextMessage(*text_);
}

std::shared_ptr<const EventFrame> MakeEventFrame(event::Envelope envelope) {
  return std::make_shared<const EventFrame>(std::move(envelope));
}

core::Result<std::string> MarshalFrame(const OutFrame& frame) {
  if (const auto* reply = std::get_if<Reply>(&frame)) return MarshalReply(*reply);
  const auto& event = std::get<std::shared_ptr<const EventFrame>>(frame);
  // A default-made OutFrame holds a null event pointer.
  if (!event) return core::Fail("下行事件为空");
  return event->Text();
}

}  // namespace talveron::ws
