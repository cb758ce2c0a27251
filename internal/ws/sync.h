// The conversation replay of the agent-events and chat routes: a "sync"
// frame names the last event the client saw, and the stored events of the
// conversation after it are queued, then {"type":"sync.done","count":n}.
#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/ws/conn.h"
#include "internal/ws/envelope.h"
#include "pkg/log/log.h"

namespace talveron::ws {

// Runs on the connection's executor. The replay reads the store, so it runs
// on blocking (a worker pool's executor) when that is set, and the
// coroutine waits for it without holding the I/O thread. replayer may be
// null (not installed).
boost::asio::awaitable<void> HandleSync(Conn& conn, EventReplayer* replayer, std::string session_id,
                                        std::string last_event_id, log::Logger logger,
                                        boost::asio::any_io_executor blocking = {});

}  // namespace talveron::ws
