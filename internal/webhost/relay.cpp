#include "internal/webhost/relay.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "internal/server/http/static_file.h"
#include "internal/webhost/forward_headers.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/core/timeutil.h"

namespace talveron::webhost {

// Not anonymous: Relay::Impl, a type with linkage, holds these.
namespace relay_detail {

using ResponseParser = bhttp::response_parser<bhttp::buffer_body>;

constexpr size_t kPiece = kRelayPiece;
// The buffer of each direction of a joined (WebSocket) connection.
constexpr size_t kJoinedPiece = 16 * 1024;
// What a new connection to an upstream reserves for reading answers.
constexpr size_t kIdleBuffer = 16 * 1024;
constexpr auto kConnectLimit = std::chrono::seconds(30);
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr size_t kMaxIdle = 64;
constexpr uint32_t kMaxResponseHeader = 1 << 20;
constexpr std::string_view kLastChunk = "0\r\n\r\n";

struct UpConn {
  UpConn(UpstreamStream s, const void* context) : stream(std::move(s)), home(context) { buffer.reserve(kIdleBuffer); }
  UpstreamStream stream;
  beast::flat_buffer buffer;
  // The I/O context the connection belongs to.
  const void* home;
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

// Writes head (if any), then piece framed as one chunk when chunked, then
// the last chunk when last is set: all in one write.
template <class Stream>
asio::awaitable<boost::system::error_code> WriteFramed(Stream& stream, std::string_view head, std::string_view piece,
                                                       bool chunked, bool last) {
  const std::string size = chunked && !piece.empty() ? Hex(piece.size()) + "\r\n" : std::string();
  const std::string_view after = chunked && !piece.empty() ? "\r\n" : "";
  const std::string_view tail = chunked && last ? kLastChunk : "";
  std::array<asio::const_buffer, 5> parts{
      asio::buffer(head.data(), head.size()), asio::buffer(size), asio::buffer(piece.data(), piece.size()),
      asio::buffer(after.data(), after.size()), asio::buffer(tail.data(), tail.size())};
  auto [ec, n] = co_await asio::async_write(stream, parts, kTuple);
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
  std::vector<char> buf(kJoinedPiece);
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

// The body bytes of a message that buffer already holds, framed by parser:
// fills out from its start and returns how many bytes it holds (0 when none
// are there yet or the body has ended), or the failure.
template <bool isRequest>
core::Result<size_t> BufferedBodyBytes(beast::flat_buffer& buffer, bhttp::parser<isRequest, bhttp::buffer_body>& parser,
                                       std::span<char> out) {
  auto& body = parser.get().body();
  body.data = out.data();
  body.size = out.size();
  // Every complete piece in the buffer at once.
  parser.eager(true);
  if (!parser.is_done() && buffer.size() > 0) {
    boost::system::error_code ec;
    const size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) {
      return core::Fail("正文格式错误: " + ec.message());
    }
  }
  return out.size() - body.size;
}

// The next body bytes of a message: those buffer holds, else those of one
// read of stream (as much as has arrived, up to kPiece). Fills out from its
// start and returns how many bytes it holds, 0 at the end of the body, or the
// failure.
template <class Stream, bool isRequest>
asio::awaitable<core::Result<size_t>> NextBodyBytes(Stream& stream, beast::flat_buffer& buffer,
                                                    bhttp::parser<isRequest, bhttp::buffer_body>& parser,
                                                    std::span<char> out) {
  for (;;) {
    core::Result<size_t> got = BufferedBodyBytes(buffer, parser, out);
    if (!got || *got > 0 || parser.is_done()) co_return got;
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kPiece), kTuple);
    buffer.commit(n);
    if (n > 0) continue;
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      boost::system::error_code eof;
      parser.put_eof(eof);
      if (eof) co_return core::Fail("连接在正文结束前关闭");
      co_return size_t{0};
    }
    co_return core::Fail(ec ? ec.message() : std::string("没有读到数据"));
  }
}

}  // namespace relay_detail

using namespace relay_detail;

struct Relay::Impl {
  Impl(Upstream up, const LineLog& l) : upstream(std::move(up)), log(l) {
    if (upstream.tls) {
      tls.emplace(asio::ssl::context::tls_client);
      boost::system::error_code ignored;
      tls->set_default_verify_paths(ignored);
      tls->set_verify_mode(asio::ssl::verify_peer);
    }
  }

  const Upstream upstream;
  const LineLog& log;
  std::optional<asio::ssl::context> tls;

