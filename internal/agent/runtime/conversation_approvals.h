// The approval wait of conversation runs: when the kernel stops a run at
// tool calls that need the user's consent, the run moves to
// "waiting_input", the user is asked about each interrupt in turn through
// the interaction service, and the run moves back to "running" and goes on
// from its checkpoint (named by the run id) with the decisions.
#pragma once

#include <string_view>
#include <vector>

#include "internal/agent/framework/interrupt.h"
#include "internal/agent/runtime/approval.h"
#include "internal/agent/runtime/run_events.h"
#include "pkg/core/clock.h"
#include "pkg/log/log.h"

namespace talveron::store {
class Runs;
}
namespace talveron::interaction {
class Service;
}

namespace talveron::agent::runtime {

inline constexpr std::string_view kEventRunWaitingInput = "run.waiting_input";
inline constexpr std::string_view kEventRunRunning = "run.running";

class ConversationApprovals final : public ApprovalWaiter {
 public:
  // Everything given must outlive the waiter; interactions may be null
  // (every wait then fails "运行需要人工审批，但交互服务未配置").
  ConversationApprovals(store::Runs& runs, interaction::Service* interactions, const RunEventPublisher& publisher,
                        const core::Clock& clock, log::Logger logger);

  // Fails with the store's refusal of either status change (the run is no
  // longer "running" or "waiting_input"), "等待审批应答失败: <cause>" when a
  // request fails (the run stays "waiting_input"), or the kernel's resume
  // error.
  core::Result<ApprovalOutcome> AwaitApproval(const core::Context& ctx, const SessionRuntime& runtime,
                                              const store::RunSession& run,
                                              const std::vector<runner::Interrupt>& interrupts) override;

  // The decision of every interrupt, asked one after another: an approval
  // is the user's answer, any other payload a refusal without asking.
  // default_agent names the asking agent when the payload names none.
  core::Result<framework::ResumeData> Decide(const core::Context& ctx, const std::string& default_agent,
                                             const store::RunSession& run,
                                             const std::vector<runner::Interrupt>& interrupts) const;

 private:
  store::Runs& runs_;
  interaction::Service* interactions_;
  const RunEventPublisher& publisher_;
  const core::Clock& clock_;
  log::Logger logger_;
};

}  // namespace talveron::agent::runtime
