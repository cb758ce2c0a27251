/*
 * Decides by plain text comparison which tool names a pattern list or a planning run admits; the
 * conversation check widens the planning check by two names.
 */
#include "internal/tool/names.h"

#include <array>
#include <string_view>

namespace talveron::tool {

bool NamespaceMatch(std::string_view name, const std::vector<std::string>& patterns) {
  for (std::string_view pattern : patterns) {
    // The length test keeps "*" alone from becoming an empty prefix, which every name would start
    // with. "robot.*" is compared as the prefix "robot.".
    if (pattern.size() >= 2 && pattern.back() == '*') {
      if (name.starts_with(pattern.substr(0, pattern.size() - 1))) return true;
    } else if (name == pattern) {
      return true;
    }
  }
  return false;
}

bool PlanningToolAllowed(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kReadOnly = {"artifact.get", "artifact.list", "map.query",
                                                                "interaction.ask"};
  if (name.starts_with("system.")) return true;
  for (std::string_view allowed : kReadOnly) {
    if (name == allowed) return true;
  }
  return false;
}

bool ConversationPlanToolAllowed(std::string_view name) {
  return PlanningToolAllowed(name) || name == "plan.suggest" || name == "robot.get";
}

}  // namespace talveron::tool
