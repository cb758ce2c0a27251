#include "internal/agent/tasks/task_runs.h"

#include "internal/agent/tasks/run_driver.h"
#include "internal/agent/tasks/task_context.h"
#include "pkg/core/task_group.h"

namespace talveron::agent::tasks {

TaskRuns::TaskRuns(TaskRunsDeps deps)
    : deps_(std::move(deps)),
      runtime_(*deps_.runtime),
      store_(*deps_.store),
      clock_(deps_.clock != nullptr ? *deps_.clock : core::SystemClock()),
      context_(std::make_unique<TaskContext>(store_, clock_)),
      driver_(std::make_unique<RunDriver>(runtime_, store_, *context_, clock_, deps_.logger)),
      summaries_(std::make_unique<core::TaskGroup>()) {}

TaskRuns::~TaskRuns() { summaries_->Wait(); }

}  // namespace talveron::agent::tasks
