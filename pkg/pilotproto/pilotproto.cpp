/*
 * Builds and reads the JSON texts of the pilot protocol. The message functions assemble an object
 * key by key and leave out optional keys, while the records go through the field tables of the
 * header, which fix key names and omission for both directions. The two decoders parse, insist on
 * an object and then read the fields, returning the first failure. The functions share no mutable
 * state.
 */
#include "pkg/pilotproto/pilotproto.h"

#include <utility>

#include "pkg/core/ids.h"
#include "pkg/core/json.h"

namespace talveron::pilotproto {

namespace {

// Compact text with <, > and & escaped, as every frame of the server.
std::string Text(const core::Json& value) { return core::Marshal(value); }

}  // namespace

// Takes 123 bytes and moves the cut back while the first byte left out is a continuation byte
// (10xxxxxx). One ASCII letter followed by 41 three-byte characters is 124 bytes: byte 123 is the
// last of the final character, so the cut moves back to 121 and that character is dropped whole.
// The index is in range because shorter reasons have already returned.
std::string CloseReason(std::string_view reason) {
  if (reason.size() <= kMaxCloseReasonBytes) return std::string(reason);
  size_t end = kMaxCloseReasonBytes;
  // Step back over continuation bytes to the start of the sequence that
  // does not fit whole.
  while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80) --end;
  return std::string(reason.substr(0, end));
}

SkillReport InstalledSkillReport(std::string name, std::string version, bool enabled) {
  SkillReport report;
  report.name = std::move(name);
  report.version = std::move(version);
  report.enabled = enabled;
  // The status is the same for a disabled skill; only enabled tells the two apart.
  report.status = "installed";
  return report;
}

core::Json ToJson(const SkillReport& s) { return kSkillReportFields.ToJson(s); }
core::Status FromJson(const core::Json& value, SkillReport& out) { return kSkillReportFields.FromJson(value, out); }

// The text of type is not compared with the known uplink types here, so a caller has to handle an
// unknown one.
core::Result<Uplink> DecodeUplink(std::string_view text) {
  auto parsed = core::Parse(text);
  if (!parsed) return core::Fail(parsed.error());
  if (!parsed->is_object()) return core::Fail("Pilot 消息必须是 JSON 对象");
  Uplink out;
  if (auto read = kUplinkFields.FromJson(*parsed, out); !read) return core::Fail(read.error());
  return out;
}

std::string RegisterMessage(const core::Json& pilot, const std::vector<SkillReport>& skills) {
  core::Json msg = core::Json::object();
  msg["type"] = kRegister;
  msg["pilot"] = pilot;
  // Set before the loop so that a pilot without skills sends an empty list instead of no key.
  msg["skills"] = core::Json::array();
  for (const auto& s : skills) msg["skills"].push_back(ToJson(s));
  return Text(msg);
}

std::string HeartbeatMessage(const core::Json& pilot) {
  core::Json msg = core::Json::object();
  msg["type"] = kHeartbeat;
  // The pilot record travels under "payload" here, but under "pilot" in a register message.
  msg["payload"] = pilot;
  return Text(msg);
}

std::string EventMessage(std::string_view event_type, int64_t sequence, const core::Json& payload) {
  core::Json msg = core::Json::object();
  msg["type"] = kEvent;
  msg["event_type"] = event_type;
  msg["payload"] = payload;
  // Only 0 is left out; a negative number is written as it is.
  if (sequence != 0) msg["sequence"] = sequence;
  return Text(msg);
}

std::string AckMessage(std::string_view command_id, bool ok, std::string_view error, const core::Json& result) {
  core::Json msg = core::Json::object();
  msg["type"] = kCommandAck;
  msg["command_id"] = command_id;
  msg["ok"] = ok;
  // An error text passed along with ok true is dropped, while a failure writes the key even when
  // the text is empty. The result below does not depend on ok.
  if (!ok) msg["error"] = error;
  if (!result.is_null()) msg["result"] = result;
  return Text(msg);
}

std::string ReconcileMessage(const core::Json& executions) {
  core::Json msg = core::Json::object();
  msg["type"] = kReconcile;
  // Null becomes an empty list, so the key is always there; any other value is passed on without a
  // check of its shape.
  msg["executions"] = executions.is_null() ? core::Json::array() : executions;
  return Text(msg);
}

core::Json ToJson(const PilotCommand& c) {
  core::Json out = core::Json::object();
  out["type"] = c.type;
  out["command_id"] = c.command_id;
  // A command without a payload has no such key, rather than one holding null.
  if (!c.payload.is_null()) out["payload"] = c.payload;
  return out;
}

core::Result<PilotCommand> DecodeCommand(std::string_view text) {
  auto parsed = core::Parse(text);
  if (!parsed) return core::Fail(parsed.error());
  if (!parsed->is_object()) return core::Fail("Pilot 命令必须是 JSON 对象");
  PilotCommand out;
  core::JsonFields f(*parsed, "PilotCommand");
  f.Text("type", out.type).Text("command_id", out.command_id).Value("payload", out.payload);
  // The chained reads above hand back no status of their own, so a failed one shows only here; out
  // must not be used before this check.
  if (auto done = f.Done(); !done) return core::Fail(done.error());
  // Empty strings are refused just like missing keys, so a decoded command always has a type to
  // act on and an id to acknowledge.
  if (out.type.empty() || out.command_id.empty()) return core::Fail("Pilot 命令缺少 type 或 command_id");
  return out;
}

std::string NewCommandID() { return core::NewID("cmd-"); }

core::Json ToJson(const ReconcileRequest& p) { return kReconcileRequestFields.ToJson(p); }

core::Json ToJson(const ReconcileEntry& e) { return kReconcileEntryFields.ToJson(e); }
core::Status FromJson(const core::Json& value, ReconcileEntry& out) {
  return kReconcileEntryFields.FromJson(value, out);
}
// Each payload below is written and read through one table, so both directions agree on the keys.
// A new member needs an entry in that table to be sent at all.
core::Json ToJson(const ExecutionStop& p) { return kExecutionStopFields.ToJson(p); }
core::Status FromJson(const core::Json& value, ExecutionStop& out) { return kExecutionStopFields.FromJson(value, out); }
core::Json ToJson(const SkillCommand& p) { return kSkillCommandFields.ToJson(p); }
core::Status FromJson(const core::Json& value, SkillCommand& out) { return kSkillCommandFields.FromJson(value, out); }
core::Json ToJson(const ArtifactUpload& p) { return kArtifactUploadFields.ToJson(p); }
core::Status FromJson(const core::Json& value, ArtifactUpload& out) {
  return kArtifactUploadFields.FromJson(value, out);
}
core::Json ToJson(const AbilityDebugStop& p) { return kAbilityDebugStopFields.ToJson(p); }
core::Status FromJson(const core::Json& value, AbilityDebugStop& out) {
  return kAbilityDebugStopFields.FromJson(value, out);
}

}  // namespace talveron::pilotproto
