// "interaction.ask": an agent that cannot go on without the user's decision
// asks a structured question. The question is stored as a pending
// interaction and the run ends its turn; once the user answers or cancels,
// a new run of the same agent continues with the question and its outcome.
//
// Result data: {"interaction_id","status","action":"wait_for_user_answer"}.
// Refusals (never retryable), in the order they are checked:
//   INTERACTION_UNAVAILABLE    "Interaction 服务未装配"
//   BAD_ARGUMENTS              "参数不是合法 JSON: <cause>"
//   BAD_ARGUMENTS              "prompt 和 presentation 不能为空"
//   INTERACTION_SCOPE_INVALID  "interaction.ask 只能由 Conversation、Task Planning 或 Task Execution Run 调用"
//   INTERACTION_CREATE_FAILED  the creator's error text
#pragma once

#include <string>
#include <string_view>

#include "internal/agent/builtin/agent_tool_creator.h"
#include "internal/tool/tool.h"

namespace talveron::agent::builtin {

class InteractionAskTool final : public tool::Tool {
 public:
  // creator may be null (the tool then refuses every call); it must
  // outlive the tool.
  explicit InteractionAskTool(AgentQuestionCreator* creator) : creator_(creator) {}
  tool::Definition Def() const override;
  core::Result<std::string> Run(const core::Context& ctx, std::string_view args_json) override;

 private:
  AgentQuestionCreator* creator_;
};

}  // namespace talveron::agent::builtin
