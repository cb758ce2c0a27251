/*
 * Drives one agent run from its stored record to its end. A run is created as running, registered
 * as the holder of its context, given its messages and then taken through one or more exchanges;
 * after each exchange the code looks for a question to the user before it looks at the answer.
 * AgentRun carries this for a whole planning, decision or recovery run, and the public RunDriver
 * methods offer the single steps. Both work on one State of references, so nothing here owns the
 * service or the stores. Registration must precede the first exchange, and release must precede
 * the report of the result.
 */
#include "internal/agent/tasks/run_driver.h"

#include <algorithm>
#include <future>
#include <mutex>
#include <set>
#include <utility>

#include "internal/agent/runtime/approval.h"
#include "internal/agent/runtime/run_loop.h"
#include "internal/agent/runtime/service.h"
#include "internal/agent/tasks/await_end.h"
#include "internal/agent/tasks/correction_prompts.h"
#include "internal/agent/tasks/purpose_progress.h"
#include "internal/agent/tasks/purpose_stream.h"
#include "internal/agent/tasks/task_context.h"
#include "internal/skill/store.h"
#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/interactions.h"
#include "internal/store/session_settings.h"
#include "internal/tool/scope.h"
#include "internal/workflow/errors.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::agent::tasks {

namespace run_driver_helpers {

// Besides choosing the compact history, this picks the wording of the correction prompt in
// Consumed, so "task_recovery" is compact but gets the planning correction.
bool IsRobotDecisionPurpose(std::string_view purpose) {
  return purpose == "robot_decision" || purpose == "robot_navigation_decision";
}

// Decision and recovery runs see only their prompt, not the task's history.
bool IsCompactDecisionPurpose(std::string_view purpose) {
  return IsRobotDecisionPurpose(purpose) || purpose == "task_recovery";
}

// The robot a task run is bound to: the assigned one, else the task
// input's "robot_id".
std::string TaskRobotID(const store::Task& task) {
  // The input may hold raw JSON text or an already parsed value, so raw text is parsed first.
  // Input that does not parse, is no object, or has a missing or non-string "robot_id" gives "",
  // which leaves the scope without a robot.
  if (!task.assigned_robot_id.empty()) return task.assigned_robot_id;
  const core::Json& raw = task.input;
  auto input = core::IsRawJSON(raw) ? core::Parse(core::RawText(raw)) : core::Result<core::Json>(raw);
  if (!input || !input->is_object()) return "";
  auto it = input->find("robot_id");
  return it != input->end() && it->is_string() ? it->get<std::string>() : "";
}

// The run's status for an outcome.
std::string_view StatusOf(const std::optional<core::Error>& err) {
  // An error counts as a cancellation when ErrCanceled can be found in it, so a wrapped
  // cancellation still ends as "cancelled" and not as "failed".
  if (!err) return "completed";
  return core::Is(*err, core::ErrCanceled) ? "cancelled" : "failed";
}

}  // namespace run_driver_helpers

core::Result<bool> RunQuestionClosed(store::Interactions& interactions, const std::string& run_id) {
  // The list covers the answered interactions of every run, so the one asked about is found by its
  // run id. A failed read is passed on as an error, because taking it for "no question" would let
  // the caller review an answer that is only a stop for input.
  auto closed = interactions.ListUnhandledAnsweredInteractions();
  if (!closed) return core::Fail(closed.error());
  return std::any_of(closed->begin(), closed->end(),
                     [&](const store::Interaction& interaction) { return interaction.run_id == run_id; });
}

// The references come from the pointers in StoreAreas, which the constructor dereferences without
// a check, so a null area is a broken precondition. Release closures keep a plain pointer to this
// object, hence the driver has to outlive every registration it hands out.
struct RunDriver::State {
  runtime::Service& runtime;
  store::Runs& runs;
  store::Conversations& conversations;
  store::Projects& projects;
  store::Interactions& interactions;
  store::SessionSettings& session_settings;
  store::Workflows& workflows;
  TaskContext& context;
  const core::Clock& clock;
  log::Logger logger;

