// The Asio side of IoRuntime. Only listeners and WebSocket gateways include
// this header.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/server/http/io_runtime.h"
#include "pkg/core/mutex.h"

namespace talveron::server::http {

struct IoRuntime::Impl {
  Impl(Options o, log::Logger l)
      : options(o), logger(std::move(l)), workers(static_cast<size_t>(o.worker_threads > 0 ? o.worker_threads : 1)) {}

  Options options;
  log::Logger logger;
  boost::asio::io_context ioc;
  // Handlers that may block run here, never on an I/O thread.
  boost::asio::thread_pool workers;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  core::Mutex mu;
  bool started = false;
  bool stopped = false;
};

}  // namespace talveron::server::http
