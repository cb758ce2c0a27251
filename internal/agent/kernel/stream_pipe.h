// A stream fed by a producer: the writing end (StreamWriter) and the owned
// producer task (StartStreamTask).
//
// MakePipe gives a reader and a writer joined by a queue of the given
// capacity; capacity 0 hands each item over only when the reader takes it.
// Send blocks while the queue is full and returns false once the reader has
// closed, so a producer notices an abandoned stream at its next item; the
// writer's stop token is requested at the same moment, for producers that
// wait on something else (a network read) in between.
//
// StartStreamTask runs a producer on a thread that the stream's reader owns:
// closing or destroying the reader stops the pipe and joins the thread, so a
// stream never leaves a thread behind.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "internal/agent/kernel/stream_reader.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::agent::kernel {

namespace stream_detail {

template <typename T>
struct PipeState {
  explicit PipeState(std::size_t cap) : capacity(cap) {}

  const std::size_t capacity;
  core::Mutex mu;
  core::CondVar cv;
  std::deque<core::Result<T>> queue GUARDED_BY(mu);
  uint64_t sent GUARDED_BY(mu) = 0;   // items queued so far
  uint64_t taken GUARDED_BY(mu) = 0;  // items the reader took so far
  bool writer_closed GUARDED_BY(mu) = false;
  bool reader_closed GUARDED_BY(mu) = false;
  std::stop_source stop;  // requested when the reader closes

  // Queues an item; false when the reader has gone (or the writer closed).
  bool Put(core::Result<T> item) EXCLUDES(mu) {
    core::MutexLock lock(mu);
    if (writer_closed) return false;
    const std::size_t room = capacity == 0 ? 1 : capacity;
    cv.Wait(lock, [&]() REQUIRES(mu) { return reader_closed || queue.size() < room; });
    if (reader_closed) return false;
    queue.push_back(std::move(item));
    const uint64_t mine = ++sent;
    cv.NotifyAll();
    if (capacity == 0) {
      cv.Wait(lock, [&]() REQUIRES(mu) { return reader_closed || taken >= mine; });
      return taken >= mine;
    }
    return true;
  }

  void CloseWriter() EXCLUDES(mu) {
    core::MutexLock lock(mu);
    writer_closed = true;
    cv.NotifyAll();
  }

  core::Result<std::optional<T>> Take() EXCLUDES(mu) {
    core::MutexLock lock(mu);
    cv.Wait(lock, [&]() REQUIRES(mu) { return reader_closed || !queue.empty() || writer_closed; });
    if (reader_closed || queue.empty()) return std::optional<T>();
    core::Result<T> item = std::move(queue.front());
    queue.pop_front();
    ++taken;
    cv.NotifyAll();
    lock.Unlock();
    if (!item) return core::Fail(item.error());
    return std::optional<T>(std::move(*item));
  }

  void CloseReader() EXCLUDES(mu) {
    {
      core::MutexLock lock(mu);
      reader_closed = true;
      queue.clear();
      cv.NotifyAll();
    }
    stop.request_stop();
  }
};

template <typename T>
class PipeSource final : public StreamSource<T> {
 public:
  explicit PipeSource(std::shared_ptr<PipeState<T>> state) : state_(std::move(state)) {}
  ~PipeSource() override { Close(); }

  core::Result<std::optional<T>> Next() override { return state_->Take(); }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    state_->CloseReader();
  }

 private:
  std::shared_ptr<PipeState<T>> state_;
  bool closed_ = false;
};

// Producer tasks started and not yet joined.
inline std::atomic<int> active_stream_tasks{0};

}  // namespace stream_detail

// The writing end of a pipe. Closing it (or destroying it) ends the stream
// after the items already queued.
template <typename T>
class StreamWriter {
 public:
  explicit StreamWriter(std::shared_ptr<stream_detail::PipeState<T>> state) : state_(std::move(state)) {}
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;
  StreamWriter(StreamWriter&& other) noexcept : state_(std::move(other.state_)) {}
  StreamWriter& operator=(StreamWriter&& other) noexcept {
    if (this != &other) {
      Close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~StreamWriter() { Close(); }

  // Hands the item over, waiting for room (for capacity 0: for the reader to
  // take it). False when the reader has closed: the item is dropped and the
  // producer should stop.
  bool Send(T item) { return state_ && state_->Put(core::Result<T>(std::move(item))); }
  // An error item; the reader's Recv returns it.
  bool SendError(core::Error err) { return state_ && state_->Put(core::Fail(std::move(err))); }

  // No more items: the reader sees the end after those queued.
  void Close() {
    if (!state_) return;
    auto state = std::move(state_);
    state->CloseWriter();
  }

  // Requested once the reader has closed.
  std::stop_token StopToken() const { return state_ ? state_->stop.get_token() : std::stop_token(); }

 private:
  std::shared_ptr<stream_detail::PipeState<T>> state_;
};

// A reader and a writer joined by a queue of capacity items (0: each item is
// handed over directly).
template <typename T>
std::pair<StreamReader<T>, StreamWriter<T>> MakePipe(std::size_t capacity) {
  auto state = std::make_shared<stream_detail::PipeState<T>>(capacity);
  return {StreamReader<T>(std::make_unique<stream_detail::PipeSource<T>>(state)), StreamWriter<T>(state)};
}

namespace stream_detail {

template <typename T>
class TaskSource final : public StreamSource<T> {
 public:
  TaskSource(std::size_t capacity, std::function<void(StreamWriter<T>&)> produce)
      : state_(std::make_shared<PipeState<T>>(capacity)), pipe_(state_) {
    thread_ = std::thread([writer = StreamWriter<T>(state_), produce = std::move(produce)]() mutable {
      produce(writer);
      writer.Close();
    });
    active_stream_tasks.fetch_add(1);
  }
  ~TaskSource() override { Close(); }

  core::Result<std::optional<T>> Next() override { return pipe_.Next(); }

  void Close() override {
    if (!thread_.joinable()) return;
    pipe_.Close();
    thread_.join();
    active_stream_tasks.fetch_sub(1);
  }

 private:
  std::shared_ptr<PipeState<T>> state_;
  PipeSource<T> pipe_;
  std::thread thread_;
};

}  // namespace stream_detail

// Runs produce on a thread of its own that writes into a pipe of the given
// capacity; the writer is closed when produce returns. The returned reader
// owns the thread: Close stops the pipe (Send returns false, the stop token
// is requested) and joins the thread, so produce must return soon after.
template <typename T>
StreamReader<T> StartStreamTask(std::size_t capacity, std::function<void(StreamWriter<T>&)> produce) {
  return StreamReader<T>(std::make_unique<stream_detail::TaskSource<T>>(capacity, std::move(produce)));
}

// Producer tasks of StartStreamTask whose readers have not closed yet, in
// the whole process (a leak check for tests and diagnostics).
inline int ActiveStreamTasks() { return stream_detail::active_stream_tasks.load(); }

}  // namespace talveron::agent::kernel
