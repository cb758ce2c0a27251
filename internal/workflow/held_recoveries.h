// The records each running task recovery holds: the task and its failed
// subtask as they were when the recovery took the task, in memory only.
// A recovery's decision applies only while its task is still at the
// revision held here.
//
// The recovery's own question moves the task twice while no other work can
// touch it: the pause for the question and, when the question cannot be
// created, the undoing of that pause. Both steps are recorded here, so that
// after such an undo the recovery holds the records as the undo left them
// and its decision still applies; any other change of the task leaves the
// held revision behind and the decision is dropped.
//
// The lock guards only the table; no call leaves the class under it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "internal/store/workflows.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::workflow {

class HeldRecoveries {
 public:
  struct Held {
    store::Task task;
    store::SubTask subtask;
  };

  // The recovery that just took the task holds these records.
  void Hold(const store::Task& task, const store::SubTask& subtask) EXCLUDES(mu_);
  // The recovery's question paused the task from held_revision to
  // paused_revision, with the subtask; ignored unless the recovery holds
  // that revision and that subtask.
  void QuestionAsked(const std::string& task_id, int64_t held_revision, const std::string& subtask_id,
                     int64_t paused_revision) EXCLUDES(mu_);
  // The pause at paused_revision was undone and left task and subtask as
  // given; ignored unless that pause is the one recorded by QuestionAsked.
  void QuestionUndone(const std::string& task_id, int64_t paused_revision, const store::Task& task,
                      const store::SubTask& subtask) EXCLUDES(mu_);
  // What the task's recovery holds now; nullopt when none does.
  std::optional<Held> Current(const std::string& task_id) const EXCLUDES(mu_);
  // The recovery let go of the task.
  void Drop(const std::string& task_id) EXCLUDES(mu_);

 private:
  struct Entry {
    Held held;
    // The revision the recovery's question paused the task at; 0 while no
    // question waits for its creation.
    int64_t paused_revision = 0;
  };

  mutable core::Mutex mu_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace talveron::workflow
