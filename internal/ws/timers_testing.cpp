/*
 * Simulates waiting against a fake clock. Sleep registers an entry under mu_ and suspends on an
 * Asio timer that cannot expire; Advance moves the clock, marks the due entries as fired and wakes
 * them by cancelling their timers. The Await functions block the calling thread on changed_, which
 * is notified when a wait begins or ends.
 */
#include "internal/ws/timers_testing.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/core/mutex.h"

namespace talveron::ws {

namespace asio = boost::asio;

struct ManualTimers::Entry {
  // The far-future expiry leaves cancellation as the only way to wake the wait.
  explicit Entry(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  core::Time end;
  core::Duration length{};
  std::atomic<bool> fired{false};
};

asio::awaitable<bool> ManualTimers::Sleep(core::Duration d) {
  auto entry = std::make_shared<Entry>(co_await asio::this_coro::executor);
  {
    core::MutexLock lock(mu_);
    entry->end = clock_.Now().Add(d);
    entry->length = d;
    // A zero or negative wait is complete at once and skips the timer below.
    if (d <= core::Duration::zero()) entry->fired = true;
    pending_.push_back(entry);
  }
  changed_.NotifyAll();
  if (!entry->fired) co_await entry->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  {
    core::MutexLock lock(mu_);
    std::erase(pending_, entry);
  }
  changed_.NotifyAll();
  // Every wake-up comes from a cancel, so fired tells them apart: true after Advance, false when
  // the operation itself was cancelled.
  co_return entry->fired.load();
}

void ManualTimers::Advance(core::Duration d) {
  std::vector<std::shared_ptr<Entry>> due;
  {
    core::MutexLock lock(mu_);
    clock_.Advance(d);
    auto now = clock_.Now();
    for (const auto& e : pending_) {
      // With the clock at 0 and waits ending at 5 s and 10 s, Advance(5 s) takes only the first.
      // Entries already fired may still be listed until their coroutine resumes, hence the first
      // test.
      if (!e->fired && e->end <= now) {
        e->fired = true;
        due.push_back(e);
      }
    }
  }
  for (const auto& e : due) {
    // The cancel runs on the timer's own executor, not on the calling thread, and the captured
    // pointer keeps the entry alive until then.
    asio::post(e->timer.get_executor(), [e] { e->timer.cancel(); });
  }
}

bool ManualTimers::AwaitSleepers(size_t n) {
  core::MutexLock lock(mu_);
  return changed_.WaitFor(lock, std::chrono::seconds(10), [&]() REQUIRES(mu_) {
    return static_cast<size_t>(
               std::count_if(pending_.begin(), pending_.end(), [](const auto& e) { return !e->fired; })) >= n;
  });
}

bool ManualTimers::AwaitSleeperOf(core::Duration d) {
  return AwaitSleeperOf(d, [] { return false; });
}

bool ManualTimers::AwaitSleeperOf(core::Duration d, const std::function<bool()>& done) {
  core::MutexLock lock(mu_);
  return changed_.WaitFor(lock, std::chrono::seconds(10), [&]() REQUIRES(mu_) {
    return done() ||
           std::any_of(pending_.begin(), pending_.end(), [&](const auto& e) { return !e->fired && e->length == d; });
  });
}

// Unlike AwaitSleepers, this also counts waits that have fired but not yet resumed.
size_t ManualTimers::Sleepers() const {
  core::MutexLock lock(mu_);
  return pending_.size();
}

}  // namespace talveron::ws
