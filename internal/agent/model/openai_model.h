// The OpenAI-compatible chat completions client ("openai"): streamed
// answers with text, reasoning ("reasoning_content" or "reasoning") and
// tool-call deltas, and the usage of the final chunk.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/kernel/chat_model.h"
#include "internal/agent/model/client_config.h"

namespace talveron::agent::model {

class OpenAIChatModel final : public kernel::ChatModel {
 public:
  // Fails when the base URL is not an http or https address.
  static core::Result<std::shared_ptr<OpenAIChatModel>> New(OpenAIConfig config);

  // The streamed answer joined into one message.
  core::Result<kernel::Message> Generate(const core::Context& ctx, const std::vector<kernel::Message>& messages,
                                         const kernel::CallOptions& options) override;
  core::Result<kernel::StreamReader<kernel::Message>> Stream(const core::Context& ctx,
                                                             const std::vector<kernel::Message>& messages,
                                                             const kernel::CallOptions& options) override;
  std::string GetType() const override { return "OpenAI"; }

  const OpenAIConfig& Config() const { return config_; }

 private:
  explicit OpenAIChatModel(OpenAIConfig config) : config_(std::move(config)) {}
  OpenAIConfig config_;
};

// The JSON body of a streamed chat completions request.
core::Result<std::string> OpenAIRequestBody(const OpenAIConfig& config, const std::vector<kernel::Message>& messages,
                                            const kernel::CallOptions& options);

}  // namespace talveron::agent::model
