// How the workflow takes up the end of an agent run it started without
// waiting for it (a planning, decision or recovery run): the result goes
// to a job of the task runner promised before the run starts, or to the
// starting caller when the run ended before its start returned, so that a
// run that fails at once goes on where it was started, as a run waited for
// would.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/workflow/task_runner.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::workflow {

template <typename T>
class AgentRunHandOff {
 public:
  using Done = std::function<void(core::Result<T>)>;

  // Calls start with the run's done and then with the run's result: on the
  // calling thread, before this returns, when done came before start
  // returned, else in a job of runner. then and the work it refers to must
  // outlive the run.
  static void Start(TaskRunner& runner, const std::function<void(Done)>& start,
                    std::function<void(core::Result<T>)> then) {
    auto hand_off = std::make_shared<AgentRunHandOff>();
    TaskRunner::Promised later = runner.Later();
    start([hand_off, later, then](core::Result<T> result) {
      if (hand_off->KeepIfStarting(result)) return;
      later([then, result = std::move(result)]() mutable { then(std::move(result)); });
    });
    if (std::optional<core::Result<T>> at_once = hand_off->Started()) {
      later([] {});
      then(std::move(*at_once));
    }
  }

  // Keeps result for the starting caller while start has not returned;
  // false once it has.
  bool KeepIfStarting(core::Result<T>& result) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    if (started_) return false;
    at_once_ = std::move(result);
    return true;
  }
  // start returned: what the run gave meanwhile, if anything.
  std::optional<core::Result<T>> Started() EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    started_ = true;
    return std::exchange(at_once_, std::nullopt);
  }

 private:
  core::Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  std::optional<core::Result<T>> at_once_ GUARDED_BY(mu_);
};

}  // namespace talveron::workflow
