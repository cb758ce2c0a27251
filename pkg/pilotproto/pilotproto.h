// The pilot WebSocket protocol, shared by the server's /ws/pilot gateway and
// every pilot (talveron-pilot, pilot-sim): message and command names, the
// uplink record, the downlink command, the payloads and the close rules.
//
// Every message is one WebSocket text message holding one JSON object of at
// most 2 MiB. Uplink messages are decoded strictly: unknown keys are
// ignored, a known key with another JSON type fails the message.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/json.h"  // records hold JSON values
#include "pkg/core/timeutil.h"

namespace talveron::pilotproto {

// Where pilots connect on the server's WebSocket listener.
inline constexpr std::string_view kWebSocketPath = "/ws/pilot";
// Both ends read messages of at most this size.
inline constexpr size_t kMaxMessageBytes = 2 * 1024 * 1024;
// Each write of either end.
inline constexpr core::Duration kWriteLimit = std::chrono::seconds(10);

// Uplink message types.
inline constexpr std::string_view kRegister = "register";
inline constexpr std::string_view kHeartbeat = "heartbeat";
inline constexpr std::string_view kEvent = "event";
inline constexpr std::string_view kCommandAck = "command.ack";
inline constexpr std::string_view kReconcile = "reconcile";

// Event types of "event" uplinks with a handling of their own; any other
// type is an execution event (its payload names "execution_id").
inline constexpr std::string_view kEventHeartbeat = "heartbeat";
inline constexpr std::string_view kEventSkillStatus = "skill.status";
inline constexpr std::string_view kEventArtifactAnnounce = "artifact.announce";
inline constexpr std::string_view kEventAbilityDebugStatus = "ability.debug.status";
// Execution events a pilot commonly reports.
inline constexpr std::string_view kEventSkillStarted = "skill.started";
inline constexpr std::string_view kEventExecutionAccepted = "execution.accepted";
inline constexpr std::string_view kEventAgentRequested = "agent.requested";
inline constexpr std::string_view kEventAgentResolved = "agent.resolved";
inline constexpr std::string_view kEventSkillStopFinalized = "skill.stop.finalized";
inline constexpr std::string_view kEventSkillLog = "skill.log";

// Downlink command types.
inline constexpr std::string_view kCmdReconcileRequest = "reconcile.request";
inline constexpr std::string_view kCmdReconcileResult = "reconcile.result";
inline constexpr std::string_view kCmdExecutionStart = "execution.start";
inline constexpr std::string_view kCmdExecutionStop = "execution.stop";
inline constexpr std::string_view kCmdAgentReply = "agent.reply";
inline constexpr std::string_view kCmdSkillValidateInput = "skill.validate_input";
inline constexpr std::string_view kCmdSkillInstall = "skill.install";
inline constexpr std::string_view kCmdSkillEnable = "skill.enable";
inline constexpr std::string_view kCmdSkillDisable = "skill.disable";
inline constexpr std::string_view kCmdSkillUninstall = "skill.uninstall";
inline constexpr std::string_view kCmdAbilityDebugStart = "ability.debug.start";
inline constexpr std::string_view kCmdAbilityDebugStop = "ability.debug.stop";
inline constexpr std::string_view kCmdArtifactUpload = "artifact.upload";

// Close codes the server sends, and its fixed reasons.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseUnsupported = 1003;
inline constexpr int kClosePolicy = 1008;
inline constexpr int kCloseTooBig = 1009;
inline constexpr std::string_view kReasonFirstNotRegister = "首条消息必须是 register";
inline constexpr std::string_view kReasonCredentialMismatch = "Pilot credential 与 pilot_instance_id 不匹配";
inline constexpr std::string_view kReasonUnknownType = "未知 Pilot 消息类型";

// The longest close reason a WebSocket close frame carries.
inline constexpr size_t kMaxCloseReasonBytes = 123;
// reason cut to at most 123 bytes, never inside a UTF-8 sequence (a
// sequence that does not fit is left out whole).
std::string CloseReason(std::string_view reason);

// One skill installed on the pilot, as a "register" reports it (the
// RobotPilotSkill record): a pilot sends pilot_instance_id empty and
// updated_at at the zero time; error is left out when empty.
struct SkillReport {
  std::string name;
  std::string version;
  bool enabled = false;
  std::string status;
  std::string error;
  std::string pilot_instance_id;
  core::Time updated_at;
};
inline constexpr auto kSkillReportFields = core::Fields<SkillReport>(
    "SkillReport", core::Field("pilot_instance_id", &SkillReport::pilot_instance_id),
    core::Field("name", &SkillReport::name), core::Field("version", &SkillReport::version),
    core::Field("enabled", &SkillReport::enabled), core::Field("status", &SkillReport::status),
    core::Field("error", &SkillReport::error).OmitEmpty(), core::Field("updated_at", &SkillReport::updated_at));
// The record of an installed skill as a pilot registers it.
SkillReport InstalledSkillReport(std::string name, std::string version, bool enabled);
core::Json ToJson(const SkillReport& s);
core::Status FromJson(const core::Json& value, SkillReport& out);

// Every uplink message, decoded into one record; each message type reads
// its own keys.
struct Uplink {
  std::string type;
  core::Json pilot;                 // "register": the pilot record (object)
  std::vector<SkillReport> skills;  // "register"
  std::string event_type;           // "event"
  int64_t sequence = 0;             // "event": below 1 lets the server number it
  core::Json payload;               // "event", "heartbeat" (object)
  core::Json executions;            // "reconcile" (list of objects)
  std::string command_id;           // "command.ack"
  bool ok = false;                  // "command.ack"
  std::string error;                // "command.ack" with ok false
  core::Json result;                // "command.ack" (object)
};
inline constexpr auto kUplinkFields = core::Fields<Uplink>(
    "Uplink", core::Field("type", &Uplink::type), core::Field("pilot", &Uplink::pilot).Object().OmitEmpty(),
    core::Field("skills", &Uplink::skills).OmitEmpty(), core::Field("event_type", &Uplink::event_type).OmitEmpty(),
    core::Field("sequence", &Uplink::sequence).OmitEmpty(),
    core::Field("payload", &Uplink::payload).Object().OmitEmpty(),
    core::Field("executions", &Uplink::executions).ObjectList().OmitEmpty(),
    core::Field("command_id", &Uplink::command_id).OmitEmpty(), core::Field("ok", &Uplink::ok).OmitEmpty(),
    core::Field("error", &Uplink::error).OmitEmpty(), core::Field("result", &Uplink::result).Object().OmitEmpty());
// A JSON object's text into the record; a message that is not a JSON
// object, or a known key of another type, fails.
core::Result<Uplink> DecodeUplink(std::string_view text);

// The uplink messages as a pilot writes them.
std::string RegisterMessage(const core::Json& pilot, const std::vector<SkillReport>& skills);
std::string HeartbeatMessage(const core::Json& pilot);
// sequence 0 leaves the key out (the server numbers the event).
std::string EventMessage(std::string_view event_type, int64_t sequence, const core::Json& payload);
// result null leaves the key out; error is written only with ok false.
std::string AckMessage(std::string_view command_id, bool ok, std::string_view error, const core::Json& result);
// executions: a list of ReconcileEntry objects.
std::string ReconcileMessage(const core::Json& executions);

// A command from the server.
struct PilotCommand {
  std::string type;
  std::string command_id;  // "cmd-" + UUID, unique per command
  core::Json payload;      // left out when null
};
// {"type", "command_id", "payload"}.
core::Json ToJson(const PilotCommand& command);
// The text of a downlink message; fails when it is not a JSON object with
// text "type" and "command_id".
core::Result<PilotCommand> DecodeCommand(std::string_view text);
// "cmd-" + a random UUID.
std::string NewCommandID();

// Payloads.
struct ReconcileRequest {
  core::Time requested_at;
};
inline constexpr auto kReconcileRequestFields =
    core::Fields<ReconcileRequest>("ReconcileRequest", core::Field("requested_at", &ReconcileRequest::requested_at));
core::Json ToJson(const ReconcileRequest& p);

// One entry of a "reconcile" uplink.
struct ReconcileEntry {
  std::string execution_id;
  std::string status;
  core::Json checkpoint;
  core::Json feedback_cursors;
};
inline constexpr auto kReconcileEntryFields = core::Fields<ReconcileEntry>(
    "ReconcileEntry", core::Field("execution_id", &ReconcileEntry::execution_id),
    core::Field("status", &ReconcileEntry::status), core::Field("checkpoint", &ReconcileEntry::checkpoint).OmitEmpty(),
    core::Field("feedback_cursors", &ReconcileEntry::feedback_cursors).OmitEmpty());
core::Json ToJson(const ReconcileEntry& e);
core::Status FromJson(const core::Json& value, ReconcileEntry& out);

struct ExecutionStop {
  std::string execution_id;
  std::string reason;
};
inline constexpr auto kExecutionStopFields =
    core::Fields<ExecutionStop>("ExecutionStop", core::Field("execution_id", &ExecutionStop::execution_id),
                                core::Field("reason", &ExecutionStop::reason));
core::Json ToJson(const ExecutionStop& p);
core::Status FromJson(const core::Json& value, ExecutionStop& out);

// "skill.install" (with package_url), "skill.enable", "skill.disable",
// "skill.uninstall".
struct SkillCommand {
  std::string name;
  std::string version;
  std::string package_url;  // left out when empty
};
inline constexpr auto kSkillCommandFields = core::Fields<SkillCommand>(
    "SkillCommand", core::Field("name", &SkillCommand::name), core::Field("version", &SkillCommand::version),
    core::Field("package_url", &SkillCommand::package_url).OmitEmpty());
core::Json ToJson(const SkillCommand& p);
core::Status FromJson(const core::Json& value, SkillCommand& out);

struct ArtifactUpload {
  std::string execution_id;
  std::string local_artifact_id;
  std::string upload_url;
};
inline constexpr auto kArtifactUploadFields =
    core::Fields<ArtifactUpload>("ArtifactUpload", core::Field("execution_id", &ArtifactUpload::execution_id),
                                 core::Field("local_artifact_id", &ArtifactUpload::local_artifact_id),
                                 core::Field("upload_url", &ArtifactUpload::upload_url));
core::Json ToJson(const ArtifactUpload& p);
core::Status FromJson(const core::Json& value, ArtifactUpload& out);

struct AbilityDebugStop {
  std::string debug_id;
};
inline constexpr auto kAbilityDebugStopFields =
    core::Fields<AbilityDebugStop>("AbilityDebugStop", core::Field("debug_id", &AbilityDebugStop::debug_id));
core::Json ToJson(const AbilityDebugStop& p);
core::Status FromJson(const core::Json& value, AbilityDebugStop& out);

}  // namespace talveron::pilotproto
