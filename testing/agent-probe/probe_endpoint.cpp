/*
 * Binds the model endpoint flags to an EndpointFlags, then copies that struct into endpoint
 * settings and builds a chat model from them. CLI11 keeps references to the fields and fills them
 * during the parse, so flags must outlive the app's parse, and BuildEndpointModel must run after
 * it.
 */
#include "testing/agent-probe/probe_endpoint.h"

#include <CLI/CLI.hpp>

#include "internal/agent/model/new_chat_model.h"
#include "internal/agent/model/retry_pause.h"
#include "pkg/core/env.h"
#include "pkg/llm/llm.h"

namespace talveron::agent_probe {

void AddEndpointFlags(CLI::App& app, EndpointFlags& flags) {
  app.add_option("--model-endpoint", flags.name,
                 "endpoint name (messages; API key from TALVERON_LLM_API_KEY_<NAME>), default probe");
  app.add_option("--model-component", flags.component, "model driver: openai, claude or mock (default: scripted)");
  app.add_option("--model-base-url", flags.base_url, "the provider's base URL");
  app.add_option("--model", flags.model, "the provider's model name");
  app.add_option("--model-options", flags.options_json, "driver options as a JSON object");
}

core::Result<std::shared_ptr<agent::kernel::ChatModel>> BuildEndpointModel(const core::Context& ctx,
                                                                           const EndpointFlags& flags) {
  agent::model::EndpointSettings endpoint;
  endpoint.name = flags.name;
  endpoint.component = flags.component;
  endpoint.base_url = flags.base_url;
  endpoint.model = flags.model;
  endpoint.options_json = flags.options_json;
  // The variable's name follows from the endpoint's name, so --model-endpoint also selects which
  // key is read; no flag carries the key itself.
  endpoint.api_key = core::env::Get(llm::APIKeyEnv(flags.name));
  // The probe is a program of its own: its retries pause in real time.
  return agent::model::BuildEndpointModel(ctx, endpoint, agent::model::RealRetryPause());
}

}  // namespace talveron::agent_probe
