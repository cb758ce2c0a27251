#include "internal/server/http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <future>
#include <limits>
#include <optional>

#include "internal/server/http/answer_head.h"
#include "internal/server/http/io_runtime_asio.h"
#include "internal/server/http/listen_socket.h"
#include "internal/server/http/middleware.h"
#include "internal/server/http/open_conns.h"
#include "internal/server/http/request_parser.h"
#include "internal/server/http/stream.h"
#include "internal/server/http/ws_endpoint.h"
#include "pkg/core/context.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace server_detail {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One answer, kept whole until the handler returns.
class BufferedResponse final : public ResponseWriter {
 public:
  // Once the status is written, changes to the headers no longer count:
  // they go to a scratch set.
  Headers& Header() override { return status_ == 0 ? headers_ : late_headers_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    body_.append(data);
  }

  int status() const { return status_ == 0 ? 200 : status_; }
  bool written() const { return status_ != 0; }
  const Headers& sent_headers() const { return headers_; }
  std::string& body() { return body_; }

 private:
  Headers headers_;
  Headers late_headers_;
  int status_ = 0;
  std::string body_;
};

// Splits "host:port" ("[v6]:port", ":port").
core::Result<tcp::endpoint> ResolveListenAddr(asio::io_context& ioc, const std::string& addr) {
  auto bad = [&](const std::string& why) { return core::Fail("监听地址 " + core::Quote(addr) + " 非法: " + why); };
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return bad("缺少端口");
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    return bad("端口 " + core::Quote(port) + " 无效");
  }
  auto port_num = static_cast<unsigned short>(std::stoi(port));
  if (host.empty()) {
    // Every interface, IPv6 and IPv4 together when the host has IPv6.
    boost::system::error_code ec;
    tcp::acceptor probe(ioc);
    probe.open(tcp::v6(), ec);
    if (!ec) return tcp::endpoint(tcp::v6(), port_num);
    return tcp::endpoint(tcp::v4(), port_num);
  }
  boost::system::error_code ec;
  asio::ip::address ip = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, port_num);
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) return bad("无法解析主机 " + core::Quote(host) + ": " + ec.message());
  return results.begin()->endpoint();
}

// Request target -> path (decoded and as sent) and query. False for a target
// the server cannot route (not origin or absolute form, or a broken escape).
bool SplitTarget(std::string_view target, std::string* path, std::string* raw_path, std::string* raw_query) {
  if (!target.starts_with('/')) {
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find('?');
  *raw_path = std::string(target.substr(0, q));
  *raw_query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  if (size_t hash = raw_query->find('#'); hash != std::string::npos) raw_query->resize(hash);
  return PercentDecode(*raw_path, false, path);
}

struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)), executor(stream.get_executor()) {}
  beast::tcp_stream stream;
  // The connection's I/O context, run by one thread (the stream is moved
  // away on a hand-over).
  asio::any_io_executor executor;
  // Touched on the connection's I/O thread only.
  bool idle = true;
  bool handed_over = false;
  // The head of the answer being written, kept for the next one.
  std::string head_bytes;
};

void SetExpiry(beast::tcp_stream& stream, core::Duration limit) {
  if (limit.count() > 0) {
    stream.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
  } else {
    stream.expires_never();
  }
}

// Arguments are references or trivial values: g++ 12 destroys temporaries of
// a co_await expression twice.
asio::awaitable<void> WritePlain(beast::tcp_stream& stream, unsigned version, unsigned status, std::string_view text) {
  bhttp::response<bhttp::string_body> res(static_cast<bhttp::status>(status), version);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = std::string(text);
  res.prepare_payload();
  stream.expires_after(std::chrono::seconds(5));
  co_await bhttp::async_write(stream, res, kTuple);
}

// The most of an unread body read and dropped after the answer.
constexpr uint64_t kDrainLimit = 256 * 1024;

