// The JSON form of the message record (keys and omit rules in message.h).
//
// This is the form the store keeps chat and context messages in; reading is
// lenient (unknown keys ignored, null leaves a field empty) and fails only
// on a value of the wrong type.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/agent/kernel/message.h"
#include "pkg/core/error.h"

namespace talveron::agent::kernel {

nlohmann::ordered_json MessageToJson(const Message& message);
nlohmann::ordered_json MessagesToJson(const std::vector<Message>& messages);
nlohmann::ordered_json ToolCallToJson(const ToolCall& call);

core::Status MessageFromJson(const nlohmann::ordered_json& value, Message& out);
core::Status MessagesFromJson(const nlohmann::ordered_json& value, std::vector<Message>& out);
core::Status ToolCallFromJson(const nlohmann::ordered_json& value, ToolCall& out);

// Compact JSON text.
std::string MarshalMessage(const Message& message);
core::Result<Message> UnmarshalMessage(std::string_view text);

}  // namespace talveron::agent::kernel
