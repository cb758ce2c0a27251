// The per-message options of a conversation run: interaction mode and the
// reasoning options, with the values each accepts.
#pragma once

#include <string_view>

#include "pkg/core/error.h"

namespace talveron::agent::runtime {

inline constexpr std::string_view kModeCollaboration = "collaboration";
inline constexpr std::string_view kModePlan = "plan";

// "" and "inherit" leave the setting as it is.
inline constexpr std::string_view kInherit = "inherit";
inline constexpr std::string_view kVisibilityHide = "hide";

// Fails "reasoning_effort 仅支持 inherit/auto/low/medium/high" unless effort
// is "", "inherit", "auto", "low", "medium" or "high"; then
// "reasoning_visibility 仅支持 inherit/auto/show/hide" unless visibility is
// "", "inherit", "auto", "show" or "hide". Exact comparison.
core::Status ValidateRunReasoningOptions(std::string_view effort, std::string_view visibility);

// Fails "interaction_mode 仅支持 collaboration/plan" unless mode is
// "collaboration" or "plan" (the empty mode is refused).
core::Status ValidateInteractionMode(std::string_view mode);

// Settings of a session agent: "auto", "low", "medium", "high".
bool IsAgentReasoningEffort(std::string_view effort);
// "auto", "show", "hide".
bool IsAgentReasoningVisibility(std::string_view visibility);

}  // namespace talveron::agent::runtime
