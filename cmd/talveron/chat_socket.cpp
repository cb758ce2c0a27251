#include "cmd/talveron/chat_socket.h"

#include <openssl/ssl.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "cmd/talveron/text.h"
#include "pkg/core/env.h"
#include "pkg/core/json.h"
#include "pkg/core/timeutil.h"

namespace talveron::cli {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Our text for a failure of the network layer: the system's text for
// system errors, our own words for the conditions users meet.
std::string NetText(const error_code& ec, size_t max_message_bytes) {
  if (ec == asio::error::operation_aborted) return "操作已取消";
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) return "连接已被对端关闭";
  if (ec == websocket::error::closed) return "连接已关闭";
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
    return fmt::format("收到的消息超过 {} 字节上限", max_message_bytes);
  }
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again || ec == asio::error::no_data) {
    return "无法解析主机名";
  }
  if (ec == asio::error::timed_out || ec == beast::error::timeout) return "操作超时";
  return ec.message();
}

// The refused upgrade: the status and, when the body is the server's
// error object, its code and message.
std::string DeclinedText(const websocket::response_type& res) {
  std::string text = fmt::format("服务器拒绝升级: HTTP {}", res.result_int());
  auto doc = core::Parse(res.body());
  if (doc && doc->is_object()) {
    auto error = doc->find("error");
    if (error != doc->end() && error->is_object()) {
      auto code = error->find("code");
      auto message = error->find("message");
      if (code != error->end() && code->is_string() && !code->get<std::string>().empty()) {
        text += " [" + code->get<std::string>() + "]";
        if (message != error->end() && message->is_string()) text += " " + message->get<std::string>();
      }
    }
  }
  return text;
}

// The socket under either kind of stream.
beast::tcp_stream& Lowest(PlainWs& ws) { return ws.next_layer(); }
beast::tcp_stream& Lowest(TlsWs& ws) { return ws.next_layer().next_layer(); }

void DropSocket(beast::tcp_stream& stream) {
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

}  // namespace

struct ChatConnection::Impl {
  Options options;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::unique_ptr<ssl::context> tls;  // outlives the stream that uses it
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;

  // Set once a write failed or reading ended: the connection is unusable.
  std::atomic<bool> broken{false};
  bool reading = false;  // only the caller's thread
  bool closed = false;   // only the caller's thread
  std::promise<void> reader_done;

  ~Impl() {
    work.reset();
    if (thread.joinable()) thread.join();
  }

  template <typename F>
  decltype(auto) Visit(F&& f) {
    return std::visit([&](auto& p) -> decltype(auto) { return f(*p); }, ws);
  }

  // Drops the socket from the I/O thread; pending operations end with an
  // error.
  void PostDrop() {
    asio::post(ioc, [this] { Visit([](auto& s) { DropSocket(Lowest(s)); }); });
  }
};

// Named, not anonymous: coroutine frames of these templates hold them.
namespace socket_detail {

struct Target {
  bool tls = false;
  std::string host;       // name or address, without brackets
  std::string port;       // number as text
  std::string host_port;  // the Host header: as written in the address
  std::string target;     // path and query
};

core::Result<Target> ParseAddress(const std::string& address) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return core::Fail("WS 地址不是合法的 URL");
  const boost::urls::url_view& u = *parsed;
  Target t;
  const std::string scheme = AsciiLower(u.scheme());
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return core::Fail("WS 地址须以 ws:// 或 wss:// 开头");
  }
  t.host = std::string(u.host_address());
  if (t.host.empty()) return core::Fail("WS 地址缺少主机");
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_port = std::string(u.encoded_host_and_port());
  t.target = std::string(u.encoded_target());
  if (t.target.empty() || t.target.front() != '/') t.target.insert(0, "/");
  return t;
}

