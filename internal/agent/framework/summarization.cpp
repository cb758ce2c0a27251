/*
 * Replaces an overlong history with a summary before a model call. BeforeModel copies the messages
 * after the leading system ones, has Summarise send them to the configured model as one
 * transcript, and gives the full history and the answer to the finaliser. state.messages is
 * assigned as the very last step, so a failure or a blank summary leaves the history untouched.
 * The middleware keeps nothing but its constant config, so one call affects the next through
 * state.messages alone.
 */
#include "internal/agent/framework/summarization.h"

#include <utility>

#include "internal/agent/framework/text_cut.h"
#include "internal/agent/framework/token_estimate.h"
#include "internal/agent/kernel/callbacks.h"
#include "internal/agent/kernel/model_callback.h"
#include "pkg/core/text.h"

namespace talveron::agent::framework {

const std::string_view kSummaryPrompt =
    "你负责压缩一个 Agent 的对话历史。下面是该 Agent 与用户、工具之间到目前为止的完整记录。"
    "请写一份摘要来替代这段历史，使 Agent 只读摘要就能无缝继续工作。摘要必须包含：\n"
    "1. 用户的目标，以及全部仍然有效的要求与约束；\n"
    "2. 已完成的步骤、调用过的工具及其关键结果（ID、路径、名称、数值等原样保留）；\n"
    "3. 尚未完成的事项和下一步计划；\n"
    "4. 已做出的决定、得到的结论和仍未解决的问题。\n"
    "只输出摘要正文：不要寒暄，不要编造记录中没有的内容，不要省略用户最近一次的请求。";

namespace {

// Counts only the unbroken run at the front: system, system, user, system gives 2, and the last
// one is summarised with the rest. BeforeModel and DefaultSummaryFinalize both split with it, so
// the default finaliser keeps exactly the messages the transcript left out.
std::size_t LeadingSystemCount(const std::vector<kernel::Message>& messages) {
  std::size_t n = 0;
  while (n < messages.size() && messages[n].role == kernel::kRoleSystem) ++n;
  return n;
}

void AppendText(std::string& out, std::string_view text) {
  // The limit holds for one call of this function: a message's content, each text part and each
  // tool call's arguments have their own allowance, and the mark is added on top of it.
  const std::string_view kept = PrefixWithinBytes(text, kTranscriptMessageBytes);
  out += kept;
  if (kept.size() < text.size()) out += "…（已截断）";
}

std::string Heading(const kernel::Message& message) {
  if (message.role == kernel::kRoleUser) return "[用户]";
  if (message.role == kernel::kRoleAssistant) return "[助手]";
  if (message.role == kernel::kRoleSystem) return "[系统]";
  if (message.role == kernel::kRoleTool) return "[工具结果 " + message.tool_name + "]";
  return "[" + message.role + "]";
}

class SummarizationMiddleware final : public Middleware {
 public:
  explicit SummarizationMiddleware(SummarizationConfig config) : config_(std::move(config)) {}

  core::Status BeforeModel(core::Context& ctx, ModelState& state) override {
    if (EstimateTokens(state.messages) <= config_.trigger_tokens) return core::Ok();
    const std::size_t systems = LeadingSystemCount(state.messages);
    if (systems == state.messages.size()) return core::Ok();

    const std::vector<kernel::Message> body(state.messages.begin() + static_cast<std::ptrdiff_t>(systems),
                                            state.messages.end());
    auto summary = Summarise(ctx, body);
    if (!summary) return core::Fail(core::Error::Wrap("生成历史摘要失败", summary.error()));
    if (core::TrimSpace(summary->content).empty()) return core::Ok();

    // A configured finaliser gets the whole history, leading system messages included, and its
    // result is taken as it is, so it must carry over itself whatever should survive.
    auto final_list = config_.finalize ? config_.finalize(ctx, state.messages, *summary)
                                       : DefaultSummaryFinalize(state.messages, *summary);
    if (!final_list) return core::Fail(core::Error::Wrap("整理历史摘要失败", final_list.error()));
    state.messages = std::move(*final_list);
    return core::Ok();
  }

 private:
  core::Result<kernel::Message> Summarise(const core::Context& ctx, const std::vector<kernel::Message>& body) {
    const std::vector<kernel::Message> input = {kernel::SystemMessage(std::string(kSummaryPrompt)),
                                                kernel::UserMessage(SummaryTranscript(body))};
    const auto& model = config_.model;
    core::Context step =
        kernel::WithRunInfo(ctx, kernel::RunInfo{"", model->GetType(), std::string(kernel::kComponentChatModel)});
    // A model that reports its own calls would show up twice if this function reported as well.
    // The context from NotifyStart replaces step, so that Generate and the closing notification
    // see what the handlers stored at the start.
    const bool report = !model->IsCallbacksEnabled();
    if (report) step = kernel::NotifyStart(step, kernel::ModelCallbackInput{input, {}, std::nullopt});
    auto answer = model->Generate(step, input, kernel::CallOptions{});
    if (!answer) {
      if (report) kernel::NotifyError(step, answer.error());
      return core::Fail(answer.error());
    }
    if (report) {
      kernel::ModelCallbackOutput output;
      // Copied rather than moved, because answer is still returned to the caller below.
      output.message = *answer;
      if (answer->response_meta) output.token_usage = answer->response_meta->usage;
      kernel::NotifyEnd(step, kernel::CallbackOutput(std::move(output)));
    }
    return answer;
  }

  const SummarizationConfig config_;
};

}  // namespace

core::Result<std::vector<kernel::Message>> DefaultSummaryFinalize(const std::vector<kernel::Message>& summarised,
                                                                  const kernel::Message& summary) {
  const std::size_t systems = LeadingSystemCount(summarised);
  std::vector<kernel::Message> out(summarised.begin(), summarised.begin() + static_cast<std::ptrdiff_t>(systems));
  // Only the content is taken, and it enters as a user message whatever role the model's answer
  // had.
  out.push_back(kernel::UserMessage(summary.content));
  return out;
}

std::string SummaryTranscript(const std::vector<kernel::Message>& messages) {
  std::string out;
  for (const auto& message : messages) {
    // Each block starts with a heading that is not empty, so out is empty only before the first
    // block and the blank line falls strictly between blocks.
    if (!out.empty()) out += "\n\n";
    out += Heading(message);
    out += '\n';
    AppendText(out, message.content);
    for (const auto& part : message.user_input_multi_content) {
      if (part.image) {
        out += "[图片]";
      } else {
        AppendText(out, part.text);
      }
    }
    for (const auto& call : message.tool_calls) {
      out += "\n调用工具 " + call.function.name + "，参数：";
      AppendText(out, call.function.arguments);
    }
  }
  return out;
}

core::Result<std::shared_ptr<Middleware>> NewSummarizationMiddleware(SummarizationConfig config) {
  // BeforeModel and Summarise rely on both checks: the model is dereferenced without a test, and
  // an empty history, estimated at 0, stays below any trigger accepted here.
  if (!config.model) return core::Fail("摘要模型不能为空");
  if (config.trigger_tokens <= 0) {
    return core::Fail("摘要触发阈值必须大于 0，当前为 " + std::to_string(config.trigger_tokens));
  }
  return std::shared_ptr<Middleware>(std::make_shared<SummarizationMiddleware>(std::move(config)));
}

}  // namespace talveron::agent::framework
