/*
 * Builds both tools on Asio timers and cancellation: a notice sets a flag and cancels a timer, and
 * a time limit is a spawned sleep that a signal can end early.
 */
#include "internal/ws/wakeup.h"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace talveron::ws {

namespace asio = boost::asio;

std::shared_ptr<Wakeup> Wakeup::New(asio::any_io_executor ex) {
  return std::shared_ptr<Wakeup>(new Wakeup(std::move(ex)));
}

Wakeup::Wakeup(asio::any_io_executor ex) : ex_(ex), timer_(ex, asio::steady_timer::time_point::max()) {}

void Wakeup::Notify() {
  // Posting keeps the flag and timer on ex_ without a lock, and self keeps the object alive until
  // the handler runs.
  asio::post(ex_, [self = shared_from_this()] {
    self->pending_ = true;
    self->timer_.cancel();
  });
}

asio::awaitable<void> Wakeup::Wait() {
  // Cancelling has no effect on a wait not yet started, so the flag carries earlier notices;
  // several of them end one Wait.
  if (!pending_) {
    timer_.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;  // cancelled: the notice
  }
  pending_ = false;
}

WatchLimit::WatchLimit(asio::any_io_executor ex, Timers& timers, core::Duration limit, std::function<void()> on_expire)
    : signal_(std::make_shared<asio::cancellation_signal>()) {
  asio::co_spawn(
      ex,
      [&timers, limit, expire = std::move(on_expire), keep = signal_]() -> asio::awaitable<void> {
        if (co_await timers.Sleep(limit)) expire();
      },
      asio::bind_cancellation_slot(signal_->slot(), asio::detached));
}

void WatchLimit::Done() {
  // Lets the destructor follow an explicit Done without a second signal.
  if (done_) return;
  done_ = true;
  signal_->emit(asio::cancellation_type::terminal);
}

}  // namespace talveron::ws