  // Finishes the run in the status err gives and publishes its state event;
  // err joined with the store's refusal when the end cannot be stored.
  core::Status Finish(const runtime::SessionRuntime& rt, const store::RunSession& run,
                      const std::optional<core::Error>& err) const {
    std::string_view status = run_driver_helpers::StatusOf(err);
    // The empty list names no status the run must be in, unlike the end in WaitForQuestion, which
    // asks for waiting_input. The event goes out only with the stored row, so listeners are not
    // told of an end the store refused.
    auto finished = runs.FinishRunSession(run.id, {}, std::string(status), err ? err->Message() : "", clock.Now());
    if (finished) runtime.Publisher().PublishRunState(&rt, MapRunEventType(status), *finished);
    std::vector<core::Error> errors;
    // With err given the result is a failure even when the end was stored. Callers in AgentRun
    // rely on this: they call .error() on the result without a test, and they reach the code after
    // a Finish only when err was empty.
    if (err) errors.push_back(*err);
    if (!finished) errors.push_back(finished.error());
    if (errors.empty()) return core::Ok();
    if (errors.size() == 1) return core::Fail(errors.front());
    return core::Fail(core::Error::Join(std::move(errors)));
  }
};

// Anything but the two named statuses falls through to "run.failed", so this must be given a final
// status: "running" would map to a failure too.
std::string_view MapRunEventType(std::string_view status) {
  if (status == "completed") return "run.completed";
  if (status == "cancelled") return "run.cancelled";
  return "run.failed";
}

RunDriver::RunDriver(runtime::Service& runtime, StoreAreas store, TaskContext& context, const core::Clock& clock,
                     log::Logger logger)
    : state_(std::make_unique<State>(State{runtime, *store.runs, *store.conversations, *store.projects,
                                           *store.interactions, *store.session_settings, *store.workflows, context,
                                           clock, std::move(logger)})) {}

RunDriver::~RunDriver() = default;

// The run after its start: each exchange with the agent is started and its
// events are taken as the agent's producer hands them on; what follows an
// exchange runs where its last event was handed on. The steps are those of
// a run waited for, in the same order: the answer's checks, the question
// the agent may have asked, the correction exchanges, the run's end.
struct RunDriver::AgentRun : std::enable_shared_from_this<AgentRun> {
  AgentRun(State& s, TaskAgentRun request, TaskAgentDone done)
      : s(s), request(std::move(request)), done(std::move(done)) {}

  // A reference into the driver's State, as is the driver pointer set in Start, so the driver must
  // stay alive until done was called.
  State& s;
  const TaskAgentRun request;
  TaskAgentDone done;
  RunDriver* driver = nullptr;
  std::shared_ptr<const runtime::SessionRuntime> rt;
  store::RunSession run;
  std::function<void()> release;  // the registration's, once registered
  core::Context run_ctx;
  // The records that messages are stored under. It holds its own copy of run, which Finish renews
  // before the answer is appended.
  workflow::TaskExecution execution;
  // The conversation sent to the agent. It grows by two messages for each correction and lives
  // only in memory.
  std::vector<kernel::Message> messages;
  int max_turns = 1;
  // The texts of all refusals so far in this run, used to notice an agent that makes the same
  // mistake again.
  std::set<std::string> refusals;
  // Counts from 0, so exchange + 1 is the number of exchanges already made when an answer is
  // reviewed.
  int exchange = 0;
  std::string text;

  // Creates and registers the run, stores its prompt and starts the first
  // exchange.
  void Start(RunDriver& owner, const core::Context& ctx);
  // One exchange with the agent on messages; Consumed follows its outcome.
  void Exchange();
  // What follows an exchange's outcome: the question asked, the review,
  // another exchange or the run's end.
  void Consumed(core::Result<PurposeOutcome> outcome);
  // Finishes the run (err its failure) and stores the final answer.
  void Finish(const std::optional<core::Error>& err);
  // Releases the registration and reports the result.
  void End(core::Result<std::string> result);
};

