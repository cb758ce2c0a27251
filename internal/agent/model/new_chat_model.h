// Building the chat model of a model endpoint.
//
// "mock" is the scripted model (a fresh one per call, reading
// TALVERON_MOCK_SCRIPT), returned unwrapped; "claude" and "openai" are the
// provider clients, each wrapped for continuation.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/agent/kernel/chat_model.h"
#include "internal/agent/model/retry_pause.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"
#include "pkg/llm/llm.h"

namespace talveron::agent::model {

// The endpoint's model, given the key the registry found for it (empty when
// none). Fails naming the endpoint: an unknown component, a missing key,
// model or base URL, a faulty option, or a client that cannot be built.
core::Result<std::shared_ptr<kernel::ChatModel>> NewChatModel(const core::Context& ctx, const std::string& api_key,
                                                              const llm::Provider& provider);

// "claude": key and model required, options by ApplyClaudeOptions.
core::Result<std::shared_ptr<kernel::ChatModel>> NewClaudeModel(const core::Context& ctx, const std::string& api_key,
                                                                const llm::Provider& provider);
// "openai": base URL and key required, options by ApplyOptions.
core::Result<std::shared_ptr<kernel::ChatModel>> NewOpenAIModel(const core::Context& ctx, const std::string& api_key,
                                                                const llm::Provider& provider);

// An endpoint described by its parts, for programs that take them from
// their command line.
struct EndpointSettings {
  std::string name = "model";  // the endpoint's name in messages
  std::string component;       // "mock", "claude" or "openai"
  std::string base_url;
  std::string model;
  std::string options_json;  // a JSON object of driver options; empty: none
  std::string api_key;
};

// NewChatModel of the described endpoint, wrapped for retry as the agent
// runtime wraps the models of its runs, pausing through retry_pause (which
// must outlive the model). Fails when options_json is not a JSON object,
// and as NewChatModel.
core::Result<std::shared_ptr<kernel::ChatModel>> BuildEndpointModel(const core::Context& ctx,
                                                                    const EndpointSettings& endpoint,
                                                                    RetryPause& retry_pause);

}  // namespace talveron::agent::model
