// The strict reading of task-side answers, the planning answer's contract
// and the pieces of the planning prompt.
#include <gtest/gtest.h>

#include <tuple>

#include "internal/agent/tasks/plan_check.h"
#include "internal/agent/tasks/planning_prompt.h"
#include "internal/agent/tasks/strict_json.h"
#include "internal/store/errors.h"
#include "pkg/core/json.h"

namespace talveron::agent::tasks {
namespace {

// Two refusals are told apart by what follows the first value: "{} {}" and "1 2" go on with
// another JSON value and are extra content, while "{} trailing" goes on with something that is not
// JSON and counts as a parse failure. The case with "}{" inside a string shows that values are not
// split by counting braces.
TEST(StrictJsonTest, ReadsExactlyOneValue) {
  struct Case {
    std::string text;
    std::string error;  // "" = accepted; else a part of the message
  } cases[] = {
      {"  {\"a\":1}\n\t", ""},
      {"[1,2]", ""},
      {"\"x\"", ""},
      {"42", ""},
      {"{\"a\":\"}{\"} ", ""},
      {"{} {}", "JSON 后存在额外内容"},
      {"{}[]", "JSON 后存在额外内容"},
      {"1 2", "JSON 后存在额外内容"},
      {"{} trailing", "解析 JSON 失败"},
      {"{\"a\":", "解析 JSON 失败"},
      {"", "解析 JSON 失败"},
  };
  // The table looks only at acceptance and at a fixed part of the message, so the wording around
  // that part may change freely.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = DecodeStrictJSON(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(value) << value.error().Message();
    } else {
      ASSERT_FALSE(value);
      EXPECT_NE(value.error().Message().find(c.error), std::string::npos) << value.error().Message();
    }
  }
  // Acceptance alone would not show that the value comes back intact, so one nested value is read
  // out as well.
  EXPECT_EQ(DecodeStrictJSON(" {\"b\":[true]} ")->at("b").at(0), true);
}

// The key list is a limit, not a demand: "c" may be absent, "b" may be null, and an empty object
// passes even an empty list.
TEST(StrictJsonTest, RefusesUndeclaredKeysAndNonObjects) {
  EXPECT_TRUE(RefuseUnknownKeys(core::Json::parse(R"({"a":1,"b":null})"), {"a", "b", "c"}));
  EXPECT_TRUE(RefuseUnknownKeys(core::Json::object(), {}));
  // The raw literal holds the JSON escape \n, so the parsed key ends in a real line break; the
  // message must show it escaped again and so stays on one line.
  auto extra = RefuseUnknownKeys(core::Json::parse(R"({"a":1,"x\n":2})"), {"a"});
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().Message(), "不允许的字段 \"x\\n\"");
  auto list = RefuseUnknownKeys(core::Json::parse("[]"), {"a"});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "需要 JSON 对象，实际是列表");
  // A value that was given no content is not an object either and is refused like the list.
  EXPECT_FALSE(RefuseUnknownKeys(core::Json(), {"a"}));
}

// Holds pick@1 and place@2. Both "pick" and version "2" occur, but not together, so the pick@2
// case below is refused only if name and version are matched as a pair.
RobotTaskPlanningView PickCatalog() {
  RobotTaskPlanningView catalog;
  catalog.robot.id = "r1";
  for (const auto& [name, version, description] :
       {std::tuple{"pick", "1", "Picks"}, std::tuple{"place", "2", "Places"}}) {
    RobotTaskSkillView view;
    view.name = name;
    view.version = version;
    view.description = description;
    catalog.skills.push_back(std::move(view));
  }
  return catalog;
}

// The argument is pasted in as raw JSON text, so a caller passes a whole list, brackets included.
std::string Plan(const std::string& subtasks) { return R"({"summary":"先抓取。","subtasks":)" + subtasks + "}"; }

// Builds a list with the single subtask "s1". The definition is pasted in unquoted, which lets a
// case put a list or an incomplete object where the contract wants a full one.
std::string RobotStep(const std::string& definition, const std::string& kind = "robot_skill") {
  return R"([{"id":"s1","kind":")" + kind + R"(","goal":"抓杯子","spec":)" + definition +
         R"(,"completion_criteria":{"held":true},"depends_on":[]}])";
}