// Failures fall into three stages. Before the record exists, End just reports them. When
// registration is refused, the stored record must be closed but no event is published. After
// registration, State::Finish stores and announces the end, and End then calls release.
void RunDriver::AgentRun::Start(RunDriver& owner, const core::Context& ctx) {
  driver = &owner;
  // Checked before anything is written, so a request with a wrong or empty kind leaves no run
  // record behind.
  if (request.run_kind != "task_planning" && request.run_kind != "task_execution") {
    return End(core::Fail(
        core::Error::Wrap("Task Agent Run kind 非法 " + core::Quote(request.run_kind), store::ErrInvalidState)));
  }
  auto built = s.runtime.BuildPurposeRuntimeWithSkills(ctx, request.conversation.id, request.agent_id, request.run_kind,
                                                       request.planning_skills, {request.runtime_purpose});
  if (!built) return End(core::Fail(built.error()));
  rt = *built;

  run.id = "run-" + core::NewUUID();
  run.project_id = request.project.id;
  run.conversation_id = request.conversation.id;
  run.workflow_id = request.workflow.id;
  run.task_id = request.task.id;
  run.source_interaction_id = request.answer ? request.answer->id : "";
  run.kind = request.run_kind;
  run.context_id = request.task.context_id;
  run.agent_id = request.agent_id;
  run.agent_name = rt->profile ? rt->profile->name : "";
  run.provider = rt->model_resolution.provider;
  run.endpoint = rt->model_resolution.resolved_endpoint;
  run.model = rt->model_resolution.resolved_model;
  run.trace_id = core::NewUUID();
  run.status = "running";
  run.started_at = s.clock.Now();
  run.updated_at = run.started_at;
  // The record is stored as "running" before the registration, since the registration publishes
  // run.started with this run and later steps update the row by its id.
  if (auto created = s.runs.CreateRunSession(run); !created) return End(core::Fail(created.error()));

  auto registration = driver->RegisterPurposeRun(ctx, run, rt);
  if (!registration) {
    // The run never started: nothing to announce, but it must not stay running.
    (void)s.runs.FinishRunSession(run.id, {}, "failed", registration.error().Message(), s.clock.Now());
    return End(core::Fail(registration.error()));
  }
  // From here on End has a registration to let go of. Until this line release is empty, which End
  // tests for. The registration's context replaces the caller's, as it carries the tool scope and
  // is cancelled by the release.
  release = std::move(registration->release);
  run_ctx = registration->ctx;

  execution.user_id = request.project.owner_id;
  execution.project = request.project;
  execution.conversation = request.conversation;
  execution.workflow = request.workflow;
  execution.task = request.task;
  execution.run = run;

  // The prompt is stored before the history is loaded, so that the history read below can already
  // contain it. Compact runs store it as well, although they do not load the history.
  auto prompt_id = s.context.AppendTaskMessage(request.agent_id, kernel::UserMessage(request.prompt), execution);
  // Finish returns a failure whenever it is given one, so .error() can be taken here directly. If
  // the store also refuses the end, the caller gets both errors joined.
  if (!prompt_id) return End(core::Fail(s.Finish(*rt, run, prompt_id.error()).error()));

  if (run_driver_helpers::IsCompactDecisionPurpose(request.runtime_purpose)) {
    messages.push_back(kernel::UserMessage(request.prompt));
  } else {
    auto history = s.context.LoadTaskContext(execution);
    if (!history) return End(core::Fail(s.Finish(*rt, run, history.error()).error()));
    messages = std::move(*history);
    // Returns a new context, which must replace run_ctx before Exchange, because the runner is
    // only given that one. It is tied to the id of the prompt just stored.
    auto persisted = s.context.WithTaskSummaryPersistence(run_ctx, *prompt_id, execution);
    if (!persisted) return End(core::Fail(s.Finish(*rt, run, persisted.error()).error()));
    run_ctx = *persisted;
  }

  // The bound on exchanges in Consumed. Without a profile it is 1: the first answer is reviewed,
  // and a refusal ends the run with no correction.
  max_turns = rt->profile ? rt->profile->limits.max_turns : 1;
  Exchange();
}

// Failures to start go to Consumed like any other outcome, so the run still passes the question
// check and is finished and released in one place. The messages are not moved from, since a
// correction appends to them and sends them again.
void RunDriver::AgentRun::Exchange() {
  if (!rt->runner) return Consumed(core::Fail(std::string(kPurposeStreamMissing)));
  auto started = rt->runner->RunMessages(run_ctx, messages, runner::RunOptions{run.id, run.trace_id});
  if (!started) return Consumed(core::Fail(started.error()));
  // The callback owns a reference to this object. StartTaskAgent drops its own when Start returns,
  // so without this copy the run would be destroyed while the agent's events are still arriving.
  std::shared_ptr<AgentRun> self = shared_from_this();
  DrainPurposeStream(run_ctx, s.runtime.Publisher(), s.runtime.Approvals(), *rt, run, std::move(*started),
                     [self](core::Result<PurposeStreamResult> outcome) {
                       if (!outcome) return self->Consumed(core::Fail(std::move(outcome).error()));
                       self->Consumed(PurposeOutcome{std::move(outcome->text), std::move(outcome->tool_failure)});
                     });
}

