/*
 * Wraps an agent as a tool, so that one agent's model can start a run of another with a tool call.
 * InvokableRun reads from the call's context where inner events go and whether this is a re-run,
 * runs or resumes the agent, and turns the outcome into a result or an error.
 */
#include "internal/agent/framework/agent_tool.h"

#include <utility>

#include "internal/agent/framework/call_context.h"

namespace talveron::agent::framework {
namespace {

class AgentTool final : public Tool {
 public:
  AgentTool(std::shared_ptr<const Agent> agent, kernel::ToolInfo info)
      : agent_(std::move(agent)), info_(std::move(info)) {}

  kernel::ToolInfo Info(const core::Context& ctx) const override {
    (void)ctx;
    return info_;
  }

  core::Result<std::string> InvokableRun(const core::Context& ctx, std::string_view arguments) override {
    const detail::CallEvents* events = detail::CallEventsOf(ctx);
    const bool streaming = events && events->streaming;
    // Inner events go to the caller's sink when it takes them; otherwise
    // they are dropped (their streams closed unread).
    EventSink sink = [events](AgentEvent event) {
      return events && events->sink ? events->sink(std::move(event)) : true;
    };

    RunOutcome out;
    const detail::CallResume* resume = detail::CallResumeOf(ctx);
    // Both the resumed mark and a nested state are needed to continue; otherwise the arguments
    // start a fresh run. Resume takes the state by value, so the one held by the context stays
    // intact.
    if (resume && resume->resumed && resume->nested) {
      out = agent_->Resume(ctx, *resume->nested, resume->data, streaming, sink);
    } else {
      out = agent_->Run(ctx, {kernel::UserMessage(std::string(arguments))}, streaming, sink);
    }
    switch (out.kind) {
      case RunOutcome::Kind::kDone:
        return std::move(out.final_text);
      case RunOutcome::Kind::kInterrupted:
        return core::Fail(detail::NestedInterrupt(std::move(out.state)));
      case RunOutcome::Kind::kFailed:
        break;
    }
    return core::Fail(*out.err);
  }

 private:
  std::shared_ptr<const Agent> agent_;
  kernel::ToolInfo info_;
};

}  // namespace

std::shared_ptr<Tool> NewAgentTool(std::shared_ptr<const Agent> agent, kernel::ToolInfo info) {
  return std::make_shared<AgentTool>(std::move(agent), std::move(info));
}

}  // namespace talveron::agent::framework
