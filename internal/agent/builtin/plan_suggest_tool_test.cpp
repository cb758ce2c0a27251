// "plan.suggest": the shape checks with their correction messages, the
// Plan Mode leader scope, and what reaches the submitter.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/agent/builtin/plan_suggest_tool.h"
#include "internal/tool/error.h"
#include "internal/tool/scope.h"
#include "pkg/core/json.h"

namespace talveron::agent::builtin {
namespace {

// Stands in for the real submitter: it keeps the last request for inspection and answers with a
// fixed proposal, whose id, revision and status turn up again in the expected result text.
class FakeSubmitter final : public PlanProposalSubmitter {
 public:
  core::Result<store::PlanProposal> SubmitPlanProposal(const core::Context&,
                                                       const PlanSuggestionRequest& request) override {
    // Recorded before the refusal, so a test can tell that a request arrived even when it was
    // turned down.
    last = request;
    if (refuse) return core::Fail(*refuse);
    store::PlanProposal proposal;
    proposal.id = "plan-1";
    proposal.revision = 2;
    proposal.status = "ready";
    return proposal;
  }
  // Empty until the first call, which lets tests prove that nothing was submitted; each later call
  // overwrites it.
  std::optional<PlanSuggestionRequest> last;
  // When set, the text of the plain error that the next calls fail with.
  std::optional<std::string> refuse;
};

// The defaults give the scope that the tool accepts. Tests swap the mode or the run kind to leave
// it; the other values are what a submitted request is expected to carry.
core::Context PlanScope(std::string mode = "plan", std::string run_kind = "conversation") {
  tool::ExecutionScope scope;
  scope.run_kind = std::move(run_kind);
  scope.interaction_mode = std::move(mode);
  scope.run_id = "run-1";
  scope.agent_id = "leader";
  scope.session_id = "cs-1";
  scope.project_id = "prj-1";
  scope.owner_id = "u1";
  scope.workspace_root = "/tmp/ws";
  return tool::WithExecutionScope(core::Context::Background(), std::move(scope));
}

// The plan with one field replaced (or removed when value is null).
std::string Plan(const std::string& key = "", const std::string& value = "") {
  // Passes all checks as it stands: the robot task's capability "pick" is among the allowed
  // skills, and the binding holds one entity and one full point. Changing one field therefore
  // leaves that field as the only cause of a refusal.
  core::Json plan = core::Json::parse(R"({
    "goal":"搬运托盘","summary":"把托盘搬到库位",
    "approved_scope":{"robot_ids":["r1"],"allowed_skills":["pick"]},
    "constraints":["不要碰撞"],"completion_criteria":{"done":true},
    "tasks":[{"id":"t1","required_role":"robot","required_capabilities":["pick"],
              "resource_requirements":{"robot_ids":["r1"],"backends":["mujoco"]},
              "goal":"抓取托盘","input":{"pallet":"p1"}},
             {"id":"t2","required_role":"monitor","goal":"检查"}],
    "dependencies":[{"task_id":"t2","depends_on_task_id":"t1"}],
    "map_binding":{"map_id":"real_map","generation":3,
                   "selections":[{"kind":"entity","entity_id":"e1"},{"kind":"point","frame_id":"map","position":[1,2,0]}]}
  })");
  if (!key.empty()) {
    // A pointer and not a reference, because it moves down the document one path segment at a
    // time.
    core::Json* target = &plan;
    std::string rest = key;
    while (rest.find('/') != std::string::npos) {
      std::string head = rest.substr(0, rest.find('/'));
      rest = rest.substr(rest.find('/') + 1);
      // A segment that starts with a digit is a list index, another one a key. For
      // "tasks/0/required_role" the target goes to the task list, then to its first entry, and
      // required_role remains as the key to change.
      target = std::isdigit(static_cast<unsigned char>(head[0])) ? &(*target)[std::stoul(head)] : &(*target)[head];
    }
    // An empty value erases the field, while the text "null" keeps the key and sets it to JSON
    // null; the tests use both forms of leaving a field out.
    if (value.empty()) {
      target->erase(rest);
    } else {
      (*target)[rest] = core::Json::parse(value);
    }
  }
  // The plan is serialized anew, so the test of exact bytes writes its arguments by hand instead.
  return core::Marshal(plan);
}

struct Refusal {
  std::string code, message;
};

// Gives nothing for a success. An error that is no tool::Error comes back with an empty code, so
// it fails the comparison with an expected code instead of passing unnoticed.
std::optional<Refusal> RefusalOf(const core::Result<std::string>& result) {
  if (result) return std::nullopt;
  const tool::Error* err = tool::AsError(result.error());
  if (err == nullptr) return Refusal{"", result.error().Message()};
  // Checked in the helper, so each refusal that goes through it is also tested for not being
  // retryable.
  EXPECT_FALSE(err->retryable);
  return Refusal{err->code, err->message};
}

// Apart from the broken JSON text, each case changes one field of the accepted plan and expects
// the message of exactly that rule. The prefixes tasks[0] and tasks[1] show that the index points
// at the changed task.
TEST(PlanSuggestToolTest, ThePlanShapeIsCheckedStrictly) {
  FakeSubmitter submitter;
  PlanSuggestTool tool(&submitter);
  // The start shared with the wrapped decoding error; the unknown key case adds the task prefix in
  // front and expects a cause behind it.
  const std::string robot_only = "resource_requirements 只允许 robot_ids、robot_models、backends、workspace_write";
  struct Case {
    const char* name;
    std::string args, code, message;  // message: the whole text, or its start when it ends in "…"
  } cases[] = {
      {"not JSON", "{", "BAD_ARGUMENTS", "参数不是合法 JSON: …"},
      {"goal of the wrong type", Plan("goal", "5"), "BAD_ARGUMENTS", "参数不是合法 JSON: …"},
      {"blank goal", Plan("goal", R"("  ")"), "BAD_ARGUMENTS", "goal 不能为空"},
      {"blank summary", Plan("summary", R"(" ")"), "BAD_ARGUMENTS", "summary 不能为空"},
      {"scope not an object", Plan("approved_scope", "[1]"), "BAD_ARGUMENTS", "approved_scope 必须是对象: …"},
      {"role by display name", Plan("tasks/0/required_role", R"("机器人")"), "BAD_ARGUMENTS",
       "tasks[0]: required_role 必须是 robot、developer、map 或 monitor；不要填写 Agent 显示名称"},
      {"capabilities not texts", Plan("tasks/0/required_capabilities", "[1]"), "BAD_ARGUMENTS",
       "tasks[0]: required_capabilities 必须是字符串数组: …"},
      {"capabilities without approved skills", Plan("approved_scope", ""), "BAD_ARGUMENTS",
       "tasks[0]: Robot Task 填写 required_capabilities 时必须同时声明 approved_scope.allowed_skills；"
       "若保持 Skill 后绑定请省略 required_capabilities，不能填写业务步骤"},
      {"unapproved capability", Plan("tasks/0/required_capabilities", R"(["pick","dance"])"), "BAD_ARGUMENTS",
       "tasks[0]: required_capabilities 中的 \"dance\" 不在 approved_scope.allowed_skills 内；不要发明未批准的能力"},
      {"simulation as backend", Plan("tasks/0/resource_requirements", R"({"backends":[" Simulation "]})"),
       "BAD_ARGUMENTS", "tasks[0]: backends 只能填写Robot实际后端标识…"},
      {"unknown resource key", Plan("tasks/1/resource_requirements", R"({"gpu":true})"), "BAD_ARGUMENTS",
       "tasks[1]: " + robot_only + ": …"},
      {"constraints as true", Plan("constraints", "true"), "BAD_ARGUMENTS",
       "constraints 必须是数组或对象；未知时请省略，不能传 true/false 占位"},
      {"criteria as text", Plan("completion_criteria", R"("完成")"), "BAD_ARGUMENTS",
       "completion_criteria 必须是数组或对象；未知时请省略，不能传 true/false 占位"},
      {"map binding as true", Plan("map_binding", "true"), "BAD_ARGUMENTS",
       "map_binding 必须是包含 map_id、generation 和 selections 的对象；没有精确地图选择时请省略，不能传 true/false "
       "占位"},
      {"generation 0", Plan("map_binding/generation", "0"), "BAD_ARGUMENTS",
       "map_binding 必须是有效的地图选择对象；没有精确地图选择时请省略"},
      {"no selection", Plan("map_binding/selections", "[]"), "BAD_ARGUMENTS",
       "map_binding 必须是有效的地图选择对象；没有精确地图选择时请省略"},
      {"unknown map", Plan("map_binding/map_id", R"("other_map")"), "BAD_ARGUMENTS",
       "map_binding 必须是有效的地图选择对象；没有精确地图选择时请省略"},
      {"point with two numbers", Plan("map_binding/selections/1/position", "[1,2]"), "BAD_ARGUMENTS",
       "map_binding 的 point 选择必须包含 frame_id 和三个 position 数值"},
      {"entity without id", Plan("map_binding/selections/0/entity_id", R"(" ")"), "BAD_ARGUMENTS",
       "map_binding 的 entity/region 选择必须包含 entity_id"},
      {"unknown kind", Plan("map_binding/selections/0/kind", R"("area")"), "BAD_ARGUMENTS",
       "map_binding 的 selection.kind 只能是 entity、region 或 point"},
      {"no tasks", Plan("tasks", "[]"), "BAD_ARGUMENTS",
       "显式 Plan Mode 必须提交 tasks；每个 Task 只描述业务目标、角色、能力和资源范围"},
  };
  for (const auto& c : cases) {
    // Names the case in the output of a failing check, as the loop runs all of them through the
    // same lines.
    SCOPED_TRACE(c.name);
    auto refusal = RefusalOf(tool.Run(PlanScope(), c.args));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->code, c.code);
    if (c.message.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its length is taken from the string and not
      // assumed to be 1.
      const std::string start = c.message.substr(0, c.message.size() - std::string("…").size());
      EXPECT_TRUE(refusal->message.starts_with(start)) << refusal->message;
      // Longer than the start means that a cause follows, whose wording the test leaves open.
      EXPECT_GT(refusal->message.size(), start.size());
    } else {
      EXPECT_EQ(refusal->message, c.message);
    }
  }
  // One submitter serves all the cases, so this single check covers each of them.
  EXPECT_FALSE(submitter.last) << "nothing reaches the submitter before every check passed";
}

