#include "internal/workflow/task_runner.h"

namespace talveron::workflow {

ThreadTaskRunner::~ThreadTaskRunner() { Wait(); }

void ThreadTaskRunner::Wait() {
  do {
    tasks_.Wait();
  } while (tasks_.Running() > 0);
}

}  // namespace talveron::workflow
