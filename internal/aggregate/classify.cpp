/*
 * Makes event identifiers, decides an event's importance and converts envelopes to journal records
 * and back. Only an alert's importance depends on its payload; the other channels are decided by
 * name. ToRecord writes parent and payload as strict JSON text and fails if either cannot be
 * written. FromRecord checks the parent again but passes the payload on as raw text.
 */
#include "internal/aggregate/classify.h"

#include <fmt/format.h>

#include <cmath>
#include <string>

#include "pkg/core/json.h"

namespace talveron::aggregate {
namespace {

// Changes only the letters A to Z, whatever the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The payload's members when it is a JSON object, or raw JSON text of one.
const core::Json* PayloadFields(const event::Payload& payload, core::Json& parsed) {
  if (!payload) return nullptr;
  if (payload->is_object()) return payload.get();
  if (core::IsRawJSON(*payload)) {
    auto value = core::Parse(core::RawText(*payload));
    if (!value || !value->is_object()) return nullptr;
    // The result then points into the caller's object, which must outlive its use.
    parsed = std::move(*value);
    return &parsed;
  }
  return nullptr;
}

}  // namespace

std::string Sequencer::Next() {
  // fetch_add gives the old count, hence the + 1. Relaxed order is enough, since concurrent calls
  // need only different numbers.
  uint64_t n = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  return fmt::format("evt-{:019d}-{:09d}", clock_.Now().UnixNano(), n);
}

std::string_view ClassifyAlert(const event::Payload& payload) {
  core::Json parsed;
  const core::Json* fields = PayloadFields(payload, parsed);
  if (fields == nullptr) return event::kImportanceNormal;
  auto it = fields->find("level");
  if (it == fields->end() || it->is_null()) return event::kImportanceNormal;
  if (it->is_number()) {
    // Cutting towards zero comes before the comparisons: 2.9 becomes 2 and is low, 0.9 becomes 0
    // and is normal.
    double n = std::trunc(it->get<double>());
    if (n >= 3) return event::kImportanceCritical;
    if (n >= 1) return event::kImportanceLow;
    return event::kImportanceNormal;
  }
  if (it->is_string()) {
    auto word = Lower(it->get_ref<const std::string&>());
    if (word == "critical" || word == "fatal" || word == "high") return event::kImportanceCritical;
    if (word == "warning" || word == "warn" || word == "medium") return event::kImportanceNormal;
    if (word == "info" || word == "low" || word == "debug") return event::kImportanceLow;
  }
  // Reached by unknown words and by levels that are neither number nor text.
  return event::kImportanceNormal;
}

std::string_view Classify(std::string_view channel, const event::Payload& payload) {
  if (channel == event::kChannelInteraction) return event::kImportanceCritical;
  if (channel == event::kChannelAlert) return ClassifyAlert(payload);
  if (channel == event::kChannelTrace) return event::kImportanceLow;
  return event::kImportanceNormal;
}

core::Result<store::Event> ToRecord(const event::Envelope& e) {
  auto parent = event::MarshalStrict(event::ParentJson(e.parent));
  if (!parent) return core::Fail(core::Error::Wrap("序列化 parent 失败", parent.error()));
  // An absent payload is stored as JSON null, so the column still holds valid JSON.
  auto payload = event::MarshalStrict(e.payload ? *e.payload : core::Json(nullptr));
  if (!payload) return core::Fail(core::Error::Wrap("序列化 payload 失败", payload.error()));
  store::Event r;
  r.id = e.id;
  r.project_id = e.project_id;
  r.session_id = e.session_id;
  r.resource_type = e.resource_type;
  r.resource_id = e.resource_id;
  r.revision = e.revision;
  r.sequence = e.sequence;
  r.channel = e.channel;
  r.type = e.type;
  r.importance = e.importance;
  r.agent_id = e.agent.id;
  r.agent_role = e.agent.role;
  r.parent = std::move(*parent);
  r.payload = std::move(*payload);
  r.ts = e.ts;
  return r;
}

core::Result<event::Envelope> FromRecord(const store::Event& r) {
  auto parent = core::Parse(r.parent);
  if (!parent) return core::Fail(core::Error::Wrap("解析 parent 失败", parent.error()));
  if (!parent->is_object())
    return core::Fail(core::Error::Wrap("解析 parent 失败", core::Error::New("不是 JSON 对象")));
  event::Envelope e;
  // A missing or null member leaves its field empty; one of another type than text fails the whole
  // record.
  for (auto [key, member] : {std::pair{"run_id", &e.parent.run_id}, std::pair{"trace_id", &e.parent.trace_id}}) {
    auto it = parent->find(key);
    if (it == parent->end() || it->is_null()) continue;
    if (!it->is_string()) {
      return core::Fail(core::Error::Wrap("解析 parent 失败", core::Error::New(fmt::format("{} 不是文本", key))));
    }
    *member = it->get<std::string>();
  }
  e.id = r.id;
  e.project_id = r.project_id;
  e.session_id = r.session_id;
  e.resource_type = r.resource_type;
  e.resource_id = r.resource_id;
  e.revision = r.revision;
  e.sequence = r.sequence;
  e.channel = r.channel;
  e.type = r.type;
  e.importance = r.importance;
  // The record has no agent name, so the id serves as id and name.
  e.agent = event::AgentRef{r.agent_id, r.agent_role, r.agent_id};
  e.payload = event::MakePayload(core::RawJSON(r.payload.empty() ? std::string_view("null") : r.payload));
  e.ts = r.ts;
  return e;
}

}  // namespace talveron::aggregate
