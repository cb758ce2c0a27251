// Free loopback ports for programs started by tests.
//
// A port is reserved by a socket of the test process that is bound to
// 127.0.0.1:<port> without listening, first exclusively (so the port was
// free and no other reservation, in this process or another, holds it),
// then marked SO_REUSEADDR. While the reservation lives, no other
// reservation and no automatic choice of the system can take the port, but
// a program that binds it with SO_REUSEADDR and listens still can: every
// listener built on internal/server/http does, talveron-server's among them.
// For a program that binds without SO_REUSEADDR, Release the reservation
// just before starting it.
//
// Ports are taken from 20000 up to the start of the system's range for
// automatic ports (ip_local_port_range), so outgoing connections and
// listeners on port 0 never pick them; fixed ports of the tests (18xxx)
// lie below.
#pragma once

#include <cstddef>
#include <vector>

#include "pkg/core/error.h"

namespace talveron::serverproc {

class PortReservation {
 public:
  // count consecutive free ports P, P+1, ...
  static core::Result<PortReservation> Reserve(size_t count);

  PortReservation() = default;
  PortReservation(PortReservation&& other) noexcept;
  PortReservation& operator=(PortReservation&& other) noexcept;
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;
  ~PortReservation();

  // The i-th port (the first by default).
  int port(size_t i = 0) const { return ports_.at(i); }
  const std::vector<int>& ports() const { return ports_; }
  // Closes the holding sockets; the ports stay known.
  void Release();

 private:
  std::vector<int> ports_;
  std::vector<int> fds_;
};

// One free port.
core::Result<PortReservation> FreePort();
// Two free ports P and P+1: the HTTP and WebSocket ports of a server, as
// the command-line program derives the WebSocket address from the HTTP one.
core::Result<PortReservation> FreePortPair();

}  // namespace talveron::serverproc
