// What a run reports, one event at a time.
#pragma once

#include <any>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/kernel/message.h"
#include "internal/agent/kernel/stream_reader.h"
#include "pkg/core/error.h"

namespace talveron::agent::framework {

// A point at which a run stopped: the key of its resume data and the
// information the tool attached (interrupt.h).
struct InterruptPoint {
  std::string id;
  std::any info;
};

// A message the agent (or a sub-agent) produced: an assistant answer or a
// tool result, whole or as a stream of fragments. A reader of the event
// reads the stream or closes it.
struct MessageOutput {
  std::string role;       // kernel::kRoleAssistant or kernel::kRoleTool
  std::string tool_name;  // tool results: the model-side tool name
  std::optional<kernel::Message> message;
  std::optional<kernel::StreamReader<kernel::Message>> stream;
};

// One event of a run. Exactly one of err, interrupt and output is set.
struct AgentEvent {
  std::string agent_name;  // the agent that produced it (a sub-agent's name for passed-through events)
  std::optional<core::Error> err;
  // The run stopped: the root-cause points (for an interrupted sub-agent,
  // the sub-agent's points), in call order.
  std::optional<std::vector<InterruptPoint>> interrupt;
  std::optional<MessageOutput> output;
};

}  // namespace talveron::agent::framework
