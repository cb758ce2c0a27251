// The replays of the event routes. The conversation replay of the agent-events and chat routes: a "sync"
// frame names the last event the client saw, and the stored events of the
// conversation after it are queued, then {"type":"sync.done","count":n}.
#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/event/envelope.h"
#include "internal/ws/conn.h"
#include "pkg/log/log.h"

namespace talveron::ws {

// Runs on the connection's executor. The replay reads the store, so it runs
// on blocking (a worker pool's executor) when that is set, and the
// coroutine waits for it without holding the I/O thread. replayer may be
// null (not installed).
boost::asio::awaitable<void> HandleSync(Conn& conn, event::EventReplayer* replayer, std::string session_id,
                                        std::string last_event_id, log::Logger logger,
                                        boost::asio::any_io_executor blocking = {});

// The project replay of the Studio route: the project's stored events after
// position after_sequence are queued in order, then
// {"type":"sync.done","count":n,"last_sequence":s} with s the largest
// position queued (after_sequence when none). A negative position, a
// missing replayer and any failure of the replay (a position beyond the
// project's latest one included) are answered with an error reply.
boost::asio::awaitable<void> HandleProjectSync(Conn& conn, event::ProjectEventReplayer* replayer,
                                               std::string project_id, int64_t after_sequence,
                                               boost::asio::any_io_executor blocking = {});

}  // namespace talveron::ws
