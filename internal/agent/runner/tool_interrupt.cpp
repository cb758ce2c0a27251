/*
 * Hands a tool call's interrupt and its resume question straight to the agent framework and keeps
 * no state itself.
 */
#include "internal/agent/runner/tool_interrupt.h"

#include <utility>

namespace talveron::agent::runner {

core::Error InterruptToolCall(const core::Context& ctx, std::any info) {
  return framework::Interrupt(ctx, std::move(info));
}

bool ToolCallWasInterrupted(const core::Context& ctx) { return framework::ToolResumeOf(ctx).was_interrupted; }

}  // namespace talveron::agent::runner
