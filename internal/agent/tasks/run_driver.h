// The lifecycle every agent run outside a chat message shares: the run
// record is created (or the workflow's record prepared), the run registered
// as the one active run of its context with the tool execution scope in its
// run context, the kernel's events consumed to a terminal event, and the run
// finished and unregistered. RunTaskAgent drives all of it for planning,
// robot decision and recovery runs, with a bounded correction exchange when
// the answer breaks the caller's machine contract.
//
// For tasks of role "robot" the run's progress (the summary being written,
// reasoning, tool calls) is published while it happens and stored at the
// end as one assistant message of the conversation.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/kernel/message.h"
#include "internal/agent/runtime/session_runtime.h"
#include "internal/agent/runtime/tool_policies.h"
#include "internal/store/conversations.h"
#include "internal/store/interactions.h"
#include "internal/store/projects.h"
#include "internal/store/runs.h"
#include "internal/store/workflows.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/log/log.h"

namespace talveron::store {
class Conversations;
class Interactions;
class Projects;
class Runs;
class SessionSettings;
class Workflows;
}  // namespace talveron::store
namespace talveron::skill {
class SkillStore;
}
namespace talveron::agent::runtime {
class Service;
}

namespace talveron::agent::tasks {

class TaskContext;

// A check of the agent's final answer; an error refuses it.
using AnswerReviewer = std::function<core::Status(const std::string& final_text)>;

struct TaskAgentRun {
  store::Project project;
  store::ChatSession conversation;
  store::Workflow workflow;
  store::Task task;
  std::string agent_id;
  std::string prompt;
  std::optional<store::Interaction> answer;  // the answered question, if any
  std::shared_ptr<const skill::SkillStore> planning_skills;
  std::string run_kind;                   // "task_planning" or "task_execution"
  std::string runtime_purpose;            // "", "robot_decision", "robot_navigation_decision" or "task_recovery"
  std::vector<AnswerReviewer> reviewers;  // only the first is used
};

// A run of the task's assigned agent in the task's records, with the answer
// it continues from; prompt, skills, kind and purpose are the caller's.
TaskAgentRun TaskAgentRunOf(const store::Project& project, const store::ChatSession& conversation,
                            const store::Workflow& workflow, const store::Task& task,
                            const std::optional<store::Interaction>& answer);

// A registered run: its run context, and the release that ends the
// registration. Release must run exactly once, on every way out.
struct PurposeRegistration {
  core::Context ctx;
  std::function<void()> release;
};

// What one consumption of the kernel's stream gave.
struct PurposeOutcome {
  std::string text;                                         // the final text, trimmed
  std::optional<runtime::PurposeToolFailure> tool_failure;  // the last failed tool result
};

// "run.completed", "run.cancelled", anything else "run.failed".
std::string_view MapRunEventType(std::string_view status);

// Whether a question the run asked was already answered or cancelled and
// is still to be handed on: the user was quicker than the run's end, and
// the run ends as one that asked.
core::Result<bool> RunQuestionClosed(store::Interactions& interactions, const std::string& run_id);

class RunDriver {
 public:
  // The store areas the driver reads and writes; all required.
  struct StoreAreas {
    store::Runs* runs = nullptr;
    store::Conversations* conversations = nullptr;  // the runs' activity messages
    store::Projects* projects = nullptr;
    store::Interactions* interactions = nullptr;
    store::SessionSettings* session_settings = nullptr;
    store::Workflows* workflows = nullptr;
  };

  // Every argument (and area) must outlive the driver.
  RunDriver(runtime::Service& runtime, StoreAreas store, TaskContext& context, const core::Clock& clock,
            log::Logger logger);
  ~RunDriver();
  RunDriver(const RunDriver&) = delete;
  RunDriver& operator=(const RunDriver&) = delete;

  // Runs the task's agent on prompt to an accepted answer and returns the
  // final text. The workflow's ErrTaskWaitingInput when the agent asked the
  // user a question.
  core::Result<std::string> RunTaskAgent(const core::Context& ctx, const TaskAgentRun& request);
  // The same run without a thread waiting for it: the run is prepared and
  // started on the calling thread, the agent's events are taken as its
  // producer hands them on (the reviewer runs there too), and done gets
  // what RunTaskAgent would return, once the run let go of its
  // registration, on the thread the run ends on (the caller's, before this
  // returns, when it ends at once). done must not wait for long.
  using TaskAgentDone = std::function<void(core::Result<std::string>)>;
  void StartTaskAgent(const core::Context& ctx, TaskAgentRun request, TaskAgentDone done);

  // Fills in the execution metadata of a run the workflow created.
  core::Result<store::RunSession> PreparePurposeRun(const store::RunSession& run,
                                                    const runtime::SessionRuntime& runtime);
  // Registers the run as the one active run of its context; refuses a
  // second with "Context 已有活动 Run: <ErrInvalidState>".
  core::Result<PurposeRegistration> RegisterPurposeRun(const core::Context& parent, const store::RunSession& run,
                                                       std::shared_ptr<const runtime::SessionRuntime> runtime);
  // Runs the kernel on messages and reads its events to the end; approval
  // stops are waited out and may replace run.
  core::Result<PurposeOutcome> ConsumePurposeRun(const core::Context& run_ctx, const runtime::SessionRuntime& runtime,
                                                 store::RunSession& run, std::vector<kernel::Message> messages);

  // The agent of a planning, decision or recovery run asked the user a
  // question that is still pending: the run waits for it ("waiting_input",
  // announced) and the question's close (answer, cancellation or expiry)
  // ends it. A question closed while the run moved ends it here. The
  // store's refusal of the wait is returned. (An execution run that asked
  // is ended by the workflow instead.)
  core::Status WaitForQuestion(const runtime::SessionRuntime& runtime, const store::RunSession& run);

 private:
  struct State;
  // One run started by StartTaskAgent (run_driver.cpp).
  struct AgentRun;
  std::unique_ptr<State> state_;
};

}  // namespace talveron::agent::tasks
