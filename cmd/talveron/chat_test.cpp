/*
 * Checks the chat client from the wire format to the keyboard without a server or a terminal:
 * message encoding and decoding, what HandleDownlink prints, how Repl reacts to input, and how
 * PlainLineReader cuts bytes into lines. RecordingScreen takes the place of the output, so printed
 * text is compared as a string. The Repl tests feed a ScriptedReader and collect sent messages
 * through a callback, while the reader tests use a real pipe and a real signal.
 */
#include "cmd/talveron/chat.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/talveron/chat_protocol.h"
#include "cmd/talveron/chat_ui.h"
#include "cmd/talveron/line_reader.h"
#include "testing/chatws/chat_ws_server.h"

namespace talveron::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Collects the chat's output.
class RecordingScreen final : public Screen {
 public:
  void Show(std::string_view text) override { text_.append(text); }
  std::string Take() { return std::exchange(text_, ""); }

 private:
  std::string text_;
};

// approved is false here and still appears in the output, so leaving out empty fields must tell an
// unset answer from a refusal. Otherwise a refusal would reach the server without its answer.
TEST(ChatProtocolTest, UplinksLeaveOutEmptyFields) {
  UplinkMessage reply;
  reply.type = "interaction.reply";
  reply.interaction_id = "i1";
  reply.approved = false;
  EXPECT_EQ(*EncodeUplink(reply), R"({"type":"interaction.reply","interaction_id":"i1","approved":false})");

  UplinkMessage chat;
  chat.type = "chat.message";
  chat.session_id = "cs-1";
  chat.text = "a<b & \xff\xfe end";
  EXPECT_EQ(*EncodeUplink(chat),
            R"({"type":"chat.message","session_id":"cs-1","text":"a\u003cb \u0026 \ufffd\ufffd end"})");
}