// Blanks around the answer are accepted, and so are " pick " and "1 " for the catalog's pick@1:
// padding does not matter when the skill is looked up.
TEST(PlanCheckTest, AcceptsContractAnswers) {
  store::Task robot_task;
  robot_task.required_role = "robot";
  auto robot = DecodeAndValidateTaskPlanResult(
      "\n " + Plan(RobotStep(R"({"skill_name":" pick ","skill_version":"1 ","intent":{}})")) + " \n", robot_task,
      PickCatalog());
  ASSERT_TRUE(robot) << robot.error().Message();
  EXPECT_EQ(robot->summary, "先抓取。");
  ASSERT_EQ(robot->subtasks.size(), 1u);
  EXPECT_EQ(robot->subtasks[0].id, "s1");
  EXPECT_EQ(robot->subtasks[0].kind, "robot_skill");
  // The definition is kept as it was written, with its padding and its key order, although the
  // lookup ignored the padding.
  EXPECT_EQ(core::RawText(robot->subtasks[0].spec_json), R"({"skill_name":" pick ","skill_version":"1 ","intent":{}})");
  EXPECT_EQ(core::RawText(robot->subtasks[0].completion_criteria), R"({"held":true})");

  store::Task dev_task;
  dev_task.required_role = "developer";
  // Neither step gives completion criteria and the second has no definition at all, so an
  // agent_step may leave these out. The empty catalog shows that this path does not depend on it.
  auto dev =
      DecodeAndValidateTaskPlanResult(Plan(R"([{"id":"a","kind":"agent_step","goal":"写代码","spec":{"files":["x"]}},)"
                                           R"({"id":"b","kind":"agent_step","goal":"测试","depends_on":["a"]}])"),
                                      dev_task, RobotTaskPlanningView{});
  ASSERT_TRUE(dev) << dev.error().Message();
  ASSERT_EQ(dev->subtasks.size(), 2u);
  EXPECT_EQ(dev->subtasks[1].depends_on, (std::vector<std::string>{"a"}));
}

// The refusals of a robot step's definition, for subtask id.
std::string DefinitionKeysRefused(const std::string& id, const std::string& cause) {
  // With an empty cause the ": " is dropped too, which leaves a prefix for the test of a step
  // without a definition.
  return "SubTask \"" + id + "\" 的 " + std::string(kStepDefinitionKey) +
         " 必须且只能包含 skill_name、skill_version、intent" + (cause.empty() ? "" : ": " + cause);
}
// The id is fixed because the intent cases all use RobotStep, whose subtask is "s1"; the tail is
// the text of store::ErrInvalidState.
std::string IntentRefused() {
  return "SubTask \"s1\" 的 " + std::string(kStepDefinitionKey) + ".intent 必须是 JSON object: 状态或状态迁移非法";
}

// Several answers break more than one rule, which pins the order of the checks. The robot_skill
// step of a developer task also lacks a version and an intent, yet its kind is what gets reported;
// the agent_step of a robot task has an empty definition and is refused for its kind too.
TEST(PlanCheckTest, RefusesBrokenAnswers) {
  struct Case {
    const char* name;
    std::string role, text, message;
    // True where the refusal must wrap store::ErrInvalidState, false where its cause is a JSON or
    // key error.
    bool invalid_state;
  } cases[] = {
      {"extra top-level key", "developer", R"({"summary":"","subtasks":[],"notes":1})",
       "Task Planning Run 返回非法 JSON: 不允许的字段 \"notes\"", false},
      {"extra subtask key", "developer", Plan(R"([{"id":"a","kind":"agent_step","goal":"g","owner":"x"}])"),
       "Task Planning Run 返回非法 JSON: subtasks[0]: 不允许的字段 \"owner\"", false},
      {"trailing text", "developer", Plan("[]") + "{}", "Task Planning Run 返回非法 JSON: JSON 后存在额外内容", false},
      {"no subtasks", "developer", Plan("[]"), "Task Planning Run 未返回 SubTask: 状态或状态迁移非法", true},
      {"missing subtasks", "robot", R"({"summary":"x"})", "Task Planning Run 未返回 SubTask: 状态或状态迁移非法", true},
      {"robot skill in other task", "developer", Plan(RobotStep(R"({"skill_name":"pick"})")),
       "非 Robot Task 只能生成 agent_step: 状态或状态迁移非法", true},
      {"role is compared exactly", " robot", Plan(RobotStep(R"({"skill_name":"pick"})")),
       "非 Robot Task 只能生成 agent_step: 状态或状态迁移非法", true},
      {"agent step in robot task", "robot", Plan(RobotStep("{}", "agent_step")),
       "Robot Task 只能生成 robot_skill: 状态或状态迁移非法", true},
      {"definition with input", "robot",
       Plan(RobotStep(R"({"skill_name":"pick","skill_version":"1","intent":{},"input":{}})")),
       DefinitionKeysRefused("s1", "不允许的字段 \"input\""), false},
      {"definition not an object", "robot", Plan(RobotStep(R"(["pick"])")),
       DefinitionKeysRefused("s1", "需要 JSON 对象，实际是列表"), false},
      {"unknown skill", "robot", Plan(RobotStep(R"({"skill_name":"x","skill_version":"1","intent":{}})")),
       "SubTask \"s1\" 引用了当前 Robot 未安装启用的 Skill \"x@1\": 状态或状态迁移非法", true},
      {"version not in catalog", "robot", Plan(RobotStep(R"({"skill_name":"pick","skill_version":"2","intent":{}})")),
       "SubTask \"s1\" 引用了当前 Robot 未安装启用的 Skill \"pick@2\": 状态或状态迁移非法", true},
      {"null intent", "robot", Plan(RobotStep(R"({"skill_name":"pick","skill_version":"1","intent":null})")),
       IntentRefused(), true},
      {"list intent", "robot", Plan(RobotStep(R"({"skill_name":"pick","skill_version":"1","intent":[]})")),
       IntentRefused(), true},
      {"text intent", "robot", Plan(RobotStep(R"({"skill_name":"pick","skill_version":"1","intent":"抓"})")),
       IntentRefused(), true},
      {"missing intent", "robot", Plan(RobotStep(R"({"skill_name":"pick","skill_version":"1"})")), IntentRefused(),
       true},
  };
  // ASSERT_FALSE leaves the whole test, so one answer accepted by mistake hides the cases after
  // it; the trace names the case that stopped it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::Task task;
    task.required_role = c.role;
    auto result = DecodeAndValidateTaskPlanResult(c.text, task, PickCatalog());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), c.message);
    // Checked in both directions: a JSON or key error that matched ErrInvalidState would fail as
    // well.
    EXPECT_EQ(core::Is(result.error(), store::ErrInvalidState), c.invalid_state);
  }

  store::Task robot_task;
  robot_task.required_role = "robot";
  // A robot step without any definition gets the same refusal as one with wrong keys. Only the
  // start of the message is compared, so the cause is left open, and "s2" shows that the id comes
  // from the answer.
  auto undefined = DecodeAndValidateTaskPlanResult(Plan(R"([{"id":"s2","kind":"robot_skill","goal":"g"}])"), robot_task,
                                                   PickCatalog());
  ASSERT_FALSE(undefined);
  EXPECT_EQ(undefined.error().Message().rfind(DefinitionKeysRefused("s2", ""), 0), 0u);
}

