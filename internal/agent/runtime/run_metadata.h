// The activity record of one conversation run, kept while the run goes and
// stored as the assistant message's metadata; and the payload records of
// the run's events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/runtime/model_resolution.h"
#include "pkg/core/fields.h"
#include "pkg/core/json_fwd.h"

namespace talveron::agent::runtime {

// Tool results are kept and published up to this many characters.
inline constexpr size_t kToolResultRuneLimit = 16000;
// The delegated task as logged.
inline constexpr size_t kRunSummaryRuneLimit = 80;

struct UsagePayload {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
};
inline constexpr auto kUsagePayloadFields =
    core::Fields<UsagePayload>("UsagePayload", core::Field("prompt_tokens", &UsagePayload::prompt_tokens),
                               core::Field("completion_tokens", &UsagePayload::completion_tokens),
                               core::Field("total_tokens", &UsagePayload::total_tokens));
core::Json ToJson(const UsagePayload& usage);

// One model turn that produced reasoning.
struct ReasoningRound {
  int turn = 0;  // the kernel's model turn within the current stream segment, from 1
  std::string text;
};
inline constexpr auto kReasoningRoundFields = core::Fields<ReasoningRound>(
    "ReasoningRound", core::Field("turn", &ReasoningRound::turn), core::Field("text", &ReasoningRound::text));
core::Json ToJson(const ReasoningRound& round);

struct ToolActivity {
  std::string call_id;
  std::string agent_id;  // set when a sub-agent made the call
  std::string name;
  std::string arguments;
  std::string status;  // "running" or "done"
  std::string result;
  bool truncated = false;
};
inline constexpr auto kToolActivityFields = core::Fields<ToolActivity>(
    "ToolActivity", core::Field("call_id", &ToolActivity::call_id),
    core::Field("agent_id", &ToolActivity::agent_id).OmitEmpty(), core::Field("name", &ToolActivity::name),
    core::Field("arguments", &ToolActivity::arguments).OmitEmpty(), core::Field("status", &ToolActivity::status),
    core::Field("result", &ToolActivity::result).OmitEmpty(),
    core::Field("truncated", &ToolActivity::truncated).OmitEmpty());
core::Json ToJson(const ToolActivity& tool);

struct DelegationActivity {
  std::string agent_id;
  std::string task;
  std::string text;
  std::string reasoning;
  std::string status;  // "running" or "done"
};
inline constexpr auto kDelegationActivityFields =
    core::Fields<DelegationActivity>("DelegationActivity", core::Field("agent_id", &DelegationActivity::agent_id),
                                     core::Field("task", &DelegationActivity::task).OmitEmpty(),
                                     core::Field("text", &DelegationActivity::text).OmitEmpty(),
                                     core::Field("reasoning", &DelegationActivity::reasoning).OmitEmpty(),
                                     core::Field("status", &DelegationActivity::status));
core::Json ToJson(const DelegationActivity& delegation);

struct RunMetadata {
  std::string started_at;  // RFC 3339 with up to nine fractional digits
  std::string status;      // "running", then the status the store recorded
  int turns = 0;
  std::optional<UsagePayload> usage;
  std::string error;
  std::string reasoning;  // the run's own agent's reasoning, concatenated
  std::vector<ReasoningRound> reasoning_rounds;
  std::string reasoning_effort;
  std::string reasoning_visibility;
  std::optional<ModelResolution> model;
  std::vector<ToolActivity> tools;
  std::vector<DelegationActivity> delegations;
};
inline constexpr auto kRunMetadataFields = core::Fields<RunMetadata>(
    "RunMetadata", core::Field("started_at", &RunMetadata::started_at).OmitEmpty(),
    core::Field("status", &RunMetadata::status), core::Field("turns", &RunMetadata::turns).OmitEmpty(),
    core::Field("usage", &RunMetadata::usage).OmitEmpty(), core::Field("error", &RunMetadata::error).OmitEmpty(),
    core::Field("reasoning", &RunMetadata::reasoning).OmitEmpty(),
    core::Field("reasoning_rounds", &RunMetadata::reasoning_rounds).OmitEmpty(),
    core::Field("reasoning_effort", &RunMetadata::reasoning_effort).OmitEmpty(),
    core::Field("reasoning_visibility", &RunMetadata::reasoning_visibility).OmitEmpty(),
    core::Field("model", &RunMetadata::model).OmitEmpty(), core::Field("tools", &RunMetadata::tools).OmitEmpty(),
    core::Field("delegations", &RunMetadata::delegations).OmitEmpty());
core::Json ToJson(const RunMetadata& metadata);

// "message.done": the end of a run's answer.
struct MessageDonePayload {
  std::string run_id;
  std::string trace_id;
  std::string text;
  int turns = 0;  // always written
  std::optional<UsagePayload> usage;
  std::string error;
  bool cancelled = false;
  std::optional<ModelResolution> model;
};
inline constexpr auto kMessageDonePayloadFields = core::Fields<MessageDonePayload>(
    "MessageDonePayload", core::Field("run_id", &MessageDonePayload::run_id),
    core::Field("trace_id", &MessageDonePayload::trace_id).OmitEmpty(), core::Field("text", &MessageDonePayload::text),
    core::Field("turns", &MessageDonePayload::turns), core::Field("usage", &MessageDonePayload::usage).OmitEmpty(),
    core::Field("error", &MessageDonePayload::error).OmitEmpty(),
    core::Field("cancelled", &MessageDonePayload::cancelled).OmitEmpty(),
    core::Field("model", &MessageDonePayload::model).OmitEmpty());
core::Json ToJson(const MessageDonePayload& payload);

// A tool result bounded to kToolResultRuneLimit characters, and whether it
// was cut.
struct BoundedResult {
  std::string text;
  bool truncated = false;
};
BoundedResult BoundedToolResult(std::string_view result);

}  // namespace talveron::agent::runtime