TEST(ChatProtocolTest, DownlinksAreEnvelopesOrReplies) {
  auto env = DecodeDownlink(R"({"id":"e1","channel":"dialogue","type":"message.delta","payload":{"text":"hi"},"x":1})");
  ASSERT_TRUE(env) << env.error().Message();
  ASSERT_TRUE(env->envelope);
  EXPECT_EQ(env->envelope->type, "message.delta");
  EXPECT_EQ(env->envelope->payload, R"({"text":"hi"})");

  auto reply = DecodeDownlink(R"({"type":"sync.done","count":3,"channel":""})");
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_FALSE(reply->envelope);
  EXPECT_EQ(reply->reply.type, "sync.done");
  EXPECT_EQ(reply->reply.count, 3);

  // The prefix tells which stage refused the message. A channel that is no string fails like
  // broken JSON, because the choice between envelope and reply depends on it; type 7 fails as an
  // envelope and count "many" as a reply.
  struct Case {
    std::string text, want;
  } bad[] = {
      {"not json", "下行消息不是合法 JSON: "},
      {R"({"channel":5})", "下行消息不是合法 JSON: "},
      {"[1,2]", "下行消息不是合法 JSON: "},
      {R"({"channel":"dialogue","type":7})", "下行 envelope 解析失败: "},
      {R"({"type":"error","count":"many"})", "下行协议应答解析失败: "},
  };
  for (const auto& c : bad) {
    auto d = DecodeDownlink(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_THAT(d.error().Message(), StartsWith(c.want)) << c.text;
  }
}

TEST(ChatDownlinkTest, EachKindOfMessageShowsAsTheChatPrintsIt) {
  using chatws::Envelope;
  // In the done cases an error wins over the usage numbers: turns=2 with 42 tokens and the error
  // boom prints just the failure line. A dialogue type the chat does not know falls through to the
  // [event] line.
  struct Case {
    std::string message, want;
  } cases[] = {
      {Envelope("dialogue", "message.delta", R"({"run_id":"r","text":"Hel"})"), "Hel"},
      {Envelope("dialogue", "message.done", R"({"run_id":"r","text":"Hello","turns":3})"), "\n[done] turns=3\n"},
      {Envelope("dialogue", "message.done", R"({"turns":2,"usage":{"total_tokens":42}})"),
       "\n[done] turns=2 total_tokens=42\n"},
      {Envelope("dialogue", "message.done", R"({"turns":2,"usage":{"total_tokens":42},"error":"boom"})"),
       "\n[run 失败] boom\n"},
      {Envelope("dialogue", "message.reasoning.delta", R"({"text":"thinking"})"),
       "\n[event] dialogue/message.reasoning.delta\n"},
      {Envelope("dialogue", "message.delta", R"({"text":5})"), ""},  // an undecodable payload is dropped
      {Envelope("dialogue", "message.done", R"("x")"), ""},
      {R"({"type":"error","code":"WS_UNKNOWN_TYPE","message":"未知消息类型: x"})",
       "\n[error] WS_UNKNOWN_TYPE: 未知消息类型: x\n"},
      {R"({"type":"sync.done","count":0})", ""},
      {"{", "\n[协议错误] 下行消息不是合法 JSON: "},
  };
  RecordingScreen screen;
  ChatUI ui(&screen);
  for (const auto& c : cases) {
    HandleDownlink(ui, c.message);
    EXPECT_THAT(screen.Take(), StartsWith(c.want)) << c.message;
  }
  EXPECT_FALSE(ui.pending());
}

TEST(ChatDownlinkTest, ApprovalRequestWaitsAndALaterOneReplacesIt) {
  RecordingScreen screen;
  ChatUI ui(&screen);
  HandleDownlink(ui,
                 chatws::Envelope("interaction", "interaction.request",
                                  R"({"interaction_id":"i1","type":"approval","question":"执行 rm？","risk":"high",)"
                                  R"("timeout_ts":1767225600000})"));
  EXPECT_EQ(screen.Take(), "\n[审批] 执行 rm？（risk=high，超时未答按拒绝处理）\n");
  ASSERT_TRUE(ui.pending());
  EXPECT_EQ(ui.pending()->id, "i1");
  EXPECT_EQ(ui.Prompt(), "[审批] 请输入 y 批准 / n 拒绝: ");
  HandleDownlink(ui, chatws::Envelope("interaction", "interaction.request",
                                      R"({"interaction_id":"i2","question":"q","risk":"low"})"));
  // There is one slot, not a queue: i1 is gone once i2 arrives.
  EXPECT_EQ(ui.pending()->id, "i2");
  EXPECT_EQ(ui.pending()->risk, "low");
}

// Hands out scripted lines, then the end of input.
class ScriptedReader final : public LineReader {
 public:
  explicit ScriptedReader(std::deque<LineInput> lines) : lines_(std::move(lines)) {}
  LineInput ReadLine(const std::function<std::string()>& prompt) override {
    // The prompt is built anew for every read and recorded before the script is looked at, so the
    // read that meets the end of input leaves an entry too. Tests use that last entry to see
    // whether a request was still waiting.
    prompts.push_back(prompt());
    if (lines_.empty()) return {LineInput::Kind::kEnd, ""};
    LineInput next = std::move(lines_.front());
    lines_.pop_front();
    return next;
  }
  std::vector<std::string> prompts;

 private:
  std::deque<LineInput> lines_;
};

LineInput Line(std::string text) { return {LineInput::Kind::kLine, std::move(text)}; }

struct ReplRun {
  int status = -1;
  std::vector<std::string> sent;
  std::string output;
  std::vector<std::string> prompts;
};

// Runs Repl to its end over the scripted lines. With pending set, request i1 waits before the
// first prompt; with fail_sends, each send fails and nothing is added to sent.
ReplRun RunRepl(std::deque<LineInput> lines, bool pending, bool fail_sends = false) {
  RecordingScreen screen;
  ChatUI ui(&screen);
  if (pending) ui.SetPending("i1", "high");
  ReplRun run;
  ScriptedReader reader(std::move(lines));
  run.status = Repl(
      reader, ui,
      [&](const UplinkMessage& m) -> core::Status {
        if (fail_sends) return core::Fail("连接已断开");
        run.sent.push_back(*EncodeUplink(m));
        return core::Ok();
      },
      "cs-1");
  run.output = screen.Take();
  run.prompts = reader.prompts;
  return run;
}

TEST(ReplTest, LinesAreTrimmedSentAndBlankOnesSkipped) {
  auto run = RunRepl({Line("  hello  "), Line(" \t "), Line("\u3000你好\u3000"), Line("/quit"), Line("never")}, false);
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.sent, ElementsAre(R"({"type":"chat.message","session_id":"cs-1","text":"hello"})",
                                    R"({"type":"chat.message","session_id":"cs-1","text":"你好"})"));
  EXPECT_EQ(run.output, "");
  // Four prompts, for hello, the blank line, 你好 and /quit; the line after /quit is not read.
  // U+3000, the ideographic space, is trimmed like ASCII blanks.
  EXPECT_EQ(run.prompts.size(), 4u);
}

TEST(ReplTest, AnswersToAnApprovalRequest) {
  struct Case {
    std::string line;
    std::string sent;  // empty: nothing sent, the request still waits
    std::string output;
  } cases[] = {
      {"y", R"({"type":"interaction.reply","interaction_id":"i1","approved":true})", "[审批] 已批准，等待执行…\n"},
      {"Yes", R"({"type":"interaction.reply","interaction_id":"i1","approved":true})", "[审批] 已批准，等待执行…\n"},
      {" N ", R"({"type":"interaction.reply","interaction_id":"i1","approved":false})", "[审批] 已拒绝，等待继续…\n"},
      {"nO", R"({"type":"interaction.reply","interaction_id":"i1","approved":false})", "[审批] 已拒绝，等待继续…\n"},
      {"yep", "", "输入无效：只接受 y 或 n（/quit 退出）\n"},
      {"please go ahead", "", "输入无效：只接受 y 或 n（/quit 退出）\n"},
  };
  for (const auto& c : cases) {
    auto run = RunRepl({Line(c.line)}, true);
    EXPECT_EQ(run.status, 0) << c.line;
    if (c.sent.empty()) {
      EXPECT_TRUE(run.sent.empty()) << c.line;
      // The request still waits: the next prompt asks for the answer again.
      EXPECT_EQ(run.prompts.back(), kPromptApproval) << c.line;
    } else {
      EXPECT_THAT(run.sent, ElementsAre(c.sent)) << c.line;
      EXPECT_EQ(run.prompts.back(), kPromptYou) << c.line;
    }
    EXPECT_EQ(run.output, c.output + "\n") << c.line;  // "\n" for the end of input
  }
}

