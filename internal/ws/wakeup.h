// Two small tools of the gateways whose connections wait on something
// other than the socket, both for coroutines on one strand:
//   - Wakeup: a signal that any thread raises and one coroutine awaits;
//   - WatchLimit: runs an action (closing the socket) when a time limit
//     passes before the watched operation is done.
// Included only by gateway sources (Asio).
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/ws/timers.h"
#include "pkg/core/timeutil.h"

namespace talveron::ws {

class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  // ex must be the strand of the one coroutine that calls Wait.
  static std::shared_ptr<Wakeup> New(boost::asio::any_io_executor ex);

  // From any thread; never blocks. A notice given while nobody waits is
  // kept for the next Wait.
  void Notify();
  // Returns once a notice has come since the last Wait returned.
  boost::asio::awaitable<void> Wait();

 private:
  explicit Wakeup(boost::asio::any_io_executor ex);
  boost::asio::any_io_executor ex_;
  boost::asio::steady_timer timer_;  // used only on ex_
  bool pending_ = false;             // used only on ex_
};

// Runs on_expire on ex when limit passes on timers before Done is called
// (or the watch is destroyed).
class WatchLimit {
 public:
  WatchLimit(boost::asio::any_io_executor ex, Timers& timers, core::Duration limit, std::function<void()> on_expire);
  ~WatchLimit() { Done(); }
  WatchLimit(const WatchLimit&) = delete;
  WatchLimit& operator=(const WatchLimit&) = delete;
  void Done();

 private:
  std::shared_ptr<boost::asio::cancellation_signal> signal_;
  bool done_ = false;
};

}  // namespace talveron::ws