TEST(PlanningPromptTest, InstructionDocumentAndCatalogText) {
  store::TaskDraft draft;
  draft.id = "task-1";
  draft.required_role = "robot";
  draft.goal = "把杯子放到桌上";
  draft.input = core::RawJSON(R"({"pose_hint":{"x":1}})");
  // The whole text is compared, so it fixes the key order inside the task and the absence of
  // fields that were not set.
  EXPECT_EQ(
      TaskPlanningInput(draft, std::nullopt),
      R"({"task":{"id":"task-1","required_role":"robot","goal":"把杯子放到桌上","input":{"pose_hint":{"x":1}}}})");

  store::Interaction answer;
  answer.id = "int-1";
  answer.reply = "左边";
  // Half a second here and a whole second below: the fraction must come out as ".5" without
  // padding, and a whole second without any fraction.
  answer.created_at = *core::Time::ParseRFC3339("2026-12-16T12:00:00.5Z");
  answer.answered_at = *core::Time::ParseRFC3339("2026-12-16T12:01:00Z");
  auto doc = core::Json::parse(TaskPlanningInput(draft, answer));
  // Keys are collected in document order, so the comparisons below pin their order as well as
  // their names.
  std::vector<std::string> top;
  for (const auto& [key, value] : doc.items()) top.push_back(key);
  EXPECT_EQ(top, (std::vector<std::string>{"interaction_answer", "task"}));
  const auto& embedded = doc["interaction_answer"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : embedded.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "ID",           "ProjectID",      "SessionID",  "Revision",      "WorkflowID",    "TaskID",
                "UIKind",       "SourceRevision", "MapID",      "MapGeneration", "TargetAgentID", "ResponseSchema",
                "Agent",        "Type",           "Status",     "Payload",       "Reply",         "RunID",
                "CheckpointID", "CreatedAt",      "AnsweredAt", "ExpiredAt",     "ExpiresAt",     "CancelledAt",
                "HandledAt",    "HandlingError"}));
  EXPECT_EQ(embedded["Reply"], "左边");
  EXPECT_EQ(embedded["CreatedAt"], "2026-12-16T12:00:00.5Z");
  EXPECT_EQ(embedded["AnsweredAt"], "2026-12-16T12:01:00Z");
  // A time that was not set is written as null; its key stays in the document.
  EXPECT_TRUE(embedded["ExpiresAt"].is_null());

  RobotTaskPlanningView catalog = PickCatalog();
  // Actions are set so that their absence from the text proves they were removed, not merely
  // missing from the catalog.
  catalog.skills[0].required_actions = {core::Json::parse(R"({"type":"move_arm"})")};
  catalog.skills[0].stop_actions = {core::Json::parse(R"({"type":"stop_arm"})")};
  const std::string text = RobotCatalogPromptText(catalog);
  EXPECT_EQ(text.rfind("\n已分配 Robot 的统一执行目录：{", 0), 0u);
  EXPECT_EQ(text.find("required_actions"), std::string::npos);
  EXPECT_EQ(text.find("stop_actions"), std::string::npos);
  EXPECT_NE(text.find(R"({"name":"pick","version":"1","description":"Picks"})"), std::string::npos);
  // The removal must work on a copy, so the caller's catalog still has its action.
  EXPECT_EQ(catalog.skills[0].required_actions.size(), 1u);

  const std::string prompt = BuildTaskPlanningPrompt("{\"task\":{}}", text);
  const std::string instruction = kTaskPlanningInstruction;
  EXPECT_TRUE(instruction.ends_with("\n当前 Task："));
  // The three parts join without any separator, so the input document follows directly on the
  // instruction's closing marker.
  EXPECT_EQ(prompt, instruction + "{\"task\":{}}" + text);
}

}  // namespace
}  // namespace talveron::agent::tasks