// Covers the ways to leave a field out: null, an empty object, a missing key and an empty list.
// Each must get through to a successful result, not merely avoid one certain message.
TEST(PlanSuggestToolTest, LeftOutFieldsAreNoRefusal) {
  FakeSubmitter submitter;
  PlanSuggestTool tool(&submitter);
  for (const auto& args : {Plan("constraints", "null"), Plan("map_binding", "{}"), Plan("map_binding", "null"),
                           Plan("tasks/0/resource_requirements", "{}"), Plan("tasks/0/required_capabilities", ""),
                           // Without capabilities a robot task needs no approved skills.
                           Plan("tasks/0/required_capabilities", "[]")}) {
    SCOPED_TRACE(args);
    auto result = tool.Run(PlanScope(), args);
    // The streamed part is evaluated only when the check fails, so error() is not called on a
    // success.
    EXPECT_TRUE(result) << result.error().Message();
  }
}

// The plan is valid in the first loop, which leaves the scope as the only reason to refuse.
TEST(PlanSuggestToolTest, OnlyThePlanModeLeaderRunMaySubmit) {
  FakeSubmitter submitter;
  PlanSuggestTool tool(&submitter);
  const std::string scope_invalid = "plan.suggest 只能由显式 Plan Mode 的 Leader Run 调用";
  // In turn a wrong interaction mode, a wrong run kind and a context that carries no scope at all.
  for (const auto& ctx :
       {PlanScope("collaboration"), PlanScope("plan", "task_planning"), core::Context::Background()}) {
    auto refusal = RefusalOf(tool.Run(ctx, Plan()));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->code, "PLAN_SUGGEST_SCOPE_INVALID");
    EXPECT_EQ(refusal->message, scope_invalid);
  }
  // Without tasks, a run outside Plan Mode hears about its scope first.
  auto no_tasks = RefusalOf(tool.Run(PlanScope("collaboration"), Plan("tasks", "[]")));
  ASSERT_TRUE(no_tasks);
  EXPECT_EQ(no_tasks->code, "PLAN_SUGGEST_SCOPE_INVALID");

  // Both the plan and the scope are acceptable here, so the refusal can only come from the null
  // submitter.
  PlanSuggestTool unwired(nullptr);
  auto unavailable = RefusalOf(unwired.Run(PlanScope(), Plan()));
  ASSERT_TRUE(unavailable);
  EXPECT_EQ(unavailable->code, "PLAN_SUGGEST_UNAVAILABLE");
  EXPECT_EQ(unavailable->message, "Plan suggestion 服务未装配");
  EXPECT_FALSE(submitter.last);
}

