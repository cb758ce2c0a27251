#include "internal/webhost/host.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "internal/server/http/headers.h"
#include "internal/server/http/listen_socket.h"
#include "internal/server/http/open_conns.h"
#include "internal/webhost/connection.h"
#include "internal/webhost/forward_headers.h"
#include "internal/webhost/relay.h"
#include "internal/webhost/request_target.h"
#include "internal/webhost/static_files.h"
#include "pkg/core/context.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::webhost {

// Not anonymous: Host::Impl, a type with linkage, uses these.
namespace host_detail {

// A request's header, from its first byte to its blank line.
constexpr size_t kMaxHeaderBytes = (size_t{1} << 20) + 4096;
// Writing a refusal and dropping an unread body are given as long as a
// header.
constexpr auto kHeaderLimit = std::chrono::seconds(10);
// How often the header time limits are looked at: a header is given up at
// most this much after its limit.
constexpr auto kLimitWatchStep = std::chrono::milliseconds(250);
constexpr size_t kReadPiece = 16 * 1024;
constexpr size_t kFilePiece = 64 * 1024;
// The most of an unread body that is read and dropped to keep a connection.
constexpr uint64_t kDrainLimit = 256 * 1024;

std::string AddressText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

// "host:port", "[v6]:port" or ":port" (every interface).
core::Result<tcp::endpoint> ResolveListenAddr(asio::io_context& ioc, const std::string& addr) {
  auto bad = [&](const std::string& why) { return core::Fail("监听地址 " + core::Quote(addr) + " 无效: " + why); };
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return bad("缺少端口");
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    return bad("端口 " + core::Quote(port) + " 无效");
  }
  const auto port_num = static_cast<unsigned short>(std::stoi(port));
  boost::system::error_code ec;
  if (host.empty()) {
    // IPv6 and IPv4 together where the machine has IPv6.
    tcp::acceptor probe(ioc);
    probe.open(tcp::v6(), ec);
    if (!ec) return tcp::endpoint(tcp::v6(), port_num);
    return tcp::endpoint(tcp::v4(), port_num);
  }
  asio::ip::address ip = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, port_num);
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) return bad("无法解析主机 " + core::Quote(host) + ": " + ec.message());
  return results.begin()->endpoint();
}

// Whether a header line continues the one before it (obsolete line folding,
// which lets a field hide from one reader and not another).
bool Folded(std::string_view block) {
  for (size_t nl = block.find('\n'); nl != std::string_view::npos && nl + 1 < block.size();
       nl = block.find('\n', nl + 1)) {
    if (block[nl + 1] == ' ' || block[nl + 1] == '\t') return true;
  }
  return false;
}

// The end of a request header in data: the length up to and including its
// blank line, or 0 while it is incomplete.
size_t HeaderEnd(std::string_view data) {
  for (size_t nl = data.find('\n'); nl != std::string_view::npos; nl = data.find('\n', nl + 1)) {
    if (nl + 1 < data.size() && data[nl + 1] == '\n') return nl + 2;
    if (nl + 2 < data.size() && data[nl + 1] == '\r' && data[nl + 2] == '\n') return nl + 3;
  }
  return 0;
}

// A status for a request whose framing the host refuses, else 0: no Host
// or several (HTTP/1.1), both Content-Length and Transfer-Encoding, or a
// transfer coding other than chunked alone. (The parser itself refuses other
// versions than HTTP/1.0 and 1.1, differing Content-Lengths and malformed
// fields.)
unsigned FramingProblem(const RequestParser& parser) {
  const auto& msg = parser.get();
  const size_t hosts = msg.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && msg.version() == 11)) return 400;
  const bool has_length = msg.count(bhttp::field::content_length) > 0;
  const bool has_coding = msg.count(bhttp::field::transfer_encoding) > 0;
  if (has_length && has_coding) return 400;
  if (has_coding) {
    Fields codings;
    for (const auto& field : msg) {
      if (field.name() == bhttp::field::transfer_encoding) codings.emplace_back("Transfer-Encoding", field.value());
    }
    const auto values = ListValues(codings, "Transfer-Encoding");
    if (values.size() != 1 || !SameName(values.front(), "chunked")) return 501;
  }
  return 0;
}

std::string_view RefusalText(unsigned status) {
  switch (status) {
    case 431:
      return "431 Request Header Fields Too Large";
    case 501:
      return "501 Not Implemented: unsupported transfer encoding";
    case 505:
      return "505 HTTP Version Not Supported";
    default:
      return "400 Bad Request";
  }
}

