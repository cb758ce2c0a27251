// The leader's summary of an ended workflow: one leader run of its own in
// the workflow's conversation, given the workflow's facts as JSON after the
// conversation's history, whose answer is stored as an assistant message
// marked as the workflow's summary.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/agent/kernel/message.h"
#include "internal/agent/kernel/message_json.h"
#include "internal/agent/runtime/conversation_context.h"
#include "internal/agent/runtime/run_events.h"
#include "internal/agent/runtime/run_metadata.h"
#include "internal/agent/runtime/service.h"
#include "internal/agent/tasks/run_driver.h"
#include "internal/agent/tasks/task_runs.h"
#include "internal/store/conversations.h"
#include "internal/store/errors.h"
#include "internal/store/projects.h"
#include "internal/store/runs.h"
#include "internal/store/workflows.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/task_group.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::agent::tasks {
namespace {

// Put before the workflow id to form the run's context_id, so workflow "wf-7" gets
// "workflow-summary:wf-7", a context apart from those of its tasks ("task:...").
constexpr std::string_view kSummaryContextPrefix = "workflow-summary:";
constexpr std::string_view kSummaryPromptHead = "下面是已经进入终态的 Workflow 结构化事实：\n";
constexpr std::string_view kSummaryPromptTail =
    "\n请在原对话中向用户简洁汇总：目标是否达成、每个 Task 的真实结果、失败或停止的原因，"
    "以及手头已有的证据引用；缺失的信息不要猜测。";

// Gate of ResumeWorkflowTerminal: a workflow in any status but these three is refused with
// ErrInvalidState before anything is looked up or started.
bool IsTerminalWorkflowStatus(std::string_view status) {
  return status == "completed" || status == "failed" || status == "stopped";
}

// What the caller of ResumeWorkflowTerminal waits for: the summary run on
// record, or the summary task's result, whichever comes first. Shared with
// the summary task, which goes on after the caller returned.
class SummaryStart {
 public:
  // The flag is never reset, so a Wait that begins after this call still returns at once.
  void OnRecord() EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    on_record_ = true;
    cv_.NotifyAll();
  }
  void Deliver(core::Status result) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    // The first result stays; a later one is dropped.
    if (!result_) result_ = std::move(result);
    cv_.NotifyAll();
  }
  // Wakes the waiter to look at its context.
  void Poke() EXCLUDES(mu_) {
    // Taking the lock keeps the wake-up from falling between the waiter's check of ctx.Done() and
    // its going to sleep, where it would be lost.
    core::MutexLock lock(mu_);
    cv_.NotifyAll();
  }

  // Success once the run is on record; the task's result when it ended
  // first; the context's error when ctx ends first.
  core::Status Wait(const core::Context& ctx) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return on_record_ || result_.has_value() || ctx.Done(); });
    // Checked before result_: once the run is on record the caller gets success, even if the task
    // has already delivered an error by the time the waiter wakes.
    if (on_record_) return core::Ok();
    if (result_) return *result_;
    return core::Fail(ctx.Err().value_or(core::ErrCanceled));
  }

 private:
  core::Mutex mu_;
  core::CondVar cv_;
  bool on_record_ GUARDED_BY(mu_) = false;
  std::optional<core::Status> result_ GUARDED_BY(mu_);
};

// What the summary run needs of TaskRuns.
struct SummaryDeps {
  // References, not copies: the summary task uses these objects after ResumeWorkflowTerminal has
  // returned, so they must outlive it. WaitSummaries gives the point after which the tasks spawned
  // so far no longer touch them.
  runtime::Service& runtime;
  store::Runs& runs;
  store::Conversations& conversations;
  RunDriver& driver;
  const core::Clock& clock;
  log::Logger logger;
};

std::string SummaryPrompt(const store::WorkflowView& view) {
  return std::string(kSummaryPromptHead) + core::Marshal(store::ToJson(view)) + std::string(kSummaryPromptTail);
}

