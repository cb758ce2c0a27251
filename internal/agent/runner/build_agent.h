// Building an agent and its Runner from an AgentConfig.
#pragma once

#include <memory>

#include "internal/agent/framework/agent.h"
#include "internal/agent/runner/agent_config.h"
#include "internal/agent/runner/runner.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::agent::runner {

// The framework agent alone (also used for the agents behind delegation
// tools). Fails, in this order:
//   no model                    "AgentConfig.Model 不能为空"
//   a store without a logger    "AgentConfig.Store 非空时 Logger 必填（TraceHandler 依赖）"
//   a link cannot be built      the chain's error (middleware_stack.h)
//   the framework refuses       "构建 ChatModelAgent 失败: <cause>"
// The middleware chain: BuildMiddlewareStack (middleware_stack.h).
// The agent is named AgentName(config); its iteration limit is max_turns,
// or 20 when that is zero or negative; return_directly's true entries are
// taken by their model-side names (SafeToolName); it passes sub-agent
// events on exactly when a tool is a delegation tool (AgentToolMarker).
core::Result<std::shared_ptr<framework::Agent>> BuildChatAgent(const core::Context& ctx, const AgentConfig& config);

// The agent and its Runner: streaming on; with a store, runs are saved in
// their run session when they stop at an interrupt (the checkpoint
// identifier is the run session's identifier), otherwise they cannot be
// resumed; and every run is traced in the store (trace_handler.h) with the
// agent's name, role, purpose, model name and prices. Delegation tools of
// config.tools are mapped to their agents' names.
core::Result<std::shared_ptr<Runner>> BuildAgent(const core::Context& ctx, const AgentConfig& config);

}  // namespace talveron::agent::runner
