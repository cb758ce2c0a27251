/*
 * Offers another agent to the calling agent as a tool. BuildAgentTool checks the definition,
 * builds the sub-agent and wraps it in an AgentTool. Each call checks its arguments, settles which
 * artifacts go along, runs the sub-agent on the shared pool under a context of its own, and waits
 * for the result or the end of that context; both sides meet in a shared Outcome. Bad arguments, a
 * timeout and ordinary failures come back as text for the model, while interrupts and cancellation
 * stay errors.
 */
#include "internal/agent/runner/delegation_tool.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "internal/agent/framework/agent_tool.h"
#include "internal/agent/framework/interrupt.h"
#include "internal/agent/runner/agent_tool_marker.h"
#include "internal/agent/runner/build_agent.h"
#include "internal/agent/runner/delegation_input.h"
#include "internal/agent/runner/producer_pool.h"
#include "internal/agent/runner/think_tags.h"
#include "internal/store/artifacts.h"
#include "internal/tool/result.h"
#include "internal/tool/scope.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::agent::runner {

const std::string_view kAgentToolInputSchema =
    "{\"type\":\"object\",\"properties\":{\"task\":{\"type\":\"string\",\"description\":"
    "\"委派给该助手的任务描述（一次性说清背景与期望产物）\"},\"artifact_refs\":{\"type\":\"array\","
    "\"items\":{\"type\":\"string\"},\"description\":\"需要共享给该助手的图片 ArtifactRef；必须属于当前用户\"}},"
    "\"required\":[\"task\"]}";

namespace {

constexpr std::string_view kRunArtifactRefsKey = "talveron.kernel.run_artifact_refs";

// The text is returned as a successful tool result, so the model reads the failure and the run
// goes on.
std::string ToolError(std::string_view message) { return tool::ErrorResult("TOOL_ERROR", message, false); }
std::string Timeout(core::Duration limit) {
  return tool::ErrorResult("TIMEOUT", fmt::format("委派执行超过 {} 硬上限", core::FormatDuration(limit)), true);
}

// What one sub-agent run came to; filled once by the task that ran it.
struct Outcome {
  core::Mutex mu;
  core::CondVar cv;
  // The outer optional tells "no answer yet" from a failed run, which is a Result holding an
  // error.
  std::optional<core::Result<std::string>> result GUARDED_BY(mu);
  bool ended GUARDED_BY(mu) = false;  // the delegation's context ended
};

// Its members do not change after construction; what belongs to one call lives in that call's own
// Outcome.
class AgentTool final : public framework::Tool, public AgentToolMarker {
 public:
  AgentTool(std::shared_ptr<framework::Tool> inner, AgentToolDef def, std::string agent_name,
            store::Artifacts* artifacts)
      : inner_(std::move(inner)), def_(std::move(def)), agent_name_(std::move(agent_name)), artifacts_(artifacts) {}

  kernel::ToolInfo Info(const core::Context& ctx) const override {
    (void)ctx;
    return kernel::ToolInfo{def_.tool_name, def_.tool_description, std::string(kAgentToolInputSchema)};
  }

  std::string DelegationToolName() const override { return def_.tool_name; }
  std::string SubAgentName() const override { return agent_name_; }

  core::Result<std::string> InvokableRun(const core::Context& ctx, std::string_view arguments) override {
    std::string parse_error;
    auto args = ParseDelegationArgs(arguments, &parse_error);
    if (!args) return ToolError("委派参数不是合法 JSON: " + parse_error);
    if (core::TrimUnicodeSpace(args->task).empty()) return ToolError("委派任务 task 不能为空");
    std::vector<std::string> run_refs = RunArtifactRefs(ctx);
    if (!args->artifact_refs.empty()) {
      std::vector<std::string> invalid = InvalidArtifactRefs(ctx, args->artifact_refs, run_refs);
      if (!invalid.empty()) {
        std::string joined;
        for (const std::string& id : invalid) joined += (joined.empty() ? "" : ", ") + id;
        return ToolError("ArtifactRef 不存在或不属于当前用户: " + joined);
      }
    } else {
      // A call that names no references passes on all of the run's own, which need no check. A
      // list in the call replaces them: if the run has a and b and the call names b, only b goes
      // along.
      args->artifact_refs = std::move(run_refs);
    }
    // Written afresh, so that the sub-agent gets the settled references and not the model's own
    // text.
    const std::string input = DelegationArgsJSON(*args);

    // A timeout of zero or less means no limit of its own, but the context can still be cancelled,
    // which Release relies on.
    auto [run_ctx, cancel] = def_.timeout > core::Duration::zero() ? core::Context::WithTimeout(ctx, def_.timeout)
                                                                   : core::Context::WithCancel(ctx);
    // Released on every way out, which ends a sub-agent still running.
    struct Release {
      core::CancelFunc cancel;
      ~Release() { cancel(); }
    } release{cancel};

    auto outcome = std::make_shared<Outcome>();
    // The task captures copies and shared pointers, not this or references to locals, because the
    // call may return while the sub-agent is still running. A late result then goes into an
    // Outcome that nobody waits for.
    ProducerPool::Shared().Submit([inner = inner_, run_ctx, input, outcome] {
      auto result = inner->InvokableRun(run_ctx, input);
      // Locked only after the run; holding the mutex during it would keep the waiting call from
      // noticing its timeout.
      core::MutexLock lock(outcome->mu);
      outcome->result = std::move(result);
      outcome->cv.NotifyAll();
    });
    // The condition variable knows nothing of contexts. This wakes the wait when the limit passes
    // or the caller ends, even if the sub-agent is slow to stop.
    auto on_done = run_ctx.OnDone([outcome] {
      core::MutexLock lock(outcome->mu);
      outcome->ended = true;
      outcome->cv.NotifyAll();
    });
    core::MutexLock lock(outcome->mu);
    outcome->cv.Wait(lock, [&]() REQUIRES(outcome->mu) { return outcome->result.has_value() || outcome->ended; });
    // The result is looked at first, so a finished run counts even when the context ended at the
    // same moment.
    if (outcome->result) {
      core::Result<std::string> result = std::move(*outcome->result);
      lock.Unlock();
      return Normalize(ctx, std::move(result));
    }
    lock.Unlock();
    // ctx is the caller's context, run_ctx the call's own. If the caller's has ended, its error is
    // passed up; if not, only this call's limit can have ended run_ctx, since cancel has not run
    // yet.
    if (auto err = ctx.Err()) return core::Fail(*err);
    return Timeout(def_.timeout);
  }

