// Queues one event on many connections at once, as the hub delivers it:
// each connection with room gets it, and the writers that were waiting
// for it are woken with one hand-off per executor (per I/O thread) rather
// than one per connection.
#pragma once

#include <memory>
#include <vector>

#include "internal/ws/conn.h"
#include "internal/ws/frames.h"

namespace talveron::ws {

// Queues frame on every target that has room now, as Conn::TryEnqueue
// does; the targets whose queue was full (only for a non-trace event) are
// added to full, in order, and get nothing.
void EnqueueEach(const std::vector<std::shared_ptr<Conn>>& targets, const std::shared_ptr<const EventFrame>& frame,
                 std::vector<Conn*>& full);

}  // namespace talveron::ws
