/*
 * Converts agent requests and replies through their field tables. The request's table calls the
 * two ResolvedAt functions here for its optional time.
 */
#include "internal/pilot/records/agent_request.h"

namespace talveron::pilot::records {

// Unset becomes an explicit null, so the key stays in the stored object.
core::Json ResolvedAtJson(const std::optional<core::Time>& resolved_at) {
  if (!resolved_at) return nullptr;
  return resolved_at->FormatRFC3339Nano();
}

// Assigns out only after the text has parsed, so a failed read leaves the earlier value.
core::Status ReadResolvedAt(const core::Json& value, std::optional<core::Time>& out) {
  if (!value.is_string()) return core::Fail("AgentRequest.ResolvedAt: expected an RFC 3339 time text");
  auto parsed = core::Time::ParseRFC3339(value.get_ref<const std::string&>());
  if (!parsed) return core::Fail(core::Error::Wrap("AgentRequest.ResolvedAt", parsed.error()));
  out = *parsed;
  return core::Ok();
}

core::Json ToJson(const AgentRequest& rec) { return kAgentRequestFields.ToJson(rec); }
core::Status FromJson(const core::Json& value, AgentRequest& out) { return kAgentRequestFields.FromJson(value, out); }

core::Json ToJson(const AgentReply& rec) { return kAgentReplyFields.ToJson(rec); }
core::Status FromJson(const core::Json& value, AgentReply& out) { return kAgentReplyFields.FromJson(value, out); }

}  // namespace talveron::pilot::records
