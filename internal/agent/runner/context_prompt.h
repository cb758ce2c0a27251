// The link that puts the agent's system prompt before the history at every
// model call.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/agent/framework/middleware.h"

namespace talveron::agent::runner {

// The prompt: the instruction trimmed, then, when the trimmed safety
// document is not empty, a blank line (only after a non-empty instruction)
// and the trimmed safety document.
std::string SystemPrompt(std::string_view instruction, std::string_view safety_doc);

// Before each model call: nothing when the prompt is empty or the history
// already begins with a system message holding exactly the prompt;
// otherwise a system message with the prompt goes in front of the history.
std::shared_ptr<framework::Middleware> NewContextMiddleware(std::string_view instruction, std::string_view safety_doc);

}  // namespace talveron::agent::runner
