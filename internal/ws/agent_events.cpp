/*
 * Decodes one client message and ends it in one of three ways: an error reply for text that does
 * not decode, a replay for "sync", or an error reply naming the refused type. Replies are awaited
 * through AsyncReply, so a full send queue suspends this coroutine instead of blocking the I/O
 * thread.
 */
#include "internal/ws/agent_events.h"

#include <utility>

#include "internal/ws/conn_io.h"
#include "internal/ws/sync.h"
#include "internal/ws/uplink.h"

namespace talveron::ws {

boost::asio::awaitable<void> HandleAgentEventsUplink(Conn& conn, std::string message, event::EventReplayer* replayer,
                                                     std::string session_id, log::Logger logger,
                                                     boost::asio::any_io_executor blocking) {
  // Arguments of awaited calls are named values, never temporaries: g++ 12
  // may destroy a temporary of a co_await operand twice.
  auto uplink = DecodeUplink(message);
  if (!uplink) {
    Reply bad = ErrorReply{"WS_BAD_MESSAGE", "消息不是合法 JSON"};
    co_await AsyncReply(conn, std::move(bad));
    co_return;
  }
  if (uplink->type == "sync") {
    std::string last_event_id = uplink->last_event_id;
    co_await HandleSync(conn, replayer, std::move(session_id), std::move(last_event_id), std::move(logger),
                        std::move(blocking));
    co_return;
  }
  // A "chat.message" frame, which the chat channel accepts, ends here.
  Reply unknown = ErrorReply{"WS_UNKNOWN_TYPE", "本通道仅支持 sync 上行，收到未知类型: " + uplink->type};
  co_await AsyncReply(conn, std::move(unknown));
}

}  // namespace talveron::ws
