// The interface through which other subsystems intercept an agent's tool
// calls: the approval gate (the Safety slot of AgentConfig) and the tool
// policies of the agent runtime. The guard links of the middleware chain
// (guard_links.h) put every tool call to their guard.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::agent::runner {

// One tool call as a guard sees it.
struct ToolCallMeta {
  // The dotted tool name ("robot.run") when the tool is known by one, else
  // the name the model used.
  std::string name;
  std::string call_id;  // the model's identifier of the call
};

// The rest of the chain and then the tool itself: (context, argument JSON
// text) -> result text.
using ToolCallEndpoint = std::function<core::Result<std::string>(const core::Context& ctx, std::string_view arguments)>;

// Guards are called for many calls at once and must be safe for that.
class ToolCallGuard {
 public:
  virtual ~ToolCallGuard() = default;

  // May answer by itself without calling next, call next with the same or
  // other arguments, or return an error (the approval gate returns the
  // interrupt signal this way: tool_interrupt.h).
  virtual core::Result<std::string> WrapToolCall(const core::Context& ctx, const ToolCallMeta& meta,
                                                 std::string_view arguments, const ToolCallEndpoint& next) = 0;
};

}  // namespace talveron::agent::runner