// The summary run itself; start.OnRecord() once its record exists.
core::Status RunWorkflowTerminalSummary(const SummaryDeps& deps, const core::Context& ctx,
                                        const store::Project& project, const store::ChatSession& conversation,
                                        const store::WorkflowView& view, SummaryStart& start) {
  const std::string leader_id = deps.runtime.Sessions().LeaderID();
  // Built before the run record is created, so a failure here leaves no record behind and a later
  // ResumeWorkflowTerminal can try again.
  auto built =
      deps.runtime.BuildPurposeRuntime(ctx, conversation.id, leader_id, std::string(store::kRunKindConversation),
                                       {std::string(runtime::kModeWorkflowSummary)});
  if (!built) return core::Fail(built.error());
  std::shared_ptr<const runtime::SessionRuntime> summary_runtime = *built;
  const runtime::ModelResolution& model = summary_runtime->model_resolution;

  const core::Time now = deps.clock.Now();
  store::RunSession run;
  run.id = core::NewID("run-");
  run.project_id = project.id;
  run.conversation_id = conversation.id;
  run.workflow_id = view.workflow.id;
  run.kind = std::string(store::kRunKindConversation);
  run.context_id = std::string(kSummaryContextPrefix) + view.workflow.id;
  run.agent_id = leader_id;
  run.agent_name = summary_runtime->profile != nullptr ? summary_runtime->profile->name : "";
  run.provider = model.provider;
  run.endpoint = model.resolved_endpoint;
  run.model = model.resolved_model;
  run.trace_id = core::NewUUID();
  // Stored as running from the start; this run has no queued stage.
  run.status = std::string(store::kRunRunning);
  run.started_at = now;
  run.updated_at = now;
  // The lookup in ResumeWorkflowTerminal and this insert are not one step, so two calls can both
  // find no summary and both come here. When the insert fails but a summary run now exists, the
  // result is success without OnRecord, and the waiter is released by Deliver instead.
  if (auto created = deps.runs.CreateRunSession(run); !created) {
    // Another summary of the workflow got there first.
    if (deps.runs.GetWorkflowSummaryRun(view.workflow.id)) return core::Ok();
    return core::Fail(created.error());
  }
  start.OnRecord();

  auto registered = deps.driver.RegisterPurposeRun(ctx, run, summary_runtime);
  if (!registered) {
    // The record already says running, so it is closed as failed here. A failure to close it is
    // only logged, and the registration error is what the task returns.
    auto finished = deps.runs.FinishRunSession(run.id, {}, std::string(store::kRunFailed), registered.error().Message(),
                                               deps.clock.Now());
    if (!finished) {
      deps.logger.Warn("Workflow 总结 Run 收尾失败", {{"error", finished.error()}, {"run_id", run.id}});
    }
    return core::Fail(registered.error());
  }
  // Calls the driver's release when the function is left by any return below, so it comes after
  // the final status, the message and the events on the successful path.
  struct Release {
    std::function<void()> fn;
    ~Release() {
      if (fn) fn();
    }
  } release{std::move(registered->release)};
  const core::Context& run_ctx = registered->ctx;

  auto history = deps.runtime.Context().LoadContextHistory(conversation.id, summary_runtime->supports_vision, "");
  if (!history) return core::Fail(history.error());
  std::vector<kernel::Message> messages = std::move(history->messages);
  // The facts go last, after the history, as a user message for this model call only; the function
  // stores just the assistant's answer in the conversation.
  messages.push_back(kernel::UserMessage(SummaryPrompt(view)));

  auto outcome = deps.driver.ConsumePurposeRun(run_ctx, *summary_runtime, run, std::move(messages));
  std::string status(store::kRunCompleted);
  std::string error_text;
  if (!outcome) {
    // Either sign is enough: an error of another kind still counts as cancelled when the run's
    // context has ended by then.
    const bool cancelled = core::Is(outcome.error(), core::ErrCanceled) || run_ctx.Done();
    status = cancelled ? std::string(store::kRunCancelled) : std::string(store::kRunFailed);
    error_text = outcome.error().Message();
  }
  auto finished = deps.runs.FinishRunSession(run.id, {}, status, error_text, deps.clock.Now());
  // The event carries the record as FinishRunSession returned it, so no final state is announced
  // that was not stored.
  if (finished) {
    deps.runtime.Publisher().PublishRunState(summary_runtime.get(), MapRunEventType(status), *finished);
  }
  if (!outcome || !finished) {
    std::vector<core::Error> errors;
    if (!outcome) errors.push_back(outcome.error());
    if (!finished) errors.push_back(finished.error());
    // A single error is passed on unchanged; Join is used only when both the run and its closing
    // failed.
    return core::Fail(errors.size() == 1 ? errors[0] : core::Error::Join(std::move(errors)));
  }
  const std::string& text = outcome->text;

  core::Json metadata = core::Json::object();
  metadata["message_kind"] = "workflow_summary";
  metadata["workflow_id"] = view.workflow.id;
  // The workflow's status, not the run's: a successful summary of a failed workflow has "failed"
  // here while its run is "completed".
  metadata["status"] = view.workflow.status;
  store::ChatMessage message;
  message.id = store::NewChatMessageID();
  message.session_id = conversation.id;
  message.agent_id = run.agent_id;
  message.run_id = run.id;
  message.trace_id = run.trace_id;
  message.provider = run.provider;
  message.endpoint = run.endpoint;
  message.model = run.model;
  message.message = kernel::MessageToJson(kernel::AssistantMessage(text));
  message.metadata = core::Marshal(metadata);
  message.created_at = deps.clock.Now();
  if (auto appended = deps.conversations.AppendChatMessage(message); !appended) {
    return core::Fail(core::Error::Wrap("保存 Workflow Leader 总结", appended.error()));
  }
  if (auto touched = deps.conversations.TouchChatSession(conversation.id, deps.clock.Now()); !touched) {
    return core::Fail(touched.error());
  }

  // Published only after the message is stored and the session touched, so a listener reacting to
  // the event can already find the message.
  runtime::MessageDonePayload done;
  done.run_id = run.id;
  done.trace_id = run.trace_id;
  done.text = text;
  deps.runtime.Publisher().Publish(*summary_runtime, runtime::kEventMessageDone, runtime::ToJson(done),
                                   runtime::EventContextFromRun(run));
  return core::Ok();
}

}  // namespace

