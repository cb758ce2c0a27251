// The session toolchain: the tools one agent of a conversation is given.
//
// The definitions the agent's profile grants by namespace (tools of the
// tool registry, then tools of healthy MCP servers), without "execute_host"
// unless the session may run commands on the host; split into tools always
// offered and tools reached through tool search when their schemas would
// take too much of the context budget; adapted into kernel tools; and one
// approval gate over all of them and the agent's delegation tools.
//
// Nothing is kept between builds: a change of the registries, of the
// servers' health, of the profile or of the session's policy reaches the
// next build.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/profile/profile.h"
#include "internal/mcpregistry/entry.h"
#include "internal/tool/definition.h"
#include "pkg/core/error.h"
#include "pkg/log/log.h"

namespace talveron::store {
class SessionSettings;
}
namespace talveron::tool {
class Registry;
class Executor;
}  // namespace talveron::tool
namespace talveron::mcpregistry {
class Registry;
}
namespace talveron::agent::framework {
class Tool;
}
namespace talveron::agent::runner {
class ToolCallGuard;
}

namespace talveron::agent::runtime {

// Where the tools come from. Each part may be absent.
struct ToolSources {
  std::shared_ptr<const tool::Registry> registry;
  // Runs the registry's tools; required with a registry.
  std::shared_ptr<tool::Executor> executor;
  std::shared_ptr<mcpregistry::Registry> mcp;
  // Ready tools every agent gets first, never filtered, split or guarded.
  std::vector<std::shared_ptr<framework::Tool>> extra;
};

// The granted definitions: built-in ones first, then the MCP ones, with
// the MCP entries behind the latter.
struct GrantedTools {
  std::vector<tool::Definition> definitions;
  std::vector<mcpregistry::Entry> mcp_entries;
};

// What one agent is given.
struct Toolchain {
  std::vector<std::shared_ptr<framework::Tool>> tools;          // offered at every model call
  std::vector<std::shared_ptr<framework::Tool>> dynamic_tools;  // reached through tool search
  std::shared_ptr<runner::ToolCallGuard> guard;                 // none without definitions
};

// The definitions split by the pinned names: those named go to pinned (in
// definition order), every other one to dynamic. Without pinned names all
// are dynamic. Pinned names granted no definition are logged as a warning
// "pinned 工具不在命名空间命中集，已忽略" (tools: sorted).
struct SplitTools {
  std::vector<tool::Definition> pinned;
  std::vector<tool::Definition> dynamic;
};
SplitTools SplitToolDefs(const std::vector<tool::Definition>& definitions, const std::vector<std::string>& pinned,
                         const log::Logger& logger);

// (code points of name, description and schema joined by "\n", summed over
// the definitions, + 1) / 2.
int64_t EstimateToolSchemaTokens(const std::vector<tool::Definition>& definitions);

// Whether the dynamic definitions go behind tool search: enabled, at least
// one dynamic definition, and the budget's estimate above context_tokens /
// 10 (with a positive budget) or more than ten dynamic definitions
// (without one).
bool ShouldUseToolSearch(bool enabled, const std::vector<tool::Definition>& budget,
                         const std::vector<tool::Definition>& dynamic, int context_tokens);

class SessionToolchain {
 public:
  // host_allowed answers the server's host execution switch. settings (the
  // conversations' execution policies) must outlive the toolchain.
  SessionToolchain(ToolSources sources, store::SessionSettings& settings, std::function<bool()> host_allowed,
                   log::Logger logger);

  const ToolSources& Sources() const { return sources_; }

  // The profile's grants. Fails with the policy read's error, or
  // "工具名冲突: MCP server \"<server>\" 的工具 \"<name>\" 与<内置工具 | MCP server \"<other>\">重名".
  core::Result<GrantedTools> Collect(const std::string& session_id, const profile::Profile& profile) const;

  // definitions without "execute_host" unless the session id is set, the
  // server switch is on and the session's policy enables host execution.
  // Fails with the policy read's error.
  core::Result<std::vector<tool::Definition>> FilterExecutionTools(const std::string& session_id,
                                                                   std::vector<tool::Definition> definitions) const;

  // Kernel tools of the definitions: the registry's through the executor,
  // followed by the MCP entries' through the MCP registry. Fails with the
  // adapters' errors.
  core::Result<std::vector<std::shared_ptr<framework::Tool>>> Adapt(
      const std::vector<tool::Definition>& definitions, const std::vector<mcpregistry::Entry>& mcp_entries) const;

  // The toolchain of agent_id. The delegation definitions count in the
  // tool budget and are known to the gate; their tools are the caller's.
  // Logs "ToolSearch 动态检索已启用" (role, pinned, dynamic,
  // schema_tokens_estimate, context_tokens) when tool search is used.
  // Fails with Collect's, Adapt's or the gate's error; nothing partial.
  core::Result<Toolchain> Build(const std::string& session_id, const profile::Profile& profile,
                                const std::string& agent_id, const std::vector<tool::Definition>& delegation) const;

 private:
  ToolSources sources_;
  store::SessionSettings& settings_;
  std::function<bool()> host_allowed_;
  log::Logger logger_;
};

}  // namespace talveron::agent::runtime
