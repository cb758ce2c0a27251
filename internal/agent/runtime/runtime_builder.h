// Building the agent runtime of a team member for a conversation: the
// endpoint the conversation resolved for the member, the reasoning effort
// of the run, the chat model (wrapped for safe retry) and the kernel agent.
//
// Agents are built without tools for now: the session toolchain, the
// sub-agent delegation tools, the skill reader and the project workspace
// are added by the team and toolchain assembly.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/kernel/chat_model.h"
#include "internal/agent/profile/profile.h"
#include "internal/agent/runtime/hooks.h"
#include "internal/agent/runtime/model_selector.h"
#include "internal/agent/runtime/session_runtime.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/llm/llm.h"
#include "pkg/log/log.h"

namespace talveron::store {
class Store;
}

namespace talveron::agent::runtime {

// The model drivers' constructor (internal/agent/model).
ModelBuilder DefaultModelBuilder();

class RuntimeBuilder {
 public:
  // store and registry must outlive the builder.
  RuntimeBuilder(store::Store& store, llm::Registry& registry, ModelBuilder build_model, log::Logger logger);

  const ModelSelector& Selector() const { return selector_; }

  // The runtime of agent_id in the conversation with a copy of profile.
  // An effort override applies when effort_override has a first element
  // that is neither empty nor "inherit": the endpoint's "reasoning_effort"
  // option becomes it (removed for "auto") and so does the profile copy's
  // effort. Fails with the resolution's, the model builder's or the
  // kernel's error.
  core::Result<std::shared_ptr<const SessionRuntime>> Build(const core::Context& ctx, const std::string& session_id,
                                                            const std::string& agent_id,
                                                            const profile::Profile& profile,
                                                            const std::vector<std::string>& effort_override) const;

 private:
  store::Store& store_;
  llm::Registry& registry_;
  ModelSelector selector_;
  ModelBuilder build_model_;
  log::Logger logger_;
  std::shared_ptr<log::Logger> agent_logger_;
};

}  // namespace talveron::agent::runtime
