/*
 * Checks how notifications reach the handlers attached to a context, and how callback values are
 * read back as model records. TaggingHandler writes a log line per notification and tags the
 * context it returns, so a log shows both the order of delivery and whose context each handler was
 * given. RecordingCallbackHandler keeps what it received, which the stream tests set against what
 * the caller reads from the returned stream. The last test attaches no handlers and calls the
 * readers of model records directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/agent/kernel/callbacks.h"
#include "internal/agent/kernel/callbacks_testing.h"
#include "internal/agent/kernel/model_callback.h"

namespace talveron::agent::kernel {
namespace {

// Marks the context it hands back, to show which context each handler got.
class TaggingHandler final : public CallbackHandler {
 public:
  // The log is borrowed and must outlive the handler. Passing false for wants_streams makes Needed
  // turn down both stream timings.
  TaggingHandler(std::string tag, std::vector<std::string>* log, bool wants_streams = true)
      : tag_(std::move(tag)), log_(log), wants_streams_(wants_streams) {}

  // A handler that wants no streams still answers true for kStart, kEnd and kError.
  bool Needed(const core::Context&, const RunInfo&, CallbackTiming timing) const override {
    return wants_streams_ ||
           (timing != CallbackTiming::kEndWithStreamOutput && timing != CallbackTiming::kStartWithStreamInput);
  }
  core::Context OnStart(const core::Context& ctx, const RunInfo&, const CallbackInput&) override {
    return Note(ctx, "start");
  }
  core::Context OnEnd(const core::Context& ctx, const RunInfo&, const CallbackOutput&) override {
    return Note(ctx, "end");
  }
  core::Context OnError(const core::Context& ctx, const RunInfo&, const core::Error&) override {
    return Note(ctx, "error");
  }
  // The stream is dropped unread; the log line alone shows that the handler was called.
  core::Context OnStartWithStreamInput(const core::Context& ctx, const RunInfo&, StreamReader<CallbackInput>) override {
    return Note(ctx, "stream-in");
  }
  core::Context OnEndWithStreamOutput(const core::Context& ctx, const RunInfo&, StreamReader<CallbackOutput>) override {
    return Note(ctx, "stream-out");
  }

 private:
  // The old tag is read before the new one is set, so the line names the handler whose context
  // came in, or "-" when there was none. Handler "b" called with the context of "a" logs "b start
  // after a" and returns a context tagged "b".
  core::Context Note(const core::Context& ctx, const std::string& what) {
    const std::string* seen = ctx.Value<std::string>("tag");
    log_->push_back(tag_ + " " + what + " after " + (seen ? *seen : "-"));
    return ctx.WithValue("tag", tag_);
  }

  std::string tag_;
  std::vector<std::string>* log_;
  bool wants_streams_;
};

// Information made on the spot has an empty name; information already present wins over the type
// and component passed in.
TEST(CallbacksTest, RunInfoIsKeptWhenPresentAndMadeWhenMissing) {
  core::Context bare = core::Context::Background();
  EXPECT_EQ(RunInfoOf(bare), nullptr);
  core::Context made = EnsureRunInfo(bare, "Mock", "ChatModel");
  ASSERT_NE(RunInfoOf(made), nullptr);
  EXPECT_EQ(*RunInfoOf(made), (RunInfo{"", "Mock", "ChatModel"}));

  core::Context named = WithRunInfo(bare, RunInfo{"leader", "ChatModelAgent", "Agent"});
  EXPECT_EQ(*RunInfoOf(EnsureRunInfo(named, "Mock", "ChatModel")), (RunInfo{"leader", "ChatModelAgent", "Agent"}));
}

TEST(CallbacksTest, HandlersHearStartsInOrderAndEndsInReverseAndPassContextsOn) {
  std::vector<std::string> log;
  core::Context ctx = WithCallbackHandlers(core::Context::Background(), {std::make_shared<TaggingHandler>("a", &log)});
  // The second call adds to the handlers of the first, and the null entry is not kept, so three
  // pointers passed in leave two handlers.
  ctx = WithCallbackHandlers(ctx, {std::make_shared<TaggingHandler>("b", &log), nullptr});
  EXPECT_EQ(CallbackHandlersOf(ctx).size(), 2u);

  ctx = NotifyStart(ctx, std::string("in"));
  ctx = NotifyEnd(ctx, std::string("out"));
  // This context comes from NotifyEnd, where "a" ran last, so the first error line is "b error
  // after a".
  ctx = NotifyError(ctx, core::Error::New("失败"));
  // Each notification starts from the context the previous one returned: the start leaves tag "b",
  // so the end begins with "b end after b", and "a" then sees the tag "b" has just set.
  EXPECT_EQ(log, (std::vector<std::string>{"a start after -", "b start after a", "b end after b", "a end after b",
                                           "b error after a", "a error after b"}));
}

TEST(CallbacksTest, WithoutHandlersNotificationsChangeNothing) {
  core::Context ctx = core::Context::Background();
  EXPECT_TRUE(CallbackHandlersOf(ctx).empty());
  NotifyStart(ctx, std::string("in"));
  // With nobody to copy for, the caller still gets a readable stream holding its one item.
  auto [after, stream] = NotifyEndWithStreamOutput(ctx, StreamOf<CallbackOutput>({std::string("x")}));
  (void)after;
  auto items = ReadAll(stream);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 1u);
}

TEST(CallbacksTest, EachInterestedHandlerReadsItsOwnCopyOfAStream) {
  std::vector<std::string> log;
  auto first = std::make_shared<RecordingCallbackHandler>();
  auto second = std::make_shared<RecordingCallbackHandler>();
  // Sits between the two recorders and declines streams; the empty log at the end proves that it
  // was skipped while its neighbours were served.
  auto uninterested = std::make_shared<TaggingHandler>("c", &log, false);
  core::Context ctx = WithRunInfo(core::Context::Background(), RunInfo{"m", "Mock", "ChatModel"});
  ctx = WithCallbackHandlers(ctx, {first, uninterested, second});

  Message a = AssistantMessage("a");
  Message b = AssistantMessage("b");
  // The stream mixes both output forms, a ModelCallbackOutput and a bare Message, so the reads
  // below have to cope with either.
  auto [after, stream] =
      NotifyEndWithStreamOutput(ctx, StreamOf<CallbackOutput>({ModelCallbackOutput{a, {}, {}}, CallbackOutput(b)}));
  (void)after;
  std::vector<std::string> caller;
  auto items = ReadAll(stream);
  ASSERT_TRUE(items);
  for (auto& item : *items) caller.push_back(TakeCallbackMessage(std::move(item))->content);
  EXPECT_EQ(caller, (std::vector<std::string>{"a", "b"}));

  // A recorder drains its copy before its notification returns, so its two items were taken before
  // the caller read its own stream; the caller still got both.
  for (const auto& handler : {first, second}) {
    auto records = handler->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].timing, CallbackTiming::kEndWithStreamOutput);
    EXPECT_EQ(records[0].info, (RunInfo{"m", "Mock", "ChatModel"}));
    ASSERT_EQ(records[0].stream_items.size(), 2u);
    // Item 1 went in as a bare Message and is read back here as a ModelCallbackOutput around it.
    EXPECT_EQ(ModelCallbackOutputOf(records[0].stream_items[1])->message->content, "b");
  }
  EXPECT_TRUE(log.empty());
}

TEST(CallbacksTest, StreamedInputsAreCopiedToo) {
  auto recorder = std::make_shared<RecordingCallbackHandler>();
  core::Context ctx = WithCallbackHandlers(core::Context::Background(), {recorder});
  auto [after, stream] = NotifyStartWithStreamInput(ctx, StreamOf<CallbackInput>({std::string("x")}));
  (void)after;
  auto items = ReadAll(stream);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 1u);
  ASSERT_EQ(recorder->Records().size(), 1u);
  EXPECT_EQ(recorder->Records()[0].stream_items.size(), 1u);
}

// Inputs may be a message list or a ModelCallbackInput, outputs a Message or a
// ModelCallbackOutput. A value of another type, such as the string or the 42 below, gives an empty
// result instead of a failure.
TEST(ModelCallbackTest, RecordsAreReadFromEitherForm) {
  std::vector<Message> history{UserMessage("hi")};
  auto from_list = ModelCallbackInputOf(history);
  ASSERT_TRUE(from_list);
  EXPECT_EQ(from_list->messages, history);
  auto from_record = ModelCallbackInputOf(ModelCallbackInput{history, {ToolInfo{"robot_run", "", ""}}, {}});
  ASSERT_TRUE(from_record);
  EXPECT_EQ(from_record->tools.size(), 1u);
  EXPECT_FALSE(ModelCallbackInputOf(std::string("x")));

  Message answer = AssistantMessage("ok");
  answer.response_meta = ResponseMeta{"stop", TokenUsage{1, 2, 3}};
  auto from_message = ModelCallbackOutputOf(answer);
  ASSERT_TRUE(from_message);
  EXPECT_EQ(from_message->message, answer);
  // A bare message has no usage field of its own, so the counts are taken from its response_meta.
  EXPECT_EQ(from_message->token_usage, (TokenUsage{1, 2, 3}));
  EXPECT_FALSE(ModelCallbackOutputOf(42));
  // The right type is not enough: an output record that holds no message yields none.
  EXPECT_FALSE(TakeCallbackMessage(ModelCallbackOutput{}));
}

}  // namespace
}  // namespace talveron::agent::kernel
