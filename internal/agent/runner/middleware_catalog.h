// The tools the framework's links of the middleware chain add to an agent,
// described for display: the agent runtime lists them with an agent's own
// tools. The schemas are short display forms; the links' tools may take
// further optional parameters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talveron::agent::runner {

// A tool that a framework link adds, as the agent runtime lists it.
struct MiddlewareToolInfo {
  std::string name;
  std::string description;
  std::string schema_json;  // the JSON Schema of its parameters (a short display form)
};

// The description of the skill tool: the instructions, the skill summary
// and "\n</available_skills>" (no further line feed).
std::string SkillToolDescription(std::string_view summary);

// The skill link's tool: "skill" with SkillToolDescription(summary).
std::vector<MiddlewareToolInfo> SkillToolCatalog(std::string_view summary);
// The project-file link's tools: "ls", "read_file", "glob", "grep".
std::vector<MiddlewareToolInfo> FilesystemToolCatalog();
// The tool-search link's tool: "tool_search".
std::vector<MiddlewareToolInfo> ToolSearchCatalog();

}  // namespace talveron::agent::runner