void RunDriver::AgentRun::Consumed(core::Result<PurposeOutcome> outcome) {
  // The question is looked for before the outcome is read. An agent that asked and whose stream
  // then broke still leaves the run waiting for the user instead of failing it.
  auto pending = s.interactions.GetPendingInteractionByRunID(run.id);
  if (pending) {
    if (auto waiting = driver->WaitForQuestion(*rt, run); !waiting) {
      return End(core::Fail(s.Finish(*rt, run, waiting.error()).error()));
    }
    // The run is not finished here: its record stays in the store for the question's close, while
    // End gives up the registration. The caller learns of the wait through this error.
    return End(core::Fail(workflow::ErrTaskWaitingInput));
  }
  // Only "not found" means that there is no pending question. Any other error leaves this unknown,
  // so the run fails rather than have its answer accepted.
  if (!core::Is(pending.error(), store::ErrNotFound))
    return End(core::Fail(s.Finish(*rt, run, pending.error()).error()));
  // The user answered (or cancelled) before the run could wait: the run
  // ends here, and its question continues the task in a run of its own.
  auto closed = RunQuestionClosed(s.interactions, run.id);
  if (!closed) return End(core::Fail(s.Finish(*rt, run, closed.error()).error()));
  if (*closed) {
    // The run itself is stored as completed, yet the caller still gets ErrTaskWaitingInput,
    // because the text of a run that asked is not an answer to the request.
    if (auto finished = s.Finish(*rt, run, std::nullopt); !finished) return End(core::Fail(finished.error()));
    return End(core::Fail(workflow::ErrTaskWaitingInput));
  }

  if (!outcome) return Finish(outcome.error());
  text = outcome->text;
  // An empty reviewer list and an empty function in the first place both mean that the answer is
  // accepted unchecked.
  if (request.reviewers.empty() || !request.reviewers.front()) return Finish(std::nullopt);
  auto review = request.reviewers.front()(text);
  if (review) return Finish(std::nullopt);

  const std::string key = review.error().Message();
  // Compares with all earlier refusals, not just the last one: refusals A, B, A end the run at the
  // third answer. This test comes before the turn limit, so a repeated refusal in the last turn is
  // reported as a repetition.
  if (!refusals.insert(key).second) {
    return Finish(core::Error::Wrap("Task Planning 重复产生相同非法结构", review.error()));
  }
  // With max_turns 1 the first refusal gives 0 + 1 >= 1 and ends the run. With max_turns 3 two
  // corrections are possible, and a third refusal with a new text fails here at 2 + 1 >= 3.
  if (exchange + 1 >= max_turns) {
    return Finish(core::Error::Wrap("Task Planning 达到 Agent Profile max_turns 后仍未通过契约校验", review.error()));
  }
  ++exchange;
  // The refused answer goes in before the correction, so that the agent sees what the correction
  // speaks of. Neither goes through AppendTaskMessage, which keeps failed attempts out of the
  // task's stored history.
  messages.push_back(kernel::AssistantMessage(text));
  messages.push_back(kernel::UserMessage(run_driver_helpers::IsRobotDecisionPurpose(request.runtime_purpose)
                                             ? RobotDecisionCorrectionPrompt(key)
                                             : TaskPlanningCorrectionPrompt(key)));
  Exchange();
}

void RunDriver::AgentRun::Finish(const std::optional<core::Error>& err) {
  execution.run = run;
  // This returns early for every run with an error, so the code below stores an answer only for a
  // run that ended as completed.
  if (auto finished = s.Finish(*rt, run, err); !finished) return End(core::Fail(finished.error()));
  auto answer = s.context.AppendTaskMessage(request.agent_id, kernel::AssistantMessage(text), execution);
  if (!answer) return End(core::Fail(answer.error()));
  End(text);
}

// Every way through a run must lead here exactly once. Registration goes first, so done can start
// another run on the same context without being refused by this one. Both functions are taken out
// of their members before the call, which drops what they captured once they return.
void RunDriver::AgentRun::End(core::Result<std::string> result) {
  if (release) std::exchange(release, nullptr)();
  std::exchange(done, nullptr)(std::move(result));
}

void RunDriver::StartTaskAgent(const core::Context& ctx, TaskAgentRun request, TaskAgentDone done) {
  // Nothing else keeps the object: a run that ends inside Start is destroyed with this statement,
  // and one that goes on lives through the callback made in Exchange.
  std::make_shared<AgentRun>(*state_, std::move(request), std::move(done))->Start(*this, ctx);
}

