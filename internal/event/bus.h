// In-process publish and subscribe by topic.
//
// Publishers never wait for subscribers: each subscription has its own
// ordered queue of 64 events read by the subscriber, a backlog behind it and
// a delivery thread that moves events from the backlog into the queue.
// Reliable events are never dropped and may wait without bound; droppable
// events are refused for a subscriber whose backlog has reached 64.
#pragma once

#include <any>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/core/timeutil.h"
#include "pkg/log/log.h"

namespace talveron::event {

// One published item, handed to every subscriber by value. Payload is the
// published object itself, shared by the publisher and all subscribers: it
// must not be changed after publishing.
// Field names as the bus's documents give them (Topic, Payload, Ts).
// NOLINTBEGIN(readability-identifier-naming)
struct Event {
  std::string Topic;
  std::shared_ptr<const std::any> Payload;
  core::Time Ts;  // the moment of publishing, the same for all subscribers

  // The payload as a T, or nullptr when it holds something else.
  template <typename T>
  const T* As() const {
    return Payload ? std::any_cast<T>(Payload.get()) : nullptr;
  }
};
// NOLINTEND(readability-identifier-naming)

// Wraps a value as a bus payload (an envelope's own JSON payload is made
// by MakePayload of envelope.h).
template <typename T>
std::shared_ptr<const std::any> MakeAnyPayload(T value) {
  return std::make_shared<const std::any>(std::move(value));
}

// Subscriber queue capacity, and the backlog at which droppable events are
// refused.
inline constexpr size_t kQueueSize = 64;
// A reliable event that brings a backlog to a multiple of this logs a warning.
inline constexpr size_t kBacklogWarnEvery = 1024;

namespace detail {
struct Channel;
struct Subscription;
}  // namespace detail

// The receiving end of a subscription's queue. Copies refer to the same
// queue. The queue is never closed, not even by Unsubscribe: events already
// in it stay readable, and a subscriber stops reading on a signal of its
// own (a context, a stop token).
class Receiver {
 public:
  // Receives nothing.
  Receiver() = default;

  // The next event; waits until one arrives or ctx ends (then nullopt).
  std::optional<Event> Receive(const core::Context& ctx) const;
  // The next event; waits until one arrives or stop is requested.
  std::optional<Event> Receive(std::stop_token stop) const;
  // The next event if one is waiting in the queue.
  std::optional<Event> TryReceive() const;
  // Events waiting in the queue (at most 64).
  size_t Size() const;

  explicit operator bool() const { return ch_ != nullptr; }
  friend bool operator==(const Receiver& a, const Receiver& b) { return a.ch_ == b.ch_; }

 private:
  friend class Bus;
  explicit Receiver(std::shared_ptr<detail::Channel> ch) : ch_(std::move(ch)) {}
  std::shared_ptr<detail::Channel> ch_;
};

class Bus {
 public:
  // logger receives the drop and backlog records; clock stamps the events
  // and must outlive the bus.
  Bus(log::Logger logger, const core::Clock& clock);
  // Stops every subscription and joins every delivery thread.
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Publishes a reliable event: never dropped while the subscription is
  // active.
  void Publish(std::string_view topic, std::shared_ptr<const std::any> payload) EXCLUDES(mu_);
  // Publishes a droppable event: refused for a subscriber with 64 or more
  // events in its backlog.
  void PublishDroppable(std::string_view topic, std::shared_ptr<const std::any> payload) EXCLUDES(mu_);

  template <typename T>
    requires(!std::is_convertible_v<T, std::shared_ptr<const std::any>>)
  void Publish(std::string_view topic, T value) {
    Publish(topic, MakeAnyPayload(std::move(value)));
  }
  template <typename T>
    requires(!std::is_convertible_v<T, std::shared_ptr<const std::any>>)
  void PublishDroppable(std::string_view topic, T value) {
    PublishDroppable(topic, MakeAnyPayload(std::move(value)));
  }

  // A new subscription to topic, with its own delivery thread.
  Receiver Subscribe(std::string_view topic) EXCLUDES(mu_, workers_mu_);
  // Stops every subscription whose queue is r's; it accepts nothing more.
  // Does not wait for the delivery thread. Harmless for a queue no
  // subscription owns.
  void Unsubscribe(const Receiver& r) EXCLUDES(mu_, workers_mu_);

  // Events accepted for r's subscriptions but not yet moved into its queue
  // (0 for a queue no subscription owns).
  size_t Backlog(const Receiver& r) const EXCLUDES(mu_);
  // Topics that have at least one subscription.
  std::vector<std::string> Topics() const EXCLUDES(mu_);

 private:
  using SubList = std::vector<std::shared_ptr<detail::Subscription>>;
  struct Worker {
    std::shared_ptr<detail::Subscription> sub;
    std::jthread thread;
  };

  // Offers the event and logs with no lock of the bus held.
  void PublishEvent(std::string_view topic, std::shared_ptr<const std::any> payload, bool droppable) EXCLUDES(mu_);
  // Joins the finished delivery threads outside workers_mu_.
  void ReapExited() EXCLUDES(workers_mu_);

  const log::Logger logger_;
  const core::Clock& clock_;

  // Over the topic table only; taken before a subscription's own lock
  // (Backlog), never while offering, stopping or joining.
  mutable core::SharedMutex mu_;
  // Copy on write: publishers take the list under the shared lock and
  // offer outside it.
  std::map<std::string, std::shared_ptr<const SubList>, std::less<>> subs_ GUARDED_BY(mu_);

  core::Mutex workers_mu_;
  std::vector<Worker> workers_ GUARDED_BY(workers_mu_);
};

}  // namespace talveron::event
