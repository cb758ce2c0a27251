// Where the service runs the work it starts for a task (preparation,
// launch), each job on a task of its own.
#pragma once

#include <functional>
#include <utility>

#include "pkg/core/task_group.h"

namespace talveron::workflow {

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  virtual void Go(std::function<void()> job) = 0;
};

// One thread per job (a task group); the destructor waits until every job
// has returned.
class ThreadTaskRunner final : public TaskRunner {
 public:
  ThreadTaskRunner() = default;
  ~ThreadTaskRunner() override;
  ThreadTaskRunner(const ThreadTaskRunner&) = delete;
  ThreadTaskRunner& operator=(const ThreadTaskRunner&) = delete;

  void Go(std::function<void()> job) override { tasks_.Spawn(std::move(job)); }
  // Blocks until no job runs, also jobs that jobs started meanwhile.
  void Wait();

 private:
  core::TaskGroup tasks_;
};

}  // namespace talveron::workflow
