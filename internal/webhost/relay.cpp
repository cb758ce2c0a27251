#include "internal/webhost/relay.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/server/http/static_file.h"
#include "internal/webhost/forward_headers.h"
#include "pkg/core/error.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/core/timeutil.h"

namespace talveron::webhost {

// Not anonymous: Relay::Impl, a type with linkage, holds these.
namespace relay_detail {

using ResponseParser = bhttp::response_parser<bhttp::buffer_body>;

constexpr size_t kPiece = 64 * 1024;
constexpr auto kConnectLimit = std::chrono::seconds(30);
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr size_t kMaxIdle = 64;
constexpr uint32_t kMaxResponseHeader = 1 << 20;
constexpr std::string_view kLastChunk = "0\r\n\r\n";

struct UpConn {
  explicit UpConn(UpstreamStream s) : stream(std::move(s)) {}
  UpstreamStream stream;
  beast::flat_buffer buffer;
  // Taken from the idle connections: the upstream may have closed it just
  // before the request went out.
  bool reused = false;
};

void Close(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
}

Fields FieldsOf(const bhttp::fields& message) {
  Fields out;
  for (const auto& field : message) out.emplace_back(field.name_string(), field.value());
  return out;
}

std::string FieldLines(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  return out;
}

std::string Hex(size_t n) {
  char buf[24];
  int len = std::snprintf(buf, sizeof buf, "%zx", n);
  return std::string(buf, static_cast<size_t>(len));
}

// Writes data whole, as one chunk when chunked.
template <class Stream>
asio::awaitable<boost::system::error_code> WritePiece(Stream& stream, std::string_view data, bool chunked) {
  boost::system::error_code ec;
  if (chunked) {
    const std::string size = Hex(data.size()) + "\r\n";
    std::array<asio::const_buffer, 3> parts{asio::buffer(size), asio::buffer(data), asio::buffer("\r\n", 2)};
    std::tie(ec, std::ignore) = co_await asio::async_write(stream, parts, kTuple);
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_write(stream, asio::buffer(data), kTuple);
  }
  co_return ec;
}

template <class Stream>
asio::awaitable<boost::system::error_code> WriteText(Stream& stream, std::string_view text) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text), kTuple);
  co_return ec;
}

// Copies bytes from one side of a switched connection to the other until
// either fails or ends, then closes both, which ends the other direction.
template <class From, class To>
asio::awaitable<void> CopyBytes(From& from, To& to, beast::tcp_stream& a, beast::tcp_stream& b) {
  std::vector<char> buf(kPiece);
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    if (n > 0) {
      auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
      if (wec) break;
    }
    if (rec) break;
  }
  Close(a);
  Close(b);
}

enum class BodyPump { kDone, kClientFailed, kUpstreamFailed };

}  // namespace relay_detail

using namespace relay_detail;

struct Relay::Impl {
  Impl(asio::io_context& io, Upstream up, const LineLog& l) : ioc(io), upstream(std::move(up)), log(l) {
    if (upstream.tls) {
      tls.emplace(asio::ssl::context::tls_client);
      boost::system::error_code ignored;
      tls->set_default_verify_paths(ignored);
      tls->set_verify_mode(asio::ssl::verify_peer);
    }
  }

  asio::io_context& ioc;
  const Upstream upstream;
  const LineLog& log;
  std::optional<asio::ssl::context> tls;

  std::mutex mu;
  std::vector<std::unique_ptr<UpConn>> idle GUARDED_BY(mu);

  void ProxyError(const core::Error& err) const { log.Print("http: proxy error: " + err.Message()); }

  std::string Where() const { return upstream.authority; }

  // An idle connection the upstream has not closed, or nothing.
  std::unique_ptr<UpConn> TakeIdle() EXCLUDES(mu) {
    for (;;) {
      std::unique_ptr<UpConn> conn;
      {
        std::lock_guard lock(mu);
        if (idle.empty()) return nullptr;
        conn = std::move(idle.back());
        idle.pop_back();
      }
      if (StillOpen(*conn)) {
        conn->reused = true;
        return conn;
      }
    }
  }

  // An idle plain connection with bytes waiting holds nothing a request can
  // use; TLS may have records (session tickets) waiting.
  static bool StillOpen(UpConn& conn) {
    char byte;
    const ssize_t n = ::recv(conn.stream.tcp().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    return conn.stream.tls() != nullptr;
  }

  void PutIdle(std::unique_ptr<UpConn> conn) EXCLUDES(mu) {
    conn->stream.tcp().expires_never();
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(conn));
  }