 private:
  core::Result<std::string> Normalize(const core::Context& ctx, core::Result<std::string> result) const {
    if (result) return VisibleModelContent(*result);
    const core::Error& err = result.error();
    // These must stay errors: as text they would look like an answer from the tool, and the run
    // would go on instead of stopping.
    if (framework::IsInterrupt(err) || core::Is(err, core::ErrCanceled)) return core::Fail(err);
    // While the caller's context is still live, a deadline error is reported as this call's own
    // limit. Once it has ended, the error is passed up as it is.
    if (!ctx.Done()) {
      if (core::Is(err, core::ErrDeadlineExceeded)) return Timeout(def_.timeout);
      return ToolError(err.Message());
    }
    return core::Fail(err);
  }

  // The references that may not be passed on: those neither of the run nor
  // owned by the owner of the call's execution scope.
  std::vector<std::string> InvalidArtifactRefs(const core::Context& ctx, const std::vector<std::string>& refs,
                                               const std::vector<std::string>& allowed) const {
    const std::optional<tool::ExecutionScope> scope = tool::ExecutionScopeFromContext(ctx);
    std::vector<std::string> invalid;
    for (const std::string& id : refs) {
      if (std::find(allowed.begin(), allowed.end(), id) != allowed.end()) continue;
      // Without a scope, a store, a successful lookup or an owner, the reference is refused. The
      // test for an empty owner keeps an artifact without one from matching a scope whose owner_id
      // is empty too.
      if (scope && artifacts_) {
        auto meta = artifacts_->GetArtifactMeta(id);
        if (meta && !meta->owner_id.empty() && meta->owner_id == scope->owner_id) continue;
      }
      invalid.push_back(id);
    }
    return invalid;
  }

  const std::shared_ptr<framework::Tool> inner_;
  const AgentToolDef def_;
  const std::string agent_name_;
  store::Artifacts* const artifacts_;  // none: only the run's own references pass
};

}  // namespace

core::Result<std::shared_ptr<framework::Tool>> BuildAgentTool(const core::Context& ctx, const AgentToolDef& def,
                                                              AgentConfig config) {
  const std::string name = AgentName(config);
  if (def.tool_name.empty() || def.tool_description.empty()) {
    return core::Fail(fmt::format("AgentToolDef 的 ToolName/ToolDescription 必填（agent {}）", core::Quote(name)));
  }
  for (const auto& tool : config.tools) {
    // AgentTool carries the marker itself, so a tool built by this function cannot be given to
    // another sub-agent, which keeps delegation one level deep.
    if (dynamic_cast<const AgentToolMarker*>(tool.get())) {
      return core::Fail(fmt::format("SubAgent {} 的工具集不允许包含委派工具（委派深度 ≤1）", core::Quote(name)));
    }
  }
  // config is this function's own copy, so the caller's record keeps its value. The flag must be
  // set before BuildChatAgent, which builds the middleware chain from config.
  config.agent_tool_input = true;
  auto agent = BuildChatAgent(ctx, config);
  if (!agent) return core::Fail(agent.error());
  auto inner = framework::NewAgentTool(
      std::move(*agent), kernel::ToolInfo{def.tool_name, def.tool_description, std::string(kAgentToolInputSchema)});
  return std::shared_ptr<framework::Tool>(
      std::make_shared<AgentTool>(std::move(inner), def, name, config.store.artifacts));
}

// The list holds for the returned context and those derived from it; ctx itself is unchanged.
core::Context WithRunArtifactRefs(const core::Context& ctx, std::vector<std::string> refs) {
  return ctx.WithValue(std::string(kRunArtifactRefsKey), std::move(refs));
}

std::vector<std::string> RunArtifactRefs(const core::Context& ctx) {
  const auto* refs = ctx.Value<std::vector<std::string>>(kRunArtifactRefsKey);
  // Returns a copy, and an empty list when none was set, so callers cannot tell that from an empty
  // list that was set.
  return refs ? *refs : std::vector<std::string>{};
}

}  // namespace talveron::agent::runner
