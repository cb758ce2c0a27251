// The option rules of the model endpoints: which keys each driver takes in
// the options map of its endpoint and what they must hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/agent/model/client_config.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"
#include "pkg/llm/llm.h"

namespace talveron::agent::model {

// Applies the option rules of the component to a blank client configuration
// and returns the first error: for "claude" and "openai"; every other
// component (including "mock") takes any options. Neither the key nor the
// model nor the base URL is checked.
core::Status ValidateOptions(std::string_view component, std::string_view endpoint_name, const core::Json& options);

// The options of a "claude" endpoint: "max_tokens" (an integer above 0)
// and "temperature" (a number); any other key fails.
core::Status ApplyClaudeOptions(ClaudeConfig& config, const llm::Provider& provider);
// The options of an "openai" endpoint: "max_tokens" (any integer),
// "temperature" (a number), "timeout_seconds" (an integer above 0) and
// "reasoning_effort" ("low", "medium" or "high"); any other key fails.
core::Status ApplyOptions(OpenAIConfig& config, const llm::Provider& provider);

// An option value as an integer: an integer as it is, a real that is a
// whole number in range; anything else fails naming the value (a real) or
// its type.
core::Result<int64_t> ToInt(std::string_view endpoint_name, std::string_view key, const core::Json& value);
// An option value as a number: an integer or a real; anything else fails
// naming its type.
core::Result<double> ToFloat64(std::string_view endpoint_name, std::string_view key, const core::Json& value);

// The type name of an option value in messages: "string", "bool", "<nil>",
// "int", "float64", "list", "map" ("uint64" for an integer too large for a
// signed 64-bit one).
std::string OptionTypeName(const core::Json& value);

}  // namespace talveron::agent::model
