/*
 * Turns the text of one client frame into an UplinkMessage and derives from it what a chat request
 * needs. DecodeUplink passes DecodeMessage to the JSON layer; it binds each key to a field through
 * core::JsonFields, and a failed Done rejects the whole frame. The response key is looked up
 * afterwards, because it is kept as JSON text and not as a typed value. Checking the reasoning
 * options is a separate call, so decoding accepts any text for them.
 */
#include "internal/ws/uplink.h"

#include <initializer_list>
#include <string>

#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"

namespace talveron::ws {
namespace {

constexpr core::JsonFields::Options kUplinkOptions{.refuse_unknown_keys = false, .match_keys_ignoring_case = true};

// Folds only ASCII A to Z, so the bytes of other characters must match exactly and the locale
// plays no part.
bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The value of key, matched exactly or else without regard to case; null
// values included.
const core::Json* FindKey(const core::Json& object, std::string_view key) {
  // Without this a scalar would enter the loop below, where it.key() throws for a value that is
  // not an object.
  if (!object.is_object()) return nullptr;
  // The exact spelling wins: with both "Response" and "response" in a frame, the lower-case one is
  // taken whatever their order.
  if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualIgnoringCase(it.key(), key)) return &it.value();
  }
  return nullptr;
}

bool OneOf(const std::string& value, std::initializer_list<std::string_view> accepted) {
  for (std::string_view a : accepted) {
    if (value == a) return true;
  }
  return false;
}

core::Status DecodeScope(const core::Json& value, SendScope& out) {
  core::JsonFields f(value, "uplinkMessage.send_scope", kUplinkOptions);
  f.Text("type", out.type).Text("intent", out.intent).Text("target_agent_id", out.target_agent_id);
  return f.Done();
}

core::Status DecodeMessage(const core::Json& value, UplinkMessage& m) {
  core::JsonFields f(value, "uplinkMessage", kUplinkOptions);
  bool approved = false;
  int64_t source_revision = 0;
  f.Text("type", m.type)
      .Text("session_id", m.session_id)
      .Text("run_id", m.run_id)
      .Int("after_sequence", m.after_sequence)
      .Text("text", m.text)
      .TextList("attachments", m.attachments)
      .Bool("interrupt_current", m.interrupt_current)
      .Text("reasoning_effort", m.reasoning_effort)
      .Text("reasoning_visibility", m.reasoning_visibility)
      .Custom("send_scope", [&](const core::Json& v) { return DecodeScope(v, m.send_scope); })
      .Text("interaction_id", m.interaction_id)
      .Custom("approved",
              [&](const core::Json& v) -> core::Status {
                // A null must not reach this check, which would refuse it; the optional then stays
                // empty, which keeps "no answer" apart from an explicit false.
                if (!v.is_boolean()) return core::Fail("uplinkMessage.approved: expected a boolean");
                approved = v.get<bool>();
                m.approved = approved;
                return core::Ok();
              })
      .Int("expected_state_revision", m.expected_state_revision)
      .Custom("source_revision",
              [&](const core::Json& v) -> core::Status {
                if (!v.is_number_integer()) return core::Fail("uplinkMessage.source_revision: expected an integer");
                source_revision = v.get<int64_t>();
                m.source_revision = source_revision;
                return core::Ok();
              })
      .Text("last_event_id", m.last_event_id);
  if (auto s = f.Done(); !s) return s;
  // The value is written out again, so the client's spacing is lost: {"b": [1, 2]} becomes
  // {"b":[1,2]}.
  if (const core::Json* response = FindKey(value, "response")) m.response = core::Marshal(*response);
  return core::Ok();
}

}  // namespace

std::string_view UplinkMessage::ConversationMode() const {
  // Both results are string literals, so the view stays valid after the message is gone.
  return send_scope.type == "conversation" && send_scope.intent == "plan" ? "plan" : "collaboration";
}

core::Result<UplinkMessage> DecodeUplink(std::string_view frame) {
  return core::DecodeJsonText<UplinkMessage>(frame, DecodeMessage);
}

// user_id comes from the caller and not from the frame, so a client cannot choose it through the
// JSON.
app::ChatMessage ChatMessageOf(const std::string& user_id, const UplinkMessage& frame) {
  app::ChatMessage message;
  message.user_id = user_id;
  message.session_id = frame.session_id;
  message.text = frame.text;
  message.attachments = frame.attachments;
  message.reasoning_effort = frame.reasoning_effort;
  message.reasoning_visibility = frame.reasoning_visibility;
  message.interaction_mode = std::string(frame.ConversationMode());
  message.target_agent_id = frame.send_scope.target_agent_id;
  return message;
}

// The empty string is in both lists, so a frame that leaves the options out passes.
bool ChatReasoningOptionsAccepted(const std::string& effort, const std::string& visibility) {
  return OneOf(effort, {"", "inherit", "auto", "low", "medium", "high"}) &&
         OneOf(visibility, {"", "inherit", "auto", "show", "hide"});
}

}  // namespace talveron::ws
