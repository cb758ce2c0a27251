#include "internal/workflow/task_runner.h"

#include <thread>
#include <utility>

namespace talveron::workflow {

ThreadTaskRunner::~ThreadTaskRunner() { Wait(); }

void ThreadTaskRunner::Go(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  // Detached: the count, not the thread handle, tells when the job is done.
  std::thread([this, job = std::move(job)] {
    job();
    std::lock_guard lock(mu_);
    if (--running_ == 0) idle_.notify_all();
  }).detach();
}

void ThreadTaskRunner::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this]() REQUIRES(mu_) { return running_ == 0; });
}

}  // namespace talveron::workflow
