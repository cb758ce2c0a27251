/*
 * Joins an agent's instruction and safety text into one system prompt and keeps it at the front of
 * the history. The prompt is built once, when the link is created, and BeforeModel compares the
 * history with that fixed string at each model call.
 */
#include "internal/agent/runner/context_prompt.h"

#include <utility>

#include "pkg/core/text.h"

namespace talveron::agent::runner {
namespace {

class ContextMiddleware final : public framework::Middleware {
 public:
  explicit ContextMiddleware(std::string prompt) : prompt_(std::move(prompt)) {}

  core::Status BeforeModel(core::Context& ctx, framework::ModelState& state) override {
    (void)ctx;
    if (prompt_.empty()) return core::Ok();
    // Makes the step repeatable: a history that kept the message from an earlier call gains no
    // second copy. A system message with other text stays, and the prompt goes in before it.
    if (!state.messages.empty() && state.messages.front().role == kernel::kRoleSystem &&
        state.messages.front().content == prompt_) {
      return core::Ok();
    }
    state.messages.insert(state.messages.begin(), kernel::SystemMessage(prompt_));
    return core::Ok();
  }

 private:
  const std::string prompt_;
};

}  // namespace

std::string SystemPrompt(std::string_view instruction, std::string_view safety_doc) {
  std::string prompt(core::TrimSpace(instruction));
  const std::string_view safety = core::TrimSpace(safety_doc);
  if (!safety.empty()) {
    if (!prompt.empty()) prompt += "\n\n";
    prompt += safety;
  }
  return prompt;
}

std::shared_ptr<framework::Middleware> NewContextMiddleware(std::string_view instruction, std::string_view safety_doc) {
  return std::make_shared<ContextMiddleware>(SystemPrompt(instruction, safety_doc));
}

}  // namespace talveron::agent::runner