// Reads and drops what is left of a body nobody read, up to limit bytes and
// a second per read: closing a connection with unread bytes would reset it
// under the answer the client has yet to read.
asio::awaitable<void> DrainBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                RequestParser<bhttp::buffer_body>& parser, uint64_t limit) {
  // A long body is not worth the wait: the connection closes at once.
  if (auto left = parser.content_length_remaining(); left && *left > limit) co_return;
  char scratch[16 * 1024];
  uint64_t total = 0;
  while (!parser.is_done() && total < limit) {
    parser.get().body().data = scratch;
    parser.get().body().size = sizeof scratch;
    stream.expires_after(std::chrono::seconds(1));
    auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, kTuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return;
    total += sizeof scratch - parser.get().body().size;
  }
}

// Cancels a request's context when its client closes the connection while
// the handler runs. Touched on the connection's I/O thread only.
struct DisconnectWatch {
  core::CancelFunc cancel;
  bool stopped = false;
};

// What a look at a socket finds, without reading or waiting.
enum class SocketLook { kNothing, kBytes, kEnded };

SocketLook LookAtSocket(tcp::socket& socket) {
  char byte;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return SocketLook::kBytes;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return SocketLook::kNothing;
  return SocketLook::kEnded;
}

// Watches the socket while the handler runs: the end of the connection
// cancels; bytes of a next request end the watch without being read. The
// reactor reports readiness as an edge, and a wait armed after the edge is
// never woken by it, so each round arms the wait first and then looks: an
// end that came before the wait was armed is seen by the look, one that
// comes after it wakes the wait. A wake that finds nothing to read (an edge
// left from bytes read earlier) starts another round. The look never
// blocks: the I/O thread must not wait.
void WatchDisconnect(tcp::socket& socket, std::shared_ptr<DisconnectWatch> watch) {
  socket.async_wait(tcp::socket::wait_read, [&socket, watch](boost::system::error_code ec) {
    if (watch->stopped || ec) return;
    WatchDisconnect(socket, watch);
  });
  switch (LookAtSocket(socket)) {
    case SocketLook::kNothing:
      return;
    case SocketLook::kBytes:
      watch->stopped = true;
      return;
    case SocketLook::kEnded:
      watch->stopped = true;
      watch->cancel();
      return;
  }
}

constexpr std::string_view kInternalErrorBody =
    "{\"error\":{\"code\":\"INTERNAL_ERROR\",\"message\":\"服务内部错误\"}}\n";

