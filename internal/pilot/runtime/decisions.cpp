// The agent decision flow, the import of ability evidence and the execution
// summary. Until the decision flow is wired in, a skill's agent request
// fails "Agent Gateway 未装配", actions keep their evidence where the
// ability left it and no summary is published.
#include "internal/pilot/runtime/skill_runtime.h"

#include "pkg/core/json.h"

namespace talveron::pilot::runtime {

core::Result<core::Json> SkillRuntime::RequestAgent(const core::Context& /*ctx*/,
                                                    const records::SkillExecution& /*record*/,
                                                    const std::shared_ptr<ActiveSkill>& /*active*/,
                                                    const core::Json& /*params*/) {
  return core::Fail(ErrAgentGatewayMissing);
}

records::ActionExecution SkillRuntime::ImportAbilityArtifacts(const core::Context& /*ctx*/, const std::string& /*id*/,
                                                              records::ActionExecution action) {
  return action;
}

std::optional<core::Result<core::Json>> SkillRuntime::PublishExecutionSummary(
    const core::Context& /*ctx*/, const records::SkillExecution& /*record*/) {
  return std::nullopt;
}

}  // namespace talveron::pilot::runtime
