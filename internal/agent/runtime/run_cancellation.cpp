/*
 * Cancels conversation runs on request, on eviction and at shutdown, and settles at start-up the
 * runs that were left unfinished. A cancellation moves the stored status to "cancelling",
 * publishes that, then cancels the run context and asks the robots to stop. CancelRunByID()
 * reports a failure to its caller, while CancelActiveRun(), used by eviction and shutdown, logs it
 * and goes on. The session table tells which runs belong to this process, and waiting for an end
 * goes through it too.
 */
#include "internal/agent/runtime/run_cancellation.h"

#include <string>
#include <vector>

#include "internal/agent/runtime/direct_robot.h"
#include "internal/agent/runtime/errors.h"
#include "internal/agent/runtime/service.h"
#include "internal/interaction/service.h"
#include "internal/store/errors.h"
#include "internal/store/project_access.h"
#include "internal/store/runs.h"
#include "pkg/core/text.h"

namespace talveron::agent::runtime {

namespace {

// The statuses from which a run may be moved to "cancelling".
const std::vector<std::string>& CancellableStatuses() {
  // "cancelling" is not in the list, so a second cancellation of the same run is refused by the
  // transition. The list is built once, on first use.
  static const std::vector<std::string> statuses = {std::string(store::kRunQueued), std::string(store::kRunRunning),
                                                    std::string(store::kRunWaitingInput)};
  return statuses;
}

std::string LeaderContext(const std::string& session_id) {
  return std::string(store::kLeaderContextPrefix) + session_id;
}

}  // namespace

core::Status Service::CancelRun(const core::Context& ctx, const std::string& user_id, const std::string& session_id) {
  auto session = deps_.store.conversations->GetChatSession(session_id);
  if (!session) {
    if (core::Is(session.error(), store::ErrNotFound)) return core::Fail(ErrSessionNotFound);
    return core::Fail(session.error());
  }
  // Another user's conversation gets the same error as a missing one, so a caller cannot tell the
  // two apart.
  if (session->user_id != user_id) return core::Fail(ErrSessionNotFound);
  auto active = sessions_.Find(LeaderContext(session_id));
  if (!active) return core::Ok();  // nothing runs: nothing to stop
  return CancelRunByID(ctx, user_id, active->project_id, active->run_id);
}

core::Status Service::CancelRunByID(const core::Context&, const std::string& user_id, const std::string& project_id,
                                    const std::string& run_id) {
  store::Runs& runs = *deps_.store.runs;
  auto run = runs.GetRunSession(run_id);
  if (!run) return core::Fail(run.error());
  if (run->project_id != project_id) return core::Fail(store::ErrNotFound);
  if (!deps_.store.project_access->ProjectOwnedByUser(user_id, project_id)) {
    return core::Fail(store::ErrNotFound);
  }

  auto active = sessions_.Find(run->context_id);
  // The run id must match too: a leftover run shares the context id of its conversation with the
  // run that is active now, and without this check cancelling the old one would stop the new one.
  if (!active || active->run_id != run->id || active->user_id != user_id || active->project_id != project_id) {
    // A run of another process, or one left from before a restart, is
    // never changed here.
    return core::Fail(core::Error::Wrap("Run 当前不在本进程执行", store::ErrInvalidState));
  }

  // The status is stored before the context is cancelled. If the transition is refused, the
  // function returns here and the run goes on undisturbed.
  auto cancelling =
      runs.TransitionRunStatus(run->id, CancellableStatuses(), std::string(store::kRunCancelling), clock_.Now());
  if (!cancelling) return core::Fail(cancelling.error());
  publisher_.PublishRunState(active->runtime.get(), kEventRunCancelling, *cancelling);
  active->cancel();

  if (deps_.direct_robot != nullptr && run->kind == store::kRunKindConversation) {
    // By now the run is already cancelled, so a failing robot stop changes the result but not the
    // cancellation. The background context keeps the stop independent of the caller's.
    return deps_.direct_robot->StopDirectRun(core::Context::Background(), run->id);
  }
  return core::Ok();
}

void Service::CancelActiveRun(const ActiveRun& active) {
  auto cancelling = deps_.store.runs->TransitionRunStatus(active.run_id, CancellableStatuses(),
                                                          std::string(store::kRunCancelling), clock_.Now());
  if (cancelling) {
    // A run that is already cancelling, has ended or is gone is expected here and passes without a
    // warning.
    publisher_.PublishRunState(active.runtime.get(), kEventRunCancelling, *cancelling);
  } else if (!core::Is(cancelling.error(), store::ErrInvalidState) &&
             !core::Is(cancelling.error(), store::ErrNotFound)) {
    deps_.logger.Warn("Run 进入 cancelling 失败", {{"error", cancelling.error()}, {"run_id", active.run_id}});
  }
  // Reached whatever became of the transition, since eviction and shutdown need the run to stop
  // even when its status could not be written.
  active.cancel();
  if (deps_.direct_robot != nullptr) {
    if (auto stopped = deps_.direct_robot->StopDirectRun(core::Context::Background(), active.run_id); !stopped) {
      deps_.logger.Warn("停止对话 Robot 请求失败", {{"error", stopped.error()}, {"run_id", active.run_id}});
    }
  }
}

core::Status Service::EvictSession(const core::Context& ctx, const std::string& session_id) {
  const std::string context_id = LeaderContext(session_id);
  sessions_.Evict(session_id);
  auto active = sessions_.Find(context_id);

  if (active) CancelActiveRun(*active);
  // Uses a background context, so the open questions are withdrawn even when the caller has
  // already given up; ctx limits only the wait below.
  if (deps_.interactions != nullptr) {
    // Also wakes a run that waits for an approval in this conversation.
    if (auto cancelled = deps_.interactions->CancelSession(core::Context::Background(), session_id); !cancelled) {
      deps_.logger.Warn("取消会话待应答交互失败", {{"error", cancelled.error()}, {"session_id", session_id}});
    }
  }
  if (!active) return core::Ok();
  if (!sessions_.WaitEnded(context_id, active->run_id, ctx.StopToken())) {
    // The wait ended without the run ending. The context's own error is the cause, with
    // ErrCanceled as the fallback when it has none.
    core::Error cause = ctx.Err().value_or(core::ErrCanceled);
    return core::Fail(core::Error::Wrap("等待会话运行结束", cause));
  }
  return core::Ok();
}

core::Status Service::RecoverInterruptedRuns(core::Time now) {
  store::Runs& runs = *deps_.store.runs;
  auto listed = runs.ListRunSessions({}, 0, 0);
  if (!listed) return core::Fail(listed.error());
  std::vector<std::string> kept;
  // The unfinished ids are noted before MarkInterruptedRuns(), because afterwards these runs could
  // not be told from ones that failed or were cancelled long ago.
  for (const auto& run : listed->runs) {
    if (store::IsActiveRunStatus(run.status)) kept.push_back(run.id);
  }

  auto settled = runs.MarkInterruptedRuns(now);
  if (!settled) return core::Fail(settled.error());

  for (const auto& run_id : kept) {
    auto run = deps_.read_run(run_id);
    if (!run)
      return core::Fail(core::Error::Wrap("读取重启收敛后的 Run " + core::Quote(run_id) + " 失败", run.error()));
    // No session runtime: the events carry no agent role.
    if (run->status == store::kRunFailed) {
      publisher_.PublishRunState(nullptr, kEventRunFailed, *run);
    } else if (run->status == store::kRunCancelled) {
      publisher_.PublishRunState(nullptr, kEventRunCancelled, *run);
    }
  }
  if (settled->failed > 0 || settled->cancelled > 0) {
    deps_.logger.Warn("Server 启动时已收敛中断 Run", {{"failed", settled->failed}, {"cancelled", settled->cancelled}});
  }
  return core::Ok();
}

void Service::Shutdown(core::Duration limit) {
  const std::vector<ActiveRun> active = sessions_.ActiveRuns();
  // All runs are cancelled before the first wait, so they wind down side by side.
  for (const auto& run : active) CancelActiveRun(run);
  // One deadline serves all waits: with a limit of 5 s, a first run that takes 3 s leaves 2 s for
  // the rest.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  for (const auto& run : active) {
    if (!sessions_.WaitEnded(run.context_id, run.run_id, std::stop_token(), deadline)) {
      deps_.logger.Warn("等待 Agent Run 停止超时", {{"run_id", run.run_id}});
      // The deadline has passed, so the remaining runs would get no time either; just this one is
      // logged.
      return;
    }
  }
}

}  // namespace talveron::agent::runtime
