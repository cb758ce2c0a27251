// Predicates over dotted tool names: pattern matching and the tools a
// planning run may use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talveron::tool {

// True when one pattern matches name. A pattern of two or more characters
// ending in "*" matches every name that begins with the pattern without its
// "*" (the name may equal that prefix); any other pattern, "*" alone
// included, matches only the identical name. Patterns are matched against
// the full dotted name: "robot.*" matches "robot.run", "system*" matches
// "system.time" and also "systems".
bool NamespaceMatch(std::string_view name, const std::vector<std::string>& patterns);

// The read-only tools of a task-planning run: every "system." tool and
// "artifact.get", "artifact.list", "map.query", "interaction.ask".
bool PlanningToolAllowed(std::string_view name);

// What a conversation in plan mode may call: the planning tools and
// "plan.suggest", "robot.get".
bool ConversationPlanToolAllowed(std::string_view name);

}  // namespace talveron::tool
