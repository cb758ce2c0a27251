/*
 * Runs a small WebSocket server on its own thread and lets a blocking test drive it. The I/O
 * thread accepts a client, serves it until its connection ends, and only then accepts the next.
 * What the client does reaches the test through two queues under one mutex, on which WaitConnected
 * and Next wait. What the test wants done travels the other way, as a coroutine spawned on the I/O
 * thread while the caller waits on a future.
 */
#include "testing/chatws/chat_ws_server.h"

#include <deque>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "pkg/core/mutex.h"

namespace talveron::chatws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

beast::tcp_stream& Lowest(PlainWs& ws) { return ws.next_layer(); }
// TLS puts one more layer between the WebSocket and the TCP stream, hence the second step down.
beast::tcp_stream& Lowest(TlsWs& ws) { return ws.next_layer().next_layer(); }

// Takes the stream and the text by value, so both live in the coroutine frame until the write is
// done, even if Serve gives up its own hold on the stream meanwhile.
template <typename Ws>
asio::awaitable<error_code> SendOn(std::shared_ptr<Ws> ws, std::string text) {
  error_code ec;
  ws->text(true);
  co_await ws->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

template <typename Ws>
asio::awaitable<error_code> CloseOn(std::shared_ptr<Ws> ws) {
  error_code ec;
  co_await ws->async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace

struct ChatServer::Impl {
  ServerOptions options;
  asio::io_context ioc;
  // Keeps ioc.run() from returning for lack of work; the destructor resets it so that the thread
  // can end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  int port = 0;
  std::thread thread;

  // The current connection, reached only on the I/O thread.
  std::function<asio::awaitable<error_code>(std::string)> send;
  std::function<asio::awaitable<error_code>()> close;
  // Cuts the TCP connection without a closing handshake, which makes a pending read in Serve fail.
  std::function<void()> drop;

  core::Mutex mu;
  core::CondVar cv;
  std::deque<std::string> targets;  // upgrades not yet taken by WaitConnected
  std::deque<Received> received;    // client messages not yet taken by Next

  void Push(Received r) {
    {
      core::MutexLock lock(mu);
      received.push_back(std::move(r));
    }
    // Both queues share cv, so waking a single thread might reach the waiter of the other queue.
    cv.NotifyAll();
  }

  template <typename Ws>
  asio::awaitable<void> Serve(std::shared_ptr<Ws> ws) {
    error_code ec;
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      co_await ws->next_layer().async_handshake(ssl::stream_base::server,
                                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    // The upgrade is read as plain HTTP first because its target is needed below; async_accept
    // then answers the request already read.
    co_await http::async_read(ws->next_layer(), buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // A longer message makes async_read fail, so the connection ends with close_code 0.
    ws->read_message_max(options.max_message_bytes);
    co_await ws->async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // The three functions are set before the target is queued, so a test that returns from
    // WaitConnected can call Send at once.
    send = [ws](std::string text) { return SendOn(ws, std::move(text)); };
    close = [ws] { return CloseOn(ws); };
    drop = [ws] {
      error_code ignored;
      Lowest(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      Lowest(*ws).socket().close(ignored);
    };
    {
      core::MutexLock lock(mu);
      targets.push_back(std::string(req.target()));
    }
    cv.NotifyAll();
    for (;;) {
      beast::flat_buffer message;
      co_await ws->async_read(message, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      Push(Received{beast::buffers_to_string(message.data()), false, 0});
    }
    Received end;
    end.ended = true;
    if (ec == websocket::error::closed) end.close_code = ws->reason().code;
    // Cleared before the end is queued: once Next has returned the end, Send and Close report
    // not_connected until another client has been accepted. It also releases the stream that the
    // functions share.
    send = nullptr;
    close = nullptr;
    drop = nullptr;
    Push(std::move(end));
  }

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      error_code ec;
      tcp::socket socket(ioc);
      co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      // Closing the acceptor in the destructor brings the loop here and ends it.
      if (ec) co_return;
      if (tls) {
        auto ws = std::make_shared<TlsWs>(std::move(socket), *tls);
        co_await Serve(ws);
      } else {
        auto ws = std::make_shared<PlainWs>(std::move(socket));
        co_await Serve(ws);
      }
    }
  }

  // Runs op on the I/O thread and waits up to limit for its result.
  core::Status Run(std::function<asio::awaitable<error_code>()> op, std::chrono::milliseconds limit, const char* what) {
    std::promise<error_code> promise;
    auto done = promise.get_future();
    // The completion handler owns the promise, so an op that finishes after the limit still has a
    // place for its result.
    asio::co_spawn(ioc, RunOp(this, std::move(op)),
                   [p = std::move(promise)](std::exception_ptr, error_code ec) mutable { p.set_value(ec); });
    // The limit ends only the wait. The op is not cancelled, so a message may still go out after a
    // timeout.
    if (done.wait_for(limit) != std::future_status::ready) {
      return core::Fail(fmt::format("{}: 超时", what));
    }
    if (auto ec = done.get()) return core::Fail(fmt::format("{}: {}", what, ec.message()));
    return core::Ok();
  }

  // Keeps op in its own frame: the callers pass lambdas that are coroutines, and these read their
  // captures through the function object, which must therefore outlive them.
  static asio::awaitable<error_code> RunOp(Impl* self, std::function<asio::awaitable<error_code>()> op) {
    (void)self;
    co_return co_await op();
  }
};

ChatServer::ChatServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

core::Result<std::unique_ptr<ChatServer>> ChatServer::Start(ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  error_code ec;
  if (!impl->options.cert_pem.empty()) {
    impl->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl->tls->use_certificate_chain(asio::buffer(impl->options.cert_pem), ec);
    if (!ec) impl->tls->use_private_key(asio::buffer(impl->options.key_pem), ssl::context::pem, ec);
    if (ec) return core::Fail("TLS 身份无效: " + ec.message());
  }
  // Port 0 lets the system pick a free port, which is read back once the socket is bound.
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(at.protocol(), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::Fail("监听失败: " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  impl->work.emplace(impl->ioc.get_executor());
  Impl* raw = impl.get();
  asio::co_spawn(impl->ioc, raw->AcceptLoop(), asio::detached);
  // Started after the steps that can return an error, since destroying a joinable std::thread ends
  // the program. The raw pointer stays valid because moving the unique_ptr does not move the Impl.
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<ChatServer>(new ChatServer(std::move(impl)));
}

ChatServer::~ChatServer() {
  Impl* impl = impl_.get();
  // Posted because the acceptor and drop are used on the I/O thread. The work guard is reset only
  // after this is queued, so run() cannot return before handling it.
  asio::post(impl->ioc, [impl] {
    error_code ignored;
    impl->acceptor.close(ignored);
    if (impl->drop) impl->drop();
  });
  impl->work.reset();
  impl->thread.join();
}

int ChatServer::port() const { return impl_->port; }

std::string ChatServer::url() const { return fmt::format("{}://127.0.0.1:{}", impl_->tls ? "wss" : "ws", impl_->port); }

core::Result<std::string> ChatServer::WaitConnected(std::chrono::milliseconds limit) {
  core::MutexLock lock(impl_->mu);
  if (!impl_->cv.WaitFor(lock, limit, [&]() REQUIRES(impl_->mu) { return !impl_->targets.empty(); })) {
    return core::Fail("没有客户端连接");
  }
  std::string target = std::move(impl_->targets.front());
  impl_->targets.pop_front();
  return target;
}

core::Status ChatServer::Send(const std::string& text, std::chrono::milliseconds limit) {
  Impl* impl = impl_.get();
  return impl->Run(
      [impl, text]() -> asio::awaitable<error_code> {
        if (!impl->send) co_return asio::error::not_connected;
        co_return co_await impl->send(text);
      },
      limit, "发送");
}

core::Result<Received> ChatServer::Next(std::chrono::milliseconds limit) {
  core::MutexLock lock(impl_->mu);
  // Successive clients share this queue, so an end left unread comes out before the next client's
  // messages.
  if (!impl_->cv.WaitFor(lock, limit, [&]() REQUIRES(impl_->mu) { return !impl_->received.empty(); })) {
    return core::Fail("客户端没有发来消息");
  }
  Received r = std::move(impl_->received.front());
  impl_->received.pop_front();
  return r;
}

core::Status ChatServer::Close(std::chrono::milliseconds limit) {
  Impl* impl = impl_.get();
  return impl->Run(
      [impl]() -> asio::awaitable<error_code> {
        if (!impl->close) co_return asio::error::not_connected;
        co_return co_await impl->close();
      },
      limit, "关闭");
}

// The texts go in unescaped: channel and type must need no JSON escaping, and payload_json must be
// a whole JSON value. Doubled braces print as single ones, so a payload of {"n":1} ends the text
// with "payload":{"n":1}}.
std::string Envelope(const std::string& channel, const std::string& type, const std::string& payload_json) {
  return fmt::format(R"({{"id":"ev-1","channel":"{}","type":"{}","importance":"normal","payload":{}}})", channel, type,
                     payload_json);
}

}  // namespace talveron::chatws
