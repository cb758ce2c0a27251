// Queues events on many connections, as the hub delivers them: each
// connection with room gets an event at once, and the writers that were
// waiting are woken only when the caller says so, with one hand-off per
// executor (per I/O thread) rather than one per connection. Several
// events queued before one wake-up leave each connection in one write.
#pragma once

#include <memory>
#include <vector>

#include "internal/ws/conn.h"
#include "internal/ws/frames.h"

namespace talveron::ws {

class Fanout {
 public:
  Fanout();
  // Wakes the writers still to be woken.
  ~Fanout();
  Fanout(const Fanout&) = delete;
  Fanout& operator=(const Fanout&) = delete;

  // Queues frame on every target that has room now, as Conn::TryEnqueue
  // does; the targets whose queue was full (only for a non-trace event)
  // are added to full, in order, and get nothing.
  void Queue(const std::vector<std::shared_ptr<Conn>>& targets, const std::shared_ptr<const EventFrame>& frame,
             std::vector<Conn*>& full);
  // Wakes the writers that waited for what Queue has queued so far.
  void Wake();

 private:
  struct Writers;
  std::unique_ptr<Writers> writers_;
};

}  // namespace talveron::ws