// The trust of a TLS client: SSL_CERT_FILE and SSL_CERT_DIR each replace
// the system's own, as OpenSSL programs take them.
core::Result<std::unique_ptr<ssl::context>> ClientTls() {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  error_code ec;
  const std::string file = core::env::Get("SSL_CERT_FILE");
  const std::string dir = core::env::Get("SSL_CERT_DIR");
  if (!file.empty()) {
    ctx->load_verify_file(file, ec);
    if (ec) return core::Fail(fmt::format("读取 SSL_CERT_FILE 指定的证书 {} 失败: {}", file, ec.message()));
  }
  if (!dir.empty()) {
    ctx->add_verify_path(dir, ec);
    if (ec) return core::Fail(fmt::format("读取 SSL_CERT_DIR 指定的证书目录 {} 失败: {}", dir, ec.message()));
  }
  if (file.empty() && dir.empty()) {
    ctx->set_default_verify_paths(ec);
    if (ec) return core::Fail("读取系统证书失败: " + ec.message());
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// What a dial's deadline timer may touch after the dial returned.
struct DialGuard {
  explicit DialGuard(asio::io_context& ioc) : resolver(ioc) {}
  tcp::resolver resolver;
  bool finished = false;
  bool fired = false;
};

// What a dial comes to: "" for success, else the failure's text. Stops the
// deadline.
std::string DialOutcome(DialGuard& guard, asio::steady_timer& deadline, const ChatConnection::Options& options,
                        const error_code& ec, std::string text) {
  guard.finished = true;
  deadline.cancel();
  if (guard.fired) return fmt::format("连接超时（超过 {}）", core::FormatDuration(options.dial_limit));
  if (!ec && text.empty()) return "";
  return text.empty() ? NetText(ec, options.max_message_bytes) : text;
}

template <typename Ws>
asio::awaitable<std::string> DialOn(Ws& ws, Target target, ChatConnection::Options options) {
  auto& ioc = static_cast<asio::io_context&>(ws.get_executor().context());
  auto guard = std::make_shared<DialGuard>(ioc);
  beast::tcp_stream& lowest = Lowest(ws);
  asio::steady_timer deadline(ioc, options.dial_limit);
  deadline.async_wait([guard, &lowest](error_code ec) {
    if (ec || guard->finished) return;
    guard->fired = true;
    guard->resolver.cancel();
    DropSocket(lowest);
  });

  error_code ec;
  auto endpoints =
      co_await guard->resolver.async_resolve(target.host, target.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || guard->fired) co_return DialOutcome(*guard, deadline, options, ec, "");
  co_await lowest.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || guard->fired) co_return DialOutcome(*guard, deadline, options, ec, "");
  // Small frames both ways: no Nagle wait behind the server's delayed ack.
  error_code nodelay_ignored;
  lowest.socket().set_option(asio::ip::tcp::no_delay(true), nodelay_ignored);

  if constexpr (std::is_same_v<Ws, TlsWs>) {
    auto& tls = ws.next_layer();
    error_code not_ip;
    asio::ip::make_address(target.host, not_ip);
    if (not_ip && !SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str())) {
      co_return DialOutcome(*guard, deadline, options, {}, "设置 TLS 服务器名失败");
    }
    tls.set_verify_callback(ssl::host_name_verification(target.host));
    co_await tls.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || guard->fired) co_return DialOutcome(*guard, deadline, options, ec, "");
  }

  ws.read_message_max(options.max_message_bytes);
  websocket::response_type res;
  co_await ws.async_handshake(res, target.host_port, target.target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == websocket::error::upgrade_declined && !guard->fired)
    co_return DialOutcome(*guard, deadline, options, ec, DeclinedText(res));
  co_return DialOutcome(*guard, deadline, options, ec, "");
}

template <typename Ws>
asio::awaitable<void> ReadLoop(Ws& ws, DownlinkSink* sink, std::atomic<bool>* broken, size_t max_message_bytes) {
  error_code ec;
  for (;;) {
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    sink->OnMessage(beast::buffers_to_string(buffer.data()));
  }
  broken->store(true);
  // A message over the limit leaves the socket open behind a close frame;
  // the connection is over either way.
  DropSocket(Lowest(ws));
  sink->OnEnd(core::Error::New(NetText(ec, max_message_bytes)));
}

