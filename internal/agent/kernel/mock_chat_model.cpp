/*
 * Answers chat calls from reply queues in memory. Generate and Stream follow the same path: name
 * the step, report the start, let TakeTurn count the call and pick a reply or an error under the
 * lock, then build the answer and report the outcome with the lock released. The setters change
 * the same guarded state, so a change applies from the next turn taken. The code relies on a queue
 * never being empty when a reply is drawn from it.
 */
#include "internal/agent/kernel/mock_chat_model.h"

#include <algorithm>
#include <utility>

#include "internal/agent/kernel/callbacks.h"
#include "internal/agent/kernel/model_callback.h"
#include "internal/agent/kernel/stream_convert.h"
#include "pkg/core/env.h"
#include "pkg/core/mutex.h"

namespace talveron::agent::kernel {
namespace {

// The usage every answer reports, whatever the input.
TokenUsage FreshUsage() { return TokenUsage{10, 20, 30}; }

Message BuildMessage(const MockReply& reply) {
  Message message = AssistantMessage(reply.content, reply.tool_calls);
  const std::string_view finish = reply.tool_calls.empty() ? kFinishStop : kFinishToolCalls;
  message.response_meta = ResponseMeta{std::string(finish), FreshUsage()};
  return message;
}

// The item of a callback output stream for one fragment, with its usage
// when it has one.
CallbackOutput OutputOf(Message message) {
  // The usage is copied out first, because the message is moved away right after.
  ModelCallbackOutput output;
  if (message.response_meta) output.token_usage = message.response_meta->usage;
  output.message = std::move(message);
  return output;
}

// An empty text is found at position 0 of every content, so a route with neither match nor
// match_all accepts whatever message it is tried on.
bool Occurs(const std::string& content, const std::string& text) { return content.find(text) != std::string::npos; }

// The first reply answers; it leaves the queue only while others follow it.
MockReply Next(std::deque<MockReply>& queue) {
  // The queue must hold at least one reply, since front() on an empty deque is undefined. The
  // reply is copied before pop_front destroys the original. A queue of a, b gives a, then b, then
  // b again.
  MockReply reply = queue.front();
  if (queue.size() > 1) queue.pop_front();
  return reply;
}

}  // namespace

// Seeding the default reply gives Next something to draw before a script is loaded.
MockChatModel::MockChatModel() { script_.push_back(DefaultMockReply()); }

std::shared_ptr<MockChatModel> NewMockChatModel() {
  auto model = std::make_shared<MockChatModel>();
  const std::string text = core::env::Get(kMockScriptEnv);
  if (!text.empty()) model->LoadScript(text);
  return model;
}

// Parsing needs no shared state, so it runs before the lock is taken. On a parse error the
// constructor's default reply stays in script_, which is what answers once SetError clears the
// error.
void MockChatModel::LoadScript(std::string_view text) {
  auto script = ParseMockScript(text);
  core::MutexLock lock(mu_);
  if (!script) {
    err_ = script.error();
    return;
  }
  // Emptying script_ is fine here because NextFor does not draw from it while there are routes,
  // and no method removes routes.
  if (!script->routes.empty()) {
    script_.clear();
    for (auto& route : script->routes) {
      routes_.push_back(Route{std::move(route.match), std::move(route.match_all),
                              std::deque<MockReply>(route.replies.begin(), route.replies.end())});
    }
    return;
  }
  script_.assign(script->replies.begin(), script->replies.end());
}

core::Result<Message> MockChatModel::Generate(const core::Context& ctx, const std::vector<Message>& messages,
                                              const CallOptions& options) {
  core::Context step = EnsureRunInfo(ctx, std::string(kMockModelType), std::string(kComponentChatModel));
  // The context that NotifyStart returns replaces step, so the later end or error notification
  // goes out on it.
  step = NotifyStart(step, ModelCallbackInput{messages, {}, std::nullopt});
  Turn turn = TakeTurn(step, messages, options.tools, false);
  if (turn.err) {
    NotifyError(step, *turn.err);
    return core::Fail(*turn.err);
  }
  // A turn without an error has its reply set, so the dereference holds.
  Message answer = BuildMessage(*turn.reply);
  NotifyEnd(step, OutputOf(answer));
  return answer;
}

core::Result<StreamReader<Message>> MockChatModel::Stream(const core::Context& ctx,
                                                          const std::vector<Message>& messages,
                                                          const CallOptions& options) {
  core::Context step = EnsureRunInfo(ctx, std::string(kMockModelType), std::string(kComponentChatModel));
  step = NotifyStart(step, ModelCallbackInput{messages, {}, std::nullopt});
  Turn turn = TakeTurn(step, messages, options.tools, true);
  if (turn.err) {
    NotifyError(step, *turn.err);
    return core::Fail(*turn.err);
  }

  // Fragments are first built as callback items, because the notification takes a stream of those;
  // the caller's messages are taken back out of them at the end.
  std::vector<CallbackOutput> items;
  if (turn.chunks.empty()) {
    items.push_back(OutputOf(BuildMessage(*turn.reply)));
  } else {
    items.reserve(turn.chunks.size());
    for (std::size_t i = 0; i < turn.chunks.size(); ++i) {
      Message fragment = AssistantMessage(std::move(turn.chunks[i]));
      // Only the last fragment carries finish reason and usage. The reason is "stop" even if the
      // scripted reply had tool calls, since chunks replace that reply entirely.
      if (i + 1 == turn.chunks.size()) fragment.response_meta = ResponseMeta{std::string(kFinishStop), FreshUsage()};
      items.push_back(OutputOf(std::move(fragment)));
    }
  }
  // Every fragment is ready, so the stream is read straight from the list:
  // no task writes it, and closing it early just drops what is left.
  auto [done, output] = NotifyEndWithStreamOutput(step, StreamOf(std::move(items)));
  (void)done;
  return ConvertStream<CallbackOutput, Message>(
      std::move(output),
      [](CallbackOutput item) -> core::Result<std::optional<Message>> { return TakeCallbackMessage(std::move(item)); });
}

MockChatModel::Turn MockChatModel::TakeTurn(const core::Context& ctx, const std::vector<Message>& messages,
                                            const std::vector<ToolInfo>& tools, bool stream) {
  Turn turn;
  core::MutexLock lock(mu_);
  // The conditional yields the counter itself, not a copy, so the increment lands on the chosen
  // one. Counting and recording come before the error checks so that failed calls are included.
  ++(stream ? stream_calls_ : generate_calls_);
  if (record_limit_ > 0) {
    // Both lists grow together and share one limit, so the same position in each belongs to the
    // same call.
    inputs_.push_back(messages);
    tool_lists_.push_back(tools);
    TrimRecordsLocked();
  }
  // Cancellation is checked before the stored error, and both before NextFor, so a failing call
  // leaves the queues as they were.
  if (auto done = ctx.Err()) {
    turn.err = *done;
  } else if (err_) {
    turn.err = err_;
  } else {
    turn.reply = NextFor(messages);
    // The chunks are copied, so Stream can move from its own list while the model keeps them for
    // later streams.
    if (stream) turn.chunks = stream_chunks_;
  }
  return turn;
}

MockReply MockChatModel::NextFor(const std::vector<Message>& messages) {
  if (routes_.empty()) return Next(script_);
  // First every route with texts that must all occur, then, only when none
  // matched, every route with one text; each pass from the latest message.
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    for (auto& route : routes_) {
      // all_of is true for an empty list, so without this skip a route with no match_all would win
      // the first pass on the latest message.
      if (route.match_all.empty()) continue;
      const bool all = std::all_of(route.match_all.begin(), route.match_all.end(),
                                   [&](const std::string& text) { return Occurs(message->content, text); });
      if (all) return Next(route.replies);
    }
  }
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    for (auto& route : routes_) {
      if (route.match_all.empty() && Occurs(message->content, route.match)) return Next(route.replies);
    }
  }
  return DefaultMockReply();
}

