#include "pkg/core/task_group.h"

#include <utility>

#include "pkg/core/mutex.h"

namespace talveron::core {

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Spawn(std::function<void()> fn) {
  std::list<Task> finished;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([fn = std::move(fn), flag] {
    fn();
    flag->store(true);
  });
  {
    core::MutexLock lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->finished->load()) {
        auto next = std::next(it);
        finished.splice(finished.end(), tasks_, it);
        it = next;
      } else {
        ++it;
      }
    }
    tasks_.push_back(Task{std::move(thread), std::move(flag)});
    ++started_;
  }
  started_cv_.NotifyAll();
  for (auto& task : finished) task.thread.join();
}

void TaskGroup::Wait() {
  std::list<Task> all;
  {
    core::MutexLock lock(mu_);
    all.swap(tasks_);
  }
  for (auto& task : all) task.thread.join();
}

size_t TaskGroup::Running() const {
  core::MutexLock lock(mu_);
  size_t n = 0;
  for (const auto& task : tasks_) n += task.finished->load() ? 0 : 1;
  return n;
}

}  // namespace talveron::core

namespace talveron::core {

bool TaskGroup::WaitStarted(size_t n, std::chrono::steady_clock::time_point deadline) {
  core::MutexLock lock(mu_);
  return started_cv_.WaitUntil(lock, deadline, [&]() REQUIRES(mu_) { return started_ >= n; });
}

}  // namespace talveron::core
