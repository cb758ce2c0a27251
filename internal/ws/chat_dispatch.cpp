#include "internal/ws/chat_dispatch.h"

#include <initializer_list>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/ws/conn_io.h"

namespace talveron::ws {

namespace asio = boost::asio;

namespace {

using MaybeReply = std::optional<Reply>;

asio::awaitable<MaybeReply> CallOn(const std::function<MaybeReply()>* fn) { co_return (*fn)(); }

bool OneOf(const std::string& value, std::initializer_list<std::string_view> accepted) {
  for (std::string_view a : accepted) {
    if (value == a) return true;
  }
  return false;
}

}  // namespace

bool ChatReasoningOptionsAccepted(const std::string& effort, const std::string& visibility) {
  return OneOf(effort, {"", "inherit", "auto", "low", "medium", "high"}) &&
         OneOf(visibility, {"", "inherit", "auto", "show", "hide"});
}

app::ChatMessage ChatMessageOf(const std::string& user_id, const UplinkMessage& frame) {
  app::ChatMessage message;
  message.user_id = user_id;
  message.session_id = frame.session_id;
  message.text = frame.text;
  message.attachments = frame.attachments;
  message.reasoning_effort = frame.reasoning_effort;
  message.reasoning_visibility = frame.reasoning_visibility;
  message.interaction_mode = std::string(frame.ConversationMode());
  message.target_agent_id = frame.send_scope.target_agent_id;
  return message;
}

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
