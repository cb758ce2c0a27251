// Task continuation: after the user answered or cancelled a task's
// question, the paused task continues with a new run whose source is that
// interaction. Starting it is one transaction, idempotent per interaction.
#pragma once

#include <cstdint>
#include <string>

#include "internal/store/runs.h"
#include "internal/store/workflows.h"
#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

class Store;
struct Interaction;

// The outcome of StartTaskContinuation.
struct TaskContinuation {
  RunSession run;
  store::Task task;      // the task as read after the call
  bool started = false;  // true when this call inserted the run
};

// Continuing a paused task after its interaction was answered.
// A view of the store: cheap to make, holding the store by reference;
// the store must outlive it.
class TaskContinuations {
 public:
  explicit TaskContinuations(Store& store) : store_(store) {}

  // Continues a paused task with the prepared run (source interaction set,
  // this task, "queued", "task_execution") in one transaction: inserts the
  // run and moves the task to "running". While a continuation of the same
  // interaction is going, returns that run with Started false. After an
  // earlier continuation ended, fails ErrContinuationInterrupted unless
  // allow_interrupted_retry. A failed read of the task after an otherwise
  // finished call is returned as the error, carrying the TaskContinuation
  // (with the run) as error data.
  core::Result<TaskContinuation> StartTaskContinuation(const std::string& task_id, int64_t expected_revision,
                                                       const RunSession& prepared, bool allow_interrupted_retry,
                                                       core::Time now);
  // The task's latest answered interaction not yet handled; ErrNotFound
  // when none.
  core::Result<Interaction> GetUnhandledAnsweredInteractionForTask(const std::string& task_id);

 private:
  Store& store_;
};

}  // namespace talveron::store
