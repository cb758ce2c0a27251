// Task continuation: after the user answered or cancelled a task's
// question, the paused task continues with a new run whose source is that
// interaction. Starting it is one transaction, idempotent per interaction.
#pragma once

#include "internal/store/runs.h"
#include "internal/store/workflows.h"

namespace talveron::store {

// The outcome of StartTaskContinuation.
struct TaskContinuation {
  RunSession run;
  store::Task task;      // the task as read after the call
  bool started = false;  // true when this call inserted the run
};

}  // namespace talveron::store