// The connection side of a streaming route: the body read through a
// buffer_body parser, the answer written whole or through a serializer.
// Everything runs on the connection's I/O thread except the waiting half of
// BlockingBody.
class StreamConn final : public StreamExchange {
 public:
  StreamConn(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser<bhttp::buffer_body>& parser,
             Request& req, const Headers& headers, IoRuntime::Impl& runtime, const ServerOptions& options,
             unsigned version, bool head)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        req_(req),
        headers_(headers),
        runtime_(runtime),
        workers_(runtime.workers.get_executor()),
        options_(options),
        version_(version),
        head_(head),
        expect_continue_(beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {}

  Request& request() override { return req_; }
  const asio::any_io_executor& workers() const override { return workers_; }

  std::optional<uint64_t> ContentLength() const override {
    auto declared = parser_.content_length();
    if (!declared) return std::nullopt;
    return *declared;
  }

  asio::awaitable<core::Result<size_t>> ReadBody(char* buf, size_t n) override {
    if (read_failure_) co_return core::Fail(*read_failure_);
    while (n > 0 && !parser_.is_done()) {
      if (expect_continue_ && !continue_sent_) {
        continue_sent_ = true;
        bhttp::response<bhttp::empty_body> cont(bhttp::status::continue_, version_);
        SetExpiry(stream_, options_.write_timeout);
        auto [cec, cn] = co_await bhttp::async_write(stream_, cont, kTuple);
        if (cec) co_return core::Fail(Failed("发送 100 Continue 失败: " + cec.message()));
      }
      parser_.get().body().data = buf;
      parser_.get().body().size = n;
      SetExpiry(stream_, options_.read_timeout);
      auto [ec, got] = co_await bhttp::async_read_some(stream_, buffer_, parser_, kTuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return core::Fail(Failed("读取请求体失败: " + ec.message()));
      const size_t filled = n - parser_.get().body().size;
      if (filled > 0) co_return filled;
    }
    co_return size_t{0};
  }

  BodySource BlockingBody() override {
    return [this](char* buf, size_t n) -> core::Result<size_t> {
      auto done = std::make_shared<std::promise<core::Result<size_t>>>();
      std::future<core::Result<size_t>> result = done->get_future();
      asio::co_spawn(
          stream_.get_executor(),
          [this, buf, n, done]() -> asio::awaitable<void> {
            core::Result<size_t> got = co_await ReadBody(buf, n);
            done->set_value(std::move(got));
          },
          asio::detached);
      // Once the I/O threads have stopped the read never runs.
      while (result.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout) {
        if (runtime_.ioc.stopped()) return core::Fail("读取请求体失败: 服务正在停止");
      }
      try {
        return result.get();
      } catch (const std::future_error&) {
        return core::Fail("读取请求体失败: 连接已关闭");
      }
    };
  }

  bool BodyDone() const override { return parser_.is_done(); }

  Headers& Header() override { return status_ == 0 ? headers_ : late_headers_; }

  asio::awaitable<core::Status> Reply(int status, std::string_view body) override {
    if (status_ != 0) co_return core::Fail("回答已经开始");
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    bhttp::response<bhttp::string_body> res(static_cast<bhttp::status>(status), version_);
    for (const auto& [name, value] : headers_.Fields()) res.insert(name, value);
    const bool no_body = status < 200 || status == 204 || status == 304;
    if (head_) {
      if (!no_body) res.content_length(body.size());
    } else if (!no_body) {
      res.body() = std::string(body);
      res.prepare_payload();
    }
    res.keep_alive(KeepAlive());
    SetExpiry(stream_, options_.write_timeout);
    auto [ec, n] = co_await bhttp::async_write(stream_, res, kTuple);
    if (ec) co_return core::Fail(WriteFailed(ec));
    complete_ = true;
    co_return core::Ok();
  }

  asio::awaitable<core::Status> BeginBody(int status, std::optional<uint64_t> content_length) override {
    if (status_ != 0) co_return core::Fail("回答已经开始");
    if (status < 200 || status > 999 || status == 204 || status == 304) co_return core::Fail("该状态码的回答没有正文");
    status_ = status;
    declared_ = content_length;
    res_.emplace(static_cast<bhttp::status>(status), version_);
    for (const auto& [name, value] : headers_.Fields()) res_->insert(name, value);
    if (content_length) {
      res_->content_length(*content_length);
    } else {
      res_->chunked(true);
    }
    res_->keep_alive(KeepAlive());
    res_->body().data = nullptr;
    res_->body().size = 0;
    res_->body().more = true;
    serializer_.emplace(*res_);
    SetExpiry(stream_, options_.write_timeout);
    auto [ec, n] = co_await bhttp::async_write_header(stream_, *serializer_, kTuple);
    if (ec) co_return core::Fail(WriteFailed(ec));
    co_return core::Ok();
  }

  asio::awaitable<core::Status> WriteBody(std::string_view data) override {
    if (!serializer_ || complete_) co_return core::Fail("回答正文未开始或已结束");
    if (broken_) co_return core::Fail("连接已断开");
    if (head_ || data.empty()) co_return core::Ok();
    if (declared_ && written_ + data.size() > *declared_) co_return core::Fail("回答正文超过声明的长度");
    res_->body().data = const_cast<char*>(data.data());
    res_->body().size = data.size();
    res_->body().more = true;
    SetExpiry(stream_, options_.write_timeout);
    auto [ec, n] = co_await bhttp::async_write(stream_, *serializer_, kTuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return core::Fail(WriteFailed(ec));
    written_ += data.size();
    co_return core::Ok();
  }

  asio::awaitable<core::Status> EndBody() override {
    if (!serializer_ || complete_) co_return core::Fail("回答正文未开始或已结束");
    if (broken_) co_return core::Fail("连接已断开");
    if (!head_ && declared_ && written_ != *declared_) {
      // The client would wait for the missing bytes: close instead.
      broken_ = true;
      co_return core::Fail("回答正文短于声明的长度");
    }
    res_->body().data = nullptr;
    res_->body().size = 0;
    res_->body().more = false;
    if (!head_) {
      SetExpiry(stream_, options_.write_timeout);
      auto [ec, n] = co_await bhttp::async_write(stream_, *serializer_, kTuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return core::Fail(WriteFailed(ec));
    }
    complete_ = true;
    co_return core::Ok();
  }

  int status() const override { return status_; }

  // Whether the client waits for "100 Continue" before it sends the body.
  bool ContinuePending() const { return expect_continue_ && !continue_sent_; }
  bool ReadFailed() const { return read_failure_.has_value(); }

  // Whether the connection can carry another request: the answer is
  // complete and so is the body.
  bool Reusable() const { return complete_ && !broken_ && parser_.is_done() && !read_failure_; }

 private:
  bool KeepAlive() const { return parser_.is_done() && !read_failure_; }

  core::Error Failed(std::string text) {
    read_failure_ = text;
    return core::Error::New(std::move(text));
  }
  core::Error WriteFailed(const boost::system::error_code& ec) {
    broken_ = true;
    return core::Error::New("写出回答失败: " + ec.message());
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  RequestParser<bhttp::buffer_body>& parser_;
  Request& req_;
  Headers headers_;
  Headers late_headers_;
  IoRuntime::Impl& runtime_;
  asio::any_io_executor workers_;
  const ServerOptions& options_;
  const unsigned version_;
  const bool head_;
  const bool expect_continue_;
  bool continue_sent_ = false;
  std::optional<std::string> read_failure_;
  int status_ = 0;
  bool complete_ = false;
  bool broken_ = false;
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0;
  std::optional<bhttp::response<bhttp::buffer_body>> res_;
  std::optional<bhttp::response_serializer<bhttp::buffer_body>> serializer_;
};

}  // namespace server_detail

using namespace server_detail;

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(IoRuntime& rt, ServerOptions o, log::Logger l)
      : runtime(rt.impl()), options(std::move(o)), logger(std::move(l)), acceptor(runtime.ioc) {}

  IoRuntime::Impl& runtime;
  ServerOptions options;
  log::Logger logger;
  // API mode.
  Handler handler;
  std::function<bool(const Request&)> runs_inline;
  // WebSocket mode.
  std::shared_ptr<const WsRoutes> ws_routes;
  StreamLookup stream_lookup;

  tcp::acceptor acceptor;  // on the first I/O context
  std::string local_addr;
  FailureFunc on_failure;
  std::atomic<bool> started{false};

  OpenConns<Conn> conns;

  core::Status Start(FailureFunc failure) {
    if (started.exchange(true)) return core::Fail("监听器已启动");
    on_failure = std::move(failure);
    auto ep = ResolveListenAddr(runtime.ioc, options.addr);
    if (!ep) return core::Fail(ep.error());
    auto bound = Listen(acceptor, *ep, options.addr);
    if (!bound) return core::Fail(bound.error());
    local_addr = std::move(*bound);
    asio::co_spawn(acceptor.get_executor(), AcceptLoop(shared_from_this()), asio::detached);
    return core::Ok();
  }

  static asio::awaitable<void> AcceptLoop(std::shared_ptr<State> self) {
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
      auto [ec, socket] = co_await self->acceptor.async_accept(self->runtime.NextContext(), kTuple);
      if (self->conns.ShuttingDown()) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Running out of descriptors or memory passes; wait and go on.
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
            ec == asio::error::connection_aborted || ec.value() == ENFILE) {
          self->logger.Warn("接受连接失败，稍后重试", {{"addr", self->local_addr}, {"error", ec.message()}});
          asio::steady_timer timer(self->acceptor.get_executor(), backoff);
          co_await timer.async_wait(kTuple);
          backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
          continue;
        }
        if (self->on_failure) {
          self->on_failure(core::Error::New("接受 " + self->local_addr + " 上的连接失败: " + ec.message()));
        }
        co_return;
      }
      backoff = std::chrono::milliseconds(5);
      // Answers and frames are small writes: Nagle's algorithm would hold
      // each one back until the client's delayed acknowledgement.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto conn = std::make_shared<Conn>(std::move(socket));
      auto executor = conn->executor;
      asio::co_spawn(executor, ServeConn(self, std::move(conn)), asio::detached);
    }
  }

