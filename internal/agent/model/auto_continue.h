// The continuation wrapper around a real model client: a reply cut off by
// the output limit (finish reason "length") that asks for no tool is sent
// back with a request to go on, at most twice per call, so that a long
// answer arrives whole.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/kernel/chat_model.h"

namespace talveron::agent::model {

// The user message that asks a cut-off model to go on.
inline constexpr std::string_view kContinuationRequest =
    "你上一条回复因长度上限被截断。请从截断处直接继续输出剩余内容，不要重复已有内容，也不要输出任何前言。";
// Continuations per call at most (so at most three model calls).
inline constexpr int kMaxContinuations = 2;

// inner wrapped for continuation; name is the endpoint's name, used in the
// error of a reply that holds only reasoning. The wrapper offers neither a
// type name nor callbacks of its own.
std::shared_ptr<kernel::ChatModel> WithAutoContinuation(std::shared_ptr<kernel::ChatModel> inner, std::string name);

// "模型端点 "<name>" 在生成上限内只产出了思考、没有正文（finish_reason=length）：…"
core::Error ThinkingBudgetError(std::string_view name);

}  // namespace talveron::agent::model
