// Delegation tools: another agent (a sub-agent) wrapped as a tool of the
// calling agent.
//
// The model calls the tool with {"task": text, "artifact_refs": [id, ...]}.
// The tool runs the sub-agent to its end with one user message (the
// arguments as JSON, which the sub-agent's delegation input link turns into
// the task text and its images: delegation_input.h) and returns the
// sub-agent's answer without its think blocks. While it runs, the
// sub-agent's output joins the caller's events, marked with its name
// (runner.h). Delegation goes one level deep.
//
// Refusals are tool result envelopes (internal/tool/result.h), never errors:
//   arguments not JSON of that shape  TOOL_ERROR "委派参数不是合法 JSON: <cause>"
//   a task of blanks                  TOOL_ERROR "委派任务 task 不能为空" (no sub-agent runs)
//   references neither of the run nor owned by the scope's owner
//                                     TOOL_ERROR "ArtifactRef 不存在或不属于当前用户: <id>, <id>"
//   the limit passes                  TIMEOUT "委派执行超过 <limit> 硬上限" (retryable; "2m0s" for 120 s)
//   the sub-agent fails               TOOL_ERROR with its error's text
// Errors are returned only when the caller's context ended (its error) or
// the sub-agent stopped at an interrupt (the framework's interrupt signal:
// the calling run stops too, and its resume invokes the tool again, which
// resumes the sub-agent with the limit counted afresh).
//
// Without explicit references, a call passes on the artifacts of the run
// (WithRunArtifactRefs).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/framework/tool.h"
#include "internal/agent/runner/agent_config.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"

namespace talveron::agent::runner {

// The parameters of a delegation tool as its model sees them.
extern const std::string_view kAgentToolInputSchema;

struct AgentToolDef {
  std::string tool_name;         // the model-side name, used unchanged; required
  std::string tool_description;  // required
  core::Duration timeout{0};     // hard limit of one delegation; zero or negative: none
};

// Builds the sub-agent from config (with agent_tool_input set, so its chain
// holds the delegation input link) and wraps it. Fails:
//   an empty name or description "AgentToolDef 的 ToolName/ToolDescription 必填（agent \"<name>\"）"
//   a delegation tool in config.tools
//                                "SubAgent \"<name>\" 的工具集不允许包含委派工具（委派深度 ≤1）"
//   the sub-agent cannot be built its error (BuildChatAgent), unchanged
// The tool is an AgentToolMarker; it keeps no state between calls, which
// may run concurrently.
core::Result<std::shared_ptr<framework::Tool>> BuildAgentTool(const core::Context& ctx, const AgentToolDef& def,
                                                              AgentConfig config);

// ctx carrying a copy of the artifacts attached to the run's message.
core::Context WithRunArtifactRefs(const core::Context& ctx, std::vector<std::string> refs);
// The artifacts ctx carries; none when it carries none.
std::vector<std::string> RunArtifactRefs(const core::Context& ctx);

}  // namespace talveron::agent::runner
