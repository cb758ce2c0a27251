/*
 * Builds messages and tool calls with the matching role or type constant set and the fields not
 * passed in left at their defaults.
 */
#include "internal/agent/kernel/message.h"

#include <utility>

namespace talveron::agent::kernel {

Message SystemMessage(std::string content) {
  Message m;
  m.role = kRoleSystem;
  m.content = std::move(content);
  return m;
}

Message UserMessage(std::string content) {
  Message m;
  m.role = kRoleUser;
  m.content = std::move(content);
  return m;
}

Message AssistantMessage(std::string content, std::vector<ToolCall> tool_calls) {
  Message m;
  m.role = kRoleAssistant;
  m.content = std::move(content);
  m.tool_calls = std::move(tool_calls);
  return m;
}

Message ToolMessage(std::string content, std::string tool_call_id, std::string tool_name) {
  Message m;
  m.role = kRoleTool;
  m.content = std::move(content);
  m.tool_call_id = std::move(tool_call_id);
  m.tool_name = std::move(tool_name);
  return m;
}

// The index stays absent, so ConcatMessages keeps such a call whole and does not join it with
// another.
ToolCall FunctionToolCall(std::string id, std::string name, std::string arguments) {
  ToolCall call;
  call.id = std::move(id);
  call.type = kToolCallTypeFunction;
  call.function.name = std::move(name);
  call.function.arguments = std::move(arguments);
  return call;
}

}  // namespace talveron::agent::kernel
