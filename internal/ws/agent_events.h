// The uplink of /ws/agent-events: only "sync" frames are accepted.
#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/event/envelope.h"
#include "internal/ws/conn.h"
#include "pkg/log/log.h"

namespace talveron::ws {

// Handles one message of an agent-events client: "sync" replays the
// conversation session_id (the connection's, not the frame's) after the
// frame's last_event_id; an undecodable frame answers WS_BAD_MESSAGE and
// any other type WS_UNKNOWN_TYPE, and the connection stays open.
boost::asio::awaitable<void> HandleAgentEventsUplink(Conn& conn, std::string message, event::EventReplayer* replayer,
                                                     std::string session_id, log::Logger logger,
                                                     boost::asio::any_io_executor blocking = {});

}  // namespace talveron::ws
