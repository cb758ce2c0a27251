/*
 * Gives the real-time wait through a separate Asio timer for each call, so the one shared object
 * holds no state and concurrent waits cannot disturb each other.
 */
#include "internal/ws/timers.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace talveron::ws {
namespace {

class Steady final : public Timers {
 public:
  boost::asio::awaitable<bool> Sleep(core::Duration d) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(d);
    // as_tuple turns cancellation into an error code instead of an exception.
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }
};

}  // namespace

Timers& SteadyTimers() {
  static Steady timers;
  return timers;
}

}  // namespace talveron::ws
