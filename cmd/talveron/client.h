// The small HTTP client of the commands that talk to talveron-server, and
// the address of the server's chat WebSocket.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/timeutil.h"

namespace talveron::cli {

class ChatConnection;

// A chat session as the server lists it. Unknown keys are ignored.
struct SessionView {
  std::string id;
  std::string title;
  core::Time created_at;
  core::Time updated_at;
};

// What a successful login returns.
struct LoginAnswer {
  std::string token;
  std::string expires_at;  // RFC 3339 text as the server sent it; the zero time when absent
};

// The WebSocket base address of an HTTP base: http becomes ws and https
// wss (ws and wss stay), a port is raised by one, path and query stay.
// Errors: "服务地址 %q 非法: …", "无法从 %q 推导 WS 地址：scheme 须为 http(s)",
// "服务地址 %q 端口非法: …".
core::Result<std::string> WsBaseFromHTTP(std::string_view http_base);

// A text escaped as one component of a URL query (space as "+").
std::string QueryEscape(std::string_view text);

// The part of an address that messages may show: without its query and
// fragment (where a token rides) and without user information.
std::string ShownAddress(std::string_view address);

// One per command run; used by one thread at a time.
class Client {
 public:
  // Derives the WebSocket base; its error comes back unchanged, so an
  // address that is not an http(s) URL fails before any request.
  static core::Result<Client> New(std::string http_base, std::string token);

  const std::string& http_base() const { return http_base_; }
  const std::string& ws_base() const { return ws_base_; }
  // A --ws address replaces the derived one as typed.
  void set_ws_base(std::string ws_base) { ws_base_ = std::move(ws_base); }

  // One JSON exchange: method and path (appended to the base as text); the
  // request value is sent when given; a 2xx answer's first JSON value goes
  // into answer when given. Every request is limited to 15 seconds.
  core::Status DoJSON(std::string_view method, std::string_view path, const core::Json* request,
                      core::Json* answer) const;

  core::Result<LoginAnswer> Login(std::string_view username, std::string_view password) const;
  // An empty title sends an empty object, so the server picks the title.
  core::Result<SessionView> CreateSession(std::string_view title) const;
  core::Result<std::vector<SessionView>> ListSessions() const;
  // Opens <ws base>/ws/chat for the session with the token; errors are
  // "连接 <ws base>/ws/chat 失败: …", never showing the query.
  core::Result<std::unique_ptr<ChatConnection>> DialChat(std::string_view session_id) const;

 private:
  Client(std::string http_base, std::string ws_base, std::string token)
      : http_base_(std::move(http_base)), ws_base_(std::move(ws_base)), token_(std::move(token)) {}

  std::string http_base_;
  std::string ws_base_;
  std::string token_;
};

}  // namespace talveron::cli
