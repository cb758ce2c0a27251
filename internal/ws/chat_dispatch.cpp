#include "internal/ws/chat_dispatch.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/ws/conn_io.h"

namespace talveron::ws {

namespace asio = boost::asio;

namespace {

using MaybeReply = std::optional<Reply>;

asio::awaitable<MaybeReply> CallOn(const std::function<MaybeReply()>* fn) { co_return (*fn)(); }

}  // namespace

asio::awaitable<void> ReplyFromBlocking(Conn& conn, asio::any_io_executor blocking, std::function<MaybeReply()> fn) {
  // Arguments of awaited calls are named values, never temporaries: g++ 12
  // may destroy a temporary of a co_await operand twice.
  MaybeReply reply;
  if (blocking) {
    auto call = CallOn(&fn);
    reply = co_await asio::co_spawn(blocking, std::move(call), asio::use_awaitable);
  } else {
    reply = fn();
  }
  if (reply) {
    Reply out = std::move(*reply);
    co_await AsyncReply(conn, std::move(out));
  }
}

}  // namespace talveron::ws
