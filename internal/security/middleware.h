// The tool-call approval gate: the ToolCallGuard of an agent's safety link.
//
// Every call passes, in order:
//  1. a tool the gate has no definition of is refused: the result
//     {"ok":false,"error":{"code":"UNKNOWN_TOOL","message":"工具 \"<name>\" 未登记",
//     "retryable":false}} (logged at warn level "工具不在门禁清单，按拒绝处理");
//  2. arguments that do not satisfy the tool's schema are refused with
//     "PARAM_VIOLATION" and the text of Validate (logged at info level
//     "工具调用被参数校验拦截");
//  3. a call that NeedsApproval stops the run with an approval interrupt
//     carrying an ApprovalInfo (logged "危险工具调用，发起审批中断"); when
//     the run is resumed with true the call runs ("审批通过，放行工具调用"),
//     with false it is refused with "APPROVAL_REJECTED",
//     "操作未获批准（拒绝或超时），<name> 未执行" ("审批未通过，取消工具调用");
//     a resume that gave the call's point no boolean stops the run again,
//     without information;
//  4. any other call runs ("工具调用放行").
// Refusals are results (never retryable), so the model reads them and the
// run goes on; the only error of the gate itself is the interrupt signal.
// A re-run call passes steps 1 to 3 again.
//
// A gate never changes once made: any number of calls may pass it at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/runner/tool_call_guard.h"
#include "internal/tool/definition.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/jsonschema/schema.h"

namespace talveron::log {
class Logger;
}

namespace talveron::security {

// The parameter schema of a tool, compiled with draft 2020-12 as the
// default dialect. Fails
//   text is not JSON (the empty text included)  "工具 \"<name>\" 的参数 schema 不是合法 JSON: <cause>"
//   the document cannot be added                "工具 \"<name>\" 的参数 schema 加载失败: <cause>"
//   the schema does not compile                 "工具 \"<name>\" 的参数 schema 编译失败: <cause>"
// (a "$ref" to another document never fetches it: it does not compile).
core::Result<jsonschema::Schema> CompileToolSchema(std::string_view name, std::string_view text);

class Middleware final : public agent::runner::ToolCallGuard {
 public:
  core::Result<std::string> WrapToolCall(const core::Context& ctx, const agent::runner::ToolCallMeta& meta,
                                         std::string_view arguments,
                                         const agent::runner::ToolCallEndpoint& next) override;

  // Checks the arguments of a call of a known tool (empty arguments count
  // as "{}"). Fails "参数不是合法 JSON: <cause>" or
  // "参数不满足工具 \"<name>\" 的 schema: <report>" with the validator's report.
  core::Status Validate(std::string_view name, std::string_view arguments) const;

  // Whether a call of def asks the user first. With an execution scope in
  // ctx (tool::ExecutionScopeFromContext) four tools decide alone:
  //   "execute"       not in execution mode "auto" or "full"
  //   "execute_host"  not in execution mode "full"
  //   "robot.run"     unless a "task_execution" run with workflow, task,
  //                   subtask and robot
  //   "robot.stop"    never
  // Every other call (and those four without a scope) asks when its risk is
  // "high" or "critical" or its name matches an approval pattern
  // (tool::NamespaceMatch: "robot.*" matches "robot.run", a lone "*" only
  // the name "*").
  bool NeedsApproval(const core::Context& ctx, const tool::Definition& def) const;

 private:
  friend core::Result<std::shared_ptr<Middleware>> NewMiddleware(const std::vector<tool::Definition>& defs,
                                                                 std::vector<std::string> approval_required,
                                                                 std::string agent, const log::Logger* logger);
  struct Known {
    tool::Definition def;
    jsonschema::Schema schema;
  };

  Middleware(std::map<std::string, Known, std::less<>> known, std::vector<std::string> approval_required,
             std::string agent, std::shared_ptr<const log::Logger> logger);

  core::Result<std::string> GateWithApproval(const core::Context& ctx, const tool::Definition& def,
                                             const agent::runner::ToolCallMeta& meta, std::string_view arguments,
                                             const agent::runner::ToolCallEndpoint& next) const;

  const std::map<std::string, Known, std::less<>> known_;  // by dotted tool name
  const std::vector<std::string> approval_required_;
  const std::string agent_;
  const std::shared_ptr<const log::Logger> logger_;
};

// A gate over the definitions (a later definition of a name replaces an
// earlier one), the approval patterns of the agent's role, the agent's
// identifier (copied into approval requests) and where decisions are logged
// (copied; none: nowhere). The first schema that does not compile
// (CompileToolSchema) fails the whole call. Registers ApprovalInfo with the
// checkpoint format (approval_info.h).
core::Result<std::shared_ptr<Middleware>> NewMiddleware(const std::vector<tool::Definition>& defs,
                                                        std::vector<std::string> approval_required, std::string agent,
                                                        const log::Logger* logger);

}  // namespace talveron::security
