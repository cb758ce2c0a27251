// An agent run inside a tool call.
//
// Invoked with argument text, the tool runs the agent with one user message
// holding that text and returns the agent's final answer (or its
// return-directly tool's result). When the calling agent passes internal
// events on (AgentConfig::emit_internal_events), the inner agent's events
// join the caller's, marked with the inner agent's name. A failing inner
// run is the tool's error. An inner run that stops at interrupts makes the
// tool return an interrupt signal that carries the inner state: the calling
// run stops too, with the inner points as its root causes, and keeps the
// inner state in its own checkpoint; when the calling run is resumed, the
// re-run tool call resumes the inner agent with the same resume data.
// Inner events that arrive after the tool call returned (an inner run a
// caller gave up on) are dropped.
#pragma once

#include <memory>

#include "internal/agent/framework/agent.h"
#include "internal/agent/framework/tool.h"
#include "internal/agent/kernel/tool_info.h"

namespace talveron::agent::framework {

// info is what the calling model is shown (name, description, parameters).
std::shared_ptr<Tool> NewAgentTool(std::shared_ptr<const Agent> agent, kernel::ToolInfo info);

}  // namespace talveron::agent::framework