std::string_view BufferText(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  return std::string_view(static_cast<const char*>(data.data()), data.size());
}

enum class HeaderRead { kComplete, kEnded, kTooLarge };

}  // namespace host_detail

using namespace host_detail;

// One I/O context per thread: a connection lives on one thread, so its
// steps never wait for a hand-over to another (and need no strand).
std::vector<std::unique_ptr<asio::io_context>> MakeContexts(int wanted) {
  int n = wanted > 0 ? wanted : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  std::vector<std::unique_ptr<asio::io_context>> out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));
  return out;
}

struct Host::Impl {
  Impl(HostOptions o, const LineLog& l)
      : contexts(MakeContexts(o.io_threads)),
        options(std::move(o)),
        log(l),
        acceptor(*contexts.front()),
        statics(options.root),
        api(options.api, log),
        ws(options.ws, log) {}

  // First: destroyed last, after everything that uses them.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  HostOptions options;
  const LineLog& log;
  tcp::acceptor acceptor;  // on the first context
  std::string local_addr;
  StaticFiles statics;
  Relay api;
  Relay ws;
  std::function<void(core::Error)> on_failure;
  server::http::OpenConns<ClientConn> conns;

  core::Mutex mu;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards GUARDED_BY(mu);
  std::vector<std::thread> threads GUARDED_BY(mu);
  bool started GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;

  core::Status Start(std::function<void(core::Error)> failure) EXCLUDES(mu) {
    {
      core::MutexLock lock(mu);
      if (started || stopped) return core::Fail("监听器已启动");
      started = true;
    }
    on_failure = std::move(failure);
    auto ep = ResolveListenAddr(*contexts.front(), options.listen);
    if (!ep) return core::Fail(ep.error());
    auto bound = server::http::Listen(acceptor, *ep, options.listen);
    if (!bound) return core::Fail(bound.error());
    local_addr = std::move(*bound);
    asio::co_spawn(acceptor.get_executor(), AcceptLoop(), asio::detached);
    asio::co_spawn(acceptor.get_executor(), WatchHeaderLimits(), asio::detached);

    core::MutexLock lock(mu);
    for (auto& context : contexts) {
      guards.push_back(asio::make_work_guard(*context));
      threads.emplace_back([&context] { context->run(); });
    }
    return core::Ok();
  }

  void Stop() EXCLUDES(mu) {
    std::vector<std::thread> joining;
    {
      core::MutexLock lock(mu);
      if (stopped) return;
      stopped = true;
      guards.clear();
      joining.swap(threads);
    }
    for (auto& context : contexts) context->stop();
    for (auto& t : joining) t.join();
  }

