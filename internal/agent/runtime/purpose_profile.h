// What sets a purpose run apart from an ordinary run of the same agent: the
// purpose chosen from the run kind, the agent and the interaction mode, the
// tools it is limited to, the instruction text appended to the agent's own,
// and the tool policy that guards its calls.
//
// Purposes, the first match winning:
//   plan conversation   first interaction mode "plan"
//   planning            run kind "task_planning"
//   robot decision      first mode "robot_decision" or "robot_navigation_decision"
//   task recovery       first mode "task_recovery"
//   robot execution     run kind "task_execution" by a robot agent ("robot:<id>")
//   workflow summary    first mode "workflow_summary"
// Any other run is unrestricted: the agent runs as its profile says.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/profile/profile.h"

namespace talveron::agent::runner {
class ToolCallGuard;
}

namespace talveron::agent::runtime {

inline constexpr std::string_view kRunKindConversation = "conversation";
inline constexpr std::string_view kRunKindTaskPlanning = "task_planning";
inline constexpr std::string_view kRunKindTaskExecution = "task_execution";

inline constexpr std::string_view kModeRobotDecision = "robot_decision";
inline constexpr std::string_view kModeRobotNavigationDecision = "robot_navigation_decision";
inline constexpr std::string_view kModeTaskRecovery = "task_recovery";
inline constexpr std::string_view kModeWorkflowSummary = "workflow_summary";

enum class RuntimePurpose {
  kUnrestricted,
  kPlanConversation,
  kPlanning,
  kRobotDecision,
  kTaskRecovery,
  kRobotExecution,
  kWorkflowSummary,
};

struct PurposeChoice {
  RuntimePurpose purpose = RuntimePurpose::kUnrestricted;
  bool navigation = false;  // a robot decision about navigation
  bool Restricted() const { return purpose != RuntimePurpose::kUnrestricted; }
};

// The purpose of a run; only the first interaction mode counts, none
// counting as "".
PurposeChoice ChoosePurpose(std::string_view run_kind, std::string_view agent_id,
                            const std::vector<std::string>& interaction_modes);

// The tools a restricted run is limited to, as toolchain namespaces, in
// order; empty for the workflow summary and for unrestricted runs.
std::vector<std::string> PurposeToolAllowList(const PurposeChoice& choice);

// The text appended to the agent's instruction; empty when unrestricted.
std::string PurposeInstructionSuffix(RuntimePurpose purpose);

// A copy of profile for the run: for a restricted run the tool namespaces
// become the allow-list, pinned tools, tool search and the approval list
// are dropped and the suffix is appended to the instruction. Nothing else
// changes.
profile::Profile DerivePurposeProfile(const profile::Profile& profile, const PurposeChoice& choice);

// The run's tool policy inside a fresh repetition guard (tool_policies.h),
// or none for purposes without one.
std::shared_ptr<runner::ToolCallGuard> PurposeToolPolicy(const PurposeChoice& choice);

// Whether the run loads skills from the caller's override (planning,
// decisions and recovery), from the conversation (plan conversation and
// unrestricted runs), or none at all.
enum class PurposeSkills { kNone, kConversation, kOverrideOrConversation };
PurposeSkills PurposeSkillSource(RuntimePurpose purpose);

// The reasoning effort of a robot execution run: the conversation's
// choice, "low" when that is empty or "auto".
std::string RobotExecutionReasoningEffort(std::string_view chosen);

}  // namespace talveron::agent::runtime
