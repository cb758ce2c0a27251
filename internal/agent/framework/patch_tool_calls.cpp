/*
 * Completes a message history before a model call by inserting placeholder results for unanswered
 * tool calls. A read-only scan first decides whether anything is missing; only then is the list
 * rebuilt in one forward pass and put back into the state. Both passes match by call id within the
 * unbroken run of tool messages right behind the assistant message.
 */
#include "internal/agent/framework/patch_tool_calls.h"

#include <set>
#include <utility>
#include <vector>

namespace talveron::agent::framework {
namespace {

class PatchToolCallsMiddleware final : public Middleware {
 public:
  core::Status BeforeModel(core::Context& ctx, ModelState& state) override {
    (void)ctx;
    if (!Missing(state.messages)) return core::Ok();
    std::vector<kernel::Message> patched;
    patched.reserve(state.messages.size() + 1);
    auto& messages = state.messages;
    // No increment here: the body moves i past one message and, if that asked for tools, past its
    // results too.
    for (std::size_t i = 0; i < messages.size();) {
      const bool asks = messages[i].role == kernel::kRoleAssistant && !messages[i].tool_calls.empty();
      // Copied before the next statement moves the message away, because the calls are compared
      // with the results afterwards.
      const std::vector<kernel::ToolCall> calls = asks ? messages[i].tool_calls : std::vector<kernel::ToolCall>{};
      patched.push_back(std::move(messages[i++]));
      if (!asks) continue;
      std::set<std::string> answered;
      while (i < messages.size() && messages[i].role == kernel::kRoleTool) {
        answered.insert(messages[i].tool_call_id);
        patched.push_back(std::move(messages[i++]));
      }
      // With calls a and b, a result for a and then a user message, the order becomes assistant,
      // result a, placeholder b, user.
      for (const auto& call : calls) {
        if (answered.contains(call.id)) continue;
        patched.push_back(kernel::ToolMessage(PlaceholderToolResult(call.function.name), call.id, call.function.name));
      }
    }
    messages = std::move(patched);
    return core::Ok();
  }

 private:
  // Whether any call lacks its result, so that a sound history is not
  // copied before every model call.
  static bool Missing(const std::vector<kernel::Message>& messages) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (messages[i].role != kernel::kRoleAssistant || messages[i].tool_calls.empty()) continue;
      std::set<std::string> answered;
      // Ends at the first message of another role, so a result further down does not count as an
      // answer.
      for (std::size_t j = i + 1; j < messages.size() && messages[j].role == kernel::kRoleTool; ++j) {
        answered.insert(messages[j].tool_call_id);
      }
      for (const auto& call : messages[i].tool_calls) {
        if (!answered.contains(call.id)) return true;
      }
    }
    return false;
  }
};

}  // namespace

std::string PlaceholderToolResult(std::string_view tool_name) {
  return "工具 " + std::string(tool_name) + " 的调用没有结果：运行在该调用完成前已中断。如仍需要，请重新调用。";
}

std::shared_ptr<Middleware> NewPatchToolCallsMiddleware() { return std::make_shared<PatchToolCallsMiddleware>(); }

}  // namespace talveron::agent::framework