core::Result<std::string> RunDriver::RunTaskAgent(const core::Context& ctx, const TaskAgentRun& request) {
  // The blocking form is the asynchronous one with a wait around it, so both take the same path.
  // The request is copied because StartTaskAgent keeps its own.
  return AwaitEnd<std::string>([&](auto done) { StartTaskAgent(ctx, request, std::move(done)); });
}

core::Result<store::RunSession> RunDriver::PreparePurposeRun(const store::RunSession& run,
                                                             const runtime::SessionRuntime& runtime) {
  // A trace id that the run already has is kept, so its existing trace goes on; only a run without
  // one gets a new id.
  const std::string trace_id = run.trace_id.empty() ? core::NewUUID() : run.trace_id;
  const runtime::ModelResolution& model = runtime.model_resolution;
  return state_->runs.UpdateRunExecutionMetadata(run.id, model.provider, model.resolved_endpoint, model.resolved_model,
                                                 trace_id, state_->clock.Now());
}

// Collects everything the tools need into the scope first and claims the context last, so a
// failure on the way leaves no entry to remove. Each failure after WithCancel calls cancel to free
// the derived context.
core::Result<PurposeRegistration> RunDriver::RegisterPurposeRun(const core::Context& parent,
                                                                const store::RunSession& run,
                                                                std::shared_ptr<const runtime::SessionRuntime> rt) {
  State& s = *state_;
  // Active runs are kept per context, so a run without one could not be held apart from others and
  // is refused before any read.
  if (run.context_id.empty()) return core::Fail(store::ErrInvalidState);
  auto made = core::Context::WithCancel(parent);
  core::Context run_ctx = std::move(made.first);
  core::CancelFunc cancel = std::move(made.second);

  std::optional<store::Project> project;
  store::SessionExecutionPolicy policy;
  bool robot_progress = false;
  tool::ExecutionScope scope;
  {
    // The reads wait for the disk once, before the run is announced.
    store::DeferredSync synced;
    auto read = s.projects.GetProject(run.project_id);
    if (!read) {
      cancel();
      return core::Fail(read.error());
    }
    project = std::move(*read);
    // Only the project is required. If the policy cannot be read, the default-constructed one
    // stays; if the task or its subtasks cannot be read, their scope fields stay empty and the
    // registration goes on.
    if (auto stored = s.session_settings.GetSessionExecutionPolicy(run.conversation_id)) policy = *stored;

    if (!run.task_id.empty()) {
      if (auto task = s.workflows.GetTask(run.task_id)) {
        robot_progress = task->required_role == "robot";
        scope.robot_id = run_driver_helpers::TaskRobotID(*task);
      }
      if (auto subtasks = s.workflows.ListSubTasks(run.task_id)) {
        for (const store::SubTask& subtask : *subtasks) {
          // The first subtask with status "running" in the order of the list names the scope's
          // subtask; if none is running the field stays empty.
          if (subtask.status == "running") {
            scope.subtask_id = subtask.id;
            break;
          }
        }
      }
    }
  }
  scope.run_kind = run.kind;
  scope.run_id = run.id;
  scope.agent_id = run.agent_id;
  scope.workflow_id = run.workflow_id;
  scope.task_id = run.task_id;
  scope.session_id = run.conversation_id;
  scope.project_id = project->id;
  scope.owner_id = project->owner_id;
  scope.workspace_root = project->workspace_root;
  if (auto skills = s.runtime.SkillStore()) scope.skills_root = skills->Dir();
  scope.execution_mode = policy.mode;
  // Two separate values: what the session's policy has switched on and what the service permits at
  // all. They are handed on side by side and not combined here.
  scope.host_execution_enabled = policy.host_execution_enabled;
  scope.host_execution_allowed = s.runtime.HostExecutionIsAllowed();
  core::Context scoped = tool::WithExecutionScope(run_ctx, std::move(scope));

  // Lets others wait until the run has let go. The promise is shared because the release closure
  // is stored in a std::function, which needs copyable captures.
  auto ended = std::make_shared<std::promise<void>>();
  runtime::ActiveRun active;
  active.user_id = project->owner_id;
  active.project_id = project->id;
  active.session_id = run.conversation_id;
  active.context_id = run.context_id;
  active.run_id = run.id;
  active.runtime = rt;
  active.cancel = cancel;
  active.done = ended->get_future().share();
  // This decides which of two runs gets the context. run.started is published only after it
  // succeeds, so a refused run is never announced as started.
  if (!s.runtime.Sessions().TryRegister(std::move(active))) {
    cancel();
    return core::Fail(core::Error::Wrap("Context 已有活动 Run", store::ErrInvalidState));
  }
  s.runtime.Publisher().PublishRunState(rt.get(), runtime::kEventRunStarted, run);

  std::shared_ptr<PurposeProgress> progress;
  // Only tasks of role "robot" get a progress object. It is put in the context for the stream's
  // consumer and also kept by the release, which closes it; for other tasks the release passes
  // null.
  if (robot_progress) {
    progress = std::make_shared<PurposeProgress>();
    progress->metadata.reasoning_visibility = rt->profile ? rt->profile->reasoning_visibility : "";
    scoped = WithPurposeProgress(scoped, progress);
  }

  auto once = std::make_shared<std::once_flag>();
  State* state = state_.get();
  PurposeRegistration out;
  out.ctx = scoped;
  out.release = [state, once, progress, rt, run, cancel, ended] {
    // A second set_value on the promise would throw, so the once flag makes repeated calls do
    // nothing, even through copies of the function, as they share the flag.
    std::call_once(*once, [&] {
      ProgressSink sink{state->runs, state->conversations, state->runtime.Publisher(), state->clock, state->logger};
      // Progress is closed while the run is still registered. Then the context is cancelled,
      // waiters are woken, and the entry is removed last, under the run's id as well as its
      // context.
      FinishPurposeProgress(sink, *rt, run, progress.get());
      cancel();
      ended->set_value();
      state->runtime.Sessions().Unregister(run.context_id, run.id, run.conversation_id);
    });
  };
  return out;
}