  // Ends a connection however its coroutine ends: by returning, by a throw,
  // or by being destroyed unresumed when an operation it waited for failed
  // with an exception outside it (the I/O thread's run loop logs that one).
  struct ConnRelease {
    State& state;
    std::shared_ptr<Conn> c;
    ~ConnRelease() { state.Release(c); }
  };

  void Release(const std::shared_ptr<Conn>& c) noexcept {
    conns.MarkBusy(*c, false);
    if (!c->handed_over) {
      boost::system::error_code ignored;
      c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      c->stream.close();  // noexcept
    }
    conns.Remove(*c);
  }

  static asio::awaitable<void> ServeConn(std::shared_ptr<State> self, std::shared_ptr<Conn> c) {
    self->conns.Add(c);
    ConnRelease release{*self, c};
    boost::system::error_code ec;
    const std::string remote = EndpointText(c->stream.socket().remote_endpoint(ec));
    std::string failure;
    try {
      co_await self->ServeRequests(*c, remote);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "未知异常";
    }
    // The connection ends here; the listener serves on.
    if (!failure.empty()) self->logger.Error("HTTP 连接处理失败", {{"remote", remote}, {"error", failure}});
  }

  // The buffer of a connection's reads holds a request's header (up to the
  // header limit, and one read past it so that the parser sees the limit
  // reached) or a chunked body's trailer, which is bounded only here: a
  // trailer that does not fit ends the request as a header over the limit.
  size_t ReadBufferLimit() const {
    constexpr size_t kOneRead = 64 * 1024;
    return std::clamp<size_t>(options.max_header_bytes, 1, std::numeric_limits<size_t>::max() - kOneRead) + kOneRead;
  }

