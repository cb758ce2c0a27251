// The middleware chain every agent runs in, built once per agent from its
// AgentConfig and shared by all its runs.
//
// The links, in order (a link whose condition does not hold is left out):
//   1  tool-call patching       always (framework/patch_tool_calls.h)
//   2  delegation input         agent_tool_input (sub-agents only): the
//                               task and images of the delegation
//                               (delegation_input.h) over store
//   3  skills                   skill_store lists at least one skill
//                               (skill_link.h); debug log "skill middleware
//                               已启用" with "agent" and "skills"
//   4  project files            workspace_root not empty
//                               (project_filesystem.h)
//   5  tool search              tool_search on and dynamic_tools given
//                               (tool_search_link.h); debug log
//                               "toolsearch middleware 已启用" with "agent"
//                               and "dynamic_tools"
//   6  tool policy guard        tool_policy set (guard_links.h)
//   7  safety guard             safety set; the tools links 3 to 5 add
//                               ("skill"; "ls", "read_file", "glob",
//                               "grep"; "tool_search") pass it unguarded
//   8  history summarisation    context_tokens > 0: the framework's link
//                               (framework/summarization.h) over the
//                               agent's model, triggered above
//                               context_tokens * 6 / 10 estimated tokens;
//                               summaries are stored
//                               (PersistentSummaryFinalizer,
//                               context_summary.h) when store is set,
//                               agent_tool_input is off and purpose is
//                               "chat", "task_planning" or "task_execution";
//                               debug log "summarization middleware 已启用"
//                               with "agent" and "threshold"
//   9  tool-result reduction    store set: the framework's link
//                               (framework/reduction.h) over the store's
//                               artifacts (reduction_backend.h): results
//                               above 20000 bytes cut, old results cleared
//                               above context_tokens * 6 / 10 tokens (the
//                               framework's default when that is zero),
//                               paths "art-<uuid>", notices naming
//                               "artifact_get"; an offload that cannot be
//                               written keeps the result whole and is
//                               logged at warn level; debug log
//                               "reduction middleware 已启用" with "agent"
//                               and "max_length_for_trunc"
//   10 context prompt           always, last (context_prompt.h)
// A plain tool call thus passes the tool policy guard, the safety guard,
// the reduction link and then the tool. The debug logs name the agent by
// the configured name, even when it is empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/agent/framework/middleware.h"
#include "internal/agent/runner/agent_config.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::agent::runner {

// The longest tool result the reduction link leaves uncut, in bytes.
inline constexpr std::size_t kMaxToolResultBytes = 20000;

// The summarisation trigger and clearing threshold of a context budget:
// context_tokens * 6 / 10 (integer arithmetic).
int64_t ContextThreshold(int context_tokens);

// The chain, or the first error (no partial chain):
//   the skill link cannot be built         its error (skill_link.h)
//   the project-file link cannot be built  its error (project_filesystem.h)
//   the tool-search link cannot be built   its error (tool_search_link.h)
//   the summarisation settings are refused "构建 summarization middleware 失败: <cause>"
//                                          (a trigger of 0, as context_tokens 1 gives)
//   the reduction settings are refused     "构建 reduction middleware 失败: <cause>"
core::Result<std::vector<std::shared_ptr<framework::Middleware>>> BuildMiddlewareStack(const core::Context& ctx,
                                                                                       const AgentConfig& config);

}  // namespace talveron::agent::runner
