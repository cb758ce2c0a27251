#include "internal/agent/runner/producer_pool.h"

#include <utility>

#include "internal/agent/runner/spin_wait.h"
#include "pkg/core/mutex.h"

namespace talveron::agent::runner {

ProducerPool::ProducerPool(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}

ProducerPool::~ProducerPool() {
  std::map<std::thread::id, std::thread> workers;
  {
    core::MutexLock lock(mu_);
    stopping_ = true;
    cv_.NotifyAll();
    workers = std::move(workers_);
  }
  for (auto& [id, worker] : workers) worker.join();
}

ProducerPool& ProducerPool::Shared() {
  static ProducerPool pool;
  return pool;
}

void ProducerPool::Submit(std::function<void()> task) {
  {
    core::MutexLock lock(mu_);
    ReapFinished();
    // Every queued task has an idle worker that will take it.
    const bool idle_worker_free = idle_ > static_cast<int>(tasks_.size());
    // A worker still looking for work takes it without being woken.
    const bool looking_worker_free = looking_ > static_cast<int>(tasks_.size());
    tasks_.push_back(std::move(task));
    submitted_.fetch_add(1, std::memory_order_release);
    if (!idle_worker_free) {
      std::thread worker([this] { Work(); });
      const auto id = worker.get_id();
      workers_.emplace(id, std::move(worker));
      return;
    }
    if (looking_worker_free) return;
  }
  cv_.NotifyOne();  // once unlocked: the woken worker need not wait for the lock
}

int ProducerPool::Workers() const {
  core::MutexLock lock(mu_);
  return static_cast<int>(workers_.size() - finished_.size());
}

void ProducerPool::ReapFinished() {
  for (const auto& id : finished_) {
    auto it = workers_.find(id);
    if (it == workers_.end()) continue;
    it->second.join();  // the worker has left its loop and is returning
    workers_.erase(it);
  }
  finished_.clear();
}

void ProducerPool::Work() {
  core::MutexLock lock(mu_);
  while (true) {
    if (tasks_.empty() && !stopping_) {
      // A new task mostly comes soon after the last one ended: look for it
      // a little while before sleeping.
      ++idle_;
      ++looking_;
      const uint64_t seen = submitted_.load(std::memory_order_relaxed);
      lock.Unlock();
      (void)SpinWhileEqual(submitted_, seen);  // the queue decides below
      lock.Lock();
      --looking_;
      --idle_;
    }
    if (tasks_.empty()) {
      ++idle_;
      const bool woken = cv_.WaitFor(lock, idle_timeout_, [&]() REQUIRES(mu_) { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (!woken || tasks_.empty()) {
        // Idle too long, or the pool is stopping: end. A stopping pool
        // joins this thread itself.
        if (!stopping_) finished_.push_back(std::this_thread::get_id());
        return;
      }
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.Unlock();
    task();
    task = nullptr;
    lock.Lock();
  }
}

int ProducerPool::IdleWorkers() const {
  core::MutexLock lock(mu_);
  return idle_;
}

}  // namespace talveron::agent::runner
