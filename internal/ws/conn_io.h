// Making and serving a connection over an upgraded Beast WebSocket stream.
// Included only where connections are made: the gateways and their tests.
//
// All of a connection's work (reader, writer, heartbeat, closing) runs as
// coroutines on the stream's executor, which must be a strand or an
// io_context run by one thread: the listener gives each socket the
// context of one I/O thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "internal/ws/conn.h"
#include "internal/ws/gated_stream.h"
#include "internal/ws/timers.h"
#include "pkg/core/timeutil.h"
#include "pkg/log/log.h"

namespace talveron::ws {

// Made from the upgraded connection's beast::tcp_stream; get_lowest_layer
// gives that stream.
using WebSocket = boost::beast::websocket::stream<GatedStream>;

struct ConnOptions {
  core::Duration ping_interval = std::chrono::seconds(30);
  core::Duration pong_timeout = std::chrono::seconds(90);
  core::Duration write_timeout = std::chrono::seconds(10);  // per message (checked in tenths), closing handshake
  size_t read_limit = 1 << 20;                              // bytes per message
  Timers* timers = nullptr;                                 // SteadyTimers() when null
};

// Handles one message of the client (text or binary alike).
using FrameHandler = std::function<boost::asio::awaitable<void>(std::string message)>;

// A connection over ws, which has completed its upgrade.
std::shared_ptr<Conn> NewConn(WebSocket ws, std::string user_id, log::Logger logger, ConnOptions options = {});

// Starts the writer and the heartbeat, then reads messages and hands each to
// handler until reading fails (the client's close, a broken connection, a
// message above the read limit, Close); closes the connection before it
// returns. Run it once per connection.
boost::asio::awaitable<void> ServeConn(std::shared_ptr<Conn> conn, FrameHandler handler);

// Enqueue and SendReply for code on the connection's executor: the wait for
// room suspends the coroutine instead of blocking the thread.
boost::asio::awaitable<void> AsyncEnqueue(Conn& conn, std::shared_ptr<const EventFrame> envelope);
boost::asio::awaitable<void> AsyncReply(Conn& conn, Reply reply);

}  // namespace talveron::ws