  asio::awaitable<void> ServeRequests(Conn& c, const std::string& remote) {
    beast::flat_buffer buffer(ReadBufferLimit());
    boost::system::error_code ec;
    for (;;) {
      if (conns.ShuttingDown()) co_return;
      conns.MarkBusy(c, false);
      RequestParser<bhttp::string_body> parser;
      parser.header_limit(static_cast<uint32_t>(std::min<size_t>(options.max_header_bytes, UINT32_MAX)));
      // The body's limit depends on the route: a streaming route reads the
      // body itself.
      parser.body_limit(boost::none);
      SetExpiry(c.stream, options.read_timeout);
      auto [hec, hn] = co_await bhttp::async_read_header(c.stream, buffer, parser, kTuple);
      ec = hec;
      if (!ec) {
        conns.MarkBusy(c, true);
        if (StreamHandler* streamed = FindStream(parser.get())) {
          bool keep_alive = co_await ServeStream(c, buffer, parser, *streamed, remote);
          if (!keep_alive) co_return;
          continue;
        }
        if (auto declared = parser.content_length(); declared && *declared > options.max_body_bytes) {
          ec = bhttp::error::body_limit;
        } else {
          parser.body_limit(options.max_body_bytes);
        }
      }
      if (!ec) {
        if (!parser.is_done()) {
          if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
            bhttp::response<bhttp::empty_body> cont(bhttp::status::continue_, parser.get().version());
            auto [cec, cn] = co_await bhttp::async_write(c.stream, cont, kTuple);
            if (cec) co_return;
          }
          auto [bec, bn] = co_await bhttp::async_read(c.stream, buffer, parser, kTuple);
          ec = bec;
        }
      }
      if (ec) {
        // The peer went away, a limit passed or the listener is closing:
        // nothing to answer.
        if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category() ||
            ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
          co_return;
        }
        // A malformed or oversized request: answer and close. A field too
        // long for the parser and a trailer over the read buffer count as a
        // header over the limit.
        const bool header_too_large = ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow;
        unsigned status = ec == bhttp::error::body_limit ? 413 : header_too_large ? 431 : 400;
        const char* text = status == 413 ? "请求体过大\n" : status == 431 ? "请求头过大\n" : "请求格式错误\n";
        conns.MarkBusy(c, true);
        co_await WritePlain(c.stream, 11, status, text);
        co_return;
      }

