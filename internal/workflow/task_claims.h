// What this process is working on, in memory only: one attempt per task at
// a time, the resource keys the tasks hold, the task-execution run that
// carries each task and whether the service is shutting down.
//
// The lock guards only these tables. No call leaves the class under it
// except the cancel functions of attempts, which only cancel a context.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/store/workflows.h"
#include "pkg/core/context.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::workflow {

// The resource keys of a task: "workspace:" followed by the project when
// its requirements ask for "workspace_write": true, none otherwise (also for
// empty, malformed or null requirements).
std::vector<std::string> TaskResourceKeys(const store::Workflow& workflow, const store::Task& task);

class TaskClaims {
 public:
  // Reserves the task's one attempt; false when it is already reserved.
  bool Reserve(const std::string& task_id) EXCLUDES(mu_);
  // Binds the cancel function of the work started for a reservation. When
  // the reservation is gone meanwhile, cancel is called at once and the
  // answer is false: the caller gives up.
  bool BindCancel(const std::string& task_id, core::CancelFunc cancel) EXCLUDES(mu_);
  // Replaces the attempt's cancel function and records its current run;
  // false (and cancel called) when the reservation is gone.
  bool BindRun(const std::string& task_id, const std::string& run_id, core::CancelFunc cancel) EXCLUDES(mu_);
  // The attempt's cancel function and current run, both left in place.
  struct Attempt {
    core::CancelFunc cancel;  // empty while only reserved
    std::string run_id;       // empty without a current run
  };
  Attempt CurrentAttempt(const std::string& task_id) const EXCLUDES(mu_);
  // Ends the attempt: calls its cancel function when it has one and forgets
  // it and its run. Resource keys stay.
  void Release(const std::string& task_id) EXCLUDES(mu_);
  bool Reserved(const std::string& task_id) const EXCLUDES(mu_);

  // Claims every key of the task; false, claiming nothing, when another
  // task holds one of them. Claiming keys the task already holds is fine.
  bool ClaimResources(const std::vector<std::string>& keys, const std::string& task_id) EXCLUDES(mu_);
  // Gives up every key the task holds.
  void ReleaseResources(const std::string& task_id) EXCLUDES(mu_);
  // The task holding the key, if any.
  std::optional<std::string> ResourceOwner(const std::string& key) const EXCLUDES(mu_);

  // Set once, never cleared.
  void Shutdown() EXCLUDES(mu_);
  bool ShuttingDown() const EXCLUDES(mu_);

 private:
  mutable core::Mutex mu_;
  std::map<std::string, core::CancelFunc> active_tasks_ GUARDED_BY(mu_);
  std::map<std::string, std::string> active_resources_ GUARDED_BY(mu_);
  std::map<std::string, std::string> active_runs_ GUARDED_BY(mu_);
  bool shutting_down_ GUARDED_BY(mu_) = false;
};

}  // namespace talveron::workflow
