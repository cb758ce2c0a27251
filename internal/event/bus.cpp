#include "internal/event/bus.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <utility>

#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::event {
namespace detail {

// The bounded queue a subscriber reads. Only the delivery thread and the
// direct path of publishing put events into it. Its lock is the innermost
// of this package: nothing else is taken, and nothing is called, under it.
struct Channel {
  core::Mutex mu;
  std::condition_variable_any readable;  // an event arrived
  core::CondVar writable;                // room appeared, or sending ended
  std::array<Event, kQueueSize> ring GUARDED_BY(mu);
  size_t head GUARDED_BY(mu) = 0;
  size_t count GUARDED_BY(mu) = 0;
  bool send_done GUARDED_BY(mu) = false;  // the subscription was stopped

  void PushLocked(Event&& ev) REQUIRES(mu) {
    ring[(head + count) % kQueueSize] = std::move(ev);
    ++count;
  }

  Event PopLocked() REQUIRES(mu) {
    Event ev = std::move(ring[head]);
    ring[head] = Event{};
    head = (head + 1) % kQueueSize;
    --count;
    return ev;
  }

  // Puts ev without waiting; ev is left untouched when there is no room.
  bool TryPut(Event& ev) EXCLUDES(mu) {
    {
      core::MutexLock lock(mu);
      if (count == kQueueSize) return false;
      PushLocked(std::move(ev));
    }
    readable.notify_one();
    return true;
  }

  // Waits for room; false (event lost) when sending ends first.
  bool Put(Event&& ev) EXCLUDES(mu) {
    {
      core::MutexLock lock(mu);
      writable.Wait(lock, [&]() REQUIRES(mu) { return send_done || count < kQueueSize; });
      if (send_done) return false;
      PushLocked(std::move(ev));
    }
    readable.notify_one();
    return true;
  }

  void EndSending() EXCLUDES(mu) {
    {
      core::MutexLock lock(mu);
      send_done = true;
    }
    writable.NotifyAll();
  }

  std::optional<Event> Take(std::stop_token* stop) EXCLUDES(mu) {
    std::optional<Event> ev;
    {
      core::MutexLock lock(mu);
      if (stop) {
        if (!readable.wait(lock, *stop, [&]() REQUIRES(mu) { return count > 0; })) return std::nullopt;
      } else if (count == 0) {
        return std::nullopt;
      }
      ev = PopLocked();
    }
    writable.NotifyOne();
    return ev;
  }
};

// One subscriber of one topic.
struct Subscription {
  std::shared_ptr<Channel> out;  // set before the subscription is shared

  // Taken before out->mu (the direct path of Take puts into out under it);
  // never the other way round.
  core::Mutex mu;
  core::CondVar wake;                      // the backlog got an event, or the subscription stopped
  std::deque<Event> queue GUARDED_BY(mu);  // the backlog, oldest first
  bool inflight GUARDED_BY(mu) = false;    // the delivery thread holds an event taken from the backlog
  bool stopped GUARDED_BY(mu) = false;
  std::atomic<bool> exited{false};

  struct Offer {
    bool accepted;
    size_t backlog;
  };

  Offer Take(Event&& ev, bool droppable) EXCLUDES(mu) {
    core::MutexLock lock(mu);
    if (stopped) return {false, 0};
    // The direct path only when nothing is held or waiting, so an event
    // never overtakes an earlier one.
    if (!inflight && queue.empty() && out->TryPut(ev)) return {true, 0};
    size_t waiting = queue.size();
    if (droppable && waiting >= kQueueSize) return {false, waiting};
    queue.push_back(std::move(ev));
    lock.Unlock();
    wake.NotifyOne();
    return {true, waiting + 1};
  }

  void Stop() EXCLUDES(mu) {
    {
      core::MutexLock lock(mu);
      if (stopped) return;
      stopped = true;
      std::deque<Event>().swap(queue);
      inflight = false;
    }
    wake.NotifyAll();
    out->EndSending();
  }

  void Deliver() EXCLUDES(mu) {
    for (;;) {
      Event ev;
      {
        core::MutexLock lock(mu);
        wake.Wait(lock, [&]() REQUIRES(mu) { return stopped || !queue.empty(); });
        if (stopped) break;
        ev = std::move(queue.front());
        queue.pop_front();
        // A subscriber that caught up holds no memory for past bursts.
        if (queue.empty()) std::deque<Event>().swap(queue);
        inflight = true;
      }
      if (!out->Put(std::move(ev))) break;  // stopped while waiting: the held event is lost
      core::MutexLock lock(mu);
      inflight = false;
    }
    exited.store(true);
  }
};

}  // namespace detail

std::optional<Event> Receiver::Receive(const core::Context& ctx) const { return Receive(ctx.StopToken()); }

