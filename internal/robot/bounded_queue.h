// A queue of fixed capacity between publishers that never wait and one
// reader that may.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/core/context.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::robot {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds the item without waiting; false when the queue is full or closed.
  bool Offer(T item) EXCLUDES(mu_) {
    std::shared_ptr<const std::function<void()>> listener;
    {
      core::MutexLock lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
      listener = listener_;
    }
    cv_.NotifyOne();
    if (listener) (*listener)();
    return true;
  }

  // Accepts nothing more; items already queued stay readable. Idempotent.
  void Close() EXCLUDES(mu_) {
    std::shared_ptr<const std::function<void()>> listener;
    {
      core::MutexLock lock(mu_);
      closed_ = true;
      listener = listener_;
    }
    cv_.NotifyAll();
    if (listener) (*listener)();
  }

  // Called, without the queue's lock, after every accepted Offer and after
  // Close: a reader that cannot block (a coroutine) wakes itself from it
  // and then drains with TryReceive. Must not block; may be called on the
  // publisher's thread. An empty function removes the listener.
  void SetListener(std::function<void()> listener) EXCLUDES(mu_) {
    auto shared = listener ? std::make_shared<const std::function<void()>>(std::move(listener)) : nullptr;
    core::MutexLock lock(mu_);
    listener_ = std::move(shared);
  }

  // The next item if one is queued.
  std::optional<T> TryReceive() EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return PopLocked();
  }

  // The next item; waits until one arrives. nullopt once the queue is closed
  // and empty, or when ctx ends.
  std::optional<T> Receive(const core::Context& ctx) EXCLUDES(mu_) {
    // Made before the lock is taken: it runs at once when ctx has ended.
    std::stop_callback wake(ctx.StopToken(), [this] {
      core::MutexLock inner(mu_);
      cv_.NotifyAll();
    });
    core::MutexLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return !items_.empty() || closed_ || ctx.Done(); });
    return PopLocked();
  }

  bool Closed() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return closed_;
  }
  size_t Size() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  const size_t capacity_;
  mutable core::Mutex mu_;
  core::CondVar cv_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::shared_ptr<const std::function<void()>> listener_ GUARDED_BY(mu_);
};

}  // namespace talveron::robot