// Follows one plan through to the request and back: the identities from the scope, the trimmed
// texts, the raw fields and tasks, and then a refusal by the submitter.
TEST(PlanSuggestToolTest, AValidPlanReachesTheSubmitterAndAsksForReview) {
  FakeSubmitter submitter;
  PlanSuggestTool tool(&submitter);
  auto result = tool.Run(PlanScope(), Plan("summary", R"("  把托盘搬到库位 ")"));
  ASSERT_TRUE(result) << result.error().Message();
  // Compared as exact text, so the order of the keys and the surrounding "ok" and "data" are
  // tested along with the values.
  EXPECT_EQ(*result,
            R"({"ok":true,"data":{"plan_proposal_id":"plan-1","revision":2,"status":"ready","action":"review_plan"}})");
  ASSERT_TRUE(submitter.last);
  // Refers into the submitter's record, which the next successful or refused submission
  // overwrites; the checks on it have to come before the second Run.
  const PlanSuggestionRequest& request = *submitter.last;
  EXPECT_EQ(request.user_id, "u1");
  EXPECT_EQ(request.project_id, "prj-1");
  EXPECT_EQ(request.session_id, "cs-1");
  EXPECT_EQ(request.run_id, "run-1");
  EXPECT_EQ(request.source_agent_id, "leader");
  EXPECT_EQ(request.goal, "搬运托盘");
  EXPECT_EQ(request.summary, "把托盘搬到库位");
  EXPECT_EQ(core::RawText(request.constraints), R"(["不要碰撞"])");
  // Parsed before comparing, because the field arrives as JSON text; this checks the value and
  // leaves the spacing to the test below.
  EXPECT_EQ(core::Parse(core::RawText(request.map_binding))->at("generation"), 3);
  EXPECT_EQ(core::Parse(core::RawText(request.approved_scope))->at("allowed_skills"), core::Json::parse(R"(["pick"])"));
  ASSERT_EQ(request.tasks.size(), 2u);
  EXPECT_EQ(request.tasks[0].required_role, "robot");
  EXPECT_EQ(core::RawText(request.tasks[0].required_capabilities), R"(["pick"])");
  // The second task gives no input, and KeepRaw must leave that null instead of making JSON text
  // of it.
  EXPECT_TRUE(request.tasks[1].input.is_null());
  ASSERT_EQ(request.dependencies.size(), 1u);
  // In the order task, then what it waits for: t2 depends on t1.
  EXPECT_EQ(request.dependencies[0], (store::TaskDependency{"t2", "t1"}));

  // The fake fails with a bare text; the code checked below is added by the tool, and the text
  // must come through unchanged.
  submitter.refuse = "Planning Runtime 尚未装配";
  auto refused = RefusalOf(tool.Run(PlanScope(), Plan()));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, "PLAN_SUGGEST_FAILED");
  EXPECT_EQ(refused->message, "Planning Runtime 尚未装配");
}

