/*
 * Builds event envelopes and turns them into JSON text. NewEnvelope fills the common fields and
 * leaves the rest for its caller to set; EnvelopeJson lays the finished value out as an object,
 * and MarshalStrict makes text or an error from such a value. No state is kept between calls, and
 * the time comes from the caller's clock.
 */
#include "internal/event/envelope.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "pkg/core/ids.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"
#include "pkg/core/text.h"

namespace talveron::event {
namespace {

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // The high half of the byte goes first: 0xAF gives the indexes 10 and 15, so "af". Reading
    // each byte as unsigned char keeps the index within 0 to 15 from 0x80 upwards too.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

// The first text inside value (a key or a string) that is not valid UTF-8.
bool AllTextValid(const core::Json& value) {
  switch (value.type()) {
    case core::Json::value_t::string:
      return core::IsValidUTF8(value.get_ref<const std::string&>());
    case core::Json::value_t::array:
      for (const auto& e : value) {
        if (!AllTextValid(e)) return false;
      }
      return true;
    case core::Json::value_t::object:
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!core::IsValidUTF8(it.key()) || !AllTextValid(it.value())) return false;
      }
      return true;
    // Numbers, booleans and null hold no text, so they pass; refusing a non-finite number is left
    // to MarshalChecked.
    default:
      return true;
  }
}

}  // namespace

Payload MakePayload(core::Json value) { return std::make_shared<const core::Json>(std::move(value)); }

std::string NewEventID(const core::Clock& clock) {
  return fmt::format("evt-{}-{}", clock.Now().UnixMilli(), Hex(core::RandomBytes(8)));
}

Envelope NewEnvelope(std::string session_id, std::string_view channel, std::string type, std::string_view importance,
                     Payload payload, const core::Clock& clock) {
  Envelope e;
  e.id = NewEventID(clock);
  e.session_id = std::move(session_id);
  // A second reading of the clock: on a running clock, ts may be slightly later than the
  // milliseconds inside the id.
  e.ts = clock.Now();
  e.channel = std::string(channel);
  e.type = std::move(type);
  e.importance = std::string(importance);
  e.payload = std::move(payload);
  return e;
}

core::Json ParentJson(const ParentRef& parent) {
  core::Json out = core::Json::object();
  if (!parent.run_id.empty()) out["run_id"] = parent.run_id;
  if (!parent.trace_id.empty()) out["trace_id"] = parent.trace_id;
  return out;
}

core::Json EnvelopeJson(const Envelope& e) {
  core::Json out = core::Json::object();
  out["id"] = e.id;
  if (!e.project_id.empty()) out["project_id"] = e.project_id;
  if (!e.session_id.empty()) out["session_id"] = e.session_id;
  if (!e.resource_type.empty()) out["resource_type"] = e.resource_type;
  if (!e.resource_id.empty()) out["resource_id"] = e.resource_id;
  // Zero means not set, so a reader of the JSON cannot tell a revision or sequence of 0 from a
  // missing one.
  if (e.revision != 0) out["revision"] = e.revision;
  if (e.sequence != 0) out["sequence"] = e.sequence;
  out["ts"] = e.ts.FormatRFC3339Nano();
  out["agent"] = core::Json{{"id", e.agent.id}, {"role", e.agent.role}, {"name", e.agent.name}};
  out["channel"] = e.channel;
  out["type"] = e.type;
  out["importance"] = e.importance;
  out["parent"] = ParentJson(e.parent);
  // The shared payload is copied into the result, so changing the returned object does not reach
  // other holders of the envelope.
  out["payload"] = e.payload ? *e.payload : core::Json(nullptr);
  return out;
}

core::Result<std::string> MarshalStrict(const core::Json& value) {
  if (!AllTextValid(value)) return core::Fail("JSON 文本含有不是合法 UTF-8 的字节");
  return core::MarshalChecked(value);
}

}  // namespace talveron::event
