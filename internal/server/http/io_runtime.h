// The threads of the network side: a few I/O threads, each serving an I/O
// context of its own (every connection is a coroutine on one of them), and
// a bounded pool of worker threads on which handlers that may block run.
#pragma once

#include <memory>

#include "pkg/log/log.h"

namespace talveron::server::http {

class IoRuntime {
 public:
  struct Options {
    // At most this many, and no more than the CPUs the process may run on.
    int io_threads = 4;
    int worker_threads = 16;
  };
  // logger receives the exceptions that reach an I/O thread's run loop.
  explicit IoRuntime(Options options, log::Logger logger = log::Logger());
  ~IoRuntime();  // Stop()
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  // Starts the threads; once.
  void Start();
  // Stops the I/O threads and the workers: running handlers finish, queued
  // work is dropped, every thread is joined. Idempotent.
  void Stop();

  // The Asio objects (io_runtime_asio.h); for the listeners and gateways.
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace talveron::server::http
