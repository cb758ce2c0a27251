// What the chat and Studio gateways share for the commands of a
// connection: the chat message a frame carries, and answering a command
// whose work blocks.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/app/chat.h"
#include "internal/ws/conn.h"
#include "internal/ws/frames.h"
#include "internal/ws/uplink.h"

namespace talveron::ws {

// The user's message a "chat.message" frame carries: its session_id, text,
// attachments, reasoning options, the mode of its send scope and its
// target agent.
app::ChatMessage ChatMessageOf(const std::string& user_id, const UplinkMessage& frame);

// Runs fn on blocking (inline when empty) without holding the I/O thread,
// then sends its reply when it has one. Runs on the connection's executor.
boost::asio::awaitable<void> ReplyFromBlocking(Conn& conn, boost::asio::any_io_executor blocking,
                                               std::function<std::optional<Reply>()> fn);

// Whether a chat message's reasoning options are accepted: effort "",
// "inherit", "auto", "low", "medium" or "high"; visibility "", "inherit",
// "auto", "show" or "hide" (exact comparison).
bool ChatReasoningOptionsAccepted(const std::string& effort, const std::string& visibility);

}  // namespace talveron::ws
