// The Asio side of IoRuntime. Only listeners and WebSocket gateways include
// this header.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/server/http/io_runtime.h"
#include "pkg/core/mutex.h"

namespace talveron::server::http {

// An I/O context run by one thread, whose pending handlers can be
// destroyed (shutdown) before its services are: see ~Impl.
class IoContext : public boost::asio::io_context {
 public:
  IoContext() : boost::asio::io_context(1) {}
  using boost::asio::execution_context::shutdown;
};

// The worker pool, with the same split.
class WorkerPool : public boost::asio::thread_pool {
 public:
  explicit WorkerPool(size_t threads) : boost::asio::thread_pool(threads) {}
  using boost::asio::execution_context::shutdown;
};

struct IoRuntime::Impl {
  Impl(Options o, log::Logger l);
  // After Stop. A pending handler of one context (or of the workers) may
  // hold an I/O object of another context, a connection's coroutine the
  // listener whose acceptor is on the first, say: every pending handler
  // is destroyed first, the workers' then the contexts', while every
  // context's services still exist; only then are the contexts destroyed.
  ~Impl();

  Options options;
  log::Logger logger;
  // One I/O context per I/O thread: a connection lives on one context, so
  // its steps run on one thread, one after another, without a strand and
  // without handing work to another thread.
  std::vector<std::unique_ptr<IoContext>> contexts;
  // The first context: the listeners' accept loops run on it.
  boost::asio::io_context& ioc;
  // Handlers that may block run here, never on an I/O thread.
  WorkerPool workers;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  core::Mutex mu;
  bool started = false;
  bool stopped = false;

  // The context of a new connection: each in turn.
  boost::asio::io_context& NextContext() {
    return *contexts[next_context_.fetch_add(1, std::memory_order_relaxed) % contexts.size()];
  }

 private:
  std::atomic<size_t> next_context_{0};
};

}  // namespace talveron::server::http