void MockChatModel::SetScript(std::vector<MockReply> replies) {
  // Keeps the queue non-empty, as Next requires.
  if (replies.empty()) replies.push_back(DefaultMockReply());
  core::MutexLock lock(mu_);
  script_.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

void MockChatModel::SetResponse(std::string content) { SetScript({MockReply{std::move(content), {}}}); }

void MockChatModel::SetToolCallResponse(std::vector<ToolCall> tool_calls) {
  SetScript({MockReply{"", std::move(tool_calls)}});
}

void MockChatModel::SetStreamResponse(std::vector<std::string> chunks) {
  core::MutexLock lock(mu_);
  stream_chunks_ = std::move(chunks);
}

// Also replaces or clears the error left by a script that did not parse, as both are kept in err_.
void MockChatModel::SetError(std::optional<core::Error> err) {
  core::MutexLock lock(mu_);
  err_ = std::move(err);
}

int MockChatModel::GenerateCallCount() const {
  core::MutexLock lock(mu_);
  return generate_calls_;
}

int MockChatModel::StreamCallCount() const {
  core::MutexLock lock(mu_);
  return stream_calls_;
}

void MockChatModel::RecordCalls(std::size_t limit) {
  core::MutexLock lock(mu_);
  // Zero is raised to 1 because a limit of 0 means that recording is off, so recording cannot be
  // switched off again here.
  record_limit_ = std::max<std::size_t>(limit, 1);
  TrimRecordsLocked();
}

void MockChatModel::TrimRecordsLocked() {
  while (inputs_.size() > record_limit_) inputs_.pop_front();
  while (tool_lists_.size() > record_limit_) tool_lists_.pop_front();
}

std::vector<std::vector<Message>> MockChatModel::CallInputs() const {
  core::MutexLock lock(mu_);
  // Returns copies made under the lock, so later calls do not change what the caller holds.
  return {inputs_.begin(), inputs_.end()};
}

std::vector<std::vector<ToolInfo>> MockChatModel::CallTools() const {
  core::MutexLock lock(mu_);
  return {tool_lists_.begin(), tool_lists_.end()};
}

}  // namespace talveron::agent::kernel
