// The history summarisation link: keeps a run's history within a token
// budget by replacing it with a summary the model writes.
//
// Before each model call the link estimates the history's tokens
// (token_estimate.h). When the estimate exceeds the trigger and the history
// holds anything besides its leading system messages, the link asks the
// summarising model for a summary: the model gets a system message with
// kSummaryPrompt and one user message with a transcript of the history
// after its leading system messages (SummaryTranscript). The finaliser then
// turns the whole history and the model's answer into the new history,
// which replaces the old one for the rest of the run.
//
// A summary that is empty after trimming white space replaces nothing: the
// history stays as it is and the model call goes ahead (nothing is lost;
// the next call tries again). A failing summarising call or finaliser fails
// the run: "生成历史摘要失败: <cause>", "整理历史摘要失败: <cause>".
//
// A summarising call that is not reported by the model itself is reported
// to the callback handlers as a chat-model step, like the agent's own calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/framework/middleware.h"
#include "internal/agent/kernel/chat_model.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::agent::framework {

// The system prompt of the summarising call.
extern const std::string_view kSummaryPrompt;

// The most bytes of one message's text that the transcript keeps; a longer
// text is cut at a character boundary and marked "…（已截断）".
inline constexpr std::size_t kTranscriptMessageBytes = 8000;

// Turns the summarised history and the summary message the model produced
// into the new history. Called on the thread of the run.
using SummaryFinalizer = std::function<core::Result<std::vector<kernel::Message>>(
    const core::Context& ctx, const std::vector<kernel::Message>& summarised, const kernel::Message& summary)>;

// The default finalisation: the leading system messages of the summarised
// history, then one user message whose content is the summary's content.
// It does not fail.
core::Result<std::vector<kernel::Message>> DefaultSummaryFinalize(const std::vector<kernel::Message>& summarised,
                                                                  const kernel::Message& summary);

// The transcript of messages the summarising model reads: one block per
// message, "[用户]", "[助手]", "[系统]" or "[工具结果 <tool name>]" on its
// own line and then the text; an assistant's tool calls as lines
// "调用工具 <name>，参数：<arguments>"; an image part as "[图片]". Blocks are
// separated by a blank line.
std::string SummaryTranscript(const std::vector<kernel::Message>& messages);

struct SummarizationConfig {
  std::shared_ptr<kernel::ChatModel> model;  // the summarising model; required
  int64_t trigger_tokens = 0;                // summarise above this estimate; above zero
  SummaryFinalizer finalize;                 // empty: DefaultSummaryFinalize
};

// Fails without a model ("摘要模型不能为空") or with a trigger of zero or
// less ("摘要触发阈值必须大于 0，当前为 <n>").
core::Result<std::shared_ptr<Middleware>> NewSummarizationMiddleware(SummarizationConfig config);

}  // namespace talveron::agent::framework
