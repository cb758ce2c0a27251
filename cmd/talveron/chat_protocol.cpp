#include "cmd/talveron/chat_protocol.h"

#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"

namespace talveron::cli {

core::Result<std::string> EncodeUplink(const UplinkMessage& message) {
  core::Json doc = core::Json::object();
  auto text = [&](const char* key, const std::string& value) {
    if (!value.empty()) doc[key] = value;
  };
  text("type", message.type);
  text("session_id", message.session_id);
  text("text", message.text);
  text("interaction_id", message.interaction_id);
  if (message.approved) doc["approved"] = *message.approved;
  text("last_event_id", message.last_event_id);
  // Marshal writes every byte that is not valid UTF-8 as U+FFFD and cannot
  // fail on texts and booleans.
  return core::Marshal(doc);
}

core::Result<Downlink> DecodeDownlink(std::string_view message) {
  auto doc = core::Parse(message);
  if (!doc) return core::Fail(core::Error::Wrap("下行消息不是合法 JSON", doc.error()));
  std::string channel;
  if (auto probe = core::JsonFields(*doc, "downlink").Text("channel", channel).Done(); !probe) {
    return core::Fail(core::Error::Wrap("下行消息不是合法 JSON", probe.error()));
  }
  Downlink out;
  if (!channel.empty()) {
    DownEnvelope env;
    core::Json payload;
    auto decoded = core::JsonFields(*doc, "envelope")
                       .Text("id", env.id)
                       .Text("channel", env.channel)
                       .Text("type", env.type)
                       .Text("importance", env.importance)
                       .Value("payload", payload)
                       .Done();
    if (!decoded) return core::Fail(core::Error::Wrap("下行 envelope 解析失败", decoded.error()));
    env.payload = core::Marshal(payload);
    out.envelope = std::move(env);
    return out;
  }
  auto decoded = core::JsonFields(*doc, "reply")
                     .Text("type", out.reply.type)
                     .Int("count", out.reply.count)
                     .Text("code", out.reply.code)
                     .Text("message", out.reply.message)
                     .Done();
  if (!decoded) return core::Fail(core::Error::Wrap("下行协议应答解析失败", decoded.error()));
  return out;
}

core::Result<DeltaPayload> DecodeDeltaPayload(std::string_view payload) {
  auto doc = core::Parse(payload);
  if (!doc) return core::Fail(doc.error());
  DeltaPayload p;
  if (auto s = core::JsonFields(*doc, "message.delta").Text("run_id", p.run_id).Text("text", p.text).Done(); !s) {
    return core::Fail(s.error());
  }
  return p;
}

core::Result<DonePayload> DecodeDonePayload(std::string_view payload) {
  auto doc = core::Parse(payload);
  if (!doc) return core::Fail(doc.error());
  DonePayload p;
  auto s = core::JsonFields(*doc, "message.done")
               .Text("run_id", p.run_id)
               .Text("text", p.text)
               .Int("turns", p.turns)
               .Record("usage", p.usage,
                       [](const core::Json& v, DoneUsage& u) {
                         return core::JsonFields(v, "message.done.usage").Int("total_tokens", u.total_tokens).Done();
                       })
               .Text("error", p.error)
               .Done();
  if (!s) return core::Fail(s.error());
  return p;
}

core::Result<InteractionRequestPayload> DecodeInteractionRequestPayload(std::string_view payload) {
  auto doc = core::Parse(payload);
  if (!doc) return core::Fail(doc.error());
  InteractionRequestPayload p;
  auto s = core::JsonFields(*doc, "interaction.request")
               .Text("interaction_id", p.interaction_id)
               .Text("type", p.type)
               .Text("question", p.question)
               .Text("risk", p.risk)
               .Int("timeout_ts", p.timeout_ts)
               .Done();
  if (!s) return core::Fail(s.error());
  return p;
}

}  // namespace talveron::cli
