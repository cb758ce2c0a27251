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
    core::MutexLock lock(mu_);
    stopping_ = true;
    threads = std::move(threads_);
  }
  work_.NotifyAll();
  for (auto& thread : threads) thread.join();
}

void PoolTaskRunner::Go(std::function<void()> job) {
  {
    core::MutexLock lock(mu_);
    Queue(std::move(job));
  }
  work_.NotifyOne();
}

TaskRunner::Promised PoolTaskRunner::Later() {
  {
    core::MutexLock lock(mu_);
    ++promised_;
  }
  return [this](std::function<void()> job) {
    core::MutexLock lock(mu_);
    --promised_;
    Queue(std::move(job));
    // Under the lock: once the job has run, Wait's caller may destroy the
    // runner, while the thread that gave it is still here.
    work_.NotifyOne();
  };
}

void PoolTaskRunner::Queue(std::function<void()> job) {
  jobs_.push_back(std::move(job));
  // Every queued job has a waiting thread that takes it, or a thread is
  // started for it while the pool has room.
  if (waiting_ < static_cast<int>(jobs_.size()) && static_cast<int>(threads_.size()) < max_threads_) {
    threads_.emplace_back([this] { Work(); });
  }
}

bool PoolTaskRunner::InJob() const { return current_runner == this; }

void PoolTaskRunner::Wait() {
  core::MutexLock lock(mu_);
  idle_.Wait(lock, [this]() REQUIRES(mu_) { return jobs_.empty() && running_ == 0 && promised_ == 0; });
}

int PoolTaskRunner::Threads() const {
  core::MutexLock lock(mu_);
  return static_cast<int>(threads_.size());
}

void PoolTaskRunner::Work() {
  current_runner = this;
  core::MutexLock lock(mu_);
  for (;;) {
    ++waiting_;
    work_.Wait(lock, [this]() REQUIRES(mu_) { return stopping_ || !jobs_.empty(); });
    --waiting_;
    if (jobs_.empty()) return;  // stopping, and nothing left
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.Unlock();
    job();
    // The job's captures go before the job counts as returned: Wait's
    // callers may destroy what they refer to.
    job = nullptr;
    lock.Lock();
    --running_;
    if (jobs_.empty() && running_ == 0 && promised_ == 0) idle_.NotifyAll();
  }
}

}  // namespace talveron::workflow