// The blocking counterpart of AgentRun::Exchange for one exchange. It neither looks for a question
// nor finishes the run: both stay with the caller, as does the release of the registration.
core::Result<PurposeOutcome> RunDriver::ConsumePurposeRun(const core::Context& run_ctx,
                                                          const runtime::SessionRuntime& rt, store::RunSession& run,
                                                          std::vector<kernel::Message> messages) {
  State& s = *state_;
  if (!rt.runner) return core::Fail(std::string(kPurposeStreamMissing));
  auto started = rt.runner->RunMessages(run_ctx, std::move(messages), runner::RunOptions{run.id, run.trace_id});
  if (!started) return core::Fail(started.error());
  auto result =
      ConsumePurposeStream(run_ctx, s.runtime.Publisher(), s.runtime.Approvals(), rt, run, std::move(*started));
  if (!result) return core::Fail(result.error());
  return PurposeOutcome{std::move(result->text), std::move(result->tool_failure)};
}

core::Status RunDriver::WaitForQuestion(const runtime::SessionRuntime& rt, const store::RunSession& run) {
  State& s = *state_;
  // Moves the run only from running. If it has already left that status the store's refusal is
  // returned, and AgentRun then finishes the run with that error.
  auto waiting = s.runs.TransitionRunStatus(run.id, {std::string(store::kRunRunning)},
                                            std::string(store::kRunWaitingInput), s.clock.Now());
  if (!waiting) return core::Fail(waiting.error());
  s.runtime.Publisher().PublishRunState(&rt, "run.waiting_input", *waiting);
  // The question may have closed before the run waited: its close then
  // found no waiting run to end. Only one of the two ends it.
  auto pending = s.interactions.GetPendingInteractionByRunID(run.id);
  // Looked up again after the move, since the question was still pending before it. A lookup that
  // fails for another reason proves nothing about the question, so the run is left waiting.
  if (pending || !core::Is(pending.error(), store::ErrNotFound)) return core::Ok();
  // Naming waiting_input as the required status makes the store settle who ends the run. If the
  // question's close came first this is refused, no second event is published, and the wait still
  // counts as a success.
  auto finished = s.runs.FinishRunSession(run.id, {std::string(store::kRunWaitingInput)},
                                          std::string(store::kRunCompleted), "", s.clock.Now());
  if (finished) s.runtime.Publisher().PublishRunState(&rt, MapRunEventType(store::kRunCompleted), *finished);
  return core::Ok();
}

TaskAgentRun TaskAgentRunOf(const store::Project& project, const store::ChatSession& conversation,
                            const store::Workflow& workflow, const store::Task& task,
                            const std::optional<store::Interaction>& answer) {
  // Start refuses a request whose run_kind is neither of its two kinds, and this leaves the field
  // empty, so the caller must set it before the run is started.
  TaskAgentRun run;
  run.project = project;
  run.conversation = conversation;
  run.workflow = workflow;
  run.task = task;
  run.agent_id = task.assigned_agent_id;
  run.answer = answer;
  return run;
}

}  // namespace talveron::agent::tasks
