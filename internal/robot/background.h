// Tasks that run on threads of their own and are joined, never detached.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::robot {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  // Waits for every task.
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Starts task on a new thread at once; threads of finished tasks are
  // joined along the way.
  void Spawn(std::function<void()> task) EXCLUDES(mu_);
  // Waits until every task started so far has returned.
  void Wait() EXCLUDES(mu_);

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  core::Mutex mu_;
  std::list<Entry> tasks_ GUARDED_BY(mu_);
};

}  // namespace talveron::robot
