/*
 * Runs each task on a thread listed under mu_; a task's flag is set when it returns, the next
 * Spawn joins the flagged threads, and Wait, which the destructor calls, joins the rest.
 */
#include "internal/robot/background.h"

#include <utility>
#include <vector>

#include "pkg/core/mutex.h"

namespace talveron::robot {

BackgroundTasks::~BackgroundTasks() { Wait(); }

void BackgroundTasks::Spawn(std::function<void()> task) {
  std::vector<std::thread> finished;
  {
    core::MutexLock lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(it->thread));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([done, task = std::move(task)] {
      task();
      done->store(true);
    });
    tasks_.push_back(Entry{std::move(thread), std::move(done)});
  }
  for (std::thread& t : finished) t.join();
}

void BackgroundTasks::Wait() {
  for (;;) {
    std::thread t;
    {
      core::MutexLock lock(mu_);
      if (tasks_.empty()) return;
      t = std::move(tasks_.front().thread);
      tasks_.pop_front();
    }
    // Joined without mu_, so a task still running can call Spawn; the loop then joins that thread
    // too.
    t.join();
  }
}

}  // namespace talveron::robot
