/*
 * Assembles a runnable agent from one configuration record. BuildChatAgent checks the
 * configuration, builds the middleware chain and creates the framework agent; BuildAgent calls it
 * first and then adds what the Runner needs: a checkpoint store, the map from delegation tools to
 * agent names, and a tracer. Checkpoint store and tracer are filled in only when the store areas
 * are set. The first error ends the build and is returned.
 */
#include "internal/agent/runner/build_agent.h"

#include <utility>

#include "internal/agent/runner/agent_tool_marker.h"
#include "internal/agent/runner/middleware_stack.h"
#include "internal/agent/runner/run_checkpoint_store.h"
#include "internal/agent/runner/safe_tool_name.h"
#include "internal/agent/runner/trace_handler.h"
#include "pkg/log/log.h"

namespace talveron::agent::runner {
namespace {

class DiscardWriter final : public log::Writer {
 public:
  void Write(std::string_view line) override { (void)line; }
};

// The pointer is borrowed from the tool, and null when the tool does not also derive from
// AgentToolMarker.
const AgentToolMarker* DelegationOf(const std::shared_ptr<framework::Tool>& tool) {
  return dynamic_cast<const AgentToolMarker*>(tool.get());
}

}  // namespace

std::string AgentName(const AgentConfig& config) {
  return config.name.empty() ? std::string(kDefaultAgentName) : config.name;
}

log::Logger AgentLogger(const AgentConfig& config) {
  if (config.logger) return *config.logger;
  return log::Logger::New(log::Level::kError, std::make_shared<DiscardWriter>());
}

core::Result<std::shared_ptr<framework::Agent>> BuildChatAgent(const core::Context& ctx, const AgentConfig& config) {
  if (!config.model) return core::Fail("AgentConfig.Model 不能为空");
  // Once this check has passed, a set store implies a configured logger, so the tracer in
  // BuildAgent does not end up with AgentLogger's discarding one.
  if (config.store && !config.logger) return core::Fail("AgentConfig.Store 非空时 Logger 必填（TraceHandler 依赖）");
  auto links = BuildMiddlewareStack(ctx, config);
  if (!links) return core::Fail(links.error());

  framework::AgentConfig agent;
  agent.name = AgentName(config);
  agent.description = config.description;
  agent.model = config.model;
  agent.tools = config.tools;
  for (const auto& [name, on] : config.return_directly) {
    if (on) agent.return_directly.insert(SafeToolName(name));
  }
  for (const auto& tool : config.tools) {
    if (DelegationOf(tool)) agent.emit_internal_events = true;
  }
  agent.max_iterations = config.max_turns > 0 ? config.max_turns : kDefaultMaxTurns;
  agent.middlewares = std::move(*links);
  auto built = framework::NewAgent(std::move(agent));
  if (!built) return core::Fail(core::Error::Wrap("构建 ChatModelAgent 失败", built.error()));
  return built;
}

core::Result<std::shared_ptr<Runner>> BuildAgent(const core::Context& ctx, const AgentConfig& config) {
  auto agent = BuildChatAgent(ctx, config);
  if (!agent) return core::Fail(agent.error());
  std::shared_ptr<framework::CheckpointStore> checkpoints;
  // The store tests true only when every area and the clock are set, so runs here and spans,
  // metering and clock below can be dereferenced without checks of their own.
  if (config.store) checkpoints = NewRunCheckpointStore(*config.store.runs);

  std::map<std::string, std::string> sub_agent_tools;
  // BuildChatAgent copied the tools, so config still holds them. If two delegation tools share a
  // name, the later one's agent name wins.
  for (const auto& tool : config.tools) {
    if (const AgentToolMarker* delegation = DelegationOf(tool)) {
      sub_agent_tools[delegation->DelegationToolName()] = delegation->SubAgentName();
    }
  }
  RunTracer tracer;
  if (config.store) {
    tracer =
        NewRunTracer(*config.store.spans, *config.store.metering, AgentLogger(config),
                     TraceOptions{"", AgentName(config), config.role, config.purpose, config.model_name, config.price},
                     *config.store.clock);
  }
  return std::make_shared<Runner>(std::move(*agent), std::move(checkpoints), std::move(sub_agent_tools),
                                  std::move(tracer));
}

}  // namespace talveron::agent::runner
