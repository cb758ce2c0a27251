// The Anthropic Messages API client ("claude"): streamed answers with text,
// thinking and tool-use deltas. Stop reasons are given in the kernel's
// words: "end_turn" and "stop_sequence" as "stop", "max_tokens" as
// "length", "tool_use" as "tool_calls"; others as the API names them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/kernel/chat_model.h"
#include "internal/agent/model/client_config.h"

namespace talveron::agent::model {

// The API version the client speaks.
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

class ClaudeChatModel final : public kernel::ChatModel {
 public:
  // Fails when the base URL is given and not an http or https address.
  static core::Result<std::shared_ptr<ClaudeChatModel>> New(ClaudeConfig config);

  // The streamed answer joined into one message.
  core::Result<kernel::Message> Generate(const core::Context& ctx, const std::vector<kernel::Message>& messages,
                                         const kernel::CallOptions& options) override;
  core::Result<kernel::StreamReader<kernel::Message>> Stream(const core::Context& ctx,
                                                             const std::vector<kernel::Message>& messages,
                                                             const kernel::CallOptions& options) override;
  std::string GetType() const override { return "Claude"; }

  const ClaudeConfig& Config() const { return config_; }

 private:
  explicit ClaudeChatModel(ClaudeConfig config) : config_(std::move(config)) {}
  ClaudeConfig config_;
};

// The JSON body of a streamed Messages API request. System messages become
// the system text; tool results become user turns of tool_result blocks;
// neighbouring turns of one role are merged, as the API wants turns to
// alternate; reasoning of earlier answers is not sent back.
core::Result<std::string> ClaudeRequestBody(const ClaudeConfig& config, const std::vector<kernel::Message>& messages,
                                            const kernel::CallOptions& options);

}  // namespace talveron::agent::model
