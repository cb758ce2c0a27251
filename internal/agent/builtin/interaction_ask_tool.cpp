/*
 * Takes a structured question from an agent, hands it to the question creator and tells the model
 * to wait for the user. Run checks that there is a creator, then decodes the arguments, then
 * checks the run's scope, and stops at the first failure. The decoders are nested like the data,
 * options within fields within the arguments, and fill one record. Who is asking, and in which
 * project or task, comes from the scope and not from the arguments.
 */
#include "internal/agent/builtin/interaction_ask_tool.h"

#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agent/builtin/arguments.h"
#include "internal/tool/error.h"
#include "internal/tool/result.h"
#include "internal/tool/scope.h"
#include "pkg/core/jsondecode.h"
#include "pkg/core/text.h"

namespace talveron::agent::builtin {

namespace {

constexpr std::string_view kInteractionAskDescription =
    "向用户提出一个需要继续当前任务的结构化问题。该工具会结束当前 Run；用户回答后，系统为同一 Agent 创建新的 "
    "Run，并自动注入问题、回答和原任务上下文。不要用它代替普通说明，也不要在信息已足够时重复提问。";

// The keys here and those read by the decoders below have to change together. The decoders read
// "presentation" and "value_type" as plain text, without comparing them with the enums listed
// here.
constexpr std::string_view kAskParameters =
    R"({"type":"object","properties":{"prompt":{"type":"string","minLength":1},)"
    R"("presentation":{"type":"string","enum":["confirm","form","single_select","multi_select","parameter",)"
    R"("image_select","map_select","file_select"]},)"
    R"("fields":{"type":"array","items":{"type":"object","properties":{)"
    R"("name":{"type":"string","minLength":1},"label":{"type":"string","minLength":1},)"
    R"("description":{"type":"string"},)"
    R"("value_type":{"type":"string","enum":["string","number","integer","boolean"]},)"
    R"("required":{"type":"boolean"},)"
    R"("options":{"type":"array","items":{"type":"object","properties":{)"
    R"("value":{"type":"string","minLength":1},"label":{"type":"string","minLength":1},)"
    R"("description":{"type":"string"}},"required":["value","label"],"additionalProperties":false}}},)"
    R"("required":["name","label","value_type"],"additionalProperties":false}},)"
    R"("allow_other":{"type":"boolean"}},"required":["prompt","presentation"],"additionalProperties":false})";

core::Error RefuseAsk(std::string code, std::string message) {
  return tool::NewError(std::move(code), std::move(message), false);
}

// allow_other is optional so that a flag that was not given stays distinct from an explicit false.
struct AskArgs {
  std::string prompt;
  std::string presentation;
  std::vector<interaction::AgentQuestionField> fields;
  std::optional<bool> allow_other;
};

// The reads are chained on one reader, and the outcome of all of them is asked for once, through
// Done.
core::Status DecodeOption(const core::Json& value, interaction::AgentQuestionOption& option) {
  core::JsonFields fields(value, "arguments.fields.options");
  fields.Text("value", option.value).Text("label", option.label).Text("description", option.description);
  return fields.Done();
}

// Records receives DecodeOption as the decoder for one element of the "options" list.
core::Status DecodeField(const core::Json& value, interaction::AgentQuestionField& field) {
  core::JsonFields fields(value, "arguments.fields");
  fields.Text("name", field.name)
      .Text("label", field.label)
      .Text("description", field.description)
      .Text("value_type", field.value_type)
      .Bool("required", field.required)
      .Records("options", field.options, DecodeOption);
  return fields.Done();
}

core::Status DecodeAskArgs(const core::Json& value, AskArgs& args) {
  core::JsonFields fields(value, kArgumentsRecord);
  fields.Text("prompt", args.prompt)
      .Text("presentation", args.presentation)
      .Records("fields", args.fields, DecodeField)
      .Custom("allow_other", [&](const core::Json& flag) -> core::Status {
        // The type is tested first because get<bool> throws on other types; the text "true" or a
        // null thus ends in a plain error.
        if (!flag.is_boolean()) return core::Fail("arguments.allow_other: expected a boolean");
        args.allow_other = flag.get<bool>();
        return core::Ok();
      });
  return DecodeDone(fields);
}

}  // namespace

tool::Definition InteractionAskTool::Def() const {
  tool::Definition def;
  def.name = "interaction.ask";
  def.namespace_name = "interaction";
  def.description = std::string(kInteractionAskDescription);
  def.parameters_json = std::string(kAskParameters);
  def.annotations.risk = "low";
  return def;
}

core::Result<std::string> InteractionAskTool::Run(const core::Context& ctx, std::string_view args_json) {
  // Comes before parsing, so a tool without a creator gives this answer even to malformed
  // arguments, and the pointer is not null further down.
  if (creator_ == nullptr) return core::Fail(RefuseAsk("INTERACTION_UNAVAILABLE", "Interaction 服务未装配"));
  auto value = ParseArguments(args_json);
  if (!value) return core::Fail(value.error());
  AskArgs args;
  if (auto decoded = DecodeAskArgs(*value, args); !decoded) return core::Fail(decoded.error());
  // The trimmed copies serve both the check and the request. A single space meets the schema's
  // minLength of 1 but is empty here and refused.
  const std::string prompt = core::Trimmed(args.prompt);
  const std::string presentation = core::Trimmed(args.presentation);
  if (prompt.empty() || presentation.empty()) {
    return core::Fail(RefuseAsk("BAD_ARGUMENTS", "prompt 和 presentation 不能为空"));
  }
  auto scope = tool::ExecutionScopeFromContext(ctx);
  // The run and the agent must be known, since the answer is later continued by the same agent.
  // Other ids, such as task_id, may be empty and are passed on as they are.
  if (!scope || scope->run_id.empty() || scope->agent_id.empty() ||
      (scope->run_kind != "conversation" && scope->run_kind != "task_planning" &&
       scope->run_kind != "task_execution")) {
    return core::Fail(RefuseAsk("INTERACTION_SCOPE_INVALID",
                                "interaction.ask 只能由 Conversation、Task Planning 或 Task Execution Run 调用"));
  }

  interaction::AgentQuestionRequest request;
  request.user_id = scope->owner_id;
  request.interaction_mode = scope->interaction_mode;
  request.project_id = scope->project_id;
  request.session_id = scope->session_id;
  request.workflow_id = scope->workflow_id;
  request.task_id = scope->task_id;
  request.run_id = scope->run_id;
  request.source_agent_id = scope->agent_id;
  request.ui_kind = presentation;
  request.prompt = prompt;
  // The fields are moved out, so args.fields must not be read after this line.
  request.fields = std::move(args.fields);
  request.allow_other = args.allow_other;
  auto created = creator_->CreateAgentQuestion(ctx, request);
  // The creator's text is kept whole, so the model can read why its question was turned down, for
  // example that "confirm" takes no fields.
  if (!created) return core::Fail(RefuseAsk("INTERACTION_CREATE_FAILED", created.error().Message()));

  nlohmann::ordered_json data;
  data["interaction_id"] = created->id;
  data["status"] = created->status;
  // The call does not wait for the user: it returns once the question is created, and this value
  // tells the model what comes next.
  data["action"] = "wait_for_user_answer";
  return tool::OKResult(data);
}

}  // namespace talveron::agent::builtin