// /quit is understood at the approval prompt as well and sends no refusal for i1. The output stays
// empty, without the line break that the end of input prints.
TEST(ReplTest, QuitWhileARequestWaitsAnswersNothing) {
  auto run = RunRepl({Line("/quit")}, true);
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.sent.empty());
  EXPECT_EQ(run.output, "");
}

TEST(ReplTest, EndsOnEndOfInputTooLongLinesInterruptsAndFailedSends) {
  EXPECT_EQ(RunRepl({}, false).output, "\n");
  // A line that is too long ends the chat as the end of input does, with status 0 and a line
  // break.
  auto too_long = RunRepl({{LineInput::Kind::kTooLong, ""}, Line("never")}, false);
  EXPECT_EQ(too_long.status, 0);
  EXPECT_TRUE(too_long.sent.empty());
  EXPECT_EQ(too_long.output, "\n");
  EXPECT_EQ(RunRepl({{LineInput::Kind::kInterrupted, ""}}, false).status, kExitInterrupted);
  // One failed send ends the loop: a second attempt for the next line would print the failure
  // twice.
  auto failed = RunRepl({Line("hello"), Line("never")}, false, true);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.output, "[发送失败] 连接已断开\n");
}

// Gives each test a pipe in place of standard input and an installed SignalPipe. The readers are
// locals of the tests and borrow both, so they are gone before TearDown closes the pipe.
class PlainLineReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    auto signals = SignalPipe::Install(false);
    ASSERT_TRUE(signals);
    signals_ = std::move(*signals);
  }
  void TearDown() override {
    ::close(fds_[0]);
    // EndInput may have closed the write end already; closing the same number again could hit a
    // descriptor opened since.
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  // The test thread writes first and reads later, so the bytes must fit in the pipe's free space
  // or the write blocks for good.
  void Feed(std::string_view bytes) { ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void EndInput() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
  std::unique_ptr<SignalPipe> signals_;
};

TEST_F(PlainLineReaderTest, LinesEndAtLineFeedsWithTheirCarriageReturnDropped) {
  RecordingScreen screen;
  ChatUI ui(&screen);
  PlainLineReader reader(fds_[0], &ui, signals_.get());
  // The last line has no line feed and still comes out as a line; the end is reported by the read
  // after it. That makes four lines and five prompts.
  Feed("one\r\ntwo\n\nlast");
  EndInput();
  auto prompt = [] { return std::string("you> "); };
  std::vector<std::string> lines;
  for (;;) {
    LineInput in = reader.ReadLine(prompt);
    if (in.kind != LineInput::Kind::kLine) {
      EXPECT_EQ(in.kind, LineInput::Kind::kEnd);
      break;
    }
    lines.push_back(in.text);
  }
  EXPECT_THAT(lines, ElementsAre("one", "two", "", "last"));
  EXPECT_EQ(screen.Take(), "you> you> you> you> you> ");
}

TEST_F(PlainLineReaderTest, ALineOverTheLimitEndsReading) {
  RecordingScreen screen;
  ChatUI ui(&screen);
  PlainLineReader reader(fds_[0], &ui, signals_.get());
  auto prompt = [] { return std::string(); };
  ASSERT_GE(::fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20), 1 << 18);  // both lines fit in the pipe
  Feed(std::string(kMaxLineBytes, 'a') + "\n");
  // The limit does not count the line feed: kMaxLineBytes letters pass and one more is refused.
  Feed(std::string(kMaxLineBytes + 1, 'b') + "\n");
  LineInput fits = reader.ReadLine(prompt);
  EXPECT_EQ(fits.kind, LineInput::Kind::kLine);
  EXPECT_EQ(fits.text.size(), kMaxLineBytes);
  EXPECT_EQ(reader.ReadLine(prompt).kind, LineInput::Kind::kTooLong);
}

TEST_F(PlainLineReaderTest, CtrlCInterruptsAWaitingRead) {
  RecordingScreen screen;
  ChatUI ui(&screen);
  PlainLineReader reader(fds_[0], &ui, signals_.get());
  // Nothing was fed and the write end is still open, so neither a line nor the end of input can
  // end this read.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);  // caught: written to the signal pipe
  EXPECT_EQ(reader.ReadLine([] { return std::string(); }).kind, LineInput::Kind::kInterrupted);
}

}  // namespace
}  // namespace talveron::cli
