/*
 * Turns the run's records into JSON through the field tables declared beside their structs, and
 * bounds tool results by character count.
 */
#include "internal/agent/runtime/run_metadata.h"

#include "internal/agent/framework/text_cut.h"
#include "pkg/core/json.h"

namespace talveron::agent::runtime {

core::Json ToJson(const UsagePayload& usage) { return kUsagePayloadFields.ToJson(usage); }
core::Json ToJson(const ReasoningRound& round) { return kReasoningRoundFields.ToJson(round); }
core::Json ToJson(const ToolActivity& tool) { return kToolActivityFields.ToJson(tool); }
core::Json ToJson(const DelegationActivity& delegation) { return kDelegationActivityFields.ToJson(delegation); }
core::Json ToJson(const RunMetadata& metadata) { return kRunMetadataFields.ToJson(metadata); }
core::Json ToJson(const MessageDonePayload& payload) { return kMessageDonePayloadFields.ToJson(payload); }

BoundedResult BoundedToolResult(std::string_view result) {
  // The limit counts characters, not bytes: 16000 three-byte characters pass whole at 48000 bytes,
  // while one more leaves the prefix shorter than the input, which sets truncated.
  std::string_view prefix = framework::PrefixOfChars(result, kToolResultRuneLimit);
  return BoundedResult{std::string(prefix), prefix.size() < result.size()};
}

}  // namespace talveron::agent::runtime