  asio::awaitable<core::Result<std::unique_ptr<UpConn>>> Connect() {
    tcp::resolver resolver(ioc);
    auto [rec, endpoints] = co_await resolver.async_resolve(upstream.host, upstream.port, kTuple);
    if (rec) co_return core::Fail("解析上游主机 " + upstream.host + " 失败: " + rec.message());
    beast::tcp_stream stream(ioc);
    stream.expires_after(kConnectLimit);
    auto [cec, endpoint] = co_await stream.async_connect(endpoints, kTuple);
    if (cec) co_return core::Fail("连接上游 " + Where() + " 失败: " + cec.message());
    boost::system::error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_unique<UpConn>(UpstreamStream(std::move(stream)));
    if (tls) {
      conn->stream.StartTLS(*tls);
      auto* secure = conn->stream.tls();
      boost::system::error_code not_address;
      (void)asio::ip::make_address(upstream.host, not_address);
      if (not_address && !SSL_set_tlsext_host_name(secure->native_handle(), upstream.host.c_str())) {
        co_return core::Fail("与上游 " + Where() + " 的 TLS 握手失败: 无法设置服务器名称");
      }
      secure->set_verify_callback(asio::ssl::host_name_verification(upstream.host));
      conn->stream.tcp().expires_after(kHandshakeLimit);
      auto [hec] = co_await secure->async_handshake(asio::ssl::stream_base::client, kTuple);
      if (hec) co_return core::Fail("与上游 " + Where() + " 的 TLS 握手失败: " + hec.message());
    }
    conn->stream.tcp().expires_never();
    co_return conn;
  }

  // The request header as it goes upstream.
  std::string RequestHeader(const RequestParser& parser, const Fields& fields, const RequestTarget& target,
                            const std::string& client_ip, bool upgrade) const {
    const auto& msg = parser.get();
    std::string out(msg.method_string());
    out += ' ';
    out += UpstreamTarget(upstream, target.raw_path, target.raw_query);
    out += " HTTP/1.1\r\n";
    std::string host;
    for (const auto& [name, value] : fields) {
      if (SameName(name, "Host")) {
        host = value;
        break;
      }
    }
    out += "Host: " + (host.empty() ? upstream.authority : host) + "\r\n";
    std::string forwarded_for;
    for (const auto& [name, value] : EndToEndFields(fields)) {
      if (SameName(name, "Host")) continue;
      if (SameName(name, "X-Forwarded-For")) {
        forwarded_for += value + ", ";
        continue;
      }
      out += name + ": " + value + "\r\n";
    }
    out += "X-Forwarded-For: " + forwarded_for + client_ip + "\r\n";
    if (parser.chunked()) {
      out += "Transfer-Encoding: chunked\r\n";
    } else if (auto length = parser.content_length()) {
      out += "Content-Length: " + std::to_string(*length) + "\r\n";
    }
    if (upgrade) out += "Connection: Upgrade\r\nUpgrade: websocket\r\n";
    out += "\r\n";
    return out;
  }

