/*
 * Decides for each tool call of an agent whether it is refused, put to the user or run.
 * NewMiddleware compiles the schemas up front into a map that calls only read; WrapToolCall looks
 * the tool up, validates the arguments, asks NeedsApproval, and either calls next or hands over to
 * GateWithApproval. An approval takes at least two passes: the first returns an interrupt, a later
 * one reads the answer from the context. The object itself keeps nothing about a pending approval.
 */
#include "internal/security/middleware.h"

#include <any>
#include <utility>

#include "internal/agent/runner/tool_interrupt.h"
#include "internal/security/approval_info.h"
#include "internal/tool/names.h"
#include "internal/tool/result.h"
#include "internal/tool/scope.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"
#include "pkg/jsonschema/compiler.h"
#include "pkg/log/log.h"

namespace talveron::security {
namespace {

// Lets a gate made without a logger use logger_ everywhere without a null check.
class DiscardLines final : public log::Writer {
 public:
  void Write(std::string_view line) override { (void)line; }
};

std::string SchemaPrefix(std::string_view name) { return "工具 " + core::Quote(name) + " 的参数 schema "; }

}  // namespace

core::Result<jsonschema::Schema> CompileToolSchema(std::string_view name, std::string_view text) {
  auto document = core::Parse(text);
  if (!document) return core::Fail(core::Error::Wrap(SchemaPrefix(name) + "不是合法 JSON", document.error()));
  jsonschema::Compiler compiler;
  // The name only ties this resource to the Compile call below. Each call has its own compiler, so
  // the schemas of different tools do not meet under it.
  if (auto added = compiler.AddResource("tool.json", *document); !added) {
    return core::Fail(core::Error::Wrap(SchemaPrefix(name) + "加载失败", added.error()));
  }
  auto schema = compiler.Compile("tool.json");
  if (!schema) return core::Fail(core::Error::Wrap(SchemaPrefix(name) + "编译失败", schema.error()));
  return schema;
}

Middleware::Middleware(std::map<std::string, Known, std::less<>> known, std::vector<std::string> approval_required,
                       std::string agent, std::shared_ptr<const log::Logger> logger)
    : known_(std::move(known)),
      approval_required_(std::move(approval_required)),
      agent_(std::move(agent)),
      logger_(std::move(logger)) {}

core::Result<std::string> Middleware::WrapToolCall(const core::Context& ctx, const agent::runner::ToolCallMeta& meta,
                                                   std::string_view arguments,
                                                   const agent::runner::ToolCallEndpoint& next) {
  auto known = known_.find(meta.name);
  if (known == known_.end()) {
    logger_->Warn("工具不在门禁清单，按拒绝处理", {{"tool", meta.name}, {"call_id", meta.call_id}});
    return tool::ErrorResult("UNKNOWN_TOOL", "工具 " + core::Quote(meta.name) + " 未登记", false);
  }
  // Runs before the approval question, so the user is not asked about a call whose arguments would
  // be refused anyway.
  if (auto valid = Validate(meta.name, arguments); !valid) {
    logger_->Info("工具调用被参数校验拦截",
                  {{"tool", meta.name}, {"call_id", meta.call_id}, {"error", valid.error().Message()}});
    return tool::ErrorResult("PARAM_VIOLATION", valid.error().Message(), false);
  }
  // Name and risk for the approval rule come from the registered definition, not from the call.
  const tool::Definition& def = known->second.def;
  if (NeedsApproval(ctx, def)) return GateWithApproval(ctx, def, meta, arguments, next);
  logger_->Info("工具调用放行", {{"tool", meta.name}, {"call_id", meta.call_id}});
  return next(ctx, arguments);
}

core::Status Middleware::Validate(std::string_view name, std::string_view arguments) const {
  // WrapToolCall has already found the tool by now; this lookup covers callers that use Validate
  // directly.
  auto known = known_.find(name);
  if (known == known_.end()) return core::Fail("工具 " + core::Quote(name) + " 未登记");
  // Integers stay exact to 64 bits; other numbers are read as the nearest
  // double, which the validator compares by its shortest decimal form.
  auto document = core::Parse(arguments.empty() ? std::string_view("{}") : arguments);
  if (!document) return core::Fail(core::Error::Wrap("参数不是合法 JSON", document.error()));
  if (auto valid = known->second.schema.Validate(*document); !valid) {
    return core::Fail(core::Error::Wrap("参数不满足工具 " + core::Quote(name) + " 的 schema", valid.error()));
  }
  return core::Ok();
}

bool Middleware::NeedsApproval(const core::Context& ctx, const tool::Definition& def) const {
  const std::string& name = def.name;
  if (auto scope = tool::ExecutionScopeFromContext(ctx)) {
    const std::string& mode = scope->execution_mode;
    // Returning here skips risk and patterns: a "critical" execute in mode "auto" runs unasked,
    // while an empty or unknown mode asks.
    if (name == "execute") return mode != "auto" && mode != "full";
    if (name == "execute_host") return mode != "full";
    if (name == "robot.run") {
      const bool bound_task = scope->run_kind == "task_execution" && !scope->workflow_id.empty() &&
                              !scope->task_id.empty() && !scope->subtask_id.empty() && !scope->robot_id.empty();
      // One empty id is enough to ask, even in a "task_execution" run.
      return !bound_task;
    }
    if (name == "robot.stop") return false;
  }
  const std::string& risk = def.annotations.risk;
  if (risk == "high" || risk == "critical") return true;
  return tool::NamespaceMatch(name, approval_required_);
}

core::Result<std::string> Middleware::GateWithApproval(const core::Context& ctx, const tool::Definition& def,
                                                       const agent::runner::ToolCallMeta& meta,
                                                       std::string_view arguments,
                                                       const agent::runner::ToolCallEndpoint& next) const {
  // A first pass has no answer to read and goes on to build the request below.
  if (agent::runner::ToolCallWasInterrupted(ctx)) {
    auto [target, has, approved] = agent::runner::ToolCallResumed<bool>(ctx);
    // Both flags are checked before approved is read, so a missing answer or one of another type,
    // such as the text "yes", is not taken as a decision.
    if (!target || !has) return core::Fail(agent::runner::InterruptToolCall(ctx, std::any()));
    if (approved) {
      logger_->Info("审批通过，放行工具调用", {{"tool", meta.name}, {"call_id", meta.call_id}});
      return next(ctx, arguments);
    }
    logger_->Info("审批未通过，取消工具调用", {{"tool", meta.name}, {"call_id", meta.call_id}});
    return tool::ErrorResult("APPROVAL_REJECTED", "操作未获批准（拒绝或超时），" + meta.name + " 未执行", false);
  }
  logger_->Info("危险工具调用，发起审批中断",
                {{"tool", meta.name}, {"call_id", meta.call_id}, {"risk", def.annotations.risk}});
  ApprovalInfo info;
  info.agent = agent_;
  info.tool = def.name;
  info.namespace_name = def.namespace_name;
  info.risk = def.annotations.risk;
  info.question = "是否批准执行 " + def.name + "（风险等级：" + def.annotations.risk + "）？";
  // An owned copy, because arguments is only a view and the request outlives this call.
  info.args_json = std::string(arguments);
  // The interrupt travels as an error, which stops the run; next is not called on this path.
  return core::Fail(agent::runner::InterruptToolCall(ctx, std::move(info)));
}

core::Result<std::shared_ptr<Middleware>> NewMiddleware(const std::vector<tool::Definition>& defs,
                                                        std::vector<std::string> approval_required, std::string agent,
                                                        const log::Logger* logger) {
  // Done before a gate exists, so the first interrupt it raises can already be saved.
  RegisterApprovalInfo();
  std::map<std::string, Middleware::Known, std::less<>> known;
  for (const auto& def : defs) {
    auto schema = CompileToolSchema(def.name, def.parameters_json);
    if (!schema) return core::Fail(schema.error());
    // A plain emplace would keep the first definition of a repeated name. Definition and schema
    // are replaced together, so they stay a matching pair.
    known.insert_or_assign(def.name, Middleware::Known{def, std::move(*schema)});
  }
  auto out =
      logger
          ? std::make_shared<const log::Logger>(*logger)
          : std::make_shared<const log::Logger>(log::Logger::New(log::Level::kError, std::make_shared<DiscardLines>()));
  // The constructor is private and open to this friend only, so std::make_shared could not call
  // it.
  return std::shared_ptr<Middleware>(
      new Middleware(std::move(known), std::move(approval_required), std::move(agent), std::move(out)));
}

}  // namespace talveron::security