      auto& msg = parser.get();
      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      if (req.method.empty() || !SplitTarget(req.target, &req.path, &req.raw_path, &req.raw_query)) {
        co_await WritePlain(c.stream, msg.version(), 400, "请求格式错误\n");
        co_return;
      }
      for (const auto& field : msg) req.headers.Add(field.name_string(), field.value());
      req.remote_addr = remote;

      if (ws_routes) {
        if (std::shared_ptr<WsEndpoint> endpoint = ws_routes->Find(req.path)) {
          // From here on the connection is the endpoint's; Shutdown does
          // not wait for it.
          conns.HandOver(c);
          c.stream.expires_never();
          // The endpoint's reads have limits of their own.
          buffer.max_size(std::numeric_limits<size_t>::max());
          WsUpgrade up{c.stream.release_socket(),     std::move(buffer), parser.release(), std::move(req.path), remote,
                       runtime.workers.get_executor()};
          co_await ServeUpgrade(*endpoint, up);
          co_return;
        }
      }

      req.query = Query::Parse(req.raw_query);
      req.body = std::move(msg.body());
      const bool client_keep_alive = msg.keep_alive();
      const unsigned version = msg.version();
      const bool head = msg.method() == bhttp::verb::head;

      BufferedResponse res;
      if (ws_routes) {
        NotFound(res);
      } else if (runs_inline && runs_inline(req)) {
        RunHandler(res, req);
      } else {
        // The handler's context ends when the client goes away meanwhile.
        auto [ctx, cancel] = core::Context::WithCancel(req.ctx);
        req.ctx = ctx;
        auto watch = std::make_shared<DisconnectWatch>(DisconnectWatch{cancel});
        WatchDisconnect(c.stream.socket(), watch);
        co_await RunOnWorker(res, req);
        watch->stopped = true;
        boost::system::error_code ignored;
        c.stream.socket().cancel(ignored);
      }