// Uses irregular but valid JSON, since a value that was decoded and written again would lose its
// blanks or the form of its numbers.
TEST(PlanSuggestToolTest, TheRawFieldsReachTheSubmitterWithTheBytesOfTheArguments) {
  FakeSubmitter submitter;
  PlanSuggestTool tool(&submitter);
  // Uneven blanks, a blank before a colon, non-ASCII text and angle brackets: details that writing
  // the value anew could change.
  const std::string scope = R"({"physical_operations": ["pick"],  "objects" : ["盒子", "<箱>"]})";
  // The line break and the trailing zero of 0.50 have to survive as well.
  const std::string constraints = "[ \"不要碰撞\" ,\n  {\"speed\": 0.50} ]";
  const std::string criteria = R"({"done" :true})";
  const std::string binding =
      R"({ "generation": 3, "map_id": "real_map", "selections": [ {"entity_id": "e1", "kind": "entity"} ] })";
  // The blanks and the tab around the values belong to the surrounding object and must not end up
  // in the fields.
  const std::string args = "{\"goal\":\"搬运\",\"summary\":\"搬\",\n \"approved_scope\":  " + scope +
                           " ,\"constraints\":" + constraints + ",\"completion_criteria\":\t" + criteria +
                           ",\"map_binding\":" + binding + R"(,"tasks":[{"required_role":"monitor","goal":"检查"}]})";
  auto result = tool.Run(PlanScope(), args);
  ASSERT_TRUE(result) << result.error().Message();
  ASSERT_TRUE(submitter.last);
  const PlanSuggestionRequest& request = *submitter.last;
  EXPECT_EQ(core::RawVerbatim(request.approved_scope), scope);
  EXPECT_EQ(core::RawVerbatim(request.constraints), constraints);
  EXPECT_EQ(core::RawVerbatim(request.completion_criteria), criteria);
  EXPECT_EQ(core::RawVerbatim(request.map_binding), binding);

  // A key given twice counts once, as the decoder reads it: the last.
  ASSERT_TRUE(tool.Run(PlanScope(), R"({"goal":"g","summary":"s","approved_scope":{"objects":["a"]},)"
                                    R"("tasks":[{"required_role":"monitor","goal":"检查"}],)"
                                    R"("approved_scope": {"objects": ["b"]}})"));
  // The first scope, with "a", is dropped, and the blanks inside the second one are kept. Decoder
  // and raw lookup must agree on the last key; otherwise the checked scope would differ from the
  // submitted one.
  EXPECT_EQ(core::RawVerbatim(submitter.last->approved_scope), R"({"objects": ["b"]})");
  // Left out or null: nothing.
  ASSERT_TRUE(tool.Run(PlanScope(), R"({"goal":"g","summary":"s","approved_scope":null,"constraints":null,)"
                                    R"("tasks":[{"required_role":"monitor","goal":"检查"}]})"));
  // An explicit null must arrive as a null value and not as raw text "null". The last two fields
  // are missing from the arguments altogether and have to look the same to the submitter.
  EXPECT_TRUE(submitter.last->approved_scope.is_null());
  EXPECT_TRUE(submitter.last->constraints.is_null());
  EXPECT_TRUE(submitter.last->completion_criteria.is_null());
  EXPECT_TRUE(submitter.last->map_binding.is_null());
}

}  // namespace
}  // namespace talveron::agent::builtin
