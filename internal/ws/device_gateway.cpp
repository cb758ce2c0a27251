#include "internal/ws/device_gateway.h"

#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "internal/event/envelope.h"
#include "internal/ws/conn_io.h"
#include "internal/ws/upgrade.h"
#include "internal/ws/wakeup.h"
#include "pkg/core/json.h"

namespace talveron::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

// One upgraded device connection, shared by the handler and its reader.
struct DeviceConn {
  explicit DeviceConn(WebSocket socket) : ws(std::move(socket)), ex(ws.get_executor()), wake(Wakeup::New(ex)) {}

  // Ends the TCP connection at once, without a closing handshake.
  void Kill() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  WebSocket ws;
  asio::any_io_executor ex;
  std::shared_ptr<Wakeup> wake;
  bool gone = false;  // the client's side has failed or closed; used only on ex
};

// Reads and discards the client's frames until reading fails.
asio::awaitable<void> DiscardReads(std::shared_ptr<DeviceConn> c) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await c->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    buffer.consume(buffer.size());
  }
  c->gone = true;
  c->wake->Notify();
}

// One text frame within the write limit; false when it failed.
asio::awaitable<bool> WriteText(std::shared_ptr<DeviceConn> c, Timers* timers, std::string text) {
  WatchLimit watch(c->ex, *timers, kDeviceWriteLimit, [c] { c->Kill(); });
  c->ws.text(true);
  auto [ec, n] = co_await c->ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Closes with 1000 and an empty reason, unless the connection is closed
// already.
asio::awaitable<void> CloseNormally(std::shared_ptr<DeviceConn> c, Timers* timers) {
  if (!c->ws.is_open()) co_return;
  WatchLimit watch(c->ex, *timers, kDeviceWriteLimit, [c] { c->Kill(); });
  auto [ec] = co_await c->ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  if (ec) c->Kill();
}

}  // namespace

std::optional<int64_t> ParseDeviceSync(std::string_view frame) {
  auto parsed = core::Parse(frame);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto type = parsed->find("type");
  if (type == parsed->end() || !type->is_string() || type->get<std::string>() != "sync") return std::nullopt;
  auto after = parsed->find("after_sequence");
  if (after == parsed->end() || after->is_null()) return 0;
  if (after->is_number_unsigned()) {
    auto value = after->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  if (after->is_number_integer()) return after->get<int64_t>();
  return std::nullopt;
}

std::string DeviceErrorFrame(std::string_view code, std::string_view message) {
  core::Json frame = core::Json::object();
  frame["code"] = code;
  frame["message"] = message;
  frame["type"] = "error";
  auto text = event::MarshalStrict(frame);
  return text ? *text : frame.dump();
}

DeviceGateway::DeviceGateway(Subscribe subscribe, TokenVerifier verify, log::Logger logger, Options options)
    : UpgradeGateway(options.blocking, logger, ""),
      subscribe_(std::move(subscribe)),
      verify_(std::move(verify)),
      logger_(std::move(logger)),
      options_(std::move(options)) {
  if (options_.timers == nullptr) options_.timers = &SteadyTimers();
}

namespace {

// The upgraded connection. A function of this file only: its coroutine
// frame holds types of this file.
asio::awaitable<void> ServeDevice(const DeviceGateway::Subscribe* subscribe_ptr, const log::Logger* logger_ptr,
                                  Timers* timers, WebSocket ws, std::string remote) {
  const DeviceGateway::Subscribe& subscribe = *subscribe_ptr;
  const log::Logger& logger = *logger_ptr;
  // Arguments of awaited calls are named values, never temporaries: g++ 12
  // may destroy a temporary of a co_await operand twice.
  auto c = std::make_shared<DeviceConn>(std::move(ws));
  beast::get_lowest_layer(c->ws).expires_never();
  c->ws.read_message_max(kDeviceReadLimit);

  // The first frame, within its limit; silence or a failed read ends the
  // connection without a frame.
  beast::flat_buffer buffer;
  bool read_ok = false;
  {
    WatchLimit watch(c->ex, *timers, kDeviceFirstFrameLimit, [c] { c->Kill(); });
    auto [ec, n] = co_await c->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    read_ok = !ec;
  }
  if (!read_ok) {
    co_await CloseNormally(c, timers);
    co_return;
  }
  std::optional<int64_t> after = ParseDeviceSync(beast::buffers_to_string(buffer.data()));
  std::optional<std::string> refused_frame;
  core::Result<robot::DeviceSubscription> subscription = core::Fail(core::Error::New("no subscription"));
  if (!after) {
    refused_frame = DeviceErrorFrame("BAD_MESSAGE", "首条消息必须是 sync");
  } else {
    subscription = subscribe(*after);
    if (!subscription) refused_frame = DeviceErrorFrame("SYNC_FAILED", subscription.error().Message());
  }
  if (refused_frame) {
    std::string frame = std::move(*refused_frame);
    (void)co_await WriteText(c, timers, std::move(frame));  // the connection ends either way
    co_await CloseNormally(c, timers);
    co_return;
  }

  auto queue = subscription->events;
  std::weak_ptr<Wakeup> wake = c->wake;
  queue->SetListener([wake] {
    if (auto w = wake.lock()) w->Notify();
  });
  asio::co_spawn(c->ex, DiscardReads(c), asio::detached);
  bool writing = true;
  while (writing) {
    while (auto event = queue->TryReceive()) {
      auto text = event::MarshalStrict(robot::ToJson(*event));
      if (!text) {
        logger.Error("设备事件序列化失败，已跳过", {{"error", text.error()}, {"sequence", event->sequence}});
        continue;
      }
      std::string frame = std::move(*text);
      if (!co_await WriteText(c, timers, std::move(frame))) {
        writing = false;
        break;
      }
    }
    // A closed queue accepts nothing more: closed and drained ends the
    // stream.
    if (!writing || c->gone || queue->Closed()) break;
    co_await c->wake->Wait();
  }
  queue->SetListener(nullptr);
  subscription->cancel();
  co_await CloseNormally(c, timers);
  logger.Debug("设备事件连接已结束", {{"remote", remote}});
}

}  // namespace

std::expected<Admission, HttpRefusal> DeviceGateway::Admit(const UpgradeRequest& request) {
  Admission admission;
  admission.token = ExtractToken(request);
  if (!CheckToken(verify_, admission.token.token, logger_, AuthLog::kLogInternal)) {
    return std::unexpected(HttpRefusal{401, "AUTH_TOKEN_INVALID", "访问令牌无效"});
  }
  if (auto refused = CheckUpgrade(request)) return std::unexpected(*refused);
  return admission;
}

asio::awaitable<void> DeviceGateway::Serve(WebSocket ws, Admission, std::string remote) {
  // Not a coroutine: the connection's frame is ServeDevice's.
  return ServeDevice(&subscribe_, &logger_, options_.timers, std::move(ws), std::move(remote));
}

}  // namespace talveron::ws
