// Where the service runs the work it starts for a task (preparation,
// launch), each job on a task of its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "pkg/core/thread_annotations.h"

namespace talveron::workflow {

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  virtual void Go(std::function<void()> job) = 0;
};

// One thread per job; the destructor waits until every job has returned.
class ThreadTaskRunner final : public TaskRunner {
 public:
  ThreadTaskRunner() = default;
  ~ThreadTaskRunner() override;
  ThreadTaskRunner(const ThreadTaskRunner&) = delete;
  ThreadTaskRunner& operator=(const ThreadTaskRunner&) = delete;

  void Go(std::function<void()> job) override EXCLUDES(mu_);
  // Blocks until no job runs.
  void Wait() EXCLUDES(mu_);

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ GUARDED_BY(mu_) = 0;
};

}  // namespace talveron::workflow
