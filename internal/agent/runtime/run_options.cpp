/*
 * Checks a message's option strings by exact, case-sensitive comparison against fixed sets of
 * values.
 */
#include "internal/agent/runtime/run_options.h"

namespace talveron::agent::runtime {

bool IsAgentReasoningEffort(std::string_view effort) {
  return effort == "auto" || effort == "low" || effort == "medium" || effort == "high";
}

bool IsAgentReasoningVisibility(std::string_view visibility) {
  return visibility == "auto" || visibility == "show" || visibility == "hide";
}

core::Status ValidateRunReasoningOptions(std::string_view effort, std::string_view visibility) {
  // IsAgentReasoningEffort refuses "" and "inherit", so they are let through before it is asked.
  // Effort comes before visibility: with "max" and "bogus" the error names the effort alone.
  if (!effort.empty() && effort != kInherit && !IsAgentReasoningEffort(effort)) {
    return core::Fail("reasoning_effort 仅支持 inherit/auto/low/medium/high");
  }
  if (!visibility.empty() && visibility != kInherit && !IsAgentReasoningVisibility(visibility)) {
    return core::Fail("reasoning_visibility 仅支持 inherit/auto/show/hide");
  }
  return core::Ok();
}

core::Status ValidateInteractionMode(std::string_view mode) {
  if (mode != kModeCollaboration && mode != kModePlan) return core::Fail("interaction_mode 仅支持 collaboration/plan");
  return core::Ok();
}

}  // namespace talveron::agent::runtime
