// What the server's plan entry needs of the workflow service: taking in a
// plan proposal from a conversation, and pausing a task while its agent's
// question to the user waits.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::store {
struct PlanProposal;
struct Task;
struct WorkflowDraft;
}  // namespace talveron::store

namespace talveron::workflow {

class ProposalIntake {
 public:
  virtual ~ProposalIntake() = default;
  // Validates the draft, writes the plan document and stores the project's
  // ready proposal of the conversation (a new one, or the conversation's
  // ready one revised); publishes "plan_proposal.ready".
  virtual core::Result<store::PlanProposal> SubmitPlanProposal(const core::Context& ctx, const std::string& user_id,
                                                               const std::string& project_id,
                                                               const std::string& conversation_id,
                                                               store::WorkflowDraft draft, const std::string& summary,
                                                               const core::Json& approved_scope) = 0;
  // Pauses the task (and its running subtasks) for a question of its run
  // before the question is stored; publishes "task.waiting_input".
  virtual core::Result<store::Task> PauseTaskForInteraction(const std::string& user_id, const std::string& project_id,
                                                            const std::string& workflow_id, const std::string& task_id,
                                                            int64_t expected_revision) = 0;
  // Undoes that pause when the question could not be stored.
  virtual core::Status ResumeTaskAfterInteractionFailure(const std::string& user_id, const std::string& project_id,
                                                         const std::string& workflow_id, const std::string& task_id,
                                                         int64_t expected_revision) = 0;
};

}  // namespace talveron::workflow
