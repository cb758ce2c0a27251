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
  return MarshalStrict(out);
}

core::Result<std::string> MarshalFrame(const OutFrame& frame) {
  if (const auto* reply = std::get_if<Reply>(&frame)) return MarshalReply(*reply);
  const auto& envelope = std::get<std::shared_ptr<const Envelope>>(frame);
  if (!envelope) return core::Fail("下行事件为空");
  return MarshalStrict(EnvelopeJson(*envelope));
}

}  // namespace talveron::ws
