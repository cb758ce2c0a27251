// What the chat and Studio gateways share for the commands of a
// connection: running a chat message through the richest capability the
// message handler offers, and answering a command whose work blocks.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/ws/chat_handlers.h"
#include "internal/ws/conn.h"
#include "internal/ws/frames.h"
#include "internal/ws/uplink.h"

namespace talveron::ws {

// Runs the frame's message (session_id, text, attachments, reasoning
// options, the mode of its send scope and its target agent) with a fresh
// background context, asking handler by a type test for the routed, mode
// aware, configured and attachment capabilities in that order. Returns
// when the run has ended. handler may be null: "对话服务未装配".
MessageOutcome DispatchChatMessage(MessageHandler* handler, const std::string& user_id, const UplinkMessage& frame);

// Runs fn on blocking (inline when empty) without holding the I/O thread,
// then sends its reply when it has one. Runs on the connection's executor.
boost::asio::awaitable<void> ReplyFromBlocking(Conn& conn, boost::asio::any_io_executor blocking,
                                               std::function<std::optional<Reply>()> fn);

// Whether a chat message's reasoning options are accepted: effort "",
// "inherit", "auto", "low", "medium" or "high"; visibility "", "inherit",
// "auto", "show" or "hide" (exact comparison).
bool ChatReasoningOptionsAccepted(const std::string& effort, const std::string& visibility);

}  // namespace talveron::ws
