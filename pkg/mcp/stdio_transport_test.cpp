/*
 * Runs the transport against real Python children and checks what reaches the sink and what Send
 * returns. A recording sink collects the calls made on the reading thread, and each test waits for
 * its Closed call before judging the results. One test covers line splitting and the size limit,
 * the other sending after the child has ended and after Close.
 */
#include "pkg/mcp/stdio_transport.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "pkg/mcp/child_env.h"
#include "pkg/mcp/errors.h"
#include "pkg/mcp/mcp_testing.h"

namespace talveron::mcp {
namespace {

using namespace std::chrono_literals;

// Keeps a copy of everything it is given, under mu_ because the calls come from the transport's
// thread while the test reads from its own.
class RecordingSink : public MessageSink {
 public:
  core::Status Deliver(std::string_view text) override {
    std::lock_guard lock(mu_);
    delivered_.emplace_back(text);
    return core::Ok();
  }
  void Fail(const core::Error& err) override {
    std::lock_guard lock(mu_);
    failures_.push_back(err);
  }
  void Closed(const core::Error& err) override {
    std::lock_guard lock(mu_);
    closed_ = err;
    cv_.notify_all();
  }
  bool WaitClosed() {
    std::unique_lock lock(mu_);
    // The predicate also covers a Closed call made before the wait began; after 10 seconds the
    // result is false, so a hang fails the test.
    return cv_.wait_for(lock, 10s, [&] { return closed_.has_value(); });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> delivered_;
  std::vector<core::Error> failures_;
  std::optional<core::Error> closed_;
};

TEST(StdioTransportTest, LinesOversizedLinesAndTheEnd) {
  // Lines arrive in pieces of every size: the 100-byte line is refused
  // (the limit is 16), blank lines are skipped, and the last line has no
  // line feed before the end of the output.
  const char* script =
      "import sys, time\n"
      "out = sys.stdout\n"
      "for piece in ['a\\n', 'x' * 60, 'x' * 40 + '\\n\\n  \\nb', '\\n', 'c']:\n"
      "    out.write(piece); out.flush(); time.sleep(0.01)\n";
  ChildSpec child_def{.program = mcptest::Python(), .args = {"-c", script}, .env = ChildEnvironment({})};
  auto transport = StdioTransport::Spawn(child_def, {.close_grace = 200ms, .max_message_bytes = 16});
  ASSERT_TRUE(transport.has_value()) << transport.error().Message();
  RecordingSink sink;
  ASSERT_TRUE((*transport)->Start(&sink).has_value());
  ASSERT_TRUE(sink.WaitClosed());

  std::lock_guard lock(sink.mu_);
  EXPECT_EQ(sink.delivered_, (std::vector<std::string>{"a", "b", "c"}));
  // The refused line comes in pieces of 60 and 40 bytes, yet counts once: the first oversized
  // piece reports it, and the rest is dropped up to its line feed.
  ASSERT_EQ(sink.failures_.size(), 1u);
  EXPECT_TRUE(sink.failures_[0].Is(ErrMalformedMessage));
  EXPECT_EQ(sink.failures_[0].Message(), "MCP server 发来的消息不合规: 一行超过 16 字节");
  EXPECT_TRUE(sink.closed_->Is(ErrConnectionClosed));
}

TEST(StdioTransportTest, SendingToAnEndedChildFailsAsClosed) {
  ChildSpec child_def{.program = mcptest::Python(), .args = {"-c", "pass"}, .env = ChildEnvironment({})};
  auto transport = StdioTransport::Spawn(child_def, {.close_grace = 200ms});
  ASSERT_TRUE(transport.has_value()) << transport.error().Message();
  RecordingSink sink;
  ASSERT_TRUE((*transport)->Start(&sink).has_value());
  ASSERT_TRUE(sink.WaitClosed());
  // Closed only shows that the output ended, which can be before the process is gone. Waiting for
  // the exit makes sure nobody holds the reading end of the input.
  ASSERT_TRUE(mcptest::WaitGone((*transport)->Pid()));
  auto sent = (*transport)->Send(core::Context::Background(), "{}", {});
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().Is(ErrConnectionClosed)) << sent.error().Message();
  (*transport)->Close();
  auto after_close = (*transport)->Send(core::Context::Background(), "{}", {});
  ASSERT_FALSE(after_close.has_value());
  // The child exited long before, but the client's own Close takes precedence in the message.
  EXPECT_EQ(after_close.error().Message(), "MCP 连接已关闭: 客户端已关闭");
}

}  // namespace
}  // namespace talveron::mcp
