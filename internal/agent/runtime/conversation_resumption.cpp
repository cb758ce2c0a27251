/*
 * Starts a follow-up agent run once a user has answered or cancelled an agent's question. Resume
 * first looks for a run that already has the interaction as its source, then checks the asking
 * run, the project and the stored payload, and only then spawns a task that hands the composed
 * message to the runtime. Meanwhile the caller polls the store until the new run appears. The task
 * reports its outcome through a shared result, so a handling that fails early also ends the wait.
 */
#include "internal/agent/runtime/conversation_resumption.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/runtime/service.h"
#include "internal/store/errors.h"
#include "internal/store/projects.h"
#include "internal/store/runs.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"

namespace talveron::agent::runtime {

namespace {

// Longest pause between two store lookups in Resume; a finished handling ends the pause sooner.
constexpr auto kResumptionPoll = std::chrono::milliseconds(10);

// The outcome of one message handling, delivered once.
struct HandlingResult {
  core::Mutex mu;
  core::CondVar done;
  std::optional<core::Status> status;
};

}  // namespace

std::string ConversationResumptionMessage(const std::string& question, const store::Interaction& interaction) {
  const std::string result = interaction.status == store::kInteractionCancelled
                                 ? std::string("用户取消了本次询问，没有提供答案")
                                 : "用户回答：" + interaction.reply;
  return "你之前提出的结构化问题已经结束。\n问题：" + question + "\n结果：" + result +
         "\n请结合原Conversation上下文继续当前工作；取消不等于停止Workflow，也不能臆造答案。";
}

core::Status ConversationResumption::Resume(const core::Context& ctx, const store::Interaction& interaction) {
  if (!interaction.workflow_id.empty() || !interaction.task_id.empty() || interaction.run_id.empty()) {
    return core::Fail(store::ErrInvalidState);
  }
  store::Runs& runs = runs_;
  if (auto existing = runs.GetRunSessionBySourceInteraction(interaction.id)) {
    const std::string& status = existing->status;
    if (status == "queued" || status == "running" || status == "waiting_input" || status == "completed") {
      return core::Ok();
    }
    // Any status not listed above lands here, so a new kind of active status has to be added to
    // that list.
    return core::Fail(store::ErrContinuationInterrupted);
  } else if (!core::Is(existing.error(), store::ErrNotFound)) {
    return core::Fail(existing.error());
  }
  // The asking run must match the interaction in project and conversation; a failed lookup also
  // ends as ErrInvalidState, whatever its cause.
  auto source = runs.GetRunSession(interaction.run_id);
  if (!source || source->kind != "conversation" || source->project_id != interaction.project_id ||
      source->conversation_id != interaction.session_id) {
    return core::Fail(store::ErrInvalidState);
  }
  auto project = projects_.GetProject(interaction.project_id);
  if (!project) return core::Fail(project.error());
  auto payload = core::Parse(interaction.payload);
  if (!payload || !payload->is_object()) {
    core::Error cause = payload ? core::Error::New("问题不是对象") : payload.error();
    return core::Fail(core::Error::Wrap("读取 Interaction 问题失败", cause));
  }
  std::string question, mode;
  if (payload->contains("prompt") && (*payload)["prompt"].is_string()) question = (*payload)["prompt"];
  if (payload->contains("interaction_mode") && (*payload)["interaction_mode"].is_string()) {
    mode = (*payload)["interaction_mode"];
  }
  if (mode.empty()) mode = "collaboration";

  // Shared ownership, because Resume can return while the task is still running and has yet to
  // write its status.
  auto result = std::make_shared<HandlingResult>();
  const std::string message = ConversationResumptionMessage(question, interaction);
  tasks_.Spawn([this, result, message, mode, user = project->owner_id, session = interaction.session_id,
                source_interaction = interaction.id, agent = source->agent_id] {
    // The background context lets the handling go on after the caller's ctx ends; ctx limits only
    // the wait below.
    app::ChatOutcome outcome = runtime_.HandleMessageInternal(core::Context::Background(), user, session, message, {},
                                                              "", "", mode, source_interaction, {agent});
    core::MutexLock lock(result->mu);
    result->status = outcome.error ? core::Status(core::Fail(*outcome.error)) : core::Ok();
    result->done.NotifyAll();
  });

  for (;;) {
    // The store is read first in each round, so a run found there means success even if ctx has
    // ended or the handling has already failed.
    auto created = runs.GetRunSessionBySourceInteraction(interaction.id);
    if (created) return core::Ok();
    if (!core::Is(created.error(), store::ErrNotFound)) return core::Fail(created.error());
    if (auto err = ctx.Err()) return core::Fail(*err);
    core::MutexLock lock(result->mu);
    if (result->done.WaitFor(lock, kResumptionPoll,
                             [&]() REQUIRES(result->mu) { return result->status.has_value(); })) {
      return *result->status;
    }
  }
}

}  // namespace talveron::agent::runtime
