// RunBlocking: a blocking call of a coroutine on the I/O threads, made on
// the worker pool. Includes Asio; only gateways, streaming handlers and the
// listener include this header.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>

namespace talveron::server::http {

// Runs fn on the worker pool and resumes the caller with its result on the
// caller's own executor. fn is a named callable that outlives the call:
// g++ 12 destroys temporaries of a co_await expression twice, so neither
// the callable nor anything else with a destructor is passed by value here.
//
//   auto check = [&] { return auth.ValidateToken(token); };
//   auto user = co_await http::RunBlocking(up.workers, check);
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> RunBlocking(const boost::asio::any_io_executor& workers, F& fn) {
  using R = std::invoke_result_t<F&>;
  // Not a coroutine itself: the work runs in a coroutine on the pool.
  return boost::asio::co_spawn(
      workers,
      [&fn]() -> boost::asio::awaitable<R> {
        if constexpr (std::is_void_v<R>) {
          fn();
          co_return;
        } else {
          co_return fn();
        }
      },
      boost::asio::use_awaitable);
}

}  // namespace talveron::server::http
