/*
 * Turns endpoint settings into a ready chat model. BuildEndpointModel copies the settings into an
 * llm::Provider and parses the options, NewChatModel picks the driver by Component, and the
 * driver's function checks its required fields, fills a config, applies the options and creates
 * the client. Wrappers go on from the inside out: continuation around the Claude or OpenAI client,
 * then retry around whichever model came back.
 */
#include "internal/agent/model/new_chat_model.h"

#include <fmt/format.h>

#include "internal/agent/kernel/mock_chat_model.h"
#include "internal/agent/model/auto_continue.h"
#include "internal/agent/model/claude_model.h"
#include "internal/agent/model/openai_model.h"
#include "internal/agent/model/options.h"
#include "internal/agent/model/safe_retry.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::agent::model {

namespace {

// Names the environment variable that llm::APIKeyEnv derives from the endpoint's name, so the user
// sees which one to set.
core::Error MissingKey(const std::string& name) {
  return core::Error::New(
      fmt::format("模型端点 {} 缺少 API key：请设置环境变量 {}", core::Quote(name), llm::APIKeyEnv(name)));
}

}  // namespace

core::Result<std::shared_ptr<kernel::ChatModel>> NewClaudeModel(const core::Context&, const std::string& api_key,
                                                                const llm::Provider& provider) {
  // The key and model are required here, but an empty base_url is passed on to the config, unlike
  // in NewOpenAIModel.
  if (api_key.empty()) return core::Fail(MissingKey(provider.Name));
  if (provider.Model.empty()) return core::Fail(fmt::format("模型端点 {} 缺少 model", core::Quote(provider.Name)));
  ClaudeConfig config;
  config.endpoint_name = provider.Name;
  config.api_key = api_key;
  config.model = provider.Model;
  // Set before ApplyClaudeOptions, so the default is in place when the options are applied.
  config.max_tokens = kClaudeDefaultMaxTokens;
  config.base_url = provider.BaseURL;
  if (auto applied = ApplyClaudeOptions(config, provider); !applied) return core::Fail(applied.error());
  auto client = ClaudeChatModel::New(std::move(config));
  if (!client) {
    return core::Fail(core::Error::Wrap(fmt::format("构建模型端点 {} 的 Claude 模型失败", core::Quote(provider.Name)),
                                        client.error()));
  }
  return WithAutoContinuation(std::move(*client), provider.Name);
}

core::Result<std::shared_ptr<kernel::ChatModel>> NewOpenAIModel(const core::Context&, const std::string& api_key,
                                                                const llm::Provider& provider) {
  // A missing base_url is reported ahead of a missing key. The model name is not checked in this
  // function.
  if (provider.BaseURL.empty()) {
    return core::Fail(fmt::format("模型端点 {} 缺少 base_url", core::Quote(provider.Name)));
  }
  if (api_key.empty()) return core::Fail(MissingKey(provider.Name));
  OpenAIConfig config;
  config.endpoint_name = provider.Name;
  config.api_key = api_key;
  config.base_url = provider.BaseURL;
  config.model = provider.Model;
  config.timeout = std::chrono::seconds(kDefaultTimeoutSeconds);
  if (auto applied = ApplyOptions(config, provider); !applied) return core::Fail(applied.error());
  // Filled in after ApplyOptions and only where no limit is set by then, so a limit taken from the
  // options is kept.
  if (!config.max_tokens) config.max_tokens = kOpenAIDefaultMaxTokens;
  auto client = OpenAIChatModel::New(std::move(config));
  if (!client) {
    return core::Fail(
        core::Error::Wrap(fmt::format("构建模型端点 {} 的内核模型失败", core::Quote(provider.Name)), client.error()));
  }
  return WithAutoContinuation(std::move(*client), provider.Name);
}

// Component is compared exactly, so "OpenAI" or an empty string ends in the unknown-driver error.
// The mock is chosen before any key, URL or model check and therefore needs none of them.
core::Result<std::shared_ptr<kernel::ChatModel>> NewChatModel(const core::Context& ctx, const std::string& api_key,
                                                              const llm::Provider& provider) {
  if (provider.Component == "mock") return std::shared_ptr<kernel::ChatModel>(kernel::NewMockChatModel());
  if (provider.Component == "claude") return NewClaudeModel(ctx, api_key, provider);
  if (provider.Component == "openai") return NewOpenAIModel(ctx, api_key, provider);
  return core::Fail(fmt::format("模型端点 {} 的驱动 {} 未知：当前支持 {} / {} / {}", core::Quote(provider.Name),
                                core::Quote(provider.Component), core::Quote("openai"), core::Quote("claude"),
                                core::Quote("mock")));
}

core::Result<std::shared_ptr<kernel::ChatModel>> BuildEndpointModel(const core::Context& ctx,
                                                                    const EndpointSettings& endpoint,
                                                                    RetryPause& retry_pause) {
  llm::Provider provider;
  provider.Name = endpoint.name;
  provider.Service = endpoint.name;
  provider.Component = endpoint.component;
  provider.BaseURL = endpoint.base_url;
  provider.Model = endpoint.model;
  // Blank text means no options and leaves provider.Options at its default. Otherwise the text
  // must parse to an object: "{}" passes, while "[]" is valid JSON but still refused.
  if (!core::TrimSpace(endpoint.options_json).empty()) {
    auto options = core::Parse(endpoint.options_json);
    if (!options || !options->is_object()) {
      return core::Fail(fmt::format("模型端点 {} 的 options 不是 JSON 对象", core::Quote(endpoint.name)));
    }
    provider.Options = std::move(*options);
  }
  auto model = NewChatModel(ctx, endpoint.api_key, provider);
  if (!model) return core::Fail(model.error());
  // Retry is the outermost layer, so it sees the model with continuation already applied; the mock
  // gets it too. Callers of NewChatModel directly get a model without this layer.
  return WithSafeRetry(std::move(*model), retry_pause);
}

}  // namespace talveron::agent::model
