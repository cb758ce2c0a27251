#include "testing/pilotsim/pilot_server.h"

#include <deque>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/pilotproto/pilotproto.h"

namespace talveron::pilotsim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {
// With this token an operation returns its error code as the first tuple element instead of
// throwing, so the coroutines must check it themselves.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
using WsStream = websocket::stream<beast::tcp_stream>;
}  // namespace

// State shared by the I/O thread and the callers. mu covers the uplink queue, both transfer
// tables, the logs and the connection counter. credential and port need no lock because Start sets
// them before the thread exists and they are only read afterwards.
struct PilotServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::string credential;
  uint16_t port = 0;
  std::thread thread;

  mutable core::Mutex mu;
  core::CondVar cv;
  std::deque<Uplink> uplinks;
  std::map<std::string, std::pair<int, std::string>> transfers;
  std::map<std::string, std::string> raw_transfers;
  std::vector<TransferRequest> transfer_log;
  std::vector<std::string> upgrades;
  int connections = 0;
  std::shared_ptr<WsStream> newest;  // I/O thread only

  void Push(Uplink u) {
    {
      core::MutexLock lock(mu);
      uplinks.push_back(std::move(u));
    }
    // Notifying after the lock is released lets a woken waiter take the mutex at once.
    cv.NotifyAll();
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      // Closing the acceptor completes the pending accept with an error, which ends this loop.
      if (ec) co_return;
      // Each connection gets its own coroutine, so a long-lived WebSocket does not hold up later
      // connections.
      asio::co_spawn(ioc, Serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> Serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, kAwait);
    (void)n;
    if (ec) co_return;
    const std::string authorization(req[http::field::authorization]);
    if (websocket::is_upgrade(req)) {
      {
        core::MutexLock lock(mu);
        // The header is logged before it is checked, so refused attempts show up in
        // UpgradeAuthorizations too.
        upgrades.push_back(authorization);
      }
      // The match is exact: credential "abc" needs the header "Bearer abc". A wrong path is
      // answered with 401 as well.
      if (req.target() != pilotproto::kWebSocketPath || authorization != "Bearer " + credential) {
        http::response<http::string_body> res{http::status::unauthorized, req.version()};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = "Pilot 访问令牌无效";
        res.prepare_payload();
        (void)co_await http::async_write(stream, res, kAwait);
        co_return;
      }
      // Ownership is shared because newest and writes in progress may hold the stream after this
      // coroutine has returned.
      auto ws = std::make_shared<WsStream>(std::move(stream));
      // A message over the limit makes the read fail, so the test sees it as a closed connection.
      ws->read_message_max(pilotproto::kMaxMessageBytes);
      auto [aec] = co_await ws->async_accept(req, kAwait);
      if (aec) co_return;
      int id = 0;
      {
        core::MutexLock lock(mu);
        // Ids start at 1 and count completed handshakes only, so a refused upgrade uses up no
        // number.
        id = ++connections;
      }
      // A newer connection takes over as the target for sending, while older ones are still read.
      // The pointer is not cleared when the connection ends, so a later Send reports a write error
      // rather than a missing connection.
      newest = ws;
      for (;;) {
        // A fresh buffer per message keeps earlier bytes out of the next one.
        beast::flat_buffer frame;
        auto [rec, rn] = co_await ws->async_read(frame, kAwait);
        (void)rn;
        if (rec) {
          // A normal close and a broken connection look alike here: empty text, closed set, and
          // the id telling which connection ended.
          Push(Uplink{"", true, id});
          co_return;
        }
        Push(Uplink{beast::buffers_to_string(frame.data()), false, id});
      }
    }
    TransferRequest seen{std::string(req.method_string()), std::string(req.target()), authorization};
    // This answer stands unless the table has an entry for exactly this target, query string
    // included.
    std::pair<int, std::string> answer{404, R"({"error":{"code":"NOT_FOUND","message":"传输不存在或已经失效"}})"};
    std::optional<std::string> raw;
    {
      core::MutexLock lock(mu);
      transfer_log.push_back(seen);
      if (auto it = transfers.find(seen.target); it != transfers.end()) answer = it->second;
      // Answers are copied out so that the mutex is not held across a co_await. A raw entry takes
      // precedence over a normal one for the same target.
      if (auto it = raw_transfers.find(seen.target); it != raw_transfers.end()) raw = it->second;
    }
    if (raw) {
      (void)co_await asio::async_write(stream, asio::buffer(*raw), kAwait);
      beast::error_code sec;
      stream.socket().shutdown(tcp::socket::shutdown_both, sec);
      co_return;
    }
    http::response<http::string_body> res{static_cast<http::status>(answer.first), req.version()};
    res.body() = std::move(answer.second);
    // One request is served per connection: the response says so, and the socket is shut down
    // after it.
    res.keep_alive(false);
    res.prepare_payload();
    (void)co_await http::async_write(stream, res, kAwait);
    beast::error_code sec;
    stream.socket().shutdown(tcp::socket::shutdown_both, sec);
  }

  // Runs fn on the I/O thread and waits for it.
  template <typename F>
  auto OnIO(F fn) {
    // The task lives on the caller's stack and is posted by reference; that holds because get()
    // blocks until it has run. Called on the I/O thread itself, this would wait forever.
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    asio::post(ioc, [&task] { task(); });
    return result.get();
  }
};

PilotServer::PilotServer() : impl_(std::make_unique<Impl>()) {}

