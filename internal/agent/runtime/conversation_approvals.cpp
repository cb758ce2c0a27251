/*
 * Asks the user about the interrupts of a stopped run and resumes it with the answers.
 * AwaitApproval puts the questions between two status changes, each published once the store has
 * accepted it, and Decide waits for one answer at a time in between. The decisions are keyed by
 * interrupt id and go to the runner's Resume with the run id. An error returns at once, so the run
 * keeps the status stored last.
 */
#include "internal/agent/runtime/conversation_approvals.h"

#include <cxxabi.h>

#include <any>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "internal/interaction/service.h"
#include "internal/security/approval_info.h"
#include "internal/store/runs.h"

namespace talveron::agent::runtime {

namespace {

constexpr std::string_view kNoInteractionService = "运行需要人工审批，但交互服务未配置";

// The readable C++ type of an interrupt payload, for the log.
std::string PayloadTypeName(const std::any& payload) {
  // An empty any reports void as its type, so it gets a word of its own.
  if (!payload.has_value()) return "none";
  int status = 0;
  // __cxa_demangle returns memory from malloc, hence free as the deleter. If it fails, the mangled
  // name is logged instead.
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(payload.type().name(), nullptr, nullptr, &status),
                                                  std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(payload.type().name());
}

}  // namespace

ConversationApprovals::ConversationApprovals(store::Runs& runs, interaction::Service* interactions,
                                             const RunEventPublisher& publisher, const core::Clock& clock,
                                             log::Logger logger)
    : runs_(runs), interactions_(interactions), publisher_(publisher), clock_(clock), logger_(std::move(logger)) {}

core::Result<framework::ResumeData> ConversationApprovals::Decide(
    const core::Context& ctx, const std::string& default_agent, const store::RunSession& run,
    const std::vector<runner::Interrupt>& interrupts) const {
  framework::ResumeData decisions;
  for (const auto& interrupt : interrupts) {
    // The pointer form of any_cast gives null for a wrong type or an empty payload, where the
    // value form would throw.
    const auto* info = std::any_cast<security::ApprovalInfo>(&interrupt.info);
    if (info == nullptr) {
      logger_.Warn(
          "未知中断负载，按拒绝处理",
          {{"run_id", run.id}, {"interrupt_id", interrupt.id}, {"info_type", PayloadTypeName(interrupt.info)}});
      // Refuses this interrupt alone; the loop goes on to ask about the others.
      decisions[interrupt.id] = false;
      continue;
    }
    if (interactions_ == nullptr) return core::Fail(std::string(kNoInteractionService));
    interaction::ApprovalRequest request;
    request.session_id = run.conversation_id;
    request.agent = info->agent.empty() ? default_agent : info->agent;
    request.question = info->question;
    request.risk = info->risk;
    request.run_id = run.id;
    // The checkpoint is named by the run id, the same id AwaitApproval later passes to Resume.
    request.checkpoint_id = run.id;
    auto approved = interactions_->Request(ctx, request);
    // A user's refusal is a successful result holding false. Only a failed request ends up here,
    // and the answers gathered so far are dropped with it.
    if (!approved) return core::Fail(core::Error::Wrap("等待审批应答失败", approved.error()));
    logger_.Info("审批结论", {{"run_id", run.id},
                              {"session_id", run.conversation_id},
                              {"agent", request.agent},
                              {"tool", info->tool},
                              {"approved", *approved}});
    decisions[interrupt.id] = *approved;
  }
  return decisions;
}

core::Result<ApprovalOutcome> ConversationApprovals::AwaitApproval(const core::Context& ctx,
                                                                   const SessionRuntime& runtime,
                                                                   const store::RunSession& run,
                                                                   const std::vector<runner::Interrupt>& interrupts) {
  // Checked before the status change, so a run that cannot ask stays "running".
  if (interactions_ == nullptr) return core::Fail(std::string(kNoInteractionService));
  store::Runs& runs = runs_;
  auto waiting = runs.TransitionRunStatus(run.id, {"running"}, "waiting_input", clock_.Now());
  if (!waiting) return core::Fail(waiting.error());
  publisher_.PublishRunState(&runtime, kEventRunWaitingInput, *waiting);
  logger_.Info("run 等待人工审批", {{"run_id", run.id},
                                    {"session_id", run.conversation_id},
                                    {"interrupts", static_cast<int64_t>(interrupts.size())}});

  // A runtime without a profile gives an empty default agent name.
  const std::string default_agent = runtime.profile ? runtime.profile->name : "";
  auto decisions = Decide(ctx, default_agent, *waiting, interrupts);
  if (!decisions) return core::Fail(decisions.error());

  // The status changes before the kernel resumes, so a Resume error is returned with the run
  // already stored as "running".
  auto running = runs.TransitionRunStatus(run.id, {"waiting_input"}, "running", clock_.Now());
  if (!running) return core::Fail(running.error());
  publisher_.PublishRunState(&runtime, kEventRunRunning, *running);
  logger_.Info("run 恢复执行", {{"run_id", run.id}, {"session_id", run.conversation_id}});

  auto resumed = runtime.runner->Resume(ctx, run.id, std::move(*decisions));
  if (!resumed) return core::Fail(resumed.error());
  return ApprovalOutcome{std::move(*running), std::move(*resumed)};
}

}  // namespace talveron::agent::runtime
