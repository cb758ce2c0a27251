// /ws/devices: the device event stream of the robot service for clients
// that show the device view.
//
// A client reads the device snapshot over HTTP, connects, and names the
// snapshot's event sequence in its first frame {"type":"sync",
// "after_sequence":N}; from then on every new device event is one JSON
// text frame. There is no replay and no heartbeat: a subscription starts
// with the next event, and a client that reads too slowly loses events
// (the sequence numbers show the gap).
//
// Each connection is a coroutine on its strand plus a reader that discards
// the client's later frames; the subscription's queue wakes the writer, so
// no thread waits on it. Time limits (10 s for the first frame and for each
// write) are measured on the injected Timers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/robot/device.h"
#include "internal/ws/timers.h"
#include "internal/ws/upgrade_gateway.h"
#include "internal/ws/upgrade_request.h"
#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"
#include "pkg/log/log.h"

namespace talveron::ws {

// Per message read from a device client.
inline constexpr size_t kDeviceReadLimit = 64 * 1024;
// For the first frame, and for each write.
inline constexpr core::Duration kDeviceFirstFrameLimit = std::chrono::seconds(10);
inline constexpr core::Duration kDeviceWriteLimit = std::chrono::seconds(10);

// What a first frame asks for: the cursor of a "sync", or nothing when the
// frame is not a JSON object {"type":"sync"} with an optional signed 64-bit
// integer "after_sequence" (a number beyond 64 bits is not one).
std::optional<int64_t> ParseDeviceSync(std::string_view frame);

// {"code":code,"message":message,"type":"error"}
std::string DeviceErrorFrame(std::string_view code, std::string_view message);

class DeviceGateway final : public UpgradeGateway {
 public:
  // The robot service's SubscribeDevices.
  using Subscribe = std::function<core::Result<robot::DeviceSubscription>(int64_t after)>;

  struct Options {
    Timers* timers = nullptr;               // SteadyTimers() when null
    boost::asio::any_io_executor blocking;  // worker pool for the token check; inline when empty
  };

  DeviceGateway(Subscribe subscribe, TokenVerifier verify, log::Logger logger, Options options);

  // The checks before the upgrade: the token (any failure: 401
  // AUTH_TOKEN_INVALID "访问令牌无效"), then the WebSocket layer's (400,
  // 403 for another origin). A failed upgrade is not logged.
  std::expected<Admission, HttpRefusal> Admit(const UpgradeRequest& request) override;
  // The first frame, the subscription and the stream, until the client
  // goes, a write fails or the subscription's queue is closed.
  boost::asio::awaitable<void> Serve(WebSocket ws, Admission admission, std::string remote) override;

 private:
  Subscribe subscribe_;
  TokenVerifier verify_;
  const log::Logger logger_;
  Options options_;
};

}  // namespace talveron::ws