PilotServer::~PilotServer() {
  // The sockets are closed on the I/O thread because it is the one using them. stop makes run
  // return, which lets the join below finish before impl_ is destroyed. If Start failed early
  // there is no thread, and the join is skipped.
  asio::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    if (impl->newest) beast::get_lowest_layer(*impl->newest).socket().close(ec);
    impl->newest.reset();
    impl->ioc.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

core::Result<std::unique_ptr<PilotServer>> PilotServer::Start(std::string credential, uint16_t port) {
  std::unique_ptr<PilotServer> server(new PilotServer());
  auto& impl = *server->impl_;
  impl.credential = std::move(credential);
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  impl.acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the one before it succeeded, so ec keeps the first failure.
  if (!ec) impl.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl.acceptor.bind(endpoint, ec);
  if (!ec) impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::Fail("监听 127.0.0.1:" + std::to_string(port) + " 失败: " + ec.message());
  // Port 0 asks the system for a free port, so the real number is read back here.
  impl.port = impl.acceptor.local_endpoint().port();
  // Accept is queued before the thread starts; run would return at once if it found no work.
  asio::co_spawn(impl.ioc, impl.Accept(), asio::detached);
  impl.thread = std::thread([&impl] { impl.ioc.run(); });
  return server;
}

uint16_t PilotServer::port() const { return impl_->port; }
std::string PilotServer::ws_url() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->port) + std::string(pilotproto::kWebSocketPath);
}
std::string PilotServer::http_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// The entry is not used up: it answers every request for the target until it is replaced.
void PilotServer::SetTransfer(const std::string& target, int status, std::string body) {
  core::MutexLock lock(impl_->mu);
  impl_->transfers[target] = {status, std::move(body)};
}
void PilotServer::SetRawTransfer(const std::string& target, std::string raw) {
  core::MutexLock lock(impl_->mu);
  impl_->raw_transfers[target] = std::move(raw);
}
std::vector<TransferRequest> PilotServer::Transfers() const {
  core::MutexLock lock(impl_->mu);
  return impl_->transfer_log;
}
std::vector<std::string> PilotServer::UpgradeAuthorizations() const {
  core::MutexLock lock(impl_->mu);
  return impl_->upgrades;
}
int PilotServer::Connections() const {
  core::MutexLock lock(impl_->mu);
  return impl_->connections;
}

// Returns the oldest entry, connection ends included, or nothing once the limit has passed.
std::optional<Uplink> PilotServer::Next(std::chrono::milliseconds limit) {
  core::MutexLock lock(impl_->mu);
  if (!impl_->cv.WaitFor(lock, limit, [this]() REQUIRES(impl_->mu) { return !impl_->uplinks.empty(); }))
    return std::nullopt;
  Uplink u = std::move(impl_->uplinks.front());
  impl_->uplinks.pop_front();
  return u;
}

std::optional<Uplink> PilotServer::NextOfType(const std::string& type, const std::string& event_type,
                                              std::chrono::milliseconds limit) {
  // One deadline spans all the waits: with a limit of 500 ms, a message skipped after 200 ms
  // leaves about 300 ms for the next. Entries that do not match are removed from the queue, so
  // later calls will not see them.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto u = Next(left);
    if (!u) return std::nullopt;
    if (u->closed) continue;
    auto parsed = core::Parse(u->text);
    if (!parsed || !parsed->is_object()) continue;
    if (parsed->value("type", "") != type) continue;
    if (!event_type.empty() && parsed->value("event_type", "") != event_type) continue;
    return u;
  }
}

core::Status PilotServer::Send(const std::string& text) {
  // The promise is shared because the posted handler returns before the write is done, and the
  // coroutine fulfils it later. The caller blocks until then, so this must not run on the I/O
  // thread.
  auto done = std::make_shared<std::promise<core::Status>>();
  auto result = done->get_future();
  asio::post(impl_->ioc, [this, text, done] {
    auto ws = impl_->newest;
    if (!ws) {
      done->set_value(core::Fail("没有 Pilot 连接"));
      return;
    }
    asio::co_spawn(
        impl_->ioc,
        [ws, text, done]() -> asio::awaitable<void> {
          ws->text(true);
          auto [ec, n] = co_await ws->async_write(asio::buffer(text), kAwait);
          (void)n;
          done->set_value(ec ? core::Status(core::Fail("发送失败: " + ec.message())) : core::Ok());
        },
        asio::detached);
  });
  return result.get();
}

core::Status PilotServer::SendCommand(const std::string& type, const std::string& command_id,
                                      const std::string& payload_json) {
  core::Json command = core::Json::object();
  command["type"] = type;
  command["command_id"] = command_id;
  // An empty string or a JSON null leaves "payload" out of the command; invalid JSON fails before
  // anything is sent.
  if (!payload_json.empty()) {
    auto payload = core::Parse(payload_json);
    if (!payload) return core::Fail(payload.error());
    if (!payload->is_null()) command["payload"] = *payload;
  }
  return Send(core::Marshal(command));
}

void PilotServer::CloseConnection(int code, const std::string& reason) {
  // This waits only until the close has been started, not for the handshake. Its end reaches the
  // test as a closed entry in the queue.
  impl_->OnIO([this, code, reason] {
    auto ws = impl_->newest;
    if (!ws) return 0;
    asio::co_spawn(
        impl_->ioc,
        [ws, code, reason]() -> asio::awaitable<void> {
          (void)co_await ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                                         kAwait);
        },
        asio::detached);
    return 0;
  });
}

}  // namespace talveron::pilotsim
