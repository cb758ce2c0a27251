#include "internal/workflow/task_runner.h"

#include <algorithm>

namespace talveron::workflow {
namespace {

// The runner whose job the current thread runs, if any.
thread_local const PoolTaskRunner* current_runner = nullptr;

}  // namespace

PoolTaskRunner::PoolTaskRunner(int threads) : max_threads_(std::max(1, threads)) {}

PoolTaskRunner::~PoolTaskRunner() {
  Wait();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads = std::move(threads_);
  }
  work_.notify_all();
  for (auto& thread : threads) thread.join();
}

void PoolTaskRunner::Go(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    // Every queued job has a waiting thread that takes it, or a thread is
    // started for it while the pool has room.
    if (waiting_ < static_cast<int>(jobs_.size()) && static_cast<int>(threads_.size()) < max_threads_) {
      threads_.emplace_back([this] { Work(); });
    }
  }
  work_.notify_one();
}

bool PoolTaskRunner::InJob() const { return current_runner == this; }

void PoolTaskRunner::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return jobs_.empty() && running_ == 0; });
}

int PoolTaskRunner::Threads() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size());
}

void PoolTaskRunner::Work() {
  current_runner = this;
  std::unique_lock lock(mu_);
  for (;;) {
    ++waiting_;
    work_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --waiting_;
    if (jobs_.empty()) return;  // stopping, and nothing left
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    job();
    // The job's captures go before the job counts as returned: Wait's
    // callers may destroy what they refer to.
    job = nullptr;
    lock.lock();
    --running_;
    if (jobs_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace talveron::workflow
