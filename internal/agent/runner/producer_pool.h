// The threads that run event stream producers (event_stream.h).
//
// Starting a thread costs far more than an agent's own work per model call,
// so producers run on pooled worker threads: a task goes to an idle worker,
// or to a new one when none is idle, so a task never waits behind another
// (producers may wait on each other's runs). A worker idle for a minute
// ends; the pool joins every worker when it is destroyed at process exit,
// after their tasks have returned. Nothing is detached.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::agent::runner {

class ProducerPool {
 public:
  explicit ProducerPool(std::chrono::milliseconds idle_timeout = std::chrono::minutes(1));
  ~ProducerPool();
  ProducerPool(const ProducerPool&) = delete;
  ProducerPool& operator=(const ProducerPool&) = delete;

  // The process's pool.
  static ProducerPool& Shared();

  // Runs task on a worker thread at once.
  void Submit(std::function<void()> task) EXCLUDES(mu_);

  // Workers alive (running a task or idle).
  int Workers() const EXCLUDES(mu_);
  // Workers waiting for a task.
  int IdleWorkers() const EXCLUDES(mu_);

 private:
  void Work() EXCLUDES(mu_);
  void ReapFinished() REQUIRES(mu_);

  const std::chrono::milliseconds idle_timeout_;
  mutable core::Mutex mu_;
  core::CondVar cv_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  int idle_ GUARDED_BY(mu_) = 0;        // waiting for a task, looking or asleep
  int looking_ GUARDED_BY(mu_) = 0;     // of those, looking before they sleep
  std::atomic<uint64_t> submitted_{0};  // tasks submitted so far
  bool stopping_ GUARDED_BY(mu_) = false;
  std::map<std::thread::id, std::thread> workers_ GUARDED_BY(mu_);
  std::vector<std::thread::id> finished_ GUARDED_BY(mu_);  // ended, not yet joined
};

}  // namespace talveron::agent::runner
