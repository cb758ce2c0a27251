// Owned background tasks: each runs on a thread of its own; finished
// threads are joined when the next task starts, and Wait joins them all.
// Nothing is detached.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::core {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a new thread.
  void Spawn(std::function<void()> fn) EXCLUDES(mu_);
  // Joins every task started so far.
  void Wait() EXCLUDES(mu_);
  // Tasks that have not finished.
  size_t Running() const EXCLUDES(mu_);
  // Waits until n tasks have been started in all, or deadline passes; true
  // when they have.
  bool WaitStarted(size_t n, std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  mutable core::Mutex mu_;
  std::list<Task> tasks_ GUARDED_BY(mu_);
  size_t started_ GUARDED_BY(mu_) = 0;
  core::CondVar started_cv_;
};

}  // namespace talveron::core
