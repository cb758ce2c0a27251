// The run events a Runner hands its caller (runner.h).
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/error.h"

namespace talveron::agent::runner {

enum class EventKind : int {
  kTextDelta = 1,       // Text, Turns: a piece of the answer outside think tags
  kReasoningDelta = 2,  // Text, Turns (AgentID from a sub-agent): think-tag text or the reasoning field
  kToolCall = 3,        // ToolName, CallID, Arguments (AgentID from a sub-agent)
  kToolResult = 4,      // ToolName, CallID, Text (AgentID from a sub-agent)
  kDone = 5,            // Turns, Usage: the run ended normally; last event
  kError = 6,           // Err
  kInterrupted = 7,     // Interrupts, Turns, Usage: the run stopped and was saved; last event
  kSubAgentDelta = 8,   // AgentID, Text, Turns: a piece of a sub-agent's answer
  kSubAgentResult = 9,  // AgentID, Task, Text: the result of a delegation call
};

// Token counts as the model reports them.
struct Usage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;

  void Add(int64_t prompt, int64_t completion, int64_t total) {
    prompt_tokens += prompt;
    completion_tokens += completion;
    total_tokens += total;
  }
  bool operator==(const Usage&) const = default;
};

// One point a run stopped at: the key of its resume data and what the tool
// attached (for approvals the approval gate's information).
struct Interrupt {
  std::string id;
  std::any info;
};

// A field a kind does not set is empty or zero.
struct Event {
  EventKind kind = EventKind::kTextDelta;
  std::string text;
  std::string tool_name;  // the model-side name
  std::string call_id;
  std::string arguments;  // as the model wrote them
  std::string agent_id;   // the sub-agent's name
  std::string task;
  // Kinds 1, 2, 8: the number of the agent's model call in this stream,
  // from 1. Kinds 5, 7: the number of the agent's assistant messages.
  int turns = 0;
  Usage usage;
  std::vector<Interrupt> interrupts;
  std::optional<core::Error> err;
};

}  // namespace talveron::agent::runner