      const bool keep_alive = client_keep_alive && !conns.ShuttingDown();
      if (!co_await WriteBuffered(c, res, req, version, head, keep_alive) || !keep_alive) co_return;
    }
  }

  // Writes a buffered answer; false when writing failed.
  asio::awaitable<bool> WriteBuffered(Conn& c, BufferedResponse& res, const Request& req, unsigned version, bool head,
                                      bool keep_alive) {
    int status = res.status();
    if (status < 100 || status > 999) {
      logger.Error("HTTP 处理写出了无效的状态码", {{"status", status}, {"path", LogPath(req.path)}});
      status = 500;
      res.body().clear();
    }
    // These answers carry no body.
    if (status < 200 || status == 204 || status == 304) res.body().clear();
    // The usual answer: its head written straight into bytes, the body
    // beside it, one gathered write.
    c.head_bytes.clear();
    if (AppendAnswerHead(c.head_bytes, {.version = version,
                                        .status = status,
                                        .fields = &res.sent_headers(),
                                        .content_length = res.body().size(),
                                        .keep_alive = keep_alive})) {
      std::array<asio::const_buffer, 2> bytes{asio::buffer(c.head_bytes),
                                              head ? asio::const_buffer() : asio::buffer(res.body())};
      SetExpiry(c.stream, options.write_timeout);
      auto [wec, wn] = co_await asio::async_write(c.stream, bytes, kTuple);
      co_return !wec;
    }
    bhttp::response<bhttp::string_body> out;
    out.version(version);
    out.result(static_cast<unsigned>(status));
    for (const auto& [name, value] : res.sent_headers().Fields()) out.insert(name, value);
    if (head) {
      out.content_length(res.body().size());
    } else {
      out.body() = std::move(res.body());
      out.prepare_payload();
    }
    out.keep_alive(keep_alive);
    SetExpiry(c.stream, options.write_timeout);
    auto [wec, wn] = co_await bhttp::async_write(c.stream, out, kTuple);
    co_return !wec;
  }

  // The streaming route of the request, when the API has streaming routes.
  StreamHandler* FindStream(const bhttp::request<bhttp::string_body>& msg) const {
    if (ws_routes || !stream_lookup) return nullptr;
    std::string path, raw_path, raw_query;
    if (msg.method_string().empty() || !SplitTarget(msg.target(), &path, &raw_path, &raw_query)) return nullptr;
    return stream_lookup(msg.method_string(), raw_path);
  }

  // One request of a streaming route, its header read: the middleware chain
  // on a worker, then the route's handler on this I/O thread. Whether the
  // connection may serve another request.
  asio::awaitable<bool> ServeStream(Conn& c, beast::flat_buffer& buffer,
                                    RequestParser<bhttp::string_body>& header_parser, StreamHandler& handler,
                                    const std::string& remote) {
    RequestParser<bhttp::buffer_body> parser(std::move(header_parser));
    parser.body_limit(boost::none);
    const auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    (void)SplitTarget(req.target, &req.path, &req.raw_path, &req.raw_query);  // checked by FindStream
    req.query = Query::Parse(req.raw_query);
    for (const auto& field : msg) req.headers.Add(field.name_string(), field.value());
    req.remote_addr = remote;
    const bool client_keep_alive = msg.keep_alive();
    const unsigned version = msg.version();
    const bool head = msg.method() == bhttp::verb::head;

    BufferedResponse gate;
    co_await RunOnWorker(gate, req);
    int final_status = 0;
    bool keep_alive = false;
    if (!req.stream_admitted || gate.written()) {
      // A middleware answered: the body is not read, so the connection
      // closes unless there is none.
      keep_alive = client_keep_alive && !conns.ShuttingDown() && parser.is_done();
      final_status = gate.status();
      if (!co_await WriteBuffered(c, gate, req, version, head, keep_alive)) keep_alive = false;
      const bool waits_for_continue = beast::iequals(msg[bhttp::field::expect], "100-continue");
      if (!keep_alive && !waits_for_continue) co_await DrainBody(c.stream, buffer, parser, kDrainLimit);
    } else {
      StreamConn exchange(c.stream, buffer, parser, req, gate.sent_headers(), runtime, options, version, head);
      std::string failure;
      try {
        co_await handler.Serve(exchange);
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "未知异常";
      }
      if (!failure.empty()) {
        logger.Error("HTTP 处理发生 panic",
                     {{"trace_id", log::TraceIDFromContext(req.ctx)}, {"panic", failure}, {"path", LogPath(req.path)}});
      }
      if (exchange.status() == 0) {
        if (failure.empty()) logger.Error("HTTP 流式处理未写出回答", {{"path", LogPath(req.path)}});
        exchange.Header().Set("Content-Type", "application/json");
        (void)co_await exchange.Reply(500, kInternalErrorBody);  // a failed write closes the connection below
      }
      final_status = exchange.status() == 0 ? 500 : exchange.status();
      keep_alive = client_keep_alive && !conns.ShuttingDown() && exchange.Reusable();
      if (!keep_alive && !exchange.ContinuePending() && !exchange.ReadFailed()) {
        co_await DrainBody(c.stream, buffer, parser, kDrainLimit);
      }
    }
    for (auto& ended : req.on_stream_end) ended(final_status);
    co_return keep_alive;
  }

  // Not a coroutine itself, so no coroutine frame holds the lambda.
  asio::awaitable<void> RunOnWorker(BufferedResponse& res, Request& req) {
    return asio::co_spawn(
        runtime.workers.get_executor(),
        [this, &res, &req]() -> asio::awaitable<void> {
          RunHandler(res, req);
          co_return;
        },
        asio::use_awaitable);
  }

  void RunHandler(BufferedResponse& res, Request& req) {
    try {
      handler(res, req);
    } catch (const std::exception& e) {
      // The router's recovery middleware normally catches first.
      logger.Error("HTTP 处理发生 panic", {{"panic", std::string(e.what())}});
      WriteInternalErrorPlain(res);
    } catch (...) {
      logger.Error("HTTP 处理发生 panic", {{"panic", "未知异常"}});
      WriteInternalErrorPlain(res);
    }
  }

  static void WriteInternalErrorPlain(BufferedResponse& res) {
    res.Header().Set("Content-Type", "application/json");
    res.WriteHeader(500);
    res.Write(kInternalErrorBody);
  }

  asio::awaitable<void> ServeUpgrade(WsEndpoint& endpoint, WsUpgrade& up) {
    try {
      co_await endpoint.Serve(up);
    } catch (const std::exception& e) {
      logger.Error("WebSocket 端点处理失败", {{"path", up.path}, {"error", std::string(e.what())}});
    } catch (...) {
      logger.Error("WebSocket 端点处理失败", {{"path", up.path}, {"error", "未知异常"}});
    }
    if (up.socket.is_open()) {
      boost::system::error_code ignored;
      up.socket.shutdown(tcp::socket::shutdown_both, ignored);
      up.socket.close(ignored);
    }
  }

  core::Status Shutdown(std::chrono::steady_clock::time_point deadline) {
    return conns.Shutdown(deadline, [this] {
      asio::post(acceptor.get_executor(), [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->acceptor.close(ignored);
      });
    });
  }
};

