// The stream of one run's events: a queue of 16 filled by one producing
// thread and read by the caller, or handed to the caller's callbacks
// (Drain) so that no thread waits for them.
//
// The producer runs as a task on a pooled thread (producer_pool.h) and waits
// while 16 events are unread. It stops, its task returning, when the run
// ends, when the caller closes or drops the stream, or when the run's
// context ends while the caller is not reading (the queue is full): nothing
// keeps running for a stream nobody reads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/agent/runner/run_event.h"
#include "pkg/core/context.h"

namespace talveron::agent::runner {

inline constexpr std::size_t kEventStreamCapacity = 16;

// The producer's end.
class EventQueue {
 public:
  virtual ~EventQueue() = default;
  // Queues the event, waiting for room; false (event dropped) once the
  // reader has closed the stream, or when the run's context has ended and
  // there is no room. The run's context is then cancelled and the producer
  // should stop.
  virtual bool Put(Event event) = 0;
};

class EventStream {
 public:
  // An ended stream.
  EventStream();
  EventStream(EventStream&&) noexcept;
  EventStream& operator=(EventStream&&) noexcept;
  ~EventStream();

  // Starts produce on a thread of its own with a context derived from ctx
  // (the run's context), which ends when the stream is closed or the queue
  // refuses an event; the queue is closed when produce returns.
  static EventStream Start(const core::Context& ctx, std::string trace_id,
                           std::function<void(EventQueue&, const core::Context&)> produce);

  // The next event; std::nullopt once the stream is closed and empty.
  std::optional<Event> Next();
  // The run's trace identifier; empty when the run is not traced.
  const std::string& TraceID() const;
  // Stops reading: the run's context is cancelled and the producer stops;
  // its task has returned when this returns. Closing twice is harmless.
  void Close();
  // Waits until the producer has ended (the events stay readable).
  void Wait();
  // Hands every event to on_event instead of a reader, in order: those
  // already queued on the calling thread, later ones on the producing
  // thread as they are produced (the queue no longer holds the producer
  // back). on_end is called once after the last, when the producing task
  // has returned. The stream is left ended; the run goes on without it and
  // ends with its context. The callbacks must not block for long: they run
  // on the producer's thread.
  void Drain(std::function<void(Event)> on_event, std::function<void()> on_end) &&;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::string trace_id_;
};

// Producing tasks of event streams that have not returned yet, in the whole
// process (a leak check for tests and diagnostics).
int ActiveEventProducers();

}  // namespace talveron::agent::runner