  core::Mutex mu;
  std::vector<std::unique_ptr<UpConn>> idle GUARDED_BY(mu);

  void ProxyError(const core::Error& err) const { log.Print("http: proxy error: " + err.Message()); }

  std::string Where() const { return upstream.authority; }

  // An idle connection of the I/O context home that the upstream has not
  // closed, or nothing.
  std::unique_ptr<UpConn> TakeIdle(const void* home) EXCLUDES(mu) {
    for (;;) {
      std::unique_ptr<UpConn> conn;
      {
        core::MutexLock lock(mu);
        auto it = std::find_if(idle.rbegin(), idle.rend(), [&](const auto& c) { return c->home == home; });
        if (it == idle.rend()) return nullptr;
        conn = std::move(*it);
        idle.erase(std::next(it).base());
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

  // Keeps conn for a later request; the oldest idle connection makes room
  // when kMaxIdle are kept already (the upstream may have closed it).
  void PutIdle(std::unique_ptr<UpConn> conn) EXCLUDES(mu) {
    conn->stream.tcp().expires_never();
    std::unique_ptr<UpConn> oldest;
    core::MutexLock lock(mu);
    if (idle.size() >= kMaxIdle) {
      oldest = std::move(idle.front());
      idle.erase(idle.begin());
    }
    idle.push_back(std::move(conn));
  }

  asio::awaitable<core::Result<std::unique_ptr<UpConn>>> Connect(const asio::any_io_executor& executor,
                                                                 const void* home) {
    tcp::resolver resolver(executor);
    auto [rec, endpoints] = co_await resolver.async_resolve(upstream.host, upstream.port, kTuple);
    if (rec) co_return core::Fail("解析上游主机 " + upstream.host + " 失败: " + rec.message());
    beast::tcp_stream stream(executor);
    stream.expires_after(kConnectLimit);
    auto [cec, endpoint] = co_await stream.async_connect(endpoints, kTuple);
    if (cec) co_return core::Fail("连接上游 " + Where() + " 失败: " + cec.message());
    boost::system::error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_unique<UpConn>(UpstreamStream(std::move(stream)), home);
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

  // Reads the rest of the client's body and writes it upstream, framed the
  // same way. The client that waits for "100 Continue" gets it first.
  asio::awaitable<BodyPump> PumpRequestBody(ClientConn& client, RequestParser& parser, UpConn& up, std::span<char> buf,
                                            bool continue_owed) {
    if (continue_owed) {
      const std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      if (co_await WriteText(client.stream, go_on)) co_return BodyPump::kClientFailed;
    }
    const bool chunked = parser.chunked();
    client.stream.expires_never();
    while (!parser.is_done()) {
      core::Result<size_t> got = co_await NextBodyBytes(client.stream, client.buffer, parser, buf);
      if (!got) co_return BodyPump::kClientFailed;
      if (co_await WriteFramed(up.stream, {}, std::string_view(buf.data(), *got), chunked, parser.is_done())) {
        co_return BodyPump::kUpstreamFailed;
      }
    }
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
      if (up.buffer.size() == 0 && !up.stream.tls()) {
        // The answer is not there yet: wait for it rather than try a read
        // that would find nothing.
        auto [wec] = co_await up.stream.tcp().socket().async_wait(tcp::socket::wait_read, kTuple);
        if (wec) co_return core::Fail("读取上游 " + Where() + " 的回答失败: " + wec.message());
      }
      auto [ec, n] = co_await bhttp::async_read_header(up.stream, up.buffer, *answer, kTuple);
      if (ec) co_return core::Fail("读取上游 " + Where() + " 的回答失败: " + ec.message());
      const unsigned status = answer->get().result_int();
      if (status >= 100 && status < 200 && status != 101) continue;
      co_return core::Ok();
    }
  }

  asio::awaitable<void> BadGateway(ClientConn& client, bool keep_alive) {
    std::string text = StatusLine(502) + DateField(log.Clock()) + "Content-Length: 0\r\n";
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
    const bool expects_continue =
        has_body && version >= 11 && beast::iequals(msg[bhttp::field::expect], "100-continue");
    const std::string header = RequestHeader(parser, fields, target, client.remote_ip, upgrade);
    std::span<char> buf = client.Piece(0);

    // The body bytes that came with the header go out with it.
    size_t first = 0;
    if (has_body) {
      core::Result<size_t> buffered = BufferedBodyBytes(client.buffer, parser, buf);
      if (!buffered) {
        ProxyError(core::Error::Wrap("读取客户端的请求体失败", buffered.error()));
        co_return RelayEnd::kClose;
      }
      first = *buffered;
    }
    // A request whose whole body is in hand can go again on a new
    // connection when an idle one turns out to be closed.
    const bool replayable = parser.is_done();
    const std::string_view first_piece(buf.data(), first);

    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const void* home = &asio::query(executor, asio::execution::context);
    std::unique_ptr<UpConn> up;
    std::optional<ResponseParser> answer;
    std::optional<core::Error> failure;
    bool request_sent = false;  // the whole request reached the upstream
    for (int attempt = 0;; ++attempt) {
      failure.reset();
      up = TakeIdle(home);
      if (!up) {
        auto connected = co_await Connect(executor, home);
        if (!connected) {
          failure = connected.error();
          break;
        }
        up = std::move(*connected);
      }
      const bool may_retry = up->reused && attempt == 0 && replayable;
      if (co_await WriteFramed(up->stream, header, first_piece, parser.chunked(), has_body && parser.is_done())) {
        if (may_retry) continue;
        failure = core::Error::New("向上游 " + Where() + " 发送请求失败");
        break;
      }
      request_sent = true;
      if (!parser.is_done()) {
        const bool continue_owed = expects_continue && first == 0 && client.buffer.size() == 0;
        BodyPump pumped = co_await PumpRequestBody(client, parser, *up, buf, continue_owed);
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
        if (may_retry && up->buffer.size() == 0) continue;
        failure = read.error();
      }
      break;
    }
    const bool body_read = parser.is_done();
    if (failure) {
      ProxyError(*failure);
      if (up) Close(up->stream.tcp());
      co_await BadGateway(client, client_keep_alive && body_read);
      co_return client_keep_alive&& body_read ? RelayEnd::kKeepAlive : RelayEnd::kClose;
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

    // The header goes out with the body bytes already there (a short answer
    // whole, in one write); the rest follows piece by piece as it arrives.
    std::span<char> next = client.Piece(1);
    core::Result<size_t> got = size_t{0};
    if (!no_body) got = BufferedBodyBytes(up->buffer, *answer, buf);
    if (!got) {
      ProxyError(core::Error::Wrap("读取上游 " + Where() + " 的回答正文失败", got.error()));
      Close(up->stream.tcp());
      co_await BadGateway(client, false);
      co_return RelayEnd::kClose;
    }
    if (co_await WriteFramed(client.stream, text, std::string_view(buf.data(), *got), chunked_out, answer->is_done())) {
      Close(up->stream.tcp());
      co_return RelayEnd::kClose;
    }
    if (!answer->is_done()) {
      got = co_await NextBodyBytes(up->stream, up->buffer, *answer, buf);
      for (;;) {
        if (!got) {
          // The answer has begun: the client learns of the failure by the
          // connection closing before the body's end.
          ProxyError(core::Error::Wrap("读取上游 " + Where() + " 的回答正文失败", got.error()));
          Close(up->stream.tcp());
          co_return RelayEnd::kClose;
        }
        const std::string_view piece(buf.data(), *got);
        boost::system::error_code written;
        const bool last = answer->is_done();
        if (last) {
          written = co_await WriteFramed(client.stream, {}, piece, chunked_out, true);
        } else {
          // Each piece goes to the client while the next one is read: the
          // two copies run side by side.
          using namespace asio::experimental::awaitable_operators;
          std::tie(written, got) = co_await (WriteFramed(client.stream, {}, piece, chunked_out, false) &&
                                             NextBodyBytes(up->stream, up->buffer, *answer, next));
          std::swap(buf, next);
        }
        if (written) {
          Close(up->stream.tcp());
          co_return RelayEnd::kClose;
        }
        if (last) break;
      }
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

std::string DateField(const core::Clock& clock) {
  return "Date: " + server::http::FormatHTTPDate(clock.Now().Unix()) + "\r\n";
}

Relay::Relay(Upstream upstream, const LineLog& log) : impl_(std::make_unique<Impl>(std::move(upstream), log)) {}

Relay::~Relay() = default;

asio::awaitable<RelayEnd> Relay::Serve(ClientConn& client, RequestParser& parser, const RequestTarget& target,
                                       const std::function<void()>& on_upgrade) {
  return impl_->Serve(client, parser, target, on_upgrade);
}

}  // namespace talveron::webhost
