// The model endpoint flags of agent-probe: with --model-component the probe
// runs its agent on a real model driver instead of the scripted model.
#pragma once

#include <memory>
#include <string>

#include "internal/agent/kernel/chat_model.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace CLI {
class App;
}

namespace talveron::agent_probe {

struct EndpointFlags {
  std::string name = "probe";  // the endpoint's name; its key is read from llm::APIKeyEnv(name)
  std::string component;       // empty: the scripted model
  std::string base_url;
  std::string model;
  std::string options_json;
};

// --model-endpoint, --model-component, --model-base-url, --model and
// --model-options.
void AddEndpointFlags(CLI::App& app, EndpointFlags& flags);

// The endpoint's model wrapped for retry (model::BuildEndpointModel), its
// API key taken from the environment. The key never appears in an error.
core::Result<std::shared_ptr<agent::kernel::ChatModel>> BuildEndpointModel(const core::Context& ctx,
                                                                           const EndpointFlags& flags);

}  // namespace talveron::agent_probe
