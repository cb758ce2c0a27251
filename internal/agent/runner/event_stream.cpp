#include "internal/agent/runner/event_stream.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "internal/agent/runner/producer_pool.h"
#include "internal/agent/runner/spin_wait.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::agent::runner {
namespace {

std::atomic<int> active_producers{0};

}  // namespace

struct EventStream::State final : EventQueue {
  core::Mutex mu;
  core::CondVar cv;
  std::deque<Event> queue GUARDED_BY(mu);
  bool producer_done GUARDED_BY(mu) = false;  // the queue is closed
  bool task_done GUARDED_BY(mu) = false;      // the producing task has returned
  bool reader_closed GUARDED_BY(mu) = false;
  bool ctx_done GUARDED_BY(mu) = false;
  // Counts what the reader waits for (an event queued, the queue closed,
  // the task returned), so that it can look for a change before sleeping.
  std::atomic<uint64_t> changes{0};
  std::shared_ptr<void> on_ctx_done;
  core::CancelFunc cancel;  // ends the run's context
  bool joined = false;      // read and written by the stream's owner only
  // Set by Drain: the events go to on_event, one thread at a time
  // (delivering), and on_end follows once the task has returned.
  std::function<void(Event)> on_event GUARDED_BY(mu);
  std::function<void()> on_end GUARDED_BY(mu);
  bool delivering GUARDED_BY(mu) = false;

  bool Put(Event event) override EXCLUDES(mu) {
    core::MutexLock lock(mu);
    cv.Wait(lock, [&]() REQUIRES(mu) {
      return reader_closed || ctx_done || on_event || queue.size() < kEventStreamCapacity;
    });
    if (on_event) {
      queue.push_back(std::move(event));
      lock.Unlock();
      Deliver();
      return true;
    }
    if (reader_closed || queue.size() >= kEventStreamCapacity) {
      lock.Unlock();
      cancel();
      return false;
    }
    queue.push_back(std::move(event));
    changes.fetch_add(1, std::memory_order_release);
    lock.Unlock();
    cv.NotifyAll();  // once unlocked: the woken reader need not wait for the lock
    return true;
  }

  // Hands the queued events to on_event unless another thread does so
  // already (that thread takes the events queued meanwhile too), then calls
  // on_end when the task has returned.
  void Deliver() EXCLUDES(mu) {
    std::function<void()> end;
    {
      core::MutexLock lock(mu);
      if (delivering || !on_event) return;
      delivering = true;
      while (!queue.empty()) {
        Event next = std::move(queue.front());
        queue.pop_front();
        // Only the delivering thread calls it or clears it.
        std::function<void(Event)>* handler = &on_event;
        lock.Unlock();
        (*handler)(std::move(next));
        lock.Lock();
      }
      delivering = false;
      if (task_done && on_end) {
        end = std::move(on_end);
        on_end = nullptr;
        on_event = nullptr;
      }
    }
    if (end) end();
  }

  void Finish() EXCLUDES(mu) {
    {
      core::MutexLock lock(mu);
      producer_done = true;
      changes.fetch_add(1, std::memory_order_release);
    }
    cv.NotifyAll();
  }

  void TaskDone() EXCLUDES(mu) {
    {
      core::MutexLock lock(mu);
      task_done = true;
      changes.fetch_add(1, std::memory_order_release);
    }
    cv.NotifyAll();
    Deliver();
  }

  // Waits until ready holds, looking for a change a little while before
  // sleeping; lock holds mu. Its body is left out of the analysis: ready
  // names mu by the caller's path (s.mu, state_->mu), which the analysis
  // cannot tell is this mu; its callers are still checked.
  template <typename Ready>
  void Await(core::MutexLock& lock, Ready ready) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    if (!ready()) {
      const uint64_t seen = changes.load(std::memory_order_relaxed);
      lock.Unlock();
      (void)SpinWhileEqual(changes, seen);  // whether it changed or not, ready decides below
      lock.Lock();
    }
    cv.Wait(lock, ready);
  }

  // Waits until the producing task has returned.
  void Join() EXCLUDES(mu) {
    if (joined) return;
    {
      core::MutexLock lock(mu);
      Await(lock, [&]() REQUIRES(mu) { return task_done; });
    }
    joined = true;
    on_ctx_done.reset();
  }
};

EventStream::EventStream() = default;
EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
    trace_id_ = std::move(other.trace_id_);
  }
  return *this;
}
EventStream::~EventStream() { Close(); }

EventStream EventStream::Start(const core::Context& ctx, std::string trace_id,
                               std::function<void(EventQueue&, const core::Context&)> produce) {
  EventStream stream;
  stream.trace_id_ = std::move(trace_id);
  auto state = std::make_shared<State>();
  auto [run_ctx, cancel] = core::Context::WithCancel(ctx);
  state->cancel = cancel;
  std::weak_ptr<State> weak = state;
  state->on_ctx_done = ctx.OnDone([weak] {
    if (auto s = weak.lock()) {
      core::MutexLock lock(s->mu);
      s->ctx_done = true;
      s->cv.NotifyAll();
    }
  });
  active_producers.fetch_add(1);
  ProducerPool::Shared().Submit([state, run_ctx, produce = std::move(produce)] {
    produce(*state, run_ctx);
    state->Finish();
    state->cancel();
    active_producers.fetch_sub(1);
    state->TaskDone();
  });
  stream.state_ = std::move(state);
  return stream;
}

std::optional<Event> EventStream::Next() {
  if (!state_) return std::nullopt;
  State& s = *state_;
  core::MutexLock lock(s.mu);
  s.Await(lock, [&]() REQUIRES(s.mu) { return s.reader_closed || !s.queue.empty() || s.producer_done; });
  if (s.reader_closed || s.queue.empty()) return std::nullopt;
  Event event = std::move(s.queue.front());
  s.queue.pop_front();
  lock.Unlock();
  s.cv.NotifyAll();  // room for a producer waiting
  return event;
}

const std::string& EventStream::TraceID() const { return trace_id_; }

void EventStream::Close() {
  if (!state_) return;
  {
    core::MutexLock lock(state_->mu);
    state_->reader_closed = true;
    state_->queue.clear();
    state_->cv.NotifyAll();
  }
  state_->cancel();
  state_->Join();
}

void EventStream::Wait() {
  if (!state_) return;
  {
    core::MutexLock lock(state_->mu);
    state_->Await(lock, [&]() REQUIRES(state_->mu) { return state_->producer_done; });
  }
  state_->Join();
}

void EventStream::Drain(std::function<void(Event)> on_event, std::function<void()> on_end) && {
  std::shared_ptr<State> state = std::move(state_);
  if (!state) {
    on_end();
    return;
  }
  {
    core::MutexLock lock(state->mu);
    state->on_event = std::move(on_event);
    state->on_end = std::move(on_end);
  }
  state->cv.NotifyAll();  // a producer waiting for room goes on
  state->Deliver();
}

int ActiveEventProducers() { return active_producers.load(); }

}  // namespace talveron::agent::runner
