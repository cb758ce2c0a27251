// What the two provider clients are given.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "pkg/core/timeutil.h"

namespace talveron::agent::model {

// The Anthropic Messages API client ("claude").
struct ClaudeConfig {
  std::string endpoint_name;  // named in errors
  std::string api_key;
  std::string model;
  std::string base_url;  // empty: kClaudeDefaultBaseURL
  int64_t max_tokens = 4096;
  std::optional<float> temperature;
};

// The OpenAI-compatible chat completions client ("openai").
struct OpenAIConfig {
  std::string endpoint_name;  // named in errors
  std::string api_key;
  std::string base_url;
  std::string model;  // passed on as it is, also when empty
  // Bounds the whole exchange, the reading of the streamed answer included.
  core::Duration timeout = std::chrono::seconds(300);
  std::optional<int64_t> max_tokens;  // set to 16384 when no option sets it
  std::optional<float> temperature;
  std::optional<std::string> reasoning_effort;  // "low", "medium" or "high"
};

inline constexpr std::string_view kClaudeDefaultBaseURL = "https://api.anthropic.com";
inline constexpr int64_t kClaudeDefaultMaxTokens = 4096;
inline constexpr int64_t kOpenAIDefaultMaxTokens = 16384;
inline constexpr int kDefaultTimeoutSeconds = 300;

}  // namespace talveron::agent::model