// Starts the summary at most once per workflow and returns when its run is on record, not when the
// answer is ready. Repeated calls find the existing run, whatever its status, and return success.
core::Status TaskRuns::ResumeWorkflowTerminal(const core::Context& ctx, const store::WorkflowView& view) {
  if (!IsTerminalWorkflowStatus(view.workflow.status)) return core::Fail(store::ErrInvalidState);
  auto existing = runs_.GetWorkflowSummaryRun(view.workflow.id);
  if (existing) return core::Ok();
  // Only "not found" means there is no summary yet; any other lookup error ends the call rather
  // than risk a second run.
  if (!core::Is(existing.error(), store::ErrNotFound)) return core::Fail(existing.error());

  auto project = projects_.GetProject(view.workflow.project_id);
  if (!project) return core::Fail(project.error());
  auto conversation = conversations_.GetChatSession(view.workflow.conversation_id);
  // The failed lookup is tested first because conversation may not be dereferenced then. A
  // conversation of another project is refused in the same way.
  if (!conversation || conversation->project_id != project->id) return core::Fail(store::ErrInvalidState);

  auto start = std::make_shared<SummaryStart>();
  SummaryDeps deps{runtime_, runs_, conversations_, *driver_, clock_, deps_.logger};
  // Everything is captured by value and the run gets a background context, so the task neither
  // depends on the caller's arguments nor stops when ctx ends.
  summaries_->Spawn([deps, start, project = *project, conversation = *conversation, view] {
    start->Deliver(RunWorkflowTerminalSummary(deps, core::Context::Background(), project, conversation, view, *start));
  });
  // The condition variable does not notice ctx ending by itself; without this wake-up a cancelled
  // caller would sleep on until the run is recorded or fails.
  auto poke = ctx.OnDone([start] { start->Poke(); });
  return start->Wait(ctx);
}

// Blocks until the spawned summary tasks have ended, including those whose callers returned long
// ago.
void TaskRuns::WaitSummaries() { summaries_->Wait(); }

}  // namespace talveron::agent::tasks
