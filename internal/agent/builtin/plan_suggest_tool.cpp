/*
 * Takes one call's JSON arguments through decoding, shape checks and a scope check, then hands the
 * plan to the submitter and reports the proposal it returns. The schema text tells the model the
 * expected shape, and the validators check the parts that matter again on the decoded arguments.
 * Validators fail with plain messages; Run alone adds the refusal code to those, so a message can
 * pick up a prefix such as "tasks[0]" on its way up. Typed decoding serves the checks, while the
 * plan's raw fields go on as JSON text. The tool object holds no state besides the submitter
 * pointer.
 */
#include "internal/agent/builtin/plan_suggest_tool.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "internal/agent/builtin/arguments.h"
#include "internal/tool/error.h"
#include "internal/tool/result.h"
#include "internal/tool/scope.h"
#include "pkg/core/jsondecode.h"
#include "pkg/core/raw_json.h"
#include "pkg/core/text.h"

namespace talveron::agent::builtin {

namespace {

// The array-or-object rule named here is the one ValidatePlanSuggestionArgs enforces, so the text
// and the check have to change together.
constexpr std::string_view kPlanSuggestDescription =
    "在显式 Plan Mode 下提交完整方案：创建或修订一份可审阅的方案提案（plan proposal）；"
    "只有用户批准该提案的精确 revision 后才会创建 Workflow。constraints 和 completion_criteria 只能是数组或对象；"
    "只有存在精确的地图选择时才以对象形式提供 map_binding，否则省略。本工具既不确认也不执行方案。";

// A complete schema fragment, spliced in wherever a list of strings is allowed.
constexpr std::string_view kStringArray = R"({"type":"array","items":{"type":"string"}})";

// The schema is put together by string concatenation on the first call and kept in a
// function-local static, whose initialization C++ makes thread-safe; later calls return the same
// text. Its limits have counterparts in the checks below (the four roles, the two map ids,
// generation from 1, three position numbers), so a change to one side needs the same change on the
// other.
const std::string& Parameters() {
  static const std::string text = [] {
    const std::string strings(kStringArray);
    const std::string array_or_object = R"({"type":["array","object"]})";
    std::string scope = R"({"type":"object","properties":{)";
    bool first = true;
    for (const char* key : {"robot_ids", "robot_models", "allowed_skills", "objects", "regions", "physical_operations",
                            "safety_constraints"}) {
      // JSON allows no trailing comma, so the separator goes in front of each key but the first.
      if (!first) scope += ",";
      first = false;
      scope += "\"" + std::string(key) + "\":" + strings;
    }
    scope += R"(},"additionalProperties":false})";
    const std::string resources = R"({"type":"object","properties":{"robot_ids":)" + strings + R"(,"robot_models":)" +
                                  strings + R"(,"backends":)" + strings +
                                  R"(,"workspace_write":{"type":"boolean"}},"additionalProperties":false})";
    // Only required_role and goal are required. A task needs an id of its own when a dependency is
    // to name it.
    const std::string task =
        R"({"type":"object","properties":{"id":{"type":"string"},)"
        R"("required_role":{"type":"string","enum":["robot","developer","map","monitor"]},)"
        R"("required_capabilities":)" +
        strings + R"(,"resource_requirements":)" + resources +
        R"(,"goal":{"type":"string","minLength":1},"input":{"type":"object"},"completion_criteria":)" +
        array_or_object + R"(},"required":["required_role","goal"],"additionalProperties":false})";
    const std::string dependency = R"({"type":"object","properties":{"task_id":{"type":"string","minLength":1},)"
                                   R"("depends_on_task_id":{"type":"string","minLength":1}},)"
                                   R"("required":["task_id","depends_on_task_id"],"additionalProperties":false})";
    // Only kind can be required here, because the other fields depend on it: a point needs
    // frame_id and position, an entity or region needs entity_id. ValidateMapBinding checks that
    // part.
    const std::string selection =
        R"({"type":"object","properties":{"kind":{"type":"string","enum":["entity","region","point"]},)"
        R"("entity_id":{"type":"string","minLength":1},"frame_id":{"type":"string","minLength":1},)"
        R"("position":{"type":"array","items":{"type":"number"},"minItems":3,"maxItems":3}},)"
        R"("required":["kind"],"additionalProperties":false})";
    const std::string map_binding =
        R"({"type":"object","properties":{"map_id":{"type":"string","enum":["simulation_map","real_map"]},)"
        R"("generation":{"type":"integer","minimum":1},"selections":{"type":"array","items":)" +
        selection + R"(,"minItems":1}},"required":["map_id","generation","selections"],"additionalProperties":false})";
    return R"({"type":"object","properties":{"goal":{"type":"string","minLength":1},)"
           R"("summary":{"type":"string","minLength":1},"approved_scope":)" +
           scope + R"(,"constraints":)" + array_or_object + R"(,"completion_criteria":)" + array_or_object +
           R"(,"tasks":{"type":"array","items":)" + task + R"(,"minItems":1},"dependencies":{"type":"array","items":)" +
           dependency + R"(},"map_binding":)" + map_binding +
           R"(},"required":["goal","summary","tasks"],"additionalProperties":false})";
  }();
  return text;
}

// The false marks the error as not retryable, which holds for each refusal built here.
core::Error RefusePlan(std::string code, std::string message) {
  return tool::NewError(std::move(code), std::move(message), false);
}

// The trimmed text of a raw field; "" when left out.
std::string RawTrimmed(const core::Json& value) {
  if (value.is_null()) return "";
  return core::Trimmed(core::RawText(value));
}

// A value that, trimmed, is empty or null.
bool EmptyJSON(const core::Json& value) {
  const std::string text = RawTrimmed(value);
  // A null value arrives from RawTrimmed as "", a raw value whose text is the word null arrives as
  // "null"; both count as left out.
  return text.empty() || text == "null";
}

// A value that counts as left out where "{}" means nothing either.
bool EmptyOrEmptyObject(const core::Json& value) { return EmptyJSON(value) || RawTrimmed(value) == "{}"; }

// A raw field as the submitter takes it: the value's text, null when left
// out.
core::Json AsRaw(const core::Json& value) {
  if (value.is_null()) return nullptr;
  // A value that is raw already passes through untouched; another one is serialized anew, which
  // keeps its meaning but not its original spacing.
  return core::IsRawJSON(value) ? value : core::RawJSON(core::Marshal(value));
}

// A raw field of the plan as the submitter takes it: the bytes its value
// has in the argument text, unchanged (blanks, key order and number forms
// included); null when left out or null.
core::Json ArgumentBytes(std::string_view args_json, std::string_view key, const core::Json& decoded) {
  // This has to come before the lookup: an explicit null has a member text too, and the submitter
  // would get raw "null" instead of a null value.
  if (decoded.is_null()) return nullptr;
  // The lookup works on the argument text and not on the decoded value, so a number written 0.50
  // stays 0.50. AsRaw is the fallback when no such member is found.
  if (auto text = core::RawMember(args_json, key)) return core::RawJSON(*text);
  return AsRaw(decoded);
}

// Brings the raw fields of a task into the form AsRaw gives; fields left out stay null. Unlike the
// plan's own raw fields, these are not looked up again in the argument text.
void KeepRaw(store::TaskDraft& task) {
  task.required_capabilities = AsRaw(task.required_capabilities);
  task.resource_requirements = AsRaw(task.resource_requirements);
  task.input = AsRaw(task.input);
  task.completion_criteria = AsRaw(task.completion_criteria);
}

// Reads each field by its type and leaves the plan's rules to the validators. Tasks and
// dependencies are decoded by the store's own FromJson, so their field names are defined there.
core::Status DecodePlanArgs(const core::Json& value, PlanSuggestArgs& args) {
  core::JsonFields fields(value, kArgumentsRecord);
  fields.Text("goal", args.goal)
      .Text("summary", args.summary)
      .Value("approved_scope", args.approved_scope)
      .Value("constraints", args.constraints)
      .Value("completion_criteria", args.completion_criteria)
      .Value("map_binding", args.map_binding)
      .Records("tasks", args.tasks,
               [](const core::Json& item, store::TaskDraft& task) { return store::FromJson(item, task); })
      .Records("dependencies", args.dependencies,
               [](const core::Json& item, store::TaskDependency& dep) { return store::FromJson(item, dep); });
  // The error that comes back already is a BAD_ARGUMENTS refusal, so Run passes it on without
  // wrapping it.
  return DecodeDone(fields);
}

// Changes only the bytes A to Z, independent of the locale; the bytes of multi-byte UTF-8
// characters lie outside that range and stay intact.
std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A broken plan rule as plain text without a code, so that callers can prefix it before Run turns
// it into BAD_ARGUMENTS.
core::Status Rule(std::string message) { return core::Fail(std::move(message)); }

// Exists for validation only; the submitter receives the binding's JSON text, not these values.
struct MapSelection {
  std::string kind;
  std::string entity_id;
  std::string frame_id;
  std::vector<double> position;
};

// Unknown keys fail the decoding. The texts of these errors do not reach the model, since
// ValidateMapBinding replaces any decoding failure with its one general message.
core::Status DecodeSelection(const core::Json& value, MapSelection& selection) {
  core::JsonFields fields(value, "map_binding.selection", {.refuse_unknown_keys = true});
  fields.Text("kind", selection.kind)
      .Text("entity_id", selection.entity_id)
      .Text("frame_id", selection.frame_id)
      .Custom("position", [&](const core::Json& list) -> core::Status {
        if (!list.is_array()) return core::Fail("map_binding.selection.position: expected a list");
        for (const auto& item : list) {
          if (!item.is_number()) return core::Fail("map_binding.selection.position: expected numbers");
          // The count is left open here, so that [1,2] decodes and is then refused by
          // ValidateMapBinding with the more exact message about three numbers.
          selection.position.push_back(item.get<double>());
        }
        return core::Ok();
      });
  return fields.Done();
}

core::Status ValidateMapBinding(const core::Json& value) {
  if (EmptyOrEmptyObject(value)) return core::Ok();
  const std::string text = RawTrimmed(value);
  // A placeholder such as true gets its own message here, before the general one below.
  if (!text.starts_with("{")) {
    return Rule(
        "map_binding 必须是包含 map_id、generation 和 selections 的对象；没有精确地图选择时请省略，不能传 true/false "
        "占位");
  }
  const std::string invalid = "map_binding 必须是有效的地图选择对象；没有精确地图选择时请省略";
  auto parsed = core::Parse(text);
  if (!parsed) return Rule(invalid);
  std::string map_id;
  int64_t generation = 0;
  std::vector<MapSelection> selections;
  core::JsonFields fields(*parsed, "map_binding", {.refuse_unknown_keys = true});
  fields.Text("map_id", map_id).Int("generation", generation).Records("selections", selections, DecodeSelection);
  // The start values "", 0 and the empty list fail these tests as well, so a left-out field is
  // refused just like a wrong one.
  if (!fields.Done() || (map_id != "simulation_map" && map_id != "real_map") || generation <= 0 || selections.empty()) {
    return Rule(invalid);
  }
  for (const MapSelection& selection : selections) {
    if (selection.kind == "point") {
      // Fields that do not belong to the kind are not looked at: a point may carry an entity_id,
      // and an entity's position may have any length.
      if (core::Trimmed(selection.frame_id).empty() || selection.position.size() != 3) {
        return Rule("map_binding 的 point 选择必须包含 frame_id 和三个 position 数值");
      }
    } else if (selection.kind == "entity" || selection.kind == "region") {
      if (core::Trimmed(selection.entity_id).empty())
        return Rule("map_binding 的 entity/region 选择必须包含 entity_id");
    } else {
      return Rule("map_binding 的 selection.kind 只能是 entity、region 或 point");
    }
  }
  return core::Ok();
}

}  // namespace

// Reads allowed_skills alone and passes over the scope's other keys, such as robot_ids. A scope
// like [1] parses but is no object, so it fails at Done with the same wrapper as a parse error.
core::Result<std::set<std::string>> PlanAllowedSkills(const core::Json& approved_scope) {
  std::set<std::string> out;
  if (EmptyOrEmptyObject(approved_scope)) return out;
  auto parsed = core::Parse(RawTrimmed(approved_scope));
  if (!parsed) return core::Fail(core::Error::Wrap("approved_scope 必须是对象", parsed.error()));
  std::vector<std::string> skills;
  core::JsonFields fields(*parsed, "approved_scope");
  fields.TextList("allowed_skills", skills);
  if (auto done = fields.Done(); !done) return core::Fail(core::Error::Wrap("approved_scope 必须是对象", done.error()));
  for (const std::string& skill : skills) {
    std::string name = core::Trimmed(skill);
    // ["pick"," pick ",""] gives the single name pick. A list of blanks gives an empty set, which
    // ValidatePlanTask treats as no approved skills at all.
    if (!name.empty()) out.insert(std::move(name));
  }
  return out;
}

core::Status ValidatePlanTask(const store::TaskDraft& task, const std::set<std::string>& allowed_skills) {
  const std::string& role = task.required_role;
  // The role is compared exactly, without trimming or case folding.
  if (role != "robot" && role != "developer" && role != "map" && role != "monitor") {
    return Rule("required_role 必须是 robot、developer、map 或 monitor；不要填写 Agent 显示名称");
  }
  std::vector<std::string> capabilities;
  if (!EmptyJSON(task.required_capabilities)) {
    auto parsed = core::Parse(RawTrimmed(task.required_capabilities));
    // Holds either the parse error or the decoding error, so that both end in the one wrapped
    // message below.
    core::Status read = parsed ? core::Status() : core::Status(core::Fail(parsed.error()));
    if (parsed) {
      // JsonFields reads members of an object, so the bare list is put under a key to be read with
      // TextList.
      core::Json holder = core::Json::object();
      holder["required_capabilities"] = *parsed;
      core::JsonFields fields(holder, "TaskDraft");
      fields.TextList("required_capabilities", capabilities);
      read = fields.Done();
    }
    if (!read) return core::Fail(core::Error::Wrap("required_capabilities 必须是字符串数组", read.error()));
  }
  // Only robot tasks are held to the approved skills; for the other roles it is enough that the
  // capabilities are strings.
  if (role == "robot" && !capabilities.empty()) {
    if (allowed_skills.empty()) {
      return Rule(
          "Robot Task 填写 required_capabilities 时必须同时声明 approved_scope.allowed_skills；"
          "若保持 Skill 后绑定请省略 required_capabilities，不能填写业务步骤");
    }
    for (const std::string& capability : capabilities) {
      if (!allowed_skills.contains(capability)) {
        return Rule("required_capabilities 中的 " + core::Quote(capability) +
                    " 不在 approved_scope.allowed_skills 内；不要发明未批准的能力");
      }
    }
  }
  if (!EmptyOrEmptyObject(task.resource_requirements)) {
    constexpr std::string_view kOnly =
        "resource_requirements 只允许 robot_ids、robot_models、backends、workspace_write";
    auto parsed = core::Parse(RawTrimmed(task.resource_requirements));
    if (!parsed) return core::Fail(core::Error::Wrap(std::string(kOnly), parsed.error()));
    std::vector<std::string> robot_ids, robot_models, backends;
    bool workspace_write = false;
    // Refusing unknown keys is what turns {"gpu":true} into an error. The robot lists and the flag
    // are decoded just to check their types.
    core::JsonFields fields(*parsed, "resource_requirements", {.refuse_unknown_keys = true});
    fields.TextList("robot_ids", robot_ids)
        .TextList("robot_models", robot_models)
        .TextList("backends", backends)
        .Bool("workspace_write", workspace_write);
    if (auto done = fields.Done(); !done) return core::Fail(core::Error::Wrap(std::string(kOnly), done.error()));
    for (const std::string& backend : backends) {
      // Trimmed and lowercased first, so " Simulation " is caught too.
      if (AsciiLower(core::Trimmed(backend)) == "simulation") {
        return Rule(
            "backends 只能填写Robot实际后端标识（例如mujoco或fake）；simulation是环境类别，不是可匹配backend，"
            "不需要限制时请省略backends");
      }
    }
  }
  return core::Ok();
}

core::Status ValidatePlanSuggestionArgs(const PlanSuggestArgs& args) {
  if (core::Trimmed(args.summary).empty()) return Rule("summary 不能为空");
  auto allowed = PlanAllowedSkills(args.approved_scope);
  if (!allowed) return core::Fail(allowed.error());
  for (size_t i = 0; i < args.tasks.size(); ++i) {
    if (auto valid = ValidatePlanTask(args.tasks[i], *allowed); !valid) {
      // The index counts from 0, as in the argument list: an error in the second task reads
      // "tasks[1]: ...".
      return core::Fail(core::Error::Wrap("tasks[" + std::to_string(i) + "]", valid.error()));
    }
  }
  for (auto [key, value] :
       {std::pair{"constraints", &args.constraints}, std::pair{"completion_criteria", &args.completion_criteria}}) {
    if (EmptyJSON(*value)) continue;
    const std::string text = RawTrimmed(*value);
    // The first character is enough: a JSON value that starts with [ or { is an array or an
    // object. Empty ones, [] and {}, pass.
    if (!text.starts_with("[") && !text.starts_with("{")) {
      return Rule(std::string(key) + " 必须是数组或对象；未知时请省略，不能传 true/false 占位");
    }
  }
  return ValidateMapBinding(args.map_binding);
}

tool::Definition PlanSuggestTool::Def() const {
  tool::Definition def;
  def.name = "plan.suggest";
  def.namespace_name = "plan";
  def.description = std::string(kPlanSuggestDescription);
  def.parameters_json = Parameters();
  def.annotations.risk = "low";
  return def;
}

// The order of the checks decides which refusal the model sees. The plan's shape comes before the
// scope, and the scope before the missing tasks, so a run outside Plan Mode that sends no tasks
// hears about its scope.
core::Result<std::string> PlanSuggestTool::Run(const core::Context& ctx, std::string_view args_json) {
  if (submitter_ == nullptr) return core::Fail(RefusePlan("PLAN_SUGGEST_UNAVAILABLE", "Plan suggestion 服务未装配"));
  auto value = ParseArguments(args_json);
  if (!value) return core::Fail(value.error());
  PlanSuggestArgs args;
  if (auto decoded = DecodePlanArgs(*value, args); !decoded) return core::Fail(decoded.error());
  const std::string goal = core::Trimmed(args.goal);
  if (goal.empty()) return core::Fail(RefusePlan("BAD_ARGUMENTS", "goal 不能为空"));
  // An empty task list passes this step, because the loop over the tasks has nothing to check; the
  // test further down catches it.
  if (auto valid = ValidatePlanSuggestionArgs(args); !valid) {
    return core::Fail(RefusePlan("BAD_ARGUMENTS", valid.error().Message()));
  }
  auto scope = tool::ExecutionScopeFromContext(ctx);
  // The test for a missing scope must stay first, as the others read through it.
  if (!scope || scope->run_kind != "conversation" || scope->interaction_mode != "plan" || scope->run_id.empty() ||
      scope->agent_id.empty()) {
    return core::Fail(RefusePlan("PLAN_SUGGEST_SCOPE_INVALID", "plan.suggest 只能由显式 Plan Mode 的 Leader Run 调用"));
  }
  if (args.tasks.empty()) {
    return core::Fail(
        RefusePlan("BAD_ARGUMENTS", "显式 Plan Mode 必须提交 tasks；每个 Task 只描述业务目标、角色、能力和资源范围"));
  }

  PlanSuggestionRequest request;
  // The identities come from the execution scope and not from the arguments, so the model cannot
  // name another user, project or run.
  request.user_id = scope->owner_id;
  request.project_id = scope->project_id;
  request.session_id = scope->session_id;
  request.run_id = scope->run_id;
  request.source_agent_id = scope->agent_id;
  request.goal = goal;
  request.summary = core::Trimmed(args.summary);
  request.approved_scope = ArgumentBytes(args_json, "approved_scope", args.approved_scope);
  request.constraints = ArgumentBytes(args_json, "constraints", args.constraints);
  request.completion_criteria = ArgumentBytes(args_json, "completion_criteria", args.completion_criteria);
  request.map_binding = ArgumentBytes(args_json, "map_binding", args.map_binding);
  // From here on args.tasks is moved from; the checks that read it have to stay above.
  request.tasks = std::move(args.tasks);
  for (auto& task : request.tasks) KeepRaw(task);
  request.dependencies = std::move(args.dependencies);
  auto proposal = submitter_->SubmitPlanProposal(ctx, request);
  if (!proposal) return core::Fail(RefusePlan("PLAN_SUGGEST_FAILED", proposal.error().Message()));

  // The ordered type writes the keys in the order they are set here, which the test compares as
  // exact text.
  nlohmann::ordered_json data;
  data["plan_proposal_id"] = proposal->id;
  data["revision"] = proposal->revision;
  data["status"] = proposal->status;
  data["action"] = "review_plan";
  return tool::OKResult(data);
}

}  // namespace talveron::agent::builtin
