/*
 * Runs a producer function on a thread of its own and hands its events to the stream's owner
 * through a bounded queue. Put waits for room and Next for an event; one mutex and one condition
 * variable serve both, as well as closing, finishing and cancellation. Close discards what is
 * queued and joins the thread, while Wait joins it and leaves the queued events for Next.
 */
#include "internal/agent/kernel/event_stream.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "pkg/core/thread_annotations.h"

namespace talveron::agent::kernel {
namespace {

// Counts producers not yet joined: the number falls in Join, not when the produce function
// returns.
std::atomic<int> active_producers{0};

}  // namespace

struct EventStream::State final : EventQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Event> queue GUARDED_BY(mu);
  bool producer_done GUARDED_BY(mu) = false;
  bool reader_closed GUARDED_BY(mu) = false;
  bool ctx_done GUARDED_BY(mu) = false;
  std::shared_ptr<void> on_ctx_done;
  std::thread producer;  // started, joined and read by the stream's owner only

  bool Put(Event event) override EXCLUDES(mu) {
    std::unique_lock lock(mu);
    // Cancellation ends the wait but does not refuse the event by itself: with room left it is
    // still queued, and only a full queue or a closed reader gives false.
    cv.wait(lock, [&] { return reader_closed || ctx_done || queue.size() < kEventStreamCapacity; });
    if (reader_closed || queue.size() >= kEventStreamCapacity) return false;
    queue.push_back(std::move(event));
    cv.notify_all();
    return true;
  }

  void Finish() EXCLUDES(mu) {
    std::lock_guard lock(mu);
    producer_done = true;
    cv.notify_all();
  }

  // Call without holding mu, which the producer needs in Finish. A second call finds the thread
  // not joinable and leaves the counter alone.
  void Join() {
    if (!producer.joinable()) return;
    producer.join();
    on_ctx_done.reset();
    active_producers.fetch_sub(1);
  }
};

EventStream::EventStream() = default;
EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&& other) noexcept {
  if (this != &other) {
    // Destroying a std::thread that is still joinable terminates the program, so the old producer
    // is joined before its state is replaced.
    Close();
    state_ = std::move(other.state_);
    trace_id_ = std::move(other.trace_id_);
  }
  return *this;
}
EventStream::~EventStream() { Close(); }

EventStream EventStream::Start(const core::Context& ctx, std::string trace_id,
                               std::function<void(EventQueue&)> produce) {
  EventStream stream;
  stream.trace_id_ = std::move(trace_id);
  auto state = std::make_shared<State>();
  // State holds the registration, so a strong pointer in the callback could keep State alive
  // through itself.
  std::weak_ptr<State> weak = state;
  state->on_ctx_done = ctx.OnDone([weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      s->ctx_done = true;
      s->cv.notify_all();
    }
  });
  active_producers.fetch_add(1);
  state->producer = std::thread([state = state.get(), produce = std::move(produce)] {
    produce(*state);
    state->Finish();
  });
  stream.state_ = std::move(state);
  return stream;
}

std::optional<Event> EventStream::Next() {
  if (!state_) return std::nullopt;
  State& s = *state_;
  std::unique_lock lock(s.mu);
  // Queued events come out before the end is reported. Cancellation is not tested here: the reader
  // goes on until the producer finishes.
  s.cv.wait(lock, [&] { return s.reader_closed || !s.queue.empty() || s.producer_done; });
  if (s.reader_closed || s.queue.empty()) return std::nullopt;
  Event event = std::move(s.queue.front());
  s.queue.pop_front();
  s.cv.notify_all();
  return event;
}

const std::string& EventStream::TraceID() const { return trace_id_; }

void EventStream::Close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    // Releases a producer blocked in Put, which then gets false. The join below still lasts until
    // the produce function returns.
    state_->reader_closed = true;
    state_->queue.clear();
    state_->cv.notify_all();
  }
  state_->Join();
}

void EventStream::Wait() {
  if (!state_) return;
  {
    std::unique_lock lock(state_->mu);
    // Nothing is taken from the queue here, so a producer blocked on a full queue holds this up
    // until the context is cancelled.
    state_->cv.wait(lock, [&] { return state_->producer_done; });
  }
  state_->Join();
}

int ActiveEventProducers() { return active_producers.load(); }

}  // namespace talveron::agent::kernel
