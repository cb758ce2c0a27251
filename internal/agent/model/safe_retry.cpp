/*
 * Decorates a chat model so that Generate and Stream take one path: stop if the context has ended,
 * filter the history, call, and on a transient failure pause and call once more. A stream is
 * judged by its opening alone, so an error that comes while it is being read is not retried here.
 */
#include "internal/agent/model/safe_retry.h"

#include <algorithm>

#include "internal/agent/kernel/model_error.h"

namespace talveron::agent::model {

namespace {

bool EmptyAssistantTurn(const kernel::Message& m) {
  return m.role == kernel::kRoleAssistant && m.content.empty() && m.tool_calls.empty() &&
         m.user_input_multi_content.empty() && m.assistant_output_multi_content.empty();
}

class SafeRetryModel final : public kernel::ChatModel {
 public:
  SafeRetryModel(std::shared_ptr<kernel::ChatModel> inner, RetryPause& pause)
      : inner_(std::move(inner)), pause_(pause) {}

  core::Result<kernel::Message> Generate(const core::Context& ctx, const std::vector<kernel::Message>& messages,
                                         const kernel::CallOptions& options) override {
    return Call(ctx, messages, pause_,
                [&](const std::vector<kernel::Message>& history) { return inner_->Generate(ctx, history, options); });
  }

  core::Result<kernel::StreamReader<kernel::Message>> Stream(const core::Context& ctx,
                                                             const std::vector<kernel::Message>& messages,
                                                             const kernel::CallOptions& options) override {
    return Call(ctx, messages, pause_,
                [&](const std::vector<kernel::Message>& history) { return inner_->Stream(ctx, history, options); });
  }

  std::string GetType() const override {
    std::string type = inner_->GetType();
    return type.empty() ? "unknown" : type;
  }
  bool IsCallbacksEnabled() const override { return inner_->IsCallbacksEnabled(); }

 private:
  // The return type follows call, so one body serves both the message and the stream reader.
  template <typename Fn>
  static auto Call(const core::Context& ctx, const std::vector<kernel::Message>& messages, RetryPause& pause, Fn&& call)
      -> decltype(call(messages)) {
    if (auto err = ctx.Err()) return core::Fail(*err);
    // Filtered once, before the first try, so both tries send the same history.
    const std::vector<kernel::Message> history = ValidModelHistory(messages);
    auto result = call(history);
    if (result || !IsRetryableModelError(ctx, result.error())) return result;
    // A pause that fails replaces the model's error with its own, and no second call is made.
    if (auto waited = WaitModelRetry(ctx, pause); !waited) return core::Fail(waited.error());
    return call(history);
  }

  std::shared_ptr<kernel::ChatModel> inner_;
  RetryPause& pause_;
};

}  // namespace

std::shared_ptr<kernel::ChatModel> WithSafeRetry(std::shared_ptr<kernel::ChatModel> inner, RetryPause& pause) {
  // Wrapping twice would nest the retries and allow four calls for one request instead of two.
  if (inner && IsSafeRetryModel(*inner)) return inner;
  return std::make_shared<SafeRetryModel>(std::move(inner), pause);
}

bool IsSafeRetryModel(const kernel::ChatModel& model) { return dynamic_cast<const SafeRetryModel*>(&model) != nullptr; }

std::vector<kernel::Message> ValidModelHistory(const std::vector<kernel::Message>& messages) {
  if (std::none_of(messages.begin(), messages.end(), EmptyAssistantTurn)) return messages;
  std::vector<kernel::Message> kept;
  kept.reserve(messages.size());
  for (const auto& m : messages) {
    if (!EmptyAssistantTurn(m)) kept.push_back(m);
  }
  return kept;
}

bool RetryableHTTPStatus(int status) {
  if (status == 408 || status == 429) return true;
  return status >= 500 && status <= 599 && status != 501 && status != 505;
}

bool IsRetryableModelError(const core::Context& ctx, const core::Error& err) {
  // An ended context makes even a 503 final, since a second call would run under the same context.
  if (ctx.Done()) return false;
  if (core::Is(err, core::ErrCanceled) || core::Is(err, core::ErrDeadlineExceeded)) return false;
  // A status decides only when the error is not marked as a network error: 503 gives true here,
  // 400 false, and neither reaches the time-out test.
  if (auto status = kernel::ModelHTTPStatus(err); status && !kernel::IsModelNetworkError(err)) {
    return RetryableHTTPStatus(*status);
  }
  // Whatever is left is retried for a time-out alone, so a refused connection is final.
  return kernel::IsModelNetworkTimeout(err);
}

core::Status WaitModelRetry(const core::Context& ctx, RetryPause& pause) {
  // Checked before pausing because a pause may ignore its context, as the one in the tests does.
  if (auto err = ctx.Err()) return core::Fail(*err);
  return pause.Wait(ctx, kModelRetryDelay);
}

}  // namespace talveron::agent::model