template <typename Ws>
asio::awaitable<error_code> WriteOn(Ws& ws, std::string text) {
  error_code ec;
  ws.text(true);
  co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

template <typename Ws>
asio::awaitable<error_code> CloseOn(Ws& ws) {
  error_code ec;
  co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Runs op on the I/O thread and waits for its result.
template <typename T>
std::future<T> Spawn(asio::io_context& ioc, asio::awaitable<T> op) {
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(ioc, std::move(op), [p = std::move(promise)](std::exception_ptr e, T value) mutable {
    if (e) {
      p.set_exception(e);
    } else {
      p.set_value(std::move(value));
    }
  });
  return future;
}

}  // namespace socket_detail

using namespace socket_detail;

ChatConnection::ChatConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

core::Result<std::unique_ptr<ChatConnection>> ChatConnection::Dial(const std::string& address, const Options& options) {
  auto target = ParseAddress(address);
  if (!target) return core::Fail(target.error());
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  if (target->tls) {
    auto tls = ClientTls();
    if (!tls) return core::Fail(tls.error());
    impl->tls = std::move(*tls);
    impl->ws = std::make_unique<TlsWs>(impl->ioc, *impl->tls);
  } else {
    impl->ws = std::make_unique<PlainWs>(impl->ioc);
  }
  impl->work.emplace(impl->ioc.get_executor());
  impl->thread = std::thread([io = &impl->ioc] { io->run(); });

  auto dialed = impl->Visit([&](auto& ws) { return Spawn(impl->ioc, DialOn(ws, *target, options)); });
  std::string failure;
  try {
    failure = dialed.get();
  } catch (const std::exception&) {
    failure = "连接时发生内部错误";
  }
  if (!failure.empty()) {
    impl->PostDrop();
    return core::Fail(failure);
  }
  return std::unique_ptr<ChatConnection>(new ChatConnection(std::move(impl)));
}

ChatConnection::~ChatConnection() {
  if (!impl_->closed) impl_->PostDrop();
  if (impl_->reading) impl_->reader_done.get_future().wait();
}

void ChatConnection::StartReading(DownlinkSink* sink) {
  if (impl_->reading) return;
  impl_->reading = true;
  Impl* impl = impl_.get();
  impl->Visit([&](auto& ws) {
    asio::co_spawn(impl->ioc, ReadLoop(ws, sink, &impl->broken, impl->options.max_message_bytes),
                   [impl](std::exception_ptr) { impl->reader_done.set_value(); });
  });
}

core::Status ChatConnection::WriteText(std::string text, core::Duration limit) {
  if (impl_->broken.load()) return core::Fail("连接已断开");
  auto written = impl_->Visit([&](auto& ws) { return Spawn(impl_->ioc, WriteOn(ws, std::move(text))); });
  if (written.wait_for(limit) != std::future_status::ready) {
    impl_->broken.store(true);
    impl_->PostDrop();
    written.wait();
    return core::Fail(fmt::format("写入超时（超过 {}）", core::FormatDuration(limit)));
  }
  error_code ec;
  try {
    ec = written.get();
  } catch (const std::exception&) {
    ec = asio::error::fault;
  }
  if (ec) {
    const bool ended = impl_->broken.exchange(true);
    if (ended) return core::Fail("连接已断开");
    impl_->PostDrop();
    return core::Fail(NetText(ec, impl_->options.max_message_bytes));
  }
  return core::Ok();
}

void ChatConnection::Close(core::Duration limit) {
  if (impl_->closed) return;
  impl_->closed = true;
  if (!impl_->broken.load()) {
    auto closing = impl_->Visit([&](auto& ws) { return Spawn(impl_->ioc, CloseOn(ws)); });
    if (closing.wait_for(limit) != std::future_status::ready) impl_->PostDrop();
    closing.wait();
  }
  impl_->PostDrop();
  if (impl_->reading) {
    impl_->reader_done.get_future().wait();
    impl_->reading = false;
  }
}

}  // namespace talveron::cli
