/*
 * Pins down how IsConnError ranks its evidence: a cancellation or deadline beats the text, a
 * wrapped sentinel decides without it, and plain errors are judged by their words alone.
 */
#include "pkg/mcp/errors.h"

#include <gtest/gtest.h>

#include "pkg/core/context.h"

namespace talveron::mcp {
namespace {

TEST(IsConnErrorTest, Table) {
  struct Case {
    core::Error err;
    bool conn;
  };
  // The last two rows are failures reported over a working connection, by a tool and by the
  // server, and must not count as faults of the connection.
  const Case cases[] = {
      {core::ErrCanceled, false},
      {core::ErrDeadlineExceeded, false},
      {core::Error::Wrap("调用失败", core::ErrDeadlineExceeded), false},
      // A cancellation counts as such even when the text looks like a
      // connection failure.
      {core::Error::Wrap("connection refused", core::ErrCanceled), false},
      {ErrConnectionClosed, true},
      {core::Error::WrapText("MCP 连接已关闭: server 进程已退出", ErrConnectionClosed), true},
      {core::Error::Wrap("列出工具失败", ErrMalformedMessage), true},
      {core::Error::Wrap("x", ErrNetwork), true},
      {core::Error::New("Post \"http://h/mcp\": dial tcp: refused"), true},
      {core::Error::New("Get \"http://h/mcp\": timeout"), true},
      {core::Error::New("session not found"), true},
      {core::Error::New("read: connection reset by peer"), true},
      {core::Error::New("write: broken pipe"), true},
      {core::Error::New("unexpected EOF"), true},
      {core::Error::New("eof"), false},
      {core::Error::New("工具 \"t\" 执行失败: boom"), false},
      {core::Error::New("MCP server 返回错误 -32602: bad cursor"), false},
  };
  // EXPECT lets the loop go on after a mismatch, so one run shows all the wrong rows, each with
  // its message.
  for (const Case& c : cases) EXPECT_EQ(IsConnError(c.err), c.conn) << c.err.Message();
}

TEST(ErrorsTest, ServerUnavailableText) { EXPECT_EQ(ErrServerUnavailable.Message(), "MCP_SERVER_UNAVAILABLE"); }

}  // namespace
}  // namespace talveron::mcp