  // Reads the client's body and writes it upstream, framed the same way.
  asio::awaitable<BodyPump> PumpRequestBody(ClientConn& client, RequestParser& parser, UpConn& up,
                                            std::vector<char>& buf) {
    const auto& msg = parser.get();
    if (msg.version() >= 11 && beast::iequals(msg[bhttp::field::expect], "100-continue")) {
      const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      if (co_await WriteText(client.stream, go_on)) co_return BodyPump::kClientFailed;
    }
    const bool chunked = parser.chunked();
    client.stream.expires_never();
    while (!parser.is_done()) {
      parser.get().body().data = buf.data();
      parser.get().body().size = buf.size();
      auto [ec, n] = co_await bhttp::async_read_some(client.stream, client.buffer, parser, kTuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return BodyPump::kClientFailed;
      const size_t got = buf.size() - parser.get().body().size;
      if (got == 0) continue;
      if (co_await WritePiece(up.stream, std::string_view(buf.data(), got), chunked)) {
        co_return BodyPump::kUpstreamFailed;
      }
    }
    if (chunked && co_await WriteText(up.stream, kLastChunk)) co_return BodyPump::kUpstreamFailed;
    co_return BodyPump::kDone;
  }

  // Reads the upstream's answer header; interim answers (1xx but 101) are
  // skipped.
  asio::awaitable<core::Status> ReadAnswerHeader(UpConn& up, std::optional<ResponseParser>& answer, bool head) {
    for (;;) {
      answer.emplace();
      answer->header_limit(kMaxResponseHeader);
      answer->body_limit(boost::none);
      if (head) answer->skip(true);
      auto [ec, n] = co_await bhttp::async_read_header(up.stream, up.buffer, *answer, kTuple);
      if (ec) co_return core::Fail("读取上游 " + Where() + " 的回答失败: " + ec.message());
      const unsigned status = answer->get().result_int();
      if (status >= 100 && status < 200 && status != 101) continue;
      co_return core::Ok();
    }
  }

  asio::awaitable<void> BadGateway(ClientConn& client, bool keep_alive) {
    std::string text = StatusLine(502) + DateField() + "Content-Length: 0\r\n";
    if (!keep_alive) text += "Connection: close\r\n";
    text += "\r\n";
    (void)co_await WriteText(client.stream, text);
  }

  asio::awaitable<RelayEnd> Serve(ClientConn& client, RequestParser& parser, const RequestTarget& target,
                                  const std::function<void()>& on_upgrade) {
    const auto& msg = parser.get();
    const Fields fields = FieldsOf(msg);
    const bool upgrade = msg.method() == bhttp::verb::get && WantsWebSocket(fields);
    const bool head = msg.method() == bhttp::verb::head;
    const unsigned version = msg.version();
    const bool client_keep_alive = msg.keep_alive();
    const bool has_body = !parser.is_done();
    const std::string header = RequestHeader(parser, fields, target, client.remote_ip, upgrade);
    std::vector<char> buf(kPiece);

    std::unique_ptr<UpConn> up;
    std::optional<ResponseParser> answer;
    std::optional<core::Error> failure;
    bool request_sent = false;  // the whole request reached the upstream
    for (int attempt = 0;; ++attempt) {
      failure.reset();
      up = TakeIdle();
      if (!up) {
        auto connected = co_await Connect();
        if (!connected) {
          failure = connected.error();
          break;
        }
        up = std::move(*connected);
      }
      const bool may_retry = up->reused && attempt == 0;
      if (co_await WriteText(up->stream, header)) {
        if (may_retry) continue;
        failure = core::Error::New("向上游 " + Where() + " 发送请求失败");
        break;
      }
      request_sent = true;
      if (has_body) {
        BodyPump pumped = co_await PumpRequestBody(client, parser, *up, buf);
        if (pumped == BodyPump::kClientFailed) {
          // Nothing can be answered on a connection whose request broke off.
          ProxyError(core::Error::New("读取客户端的请求体失败"));
          Close(up->stream.tcp());
          co_return RelayEnd::kClose;
        }
        // An upstream that stopped reading may still have answered.
        request_sent = pumped == BodyPump::kDone;
      }
      if (auto read = co_await ReadAnswerHeader(*up, answer, head); !read) {
        if (may_retry && !has_body && up->buffer.size() == 0) continue;
        failure = read.error();
      }
      break;
    }
    const bool body_read = parser.is_done();
    if (failure) {
      ProxyError(*failure);
      if (up) Close(up->stream.tcp());
      co_await BadGateway(client, client_keep_alive && body_read);
      co_return client_keep_alive && body_read ? RelayEnd::kKeepAlive : RelayEnd::kClose;
    }

    auto& res = answer->get();
    const unsigned status = res.result_int();
    const Fields answer_fields = FieldsOf(res);
    if (status == 101) {
      const auto protocols = ListValues(answer_fields, "Upgrade");
      if (!upgrade || protocols.size() != 1 || !SameName(protocols.front(), "websocket")) {
        ProxyError(core::Error::New("上游 " + Where() + " 切换到了未请求的协议"));
        Close(up->stream.tcp());
        co_await BadGateway(client, false);
        co_return RelayEnd::kClose;
      }
      std::string text = StatusLine(101, res.reason()) + FieldLines(EndToEndFields(answer_fields)) +
                         "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
      if (co_await WriteText(client.stream, text)) {
        Close(up->stream.tcp());
        co_return RelayEnd::kClose;
      }
      on_upgrade();
      co_await Join(client, *up);
      co_return RelayEnd::kUpgraded;
    }

    // The answer's framing towards the client.
    const bool no_body = head || status == 204 || status == 304 || status < 200;
    std::optional<uint64_t> length;
    if (!no_body) {
      if (auto declared = answer->content_length()) length = *declared;
    }
    const bool chunked_out = !no_body && !length && version >= 11;
    const bool until_close = !no_body && !length && !chunked_out;
    const bool keep_alive = client_keep_alive && body_read && !until_close;

    std::string text = StatusLine(status, res.reason()) + FieldLines(EndToEndFields(answer_fields));
    if (no_body) {
      if (auto declared = res.find(bhttp::field::content_length); declared != res.end()) {
        text += "Content-Length: " + std::string(declared->value()) + "\r\n";
      }
    } else if (length) {
      text += "Content-Length: " + std::to_string(*length) + "\r\n";
    } else if (chunked_out) {
      text += "Transfer-Encoding: chunked\r\n";
    }
    if (!keep_alive) {
      text += "Connection: close\r\n";
    } else if (version < 11) {
      text += "Connection: keep-alive\r\n";
    }
    text += "\r\n";
    if (co_await WriteText(client.stream, text)) {
      Close(up->stream.tcp());
      co_return RelayEnd::kClose;
    }

    while (!answer->is_done()) {
      res.body().data = buf.data();
      res.body().size = buf.size();
      auto [ec, n] = co_await bhttp::async_read_some(up->stream, up->buffer, *answer, kTuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        // The answer has begun: the client learns of the failure by the
        // connection closing before the body's end.
        ProxyError(core::Error::New("读取上游 " + Where() + " 的回答正文失败: " + ec.message()));
        Close(up->stream.tcp());
        co_return RelayEnd::kClose;
      }
      const size_t got = buf.size() - res.body().size;
      if (got == 0) continue;
      if (co_await WritePiece(client.stream, std::string_view(buf.data(), got), chunked_out)) {
        Close(up->stream.tcp());
        co_return RelayEnd::kClose;
      }
    }
    if (chunked_out && co_await WriteText(client.stream, kLastChunk)) {
      Close(up->stream.tcp());
      co_return RelayEnd::kClose;
    }

    if (request_sent && answer->keep_alive() && !(answer->need_eof()) && up->buffer.size() == 0) {
      PutIdle(std::move(up));
    } else {
      Close(up->stream.tcp());
    }
    co_return keep_alive ? RelayEnd::kKeepAlive : RelayEnd::kClose;
  }

  // Joins a switched client connection with its upstream connection.
  asio::awaitable<void> Join(ClientConn& client, UpConn& up) {
    using namespace asio::experimental::awaitable_operators;
    client.stream.expires_never();
    up.stream.tcp().expires_never();
    // Bytes that came after the handshake on either side go first.
    if (client.buffer.size() > 0) {
      auto [ec, n] = co_await asio::async_write(up.stream, client.buffer.data(), kTuple);
      client.buffer.consume(client.buffer.size());
      if (ec) {
        Close(client.stream);
        Close(up.stream.tcp());
        co_return;
      }
    }
    if (up.buffer.size() > 0) {
      auto [ec, n] = co_await asio::async_write(client.stream, up.buffer.data(), kTuple);
      up.buffer.consume(up.buffer.size());
      if (ec) {
        Close(client.stream);
        Close(up.stream.tcp());
        co_return;
      }
    }
    co_await (CopyBytes(client.stream, up.stream, client.stream, up.stream.tcp()) ||
              CopyBytes(up.stream, client.stream, client.stream, up.stream.tcp()));
  }
};

std::string StatusLine(unsigned status, std::string_view reason) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  if (reason.empty()) reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (reason == "<unknown-status>") {
    out += "Status " + std::to_string(status);
  } else {
    out += reason;
  }
  out += "\r\n";
  return out;
}

std::string DateField() {
  return "Date: " + server::http::FormatHTTPDate(core::Time::Now().Unix()) + "\r\n";
}

Relay::Relay(asio::io_context& ioc, Upstream upstream, const LineLog& log)
    : impl_(std::make_unique<Impl>(ioc, std::move(upstream), log)) {}

Relay::~Relay() = default;

asio::awaitable<RelayEnd> Relay::Serve(ClientConn& client, RequestParser& parser, const RequestTarget& target,
                                       const std::function<void()>& on_upgrade) {
  return impl_->Serve(client, parser, target, on_upgrade);
}

}  // namespace talveron::webhost
