// One client connection of the event WebSocket routes: a send queue of 64
// items, one writer, one heartbeat and the reader loop in which its gateway
// handles the client's frames.
//
// This header has no Asio or Beast in it: the hub and anything that only
// queues items and closes connections include it. Making and serving a
// connection is in conn_io.h.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "internal/event/envelope.h"
#include "internal/ws/frames.h"

namespace talveron::ws {

// Capacity of a connection's send queue.
inline constexpr size_t kSendQueueSize = 64;

struct ConnState;

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // "conn-" and 16 lower-case hexadecimal digits; used in logs.
  const std::string& id() const;
  const std::string& user_id() const;

  // Queues a stored event. A "trace" event is queued only if there is room
  // at this moment and dropped otherwise; any other event waits for room or
  // for the connection to close (then it is dropped). Blocks the calling
  // thread: never call it on an I/O thread (AsyncEnqueue of conn_io.h).
  void Enqueue(std::shared_ptr<const EventFrame> envelope);
  // Enqueue without the wait: false when a non-trace event found the queue
  // full (nothing was queued; Enqueue then waits for room).
  bool TryEnqueue(const std::shared_ptr<const EventFrame>& envelope);
  // Queues a reply, waiting for room like a non-trace event. Blocking as
  // Enqueue.
  void SendReply(Reply reply);

  // Closes the connection with status 1000 (normal closure); only the first
  // call does anything. Wakes everyone waiting on the queue. Safe from any
  // thread.
  void Close();
  bool Closed() const;

 private:
  friend struct ConnAccess;
  explicit Conn(std::shared_ptr<ConnState> state);
  std::shared_ptr<ConnState> state_;
};

}  // namespace talveron::ws