std::optional<Event> Receiver::Receive(std::stop_token stop) const {
  if (!ch_) return std::nullopt;
  return ch_->Take(&stop);
}

std::optional<Event> Receiver::TryReceive() const {
  if (!ch_) return std::nullopt;
  return ch_->Take(nullptr);
}

size_t Receiver::Size() const {
  if (!ch_) return 0;
  core::MutexLock lock(ch_->mu);
  return ch_->count;
}

Bus::Bus(log::Logger logger, const core::Clock& clock) : logger_(std::move(logger)), clock_(clock) {}

Bus::~Bus() {
  {
    core::MutexLock lock(mu_);
    subs_.clear();
  }
  std::vector<Worker> workers;
  {
    core::MutexLock lock(workers_mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.sub->Stop();
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

void Bus::Publish(std::string_view topic, std::shared_ptr<const std::any> payload) {
  PublishEvent(topic, std::move(payload), false);
}

void Bus::PublishDroppable(std::string_view topic, std::shared_ptr<const std::any> payload) {
  PublishEvent(topic, std::move(payload), true);
}

void Bus::PublishEvent(std::string_view topic, std::shared_ptr<const std::any> payload, bool droppable) {
  const core::Time ts = clock_.Now();
  std::shared_ptr<const SubList> targets;
  {
    core::ReaderLock lock(mu_);
    auto it = subs_.find(topic);
    if (it == subs_.end()) return;
    targets = it->second;
  }
  for (const auto& sub : *targets) {
    auto offer = sub->Take(Event{std::string(topic), payload, ts}, droppable);
    if (droppable && !offer.accepted) {
      logger_.Debug("可丢事件因订阅者积压被丢弃", {{"topic", topic}, {"backlog", offer.backlog}});
    } else if (!droppable && offer.backlog > 0 && offer.backlog % kBacklogWarnEvery == 0) {
      logger_.Warn("可靠事件订阅者积压过高", {{"topic", topic}, {"backlog", offer.backlog}});
    }
  }
}

Receiver Bus::Subscribe(std::string_view topic) {
  ReapExited();
  auto sub = std::make_shared<detail::Subscription>();
  sub->out = std::make_shared<detail::Channel>();
  {
    core::MutexLock lock(mu_);
    auto it = subs_.find(topic);
    auto list = std::make_shared<SubList>();
    if (it != subs_.end()) *list = *it->second;
    list->push_back(sub);
    if (it != subs_.end()) {
      it->second = std::move(list);
    } else {
      subs_.emplace(std::string(topic), std::move(list));
    }
  }
  std::jthread thread([sub] { sub->Deliver(); });
  {
    core::MutexLock lock(workers_mu_);
    workers_.push_back(Worker{sub, std::move(thread)});
  }
  return Receiver(sub->out);
}

void Bus::Unsubscribe(const Receiver& r) {
  if (!r.ch_) return;
  std::vector<std::shared_ptr<detail::Subscription>> removed;
  {
    core::MutexLock lock(mu_);
    for (auto it = subs_.begin(); it != subs_.end();) {
      const SubList& list = *it->second;
      bool owns = std::any_of(list.begin(), list.end(), [&](const auto& s) { return s->out == r.ch_; });
      if (!owns) {
        ++it;
        continue;
      }
      auto rest = std::make_shared<SubList>();
      for (const auto& s : list) {
        if (s->out == r.ch_) {
          removed.push_back(s);
        } else {
          rest->push_back(s);
        }
      }
      if (rest->empty()) {
        it = subs_.erase(it);
      } else {
        it->second = std::move(rest);
        ++it;
      }
    }
  }
  for (auto& s : removed) s->Stop();
  ReapExited();
}

size_t Bus::Backlog(const Receiver& r) const {
  if (!r.ch_) return 0;
  core::ReaderLock lock(mu_);
  size_t total = 0;
  for (const auto& [topic, list] : subs_) {
    for (const auto& s : *list) {
      if (s->out != r.ch_) continue;
      core::MutexLock sub_lock(s->mu);
      total += s->queue.size();
    }
  }
  return total;
}

std::vector<std::string> Bus::Topics() const {
  core::ReaderLock lock(mu_);
  std::vector<std::string> out;
  out.reserve(subs_.size());
  for (const auto& [topic, list] : subs_) out.push_back(topic);
  return out;
}

void Bus::ReapExited() {
  std::vector<Worker> done;
  {
    core::MutexLock lock(workers_mu_);
    auto mid =
        std::stable_partition(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.sub->exited.load(); });
    std::move(mid, workers_.end(), std::back_inserter(done));
    workers_.erase(mid, workers_.end());
  }
  for (auto& w : done) {
    if (w.thread.joinable()) w.thread.join();
  }
}

}  // namespace talveron::event
