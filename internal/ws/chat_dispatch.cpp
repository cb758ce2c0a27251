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

MessageOutcome DispatchChatMessage(MessageHandler* handler, const std::string& user_id, const UplinkMessage& frame) {
  const core::Context ctx = core::Context::Background();
  const std::string mode(frame.ConversationMode());
  const std::string& target = frame.send_scope.target_agent_id;
  MessageOutcome outcome;
  if (auto* routed = dynamic_cast<RoutedMessageHandler*>(handler)) {
    return routed->HandleMessageToAgent(ctx, user_id, frame.session_id, frame.text, frame.attachments,
                                        frame.reasoning_effort, frame.reasoning_visibility, mode, target);
  }
  if (!target.empty() && target != "leader") {
    outcome.error = core::Error::New("当前服务尚不支持指定 Agent");
    return outcome;
  }
  if (auto* moded = dynamic_cast<ModeAwareMessageHandler*>(handler)) {
    return moded->HandleMessageWithMode(ctx, user_id, frame.session_id, frame.text, frame.attachments,
                                        frame.reasoning_effort, frame.reasoning_visibility, mode);
  }
  if (auto* configured = dynamic_cast<ConfiguredMessageHandler*>(handler)) {
    return configured->HandleMessageWithOptions(ctx, user_id, frame.session_id, frame.text, frame.attachments,
                                                frame.reasoning_effort, frame.reasoning_visibility);
  }
  if (!frame.attachments.empty()) {
    if (auto* with_attachments = dynamic_cast<AttachmentMessageHandler*>(handler)) {
      return with_attachments->HandleMessageWithAttachments(ctx, user_id, frame.session_id, frame.text,
                                                            frame.attachments);
    }
    outcome.error = core::Error::New("多模态消息处理未装配");
    return outcome;
  }
  if (handler != nullptr) return handler->HandleMessage(ctx, user_id, frame.session_id, frame.text);
  outcome.error = core::Error::New("对话服务未装配");
  return outcome;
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
