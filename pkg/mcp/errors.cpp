/*
 * Defines the error values that the rest of the client wraps, and decides whether a failure means
 * the connection is lost. IsConnError looks at wrapped sentinels first and at the message text
 * only when none of them settles it.
 */
#include "pkg/mcp/errors.h"

#include <array>
#include <string_view>

#include "pkg/core/context.h"

namespace talveron::mcp {

const core::Error ErrServerUnavailable = core::Error::New("MCP_SERVER_UNAVAILABLE");
const core::Error ErrConnectionClosed = core::Error::New("MCP 连接已关闭");
const core::Error ErrMalformedMessage = core::Error::New("MCP server 发来的消息不合规");
const core::Error ErrNetwork = core::Error::New("MCP 网络请求失败");

namespace {

// Texts by which other layers (a server's own error messages, proxies)
// report a lost connection or session.
constexpr std::array<std::string_view, 15> kConnTexts = {
    "session not found",
    "connection refused",
    "connection reset",
    "broken pipe",
    "connection closed",
    "client is closing",
    "server is closing",
    "write to closed stream",
    "use of closed network connection",
    "http: server closed",
    "http2: client conn",
    "no such host",
    "network is unreachable",
    "connection aborted",
    "EOF",
};

}  // namespace

bool IsConnError(const core::Error& err) {
  // Must come first: an error reading "connection refused" that wraps ErrCanceled is still a
  // cancellation.
  if (err.Is(core::ErrCanceled) || err.Is(core::ErrDeadlineExceeded)) return false;
  if (err.Is(ErrConnectionClosed) || err.Is(ErrMalformedMessage) || err.Is(ErrNetwork)) return true;
  const std::string& text = err.Message();
  if (text.find("Post \"") != std::string::npos || text.find("Get \"") != std::string::npos) return true;
  // The search is case-sensitive and matches anywhere, so "unexpected EOF" counts and "eof" does
  // not.
  for (std::string_view t : kConnTexts) {
    if (text.find(t) != std::string::npos) return true;
  }
  return false;
}

}  // namespace talveron::mcp
