// /ws/pilot: the server's end of the pilot protocol (pkg/pilotproto).
//
// A pilot authenticates with its credential ("Authorization: Bearer
// <credential>"), registers its robot with the first message and then
// sends heartbeats, events, command acknowledgements and reconciliation
// reports, one at a time in the order sent; the server's commands flow
// from the session's queue through a writer of their own.
//
// Each connection is two coroutines on its strand (the reader, which
// handles uplinks, and the writer); every call into the robot service runs
// on the worker pool, so no I/O thread waits on the store. Time limits
// (10 s per write) are measured on the injected Timers.
#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/ws/timers.h"
#include "pkg/core/clock.h"
#include "pkg/log/log.h"

namespace talveron::robot {
class Service;
class PilotEnrollments;
}  // namespace talveron::robot

namespace talveron::ws {

class PilotGateway {
 public:
  struct Options {
    Timers* timers = nullptr;               // SteadyTimers() when null
    boost::asio::any_io_executor blocking;  // worker pool for service calls; inline when empty
  };

  // service, enrollments and clock (which stamps the reconcile requests)
  // must outlive every connection.
  PilotGateway(robot::Service& service, robot::PilotEnrollments& enrollments, log::Logger logger,
               const core::Clock& clock, Options options);

  // The whole request: the credential (401 "Pilot 缺少访问令牌" without a
  // "Bearer " header, 401 "Pilot 访问令牌无效" for a credential that is not
  // valid), the upgrade, the registration and the session, until the
  // connection ends. Close codes: 1008 for a first message that is not a
  // register, a register of another pilot instance and a refused
  // registration (its error as the reason, cut to 123 bytes); 1003 for an
  // unknown message; 1009 (the WebSocket layer) for a message above 2 MiB;
  // 1000 otherwise.
  boost::asio::awaitable<void> Handle(boost::beast::tcp_stream stream,
                                      boost::beast::http::request<boost::beast::http::string_body> request,
                                      std::string remote);

 private:
  robot::Service& service_;
  robot::PilotEnrollments& enrollments_;
  const log::Logger logger_;
  const core::Clock& clock_;
  Options options_;
};

}  // namespace talveron::ws
