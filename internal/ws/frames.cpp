#include "internal/ws/frames.h"

#include <type_traits>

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
          out["type"] = "sync.done";
          out["count"] = r.count;
          out["last_sequence"] = r.last_sequence;
        }
      },
      reply);
  return event::MarshalStrict(out);
}

const core::Result<std::string>& EventFrame::Text() const {
  std::call_once(once_, [this] { text_ = event::MarshalStrict(event::EnvelopeJson(envelope_)); });
  return *text_;
}

std::shared_ptr<const EventFrame> MakeEventFrame(event::Envelope envelope) {
  return std::make_shared<const EventFrame>(std::move(envelope));
}

core::Result<std::string> MarshalFrame(const OutFrame& frame) {
  if (const auto* reply = std::get_if<Reply>(&frame)) return MarshalReply(*reply);
  const auto& event = std::get<std::shared_ptr<const EventFrame>>(frame);
  if (!event) return core::Fail("下行事件为空");
  return event->Text();
}

}  // namespace talveron::ws
