// The chat command's input loop.
#pragma once

#include <functional>
#include <string>

#include "cmd/talveron/chat_protocol.h"
#include "cmd/talveron/chat_ui.h"
#include "cmd/talveron/line_reader.h"
#include "pkg/core/error.h"

namespace talveron::cli {

// Sends one uplink (the connection's writer).
using UplinkSender = std::function<core::Status(const UplinkMessage&)>;

// Exit status of a chat ended by Ctrl-C.
inline constexpr int kExitInterrupted = 130;

// Reads lines and sends each as a chat message of the session, or, while
// an approval request waits, as its yes-or-no answer. Returns the exit
// status: 0 for "/quit" and the end of input, 1 when a send fails, 130 for
// Ctrl-C.
int Repl(LineReader& reader, ChatUI& ui, const UplinkSender& send, const std::string& session_id);

}  // namespace talveron::cli
