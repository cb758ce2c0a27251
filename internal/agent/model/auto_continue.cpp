/*
 * Wraps a chat model so that a reply cut off by the output limit is continued with further calls.
 * Generate loops over whole replies and joins their text. Stream opens the first inner stream on
 * the caller's thread, then gives it to a producer thread that forwards fragments and opens the
 * next inner stream when one ends cut off. Both extend the history with the cut text and a request
 * to go on. A tool call, another finish reason or the continuation limit ends the loop, while a
 * cut reply with blank text becomes an error.
 */
#include "internal/agent/model/auto_continue.h"

#include <fmt/format.h>

#include "internal/agent/kernel/stream_pipe.h"
#include "pkg/core/text.h"

namespace talveron::agent::model {

namespace {

bool IsLengthTruncated(const kernel::Message& m) {
  return m.response_meta && m.response_meta->finish_reason == kernel::kFinishLength;
}

bool Blank(std::string_view text) { return core::TrimUnicodeSpace(text).empty(); }

// history, then the cut reply's text as an assistant turn and the request
// to go on.
std::vector<kernel::Message> AppendContinuation(const std::vector<kernel::Message>& history, std::string cut_text) {
  // Works on a copy, and carries over only the text of the cut reply; its reasoning is not sent
  // back.
  std::vector<kernel::Message> next = history;
  next.push_back(kernel::AssistantMessage(std::move(cut_text)));
  next.push_back(kernel::UserMessage(std::string(kContinuationRequest)));
  return next;
}

class AutoContinueModel final : public kernel::ChatModel {
 public:
  AutoContinueModel(std::shared_ptr<kernel::ChatModel> inner, std::string name)
      : inner_(std::move(inner)), name_(std::move(name)) {}

  core::Result<kernel::Message> Generate(const core::Context& ctx, const std::vector<kernel::Message>& messages,
                                         const kernel::CallOptions& options) override {
    std::vector<kernel::Message> history = messages;
    std::string joined;
    int continuations = 0;
    while (true) {
      auto reply = inner_->Generate(ctx, history, options);
      if (!reply) return core::Fail(reply.error());
      joined += reply->content;
      // With a limit of 2, a third reply that is cut off again is returned as it is, still marked
      // as cut.
      const bool go_on = IsLengthTruncated(*reply) && reply->tool_calls.empty() && continuations < kMaxContinuations;
      if (!go_on) {
        // The result is the last reply with the joined text put in: "ab", "cd" and "e" give
        // "abcde", while the metadata is that of the last call alone.
        if (continuations > 0) reply->content = std::move(joined);
        return std::move(*reply);
      }
      // Tested only when another call would follow, so a blank reply at the limit is returned and
      // not turned into an error.
      if (Blank(reply->content)) return core::Fail(ThinkingBudgetError(name_));
      history = AppendContinuation(history, reply->content);
      ++continuations;
    }
  }

  core::Result<kernel::StreamReader<kernel::Message>> Stream(const core::Context& ctx,
                                                             const std::vector<kernel::Message>& messages,
                                                             const kernel::CallOptions& options) override {
    // The inner calls run under a context of their own, ended when the
    // consumer closes the output, so that a read waiting for the network
    // stops at once.
    auto [call_ctx, cancel] = core::Context::WithCancel(ctx);
    // Opened before the task starts, so a failure here is returned directly and not as an error
    // item in the stream.
    auto first = inner_->Stream(call_ctx, messages, options);
    if (!first) {
      cancel();
      return core::Fail(first.error());
    }
    // The pump owns the inner streams; the reader returned owns the pump.
    auto state =
        std::make_shared<PumpState>(PumpState{inner_, name_, call_ctx, cancel, options, messages, std::move(*first)});
    // The state is shared because std::function needs a copyable callable and the inner reader can
    // only be moved. Capacity 0 keeps the pump from reading on until the consumer has taken each
    // fragment.
    return kernel::StartStreamTask<kernel::Message>(0, [state](kernel::StreamWriter<kernel::Message>& out) {
      // Runs cancel on the thread that closes the output, before that thread joins the pump;
      // otherwise the join could wait on a Recv stuck in the network. If the output is already
      // closed, it runs right here.
      std::stop_callback on_close(out.StopToken(), state->cancel);
      Pump(*state, out);
      state->current.Close();
      state->cancel();
    });
  }

 private:
  // Holds its own copies of the call's arguments, because the pump goes on after Stream has
  // returned and its references may have expired.
  struct PumpState {
    std::shared_ptr<kernel::ChatModel> inner;
    std::string name;
    core::Context ctx;
    core::CancelFunc cancel;
    kernel::CallOptions options;
    std::vector<kernel::Message> history;
    kernel::StreamReader<kernel::Message> current;
  };

  // Reads one inner call after the other and passes every fragment on.
  static void Pump(PumpState& st, kernel::StreamWriter<kernel::Message>& out) {
    int continuations = 0;
    while (true) {
      std::string text;
      std::string finish;
      bool tool_call = false;
      while (true) {
        auto item = st.current.Recv();
        if (!item) {
          st.current.Close();
          out.SendError(item.error());
          return;
        }
        if (!*item) break;
        kernel::Message& fragment = **item;
        // Text, finish reason and tool calls must be noted before Send, which moves the fragment
        // away.
        text += fragment.content;
        // Only a non-empty reason replaces the earlier one, so a later fragment with usage alone
        // does not erase it.
        if (fragment.response_meta && !fragment.response_meta->finish_reason.empty()) {
          finish = fragment.response_meta->finish_reason;
        }
        if (!fragment.tool_calls.empty()) tool_call = true;
        if (!out.Send(std::move(fragment))) {
          st.current.Close();  // the consumer has gone
          return;
        }
      }
      st.current.Close();
      // The fragments have already gone out, so the consumer also sees the "length" reason of a
      // reply that is then continued.
      if (finish != kernel::kFinishLength || tool_call || continuations >= kMaxContinuations) return;
      if (Blank(text)) {
        out.SendError(ThinkingBudgetError(st.name));
        return;
      }
      // text covers this inner call only; earlier cut replies are already in the history as turns
      // of their own.
      st.history = AppendContinuation(st.history, std::move(text));
      auto next = st.inner->Stream(st.ctx, st.history, st.options);
      if (!next) {
        out.SendError(next.error());
        return;
      }
      ++continuations;
      st.current = std::move(*next);
    }
  }

  std::shared_ptr<kernel::ChatModel> inner_;
  std::string name_;
};

}  // namespace

core::Error ThinkingBudgetError(std::string_view name) {
  return core::Error::New(fmt::format(
      "模型端点 {} 在生成上限内只产出了思考、没有正文（finish_reason=length）：请调大该端点 options.max_tokens，或降低 "
      "reasoning_effort",
      core::Quote(name)));
}

std::shared_ptr<kernel::ChatModel> WithAutoContinuation(std::shared_ptr<kernel::ChatModel> inner, std::string name) {
  return std::make_shared<AutoContinueModel>(std::move(inner), std::move(name));
}

}  // namespace talveron::agent::model
