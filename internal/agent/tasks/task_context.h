// A workflow task's own context: the messages its runs stored (prompts and
// final answers), the project memory and the task's context summary before
// them, and where the kernel stores a summary made during a run.
#pragma once

#include <string>
#include <vector>

#include "internal/agent/kernel/message.h"
#include "internal/workflow/collaborators.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::store {
class Contexts;
}

namespace talveron::agent::tasks {

struct TaskContextPrelude {
  std::vector<kernel::Message> messages;
  std::string covered_through_message_id;  // empty without a summary
};

class TaskContext {
 public:
  // contexts and clock must outlive this object.
  TaskContext(store::Contexts& contexts, const core::Clock& clock) : contexts_(contexts), clock_(clock) {}

  // Stores message in the task's context for agent_id (with the run of the
  // execution); the new message's id.
  core::Result<std::string> AppendTaskMessage(const std::string& agent_id, const kernel::Message& message,
                                              const workflow::TaskExecution& execution);
  // The project memory and the task's context summary as system messages.
  core::Result<TaskContextPrelude> LoadTaskContextPrelude(const workflow::TaskExecution& execution);
  // The prelude, then every stored message after the summary's coverage.
  core::Result<std::vector<kernel::Message>> LoadTaskContext(const workflow::TaskExecution& execution);
  // The run context carrying where a summary made during the run is saved,
  // covering through the given stored message.
  core::Result<core::Context> WithTaskSummaryPersistence(const core::Context& ctx,
                                                         const std::string& covered_through_message_id,
                                                         const workflow::TaskExecution& execution);

 private:
  store::Contexts& contexts_;
  const core::Clock& clock_;
};

}  // namespace talveron::agent::tasks
