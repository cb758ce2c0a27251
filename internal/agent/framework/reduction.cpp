/*
 * Shrinks tool results at two moments, sharing one offload step that generates a path, writes the
 * full text and only then lets the caller replace it. A wrapped tool call shortens its own fresh
 * result, judged by bytes; the pass before a model call replaces older results in the history,
 * judged by estimated tokens. Both put a notice with the saved path in place of what was removed,
 * and both leave the text alone if offloading fails.
 */
#include "internal/agent/framework/reduction.h"

#include <optional>
#include <utility>
#include <vector>

#include "internal/agent/framework/text_cut.h"
#include "internal/agent/framework/token_estimate.h"

namespace talveron::agent::framework {
namespace {

// Doubles as the mark by which BeforeModel recognises a cleared result, so ClearingNotice has to
// begin with exactly this text.
constexpr std::string_view kClearedPrefix = "[较早的工具结果已移出上下文";

// Ends with the square bracket that both notices open.
std::string ReadHint(std::string_view path, std::string_view read_tool) {
  return "完整内容已保存为 " + std::string(path) + "，需要时请调用 " + std::string(read_tool) +
         " 工具读取：{\"artifact_id\":\"" + std::string(path) + "\"}]";
}

class ReductionMiddleware final : public Middleware {
 public:
  explicit ReductionMiddleware(ReductionConfig config) : config_(std::move(config)) {
    // Zero therefore selects the default and cannot be used to clear on every call.
    if (config_.clear_threshold_tokens == 0) config_.clear_threshold_tokens = kDefaultClearThresholdTokens;
  }

  ToolEndpoint WrapToolCall(const ToolCallInfo& call, ToolEndpoint next) override {
    // The name and id are copied into the endpoint, but the configuration is reached through this,
    // so the middleware must outlive the endpoint.
    return [this, detail = OffloadDetail{call.name, call.call_id}, next = std::move(next)](
               const core::Context& ctx, std::string_view arguments) -> core::Result<std::string> {
      auto result = next(ctx, arguments);
      if (!result || result->size() <= config_.max_length_for_trunc) return result;
      auto path = Offload(ctx, detail, *result, false);
      if (!path) return result;
      // The cut may fall slightly below the limit to keep a character whole, which is why the
      // notice reports kept.size() and not the limit. The notice comes on top, so the returned
      // text can exceed the limit.
      const std::string_view kept = PrefixWithinBytes(*result, config_.max_length_for_trunc);
      return std::string(kept) + TruncationNotice(result->size(), kept.size(), *path, config_.read_tool);
    };
  }

  core::Status BeforeModel(core::Context& ctx, ModelState& state) override {
    auto& messages = state.messages;
    int64_t tokens = EstimateTokens(messages);
    if (tokens <= config_.clear_threshold_tokens) return core::Ok();
    // Stays at messages.size() if there is no assistant message, and the clearing loop may then
    // reach the whole history.
    std::size_t last_assistant = messages.size();
    // Comparing before decrementing lets the unsigned index visit 0 and skips an empty history.
    for (std::size_t i = messages.size(); i-- > 0;) {
      if (messages[i].role == kernel::kRoleAssistant) {
        last_assistant = i;
        break;
      }
    }
    for (std::size_t i = 0; i < last_assistant && tokens > config_.clear_threshold_tokens; ++i) {
      kernel::Message& message = messages[i];
      // The prefix test keeps a notice that is itself longer than kMinClearBytes from being
      // offloaded in place of the original text.
      if (message.role != kernel::kRoleTool || message.content.size() <= kMinClearBytes ||
          message.content.starts_with(kClearedPrefix)) {
        continue;
      }
      auto path = Offload(ctx, OffloadDetail{message.tool_name, message.tool_call_id}, message.content, true);
      if (!path) continue;
      // Adjusts the running estimate by one message instead of recounting the history. At 90000
      // tokens with a threshold of 80000, turning a 12000-token result into a 100-token notice
      // gives 78100, and the loop stops.
      tokens -= EstimateTokens(message);
      message.content = ClearingNotice(message.content.size(), *path, config_.read_tool);
      tokens += EstimateTokens(message);
    }
    return core::Ok();
  }

 private:
  // The path the text was written to; nothing when it was not (on_failure
  // was told).
  std::optional<std::string> Offload(const core::Context& ctx, const OffloadDetail& detail, const std::string& text,
                                     bool clearing) const {
    // The clearing flag does not affect the offload; it only tells on_failure which mechanism was
    // at work.
    auto path = config_.generate_path(ctx, detail);
    if (!path) {
      Report(OffloadFailure{detail, "", path.error(), clearing});
      return std::nullopt;
    }
    if (auto written = config_.backend->Write(ctx, OffloadRequest{*path, text}); !written) {
      Report(OffloadFailure{detail, *path, written.error(), clearing});
      return std::nullopt;
    }
    return *path;
  }

  void Report(const OffloadFailure& failure) const {
    if (config_.on_failure) config_.on_failure(failure);
  }

  ReductionConfig config_;
};

}  // namespace

std::string TruncationNotice(std::size_t total_bytes, std::size_t kept_bytes, std::string_view path,
                             std::string_view read_tool) {
  return "\n\n[工具结果过长（共 " + std::to_string(total_bytes) + " 字节），以上仅保留前 " +
         std::to_string(kept_bytes) + " 字节。" + ReadHint(path, read_tool);
}

std::string ClearingNotice(std::size_t total_bytes, std::string_view path, std::string_view read_tool) {
  return std::string(kClearedPrefix) + "以节省空间（共 " + std::to_string(total_bytes) + " 字节）。" +
         ReadHint(path, read_tool);
}

core::Result<std::shared_ptr<Middleware>> NewReductionMiddleware(ReductionConfig config) {
  if (!config.backend) return core::Fail("结果卸载后端不能为空");
  if (!config.generate_path) return core::Fail("卸载路径生成函数不能为空");
  if (config.read_tool.empty()) return core::Fail("读取工具名不能为空");
  if (config.max_length_for_trunc == 0) return core::Fail("截断长度必须大于 0");
  if (config.clear_threshold_tokens < 0) return core::Fail("清理阈值不能为负数");
  return std::shared_ptr<Middleware>(std::make_shared<ReductionMiddleware>(std::move(config)));
}

}  // namespace talveron::agent::framework