  asio::awaitable<void> AcceptLoop() {
    auto backoff = std::chrono::milliseconds(5);
    size_t next = 0;
    for (;;) {
      asio::io_context& home = *contexts[next++ % contexts.size()];
      auto [ec, socket] = co_await acceptor.async_accept(home, kTuple);
      if (conns.ShuttingDown()) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Running out of descriptors or memory passes; wait and go on.
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
            ec == asio::error::connection_aborted || ec.value() == ENFILE) {
          asio::steady_timer timer(acceptor.get_executor(), backoff);
          co_await timer.async_wait(kTuple);
          backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
          continue;
        }
        if (on_failure) on_failure(core::Error::New("接受 " + local_addr + " 上的连接失败: " + ec.message()));
        co_return;
      }
      backoff = std::chrono::milliseconds(5);
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto conn = std::make_shared<ClientConn>(std::move(socket));
      auto executor = conn->executor;
      asio::co_spawn(executor, ServeConn(std::move(conn)), asio::detached);
    }
  }

  asio::awaitable<void> ServeConn(std::shared_ptr<ClientConn> c) {
    conns.Add(c);
    try {
      co_await ServeRequests(*c);
    } catch (const std::exception& e) {
      log.Print(std::string("http: connection failed: ") + e.what());
    }
    conns.MarkBusy(*c, false);
    boost::system::error_code ignored;
    c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    c->stream.close();
    conns.Remove(*c);
  }

  // Reads until a whole request header is in the connection's buffer.
  static int64_t SteadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // Ends the header wait of every connection whose limit has passed. One
  // watch for all connections, rather than a timer per request, keeps the
  // time limit off the path of every request.
  asio::awaitable<void> WatchHeaderLimits() {
    asio::steady_timer timer(*contexts.front());
    for (;;) {
      timer.expires_after(kLimitWatchStep);
      auto [ec] = co_await timer.async_wait(kTuple);
      if (ec) co_return;
      const int64_t now = SteadyNanos();
      for (auto& c : conns.Snapshot()) {
        const int64_t seen = c->header_deadline.load(std::memory_order_relaxed);
        if (seen == 0 || seen > now) continue;
        asio::post(c->executor, [c, now] {
          // Looked at again on the connection's own thread: the header may
          // have arrived meanwhile.
          const int64_t deadline = c->header_deadline.load(std::memory_order_relaxed);
          if (deadline == 0 || deadline > now) return;
          boost::system::error_code ignored;
          c->stream.socket().cancel(ignored);
        });
      }
    }
  }

  // Reads until a whole request header is in the connection's buffer, within
  // the header time limit.
  asio::awaitable<HeaderRead> ReadHeader(ClientConn& c, size_t* length) {
    c.header_deadline.store(SteadyNanos() + options.header_limit.count(), std::memory_order_relaxed);
    struct Clear {
      ClientConn& c;
      ~Clear() { c.header_deadline.store(0, std::memory_order_relaxed); }
    } clear{c};
    for (;;) {
      // Empty lines before a request are skipped.
      std::string_view data = BufferText(c.buffer);
      const size_t blank = std::min(data.find_first_not_of("\r\n"), data.size());
      if (blank > 0) {
        c.buffer.consume(blank);
        data = BufferText(c.buffer);
      }
      if (!data.empty()) conns.MarkBusy(c, true);
      if (size_t end = HeaderEnd(data); end > 0) {
        *length = end;
        co_return HeaderRead::kComplete;
      }
      if (data.size() >= kMaxHeaderBytes) co_return HeaderRead::kTooLarge;
      // Waiting for the bytes first, then reading them, spares the read
      // that would find nothing.
      auto [wec] = co_await c.stream.socket().async_wait(tcp::socket::wait_read, kTuple);
      if (wec) co_return HeaderRead::kEnded;
      const size_t room = std::min(kReadPiece, kMaxHeaderBytes - data.size());
      auto [ec, n] = co_await c.stream.socket().async_read_some(c.buffer.prepare(room), kTuple);
      c.buffer.commit(n);
      if (ec && n == 0) co_return HeaderRead::kEnded;
    }
  }

  asio::awaitable<void> Refuse(ClientConn& c, unsigned status) {
    const std::string_view text = RefusalText(status);
    std::string out = StatusLine(status) + DateField(log.Clock()) +
                      "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(text.size()) + "\r\n\r\n" + std::string(text);
    conns.MarkBusy(c, true);
    c.stream.expires_after(kHeaderLimit);
    (void)co_await asio::async_write(c.stream, asio::buffer(out), kTuple);
  }

  asio::awaitable<void> ServeRequests(ClientConn& c) {
    boost::system::error_code ec;
    c.remote_ip = AddressText(c.stream.socket().remote_endpoint(ec));
    for (;;) {
      if (conns.ShuttingDown()) co_return;
      conns.MarkBusy(c, false);
      size_t header_length = 0;
      const HeaderRead read = co_await ReadHeader(c, &header_length);
      if (read == HeaderRead::kEnded) co_return;
      if (read == HeaderRead::kTooLarge) {
        co_await Refuse(c, 431);
        co_return;
      }

      const std::string_view block(static_cast<const char*>(c.buffer.data().data()), header_length);
      if (Folded(block)) {
        co_await Refuse(c, 400);
        co_return;
      }
      RequestParser parser;
      parser.header_limit(static_cast<uint32_t>(kMaxHeaderBytes));
      parser.body_limit(boost::none);
      ec.clear();
      const size_t used = parser.put(asio::buffer(block.data(), block.size()), ec);
      if (ec || !parser.is_header_done() || used != header_length) {
        co_await Refuse(c, ec == bhttp::error::header_limit ? 431 : ec == bhttp::error::bad_version ? 505 : 400);
        co_return;
      }
      c.buffer.consume(used);
      if (unsigned problem = FramingProblem(parser); problem != 0) {
        co_await Refuse(c, problem);
        co_return;
      }
      const auto& msg = parser.get();
      const std::optional<RequestTarget> target = msg.target() == "*" ? std::nullopt : ParseRequestTarget(msg.target());
      if (!target) {
        co_await Refuse(c, 400);
        co_return;
      }

      const std::string method(msg.method_string());
      const std::string& path = target->path;
      Relay* relay = nullptr;
      std::optional<StaticAnswer> answer;
      if (const std::string cleaned = CleanRequestPath(path); cleaned != path) {
        answer = Redirect(RedirectTarget(cleaned, target->raw_query), method);
      } else if (path == "/api") {
        answer = Redirect(RedirectTarget("/api/", target->raw_query), method);
      } else if (path.starts_with("/api/")) {
        relay = &api;
      } else if (path == "/ws" || path.starts_with("/ws/")) {
        relay = &ws;
      } else {
        server::http::Headers headers;
        for (const auto& field : msg) headers.Add(field.name_string(), field.value());
        answer = statics.Answer(method, path, target->raw_query, headers);
      }

      if (relay) {
        const std::function<void()> on_upgrade = [this, &c] { conns.HandOver(c); };
        const RelayEnd end = co_await relay->Serve(c, parser, *target, on_upgrade);
        if (end != RelayEnd::kKeepAlive) co_return;
        continue;
      }

      // A body nobody reads is dropped afterwards, when it is short and
      // the client is not waiting for "100 Continue" before sending it.
      bool keep_alive = msg.keep_alive() && !conns.ShuttingDown();
      if (!parser.is_done()) {
        const auto left = parser.content_length_remaining();
        if (beast::iequals(msg[bhttp::field::expect], "100-continue") || (left && *left > kDrainLimit)) {
          keep_alive = false;
        }
      }
      const bool head = msg.method() == bhttp::verb::head;
      if (!co_await WriteAnswer(c, *answer, head, keep_alive, msg.version()) || !keep_alive) co_return;
      if (!parser.is_done() && !co_await DrainBody(c, parser)) co_return;
    }
  }

  asio::awaitable<bool> WriteAnswer(ClientConn& c, const StaticAnswer& a, bool head, bool keep_alive,
                                    unsigned version) {
    std::string text = StatusLine(static_cast<unsigned>(a.status)) + DateField(log.Clock());
    for (const auto& [name, value] : a.headers) text += name + ": " + value + "\r\n";
    const bool body = a.HasBody();
    if (body) text += "Content-Length: " + std::to_string(a.ContentLength()) + "\r\n";
    if (!keep_alive) {
      text += "Connection: close\r\n";
    } else if (version < 11) {
      text += "Connection: keep-alive\r\n";
    }
    text += "\r\n";
    const bool send_body = body && !head;
    if (send_body && !a.file) text += a.body;
    auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(text), kTuple);
    if (ec) co_return false;
    if (!send_body || !a.file) co_return true;
    std::vector<char> buf(kFilePiece);
    uint64_t at = a.offset;
    uint64_t left = a.length;
    while (left > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      const ssize_t got = ::pread(a.file->fd(), buf.data(), want, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      // A file cut short meanwhile: the client sees the body end early.
      if (got <= 0) co_return false;
      auto [wec, wn] = co_await asio::async_write(c.stream, asio::buffer(buf.data(), static_cast<size_t>(got)), kTuple);
      if (wec) co_return false;
      at += static_cast<uint64_t>(got);
      left -= static_cast<uint64_t>(got);
    }
    co_return true;
  }

  // Reads and drops what is left of a body nobody read, up to the drain
  // limit; whether all of it was read.
  asio::awaitable<bool> DrainBody(ClientConn& c, RequestParser& parser) {
    std::vector<char> scratch(kReadPiece);
    uint64_t total = 0;
    c.stream.expires_after(kHeaderLimit);
    while (!parser.is_done() && total <= kDrainLimit) {
      parser.get().body().data = scratch.data();
      parser.get().body().size = scratch.size();
      auto [ec, n] = co_await bhttp::async_read_some(c.stream, c.buffer, parser, kTuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return false;
      total += scratch.size() - parser.get().body().size;
    }
    c.stream.expires_never();
    co_return parser.is_done();
  }

  core::Status Shutdown(std::chrono::steady_clock::time_point deadline) {
    return conns.Shutdown(deadline, [this] {
      asio::post(acceptor.get_executor(), [this] {
        boost::system::error_code ignored;
        acceptor.close(ignored);
      });
    });
  }
};

Host::Host(HostOptions options, const LineLog& log) : impl_(std::make_shared<Impl>(std::move(options), log)) {}

Host::~Host() { Stop(); }

core::Status Host::Start(std::function<void(core::Error)> on_listener_failure) {
  return impl_->Start(std::move(on_listener_failure));
}

std::string Host::LocalAddr() const { return impl_->local_addr; }

core::Status Host::Shutdown(std::chrono::steady_clock::time_point deadline) { return impl_->Shutdown(deadline); }

void Host::Stop() { impl_->Stop(); }

}  // namespace talveron::webhost