HttpServer::HttpServer(IoRuntime& runtime, ServerOptions options, Handler handler,
                       std::function<bool(const Request&)> runs_inline, log::Logger logger)
    : state_(std::make_shared<State>(runtime, std::move(options), std::move(logger))) {
  state_->handler = std::move(handler);
  state_->runs_inline = std::move(runs_inline);
}

HttpServer::~HttpServer() = default;

void HttpServer::SetStreamLookup(StreamLookup lookup) { state_->stream_lookup = std::move(lookup); }

core::Status HttpServer::Start(FailureFunc on_failure) { return state_->Start(std::move(on_failure)); }
std::string HttpServer::LocalAddr() const { return state_->local_addr; }
core::Status HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) { return state_->Shutdown(deadline); }

WsServer::WsServer(IoRuntime& runtime, ServerOptions options, std::shared_ptr<const WsRoutes> routes,
                   log::Logger logger)
    : state_(std::make_shared<HttpServer::State>(runtime, std::move(options), std::move(logger))) {
  state_->ws_routes = routes ? std::move(routes) : std::make_shared<const WsRoutes>();
}

WsServer::~WsServer() = default;

core::Status WsServer::Start(FailureFunc on_failure) { return state_->Start(std::move(on_failure)); }
std::string WsServer::LocalAddr() const { return state_->local_addr; }
core::Status WsServer::Shutdown(std::chrono::steady_clock::time_point deadline) { return state_->Shutdown(deadline); }

std::string WsUpgrade::RawQuery() const {
  std::string_view target = request.target();
  size_t q = target.find('?');
  return q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
}

asio::awaitable<void> RefuseUpgrade(WsUpgrade& upgrade, unsigned status, std::string_view code,
                                    std::string_view message) {
  core::Json inner = core::Json::object();
  inner["code"] = std::string(code);
  inner["message"] = std::string(message);
  core::Json body = core::Json::object();
  body["error"] = std::move(inner);
  bhttp::response<bhttp::string_body> res(static_cast<bhttp::status>(status), upgrade.request.version());
  res.set(bhttp::field::content_type, "application/json");
  res.set(bhttp::field::connection, "close");
  res.body() = core::Marshal(body) + "\n";
  res.prepare_payload();
  beast::tcp_stream stream(std::move(upgrade.socket));
  stream.expires_after(std::chrono::seconds(10));
  co_await bhttp::async_write(stream, res, kTuple);
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
}

}  // namespace talveron::server::http
