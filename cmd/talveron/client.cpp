/*
 * Speaks to the server over HTTP and opens its chat WebSocket. Client::New derives the WebSocket
 * base from the HTTP base, and the Client then holds both bases and the token for its requests.
 * Login, CreateSession and ListSessions pass their exchange through DoJSON and decode the answer
 * field by field. DialChat goes past DoJSON and puts the token and the session into the query of
 * the WebSocket address. Failures come back as error values whose text says which step failed.
 */
#include "cmd/talveron/client.h"

#include <charconv>
#include <cstdint>
#include <sstream>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "cmd/talveron/chat_socket.h"
#include "cmd/talveron/text.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"
#include "pkg/core/text.h"
#include "pkg/httpstream/request.h"

namespace talveron::cli {

namespace {

constexpr auto kRequestLimit = std::chrono::seconds(15);
constexpr auto kDialLimit = std::chrono::seconds(10);
// The largest chat message read: a "message.done" carries the whole answer.
constexpr size_t kMaxChatMessageBytes = 1024 * 1024;

// The first JSON value of text (what follows it is not read).
core::Result<core::Json> FirstJsonValue(const std::string& text) {
  // Reading from a stream stops after one value, whereas a parse of the whole string would refuse
  // the rest: {"a":1} trailing gives {"a":1}.
  std::istringstream in(text);
  core::Json value;
  try {
    in >> value;
  } catch (const core::Json::exception&) {
    // Empty input raises the same exception as broken JSON, so the two are told apart here.
    if (core::TrimSpace(text).empty()) return core::Fail("应答体为空");
    return core::Fail("应答体不是合法 JSON");
  }
  return value;
}

core::Status DecodeSession(const core::Json& value, SessionView& out) {
  return core::JsonFields(value, "session")
      .Text("id", out.id)
      .Text("title", out.title)
      .Time("created_at", out.created_at)
      .Time("updated_at", out.updated_at)
      .Done();
}

core::Error ParseAnswerError(const core::Error& cause) { return core::Error::Wrap("解析响应失败", cause); }

}  // namespace

core::Result<std::string> WsBaseFromHTTP(std::string_view http_base) {
  auto parsed = boost::urls::parse_uri_reference(http_base);
  if (!parsed) {
    return core::Fail(
        core::Error::Wrap(fmt::format("服务地址 {} 非法", core::Quote(http_base)), core::Error::New("不是合法的 URL")));
  }
  boost::urls::url u(*parsed);
  const std::string scheme = AsciiLower(u.scheme());
  std::string ws_scheme;
  if (scheme == "http" || scheme == "ws") {
    ws_scheme = "ws";
  } else if (scheme == "https" || scheme == "wss") {
    ws_scheme = "wss";
  } else {
    return core::Fail(fmt::format("无法从 {} 推导 WS 地址：scheme 须为 http(s)", core::Quote(http_base)));
  }
  u.set_scheme(ws_scheme);
  if (u.has_port() && !u.port().empty()) {
    // The view points into u's own buffer, so it is taken after set_scheme and not used once
    // set_port has changed the buffer.
    const std::string_view port = u.port();
    int64_t number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The whole port must be one number that can still be raised by one: INT64_MAX would overflow
    // in the addition below, and a larger number already fails in from_chars. 8080 becomes 8081.
    if (ec != std::errc() || end != port.data() + port.size() || number == INT64_MAX) {
      return core::Fail(core::Error::Wrap(fmt::format("服务地址 {} 端口非法", core::Quote(http_base)),
                                          core::Error::New(fmt::format("{} 不是可用的十进制整数", core::Quote(port)))));
    }
    u.set_port(std::to_string(number + 1));
  }
  return std::string(u.buffer());
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Goes byte by byte as unsigned char: a negative signed char would give a negative index into
  // kHex. The two UTF-8 bytes of é, C3 and A9, become %C3%A9.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string ShownAddress(std::string_view address) {
  if (auto parsed = boost::urls::parse_uri_reference(address)) {
    boost::urls::url u(*parsed);
    u.remove_query();
    u.remove_fragment();
    u.remove_userinfo();
    return std::string(u.buffer());
  }
  // Text that does not parse is cut at the first ? or #; without either, find_first_of returns
  // npos and substr keeps it whole.
  return std::string(address.substr(0, address.find_first_of("?#")));
}

core::Result<Client> Client::New(std::string http_base, std::string token) {
  // Must come before the move of http_base below; the result owns its text.
  auto ws_base = WsBaseFromHTTP(http_base);
  if (!ws_base) return core::Fail(ws_base.error());
  return Client(std::move(http_base), std::move(*ws_base), std::move(token));
}

core::Status Client::DoJSON(std::string_view method, std::string_view path, const core::Json* request,
                            core::Json* answer) const {
  httpstream::Request req;
  req.method = std::string(method);
  req.url = http_base_ + std::string(path);
  if (request != nullptr) req.body = core::Marshal(*request);
  req.headers.push_back({"Content-Type", "application/json"});
  if (!token_.empty()) req.headers.push_back({"Authorization", "Bearer " + token_});
  req.timeout = kRequestLimit;

  auto res = httpstream::Send(core::Context::Background(), req);
  if (!res) {
    if (core::Is(res.error(), httpstream::ErrBadRequest)) {
      return core::Fail(core::Error::Wrap("构造请求失败", res.error()));
    }
    return core::Fail(core::Error::Wrap(fmt::format("请求 {} {} 失败", method, path), res.error()));
  }
  if (res->ok()) {
    // A caller that passes no answer accepts a 2xx with an empty or non-JSON body.
    if (answer == nullptr) return core::Ok();
    auto value = FirstJsonValue(res->body);
    if (!value) return core::Fail(ParseAnswerError(value.error()));
    *answer = std::move(*value);
    return core::Ok();
  }
  std::string code, message;
  // The code and message are optional: a body without an error object leaves both empty, and the
  // status alone is reported. A message without a code is dropped as well.
  if (auto value = FirstJsonValue(res->body); value && value->is_object()) {
    auto error = value->find("error");
    if (error != value->end() && error->is_object()) {
      auto c = error->find("code");
      auto m = error->find("message");
      if (c != error->end() && c->is_string()) code = c->get<std::string>();
      if (m != error->end() && m->is_string()) message = m->get<std::string>();
    }
  }
  if (code.empty()) return core::Fail(fmt::format("{} {} 返回 {}", method, path, res->status));
  return core::Fail(fmt::format("{} {} 返回 {}: [{}] {}", method, path, res->status, code, message));
}

core::Result<LoginAnswer> Client::Login(std::string_view username, std::string_view password) const {
  core::Json body = core::Json::object();
  body["username"] = std::string(username);
  body["password"] = std::string(password);
  core::Json answer;
  if (auto done = DoJSON("POST", "/api/v1/auth/login", &body, &answer); !done) return core::Fail(done.error());
  LoginAnswer out;
  out.expires_at.clear();
  auto decoded = core::JsonFields(answer, "login")
                     .Text("token", out.token)
                     .Custom("expires_at",
                             [&](const core::Json& v) -> core::Status {
                               if (!v.is_string()) return core::Fail("login.expires_at: 应为 RFC 3339 时间文本");
                               // Parsed to check it; what is kept is the text as sent, so its
                               // offset and fraction of a second survive.
                               auto t = core::Time::ParseRFC3339(v.get<std::string>());
                               if (!t) return core::Fail(core::Error::Wrap("login.expires_at", t.error()));
                               out.expires_at = v.get<std::string>();
                               return core::Ok();
                             })
                     .Done();
  if (!decoded) return core::Fail(ParseAnswerError(decoded.error()));
  // Still empty when the answer had no expires_at; the zero time gives 0001-01-01T00:00:00Z.
  if (out.expires_at.empty()) out.expires_at = core::Time().FormatRFC3339();
  return out;
}

core::Result<SessionView> Client::CreateSession(std::string_view title) const {
  // Made an object at once: a default Json is null, and without a title it would be sent as null
  // instead of {}.
  core::Json body = core::Json::object();
  if (!title.empty()) body["title"] = std::string(title);
  core::Json answer;
  if (auto done = DoJSON("POST", "/api/v1/chat/sessions", &body, &answer); !done) return core::Fail(done.error());
  SessionView session;
  auto decoded = core::JsonFields(answer, "create")
                     .Custom("session", [&](const core::Json& v) { return DecodeSession(v, session); })
                     .Done();
  if (!decoded) return core::Fail(ParseAnswerError(decoded.error()));
  return session;
}

core::Result<std::vector<SessionView>> Client::ListSessions() const {
  core::Json answer;
  if (auto done = DoJSON("GET", "/api/v1/chat/sessions", nullptr, &answer); !done) return core::Fail(done.error());
  std::vector<SessionView> sessions;
  auto decoded = core::JsonFields(answer, "list").Records("sessions", sessions, DecodeSession).Done();
  if (!decoded) return core::Fail(ParseAnswerError(decoded.error()));
  return sessions;
}

core::Result<std::unique_ptr<ChatConnection>> Client::DialChat(std::string_view session_id) const {
  // Both values are escaped because a & in them would start another parameter.
  const std::string address =
      fmt::format("{}/ws/chat?token={}&session_id={}", ws_base_, QueryEscape(token_), QueryEscape(session_id));
  ChatConnection::Options options;
  options.dial_limit = kDialLimit;
  options.max_message_bytes = kMaxChatMessageBytes;
  auto conn = ChatConnection::Dial(address, options);
  if (!conn) {
    // The text is built from the base and path, not from address, which holds the token.
    return core::Fail(
        core::Error::Wrap(fmt::format("连接 {} 失败", ShownAddress(ws_base_ + "/ws/chat")), conn.error()));
  }
  return conn;
}

}  // namespace talveron::cli
