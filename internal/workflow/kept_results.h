// Results of robot decisions and task recoveries that came back while the
// user had paused their workflow. They wait here, in memory only, for the
// resume that applies them where their work still waits for them; a stop
// discards them and a restart loses them (the work is asked for again).
//
// The lock guards only the tables; no call leaves the class under it.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "internal/store/robot_executions.h"
#include "internal/store/workflows.h"
#include "internal/workflow/collaborators.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::workflow {

class KeptResults {
 public:
  // A robot decision with the request it answers.
  struct Decision {
    std::string workflow_id;
    std::string subtask_id;
    std::string execution_id;
    core::Json request;
    core::Json decision;
    int attempts = 0;
  };
  // A recovery decision with the records as its run held them.
  struct Recovery {
    store::Task task;
    store::SubTask subtask;
    store::RobotExecution execution;
    TaskRecoveryDecision decision;
  };

  // Keeps the task's result, replacing an older one of the same kind.
  void KeepDecision(const std::string& task_id, Decision decision) EXCLUDES(mu_);
  void KeepRecovery(const std::string& task_id, Recovery recovery) EXCLUDES(mu_);
  // Removes and returns the task's result.
  std::optional<Decision> TakeDecision(const std::string& task_id) EXCLUDES(mu_);
  std::optional<Recovery> TakeRecovery(const std::string& task_id) EXCLUDES(mu_);
  // Drops every result kept for the workflow's tasks.
  void DiscardWorkflow(const std::string& workflow_id) EXCLUDES(mu_);
  size_t Size() const EXCLUDES(mu_);

 private:
  mutable core::Mutex mu_;
  std::map<std::string, Decision> decisions_ GUARDED_BY(mu_);
  std::map<std::string, Recovery> recoveries_ GUARDED_BY(mu_);
};

}  // namespace talveron::workflow
