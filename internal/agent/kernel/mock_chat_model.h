// The scripted chat model: answers from a script, never calls a service.
//
// It serves the "mock" model endpoint and every test that needs fixed model
// replies. Each model reads its script from TALVERON_MOCK_SCRIPT when it is
// built (mock_script.h) and then keeps its own reply queues:
// - without a script every call gets the default reply;
// - a queue answers with its first reply and drops it while more than one
//   is left, so the last reply answers every later call;
// - routes pick the queue by text found in the conversation: first every
//   route with "match_all" is tried on the messages from the latest to the
//   earliest (all its texts in one message), then, only when none matched,
//   every route with a "match" the same way; within a pass a later message
//   wins over an earlier route. No match: the default reply, no queue moves.
// A script that does not parse never fails construction: every call fails
// with its error instead. Every call, failed or not, is counted; its input
// and offered tools are recorded only once a test asks for it (RecordCalls),
// and then only the latest calls: the model serves a server's conversations
// for its whole life.
//
// Answers are assistant messages with the reply's content and tool calls,
// finish reason "tool_calls" when there are tool calls and "stop"
// otherwise, and the fixed usage 10 prompt, 20 completion, 30 total tokens.
// The model reports its own start, end, error and end-of-stream
// notifications (callbacks.h), as type "Mock", component "ChatModel", unless
// the context names the step already.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/kernel/chat_model.h"
#include "internal/agent/kernel/mock_script.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::agent::kernel {

inline constexpr std::string_view kMockModelType = "Mock";
// The calls RecordCalls keeps unless told otherwise.
inline constexpr std::size_t kMockRecordedCalls = 256;

class MockChatModel final : public ChatModel {
 public:
  // A model without a script (every call gets the default reply);
  // NewMockChatModel reads the script from the environment.
  MockChatModel();

  core::Result<Message> Generate(const core::Context& ctx, const std::vector<Message>& messages,
                                 const CallOptions& options) override EXCLUDES(mu_);
  // One fragment with the answer; with stream chunks set (SetStreamResponse),
  // one fragment per chunk instead, the last with finish reason "stop" and
  // the usage; the scripted reply is used up all the same.
  core::Result<StreamReader<Message>> Stream(const core::Context& ctx, const std::vector<Message>& messages,
                                             const CallOptions& options) override EXCLUDES(mu_);
  std::string GetType() const override { return std::string(kMockModelType); }
  bool IsCallbacksEnabled() const override { return true; }

  // The queue becomes these replies, or the default reply alone when none
  // are given. Routes keep deciding while there are any.
  void SetScript(std::vector<MockReply> replies) EXCLUDES(mu_);
  // SetScript with one reply of that content.
  void SetResponse(std::string content) EXCLUDES(mu_);
  // SetScript with one reply of those tool calls and no content.
  void SetToolCallResponse(std::vector<ToolCall> tool_calls) EXCLUDES(mu_);
  // Stream sends these texts as its fragments; an empty list switches
  // chunked streaming off.
  void SetStreamResponse(std::vector<std::string> chunks) EXCLUDES(mu_);
  // Every call fails with err; std::nullopt clears it.
  void SetError(std::optional<core::Error> err) EXCLUDES(mu_);

  int GenerateCallCount() const EXCLUDES(mu_);
  int StreamCallCount() const EXCLUDES(mu_);
  // From now on records the message list and offered tools of each call,
  // keeping the latest limit calls (at least one); earlier records stay
  // within the new limit.
  void RecordCalls(std::size_t limit = kMockRecordedCalls) EXCLUDES(mu_);
  // The message list of each recorded call, in call order.
  std::vector<std::vector<Message>> CallInputs() const EXCLUDES(mu_);
  // The tools offered on each recorded call, in call order.
  std::vector<std::vector<ToolInfo>> CallTools() const EXCLUDES(mu_);

 private:
  friend std::shared_ptr<MockChatModel> NewMockChatModel();

  // What a call takes under the lock: the reply, or the error to fail with.
  struct Turn {
    std::optional<MockReply> reply;
    std::optional<core::Error> err;
    std::vector<std::string> chunks;
  };

  void LoadScript(std::string_view text) EXCLUDES(mu_);
  // Counts and records the call, then takes its reply unless it fails.
  Turn TakeTurn(const core::Context& ctx, const std::vector<Message>& messages, const std::vector<ToolInfo>& tools,
                bool stream) EXCLUDES(mu_);
  MockReply NextFor(const std::vector<Message>& messages) REQUIRES(mu_);
  // Drops the oldest records beyond the limit.
  void TrimRecordsLocked() REQUIRES(mu_);

  struct Route {
    std::string match;
    std::vector<std::string> match_all;
    std::deque<MockReply> replies;
  };

  mutable core::Mutex mu_;
  std::deque<MockReply> script_ GUARDED_BY(mu_);
  std::vector<Route> routes_ GUARDED_BY(mu_);
  std::vector<std::string> stream_chunks_ GUARDED_BY(mu_);
  std::optional<core::Error> err_ GUARDED_BY(mu_);
  int generate_calls_ GUARDED_BY(mu_) = 0;
  int stream_calls_ GUARDED_BY(mu_) = 0;
  std::size_t record_limit_ GUARDED_BY(mu_) = 0;  // 0: calls are not recorded
  std::deque<std::vector<Message>> inputs_ GUARDED_BY(mu_);
  std::deque<std::vector<ToolInfo>> tool_lists_ GUARDED_BY(mu_);
};

// A new model with the script of TALVERON_MOCK_SCRIPT as it is now.
std::shared_ptr<MockChatModel> NewMockChatModel();

}  // namespace talveron::agent::kernel
