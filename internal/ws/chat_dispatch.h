// What the chat and Studio gateways share for the commands of a
// connection: answering a command whose work blocks.
#pragma once

#include <functional>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/ws/conn.h"
#include "internal/ws/frames.h"

namespace talveron::ws {

// Runs fn on blocking (inline when empty) without holding the I/O thread,
// then sends its reply when it has one. Runs on the connection's executor.
boost::asio::awaitable<void> ReplyFromBlocking(Conn& conn, boost::asio::any_io_executor blocking,
                                               std::function<std::optional<Reply>()> fn);

}  // namespace talveron::ws
