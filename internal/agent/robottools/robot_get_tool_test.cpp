// robot.get over a robot service and a test store: refusals, the robot
// view of a direct request and of a task run, skill contracts and the
// pages of an execution's events.
#include <gtest/gtest.h>

#include "internal/agent/robottools/robottools_testing.h"
#include "internal/store/robot_executions.h"
#include "internal/store/robot_pilots.h"

namespace talveron::agent::robottools {
namespace {

// Calls the fixture's get_ tool and looks at the outcome as data, or as code and message when it
// is refused.
class RobotGetTest : public RobotToolsTest {
 protected:
  ToolOutcome Get(const tool::ExecutionScope& scope, std::string_view args) { return CallTool(get_, Ctx(scope), args); }
  // Keeps the object's own order, so comparing the list checks the order of the keys as well as
  // their presence and the absence of others.
  static std::vector<std::string> Keys(const core::Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
  }
};

// Each case gives a code and its text. The blank name shows that trimming precedes the pairing
// check, since "  " would otherwise pass as a name.
TEST_F(RobotGetTest, RefusalsBeforeAnyRobotIsRead) {
  tool::ExecutionScope unbound = DirectScope();
  unbound.robot_id.clear();
  struct Case {
    const char* name;
    std::optional<tool::ExecutionScope> scope;
    const char* args;
    const char* code;
    const char* message;
  } cases[] = {
      {"not JSON", DirectScope(), "{bad", "BAD_ARGUMENTS", "robot.get 参数无效"},
      {"negative sequence", DirectScope(), R"({"after_sequence":-1})", "BAD_ARGUMENTS", "robot.get 参数无效"},
      {"wrong type", DirectScope(), R"({"include_details":"yes"})", "BAD_ARGUMENTS", "robot.get 参数无效"},
      {"version alone", DirectScope(), R"({"skill_version":"1"})", "BAD_ARGUMENTS",
       "skill_version 必须与 skill_name 一起提供"},
      {"blank name", DirectScope(), R"({"skill_name":"  ","skill_version":"1"})", "BAD_ARGUMENTS",
       "skill_version 必须与 skill_name 一起提供"},
      {"no scope", std::nullopt, "", "ROBOT_BINDING_MISSING", "当前 Agent 或 Task 没有绑定 Robot"},
      {"no robot", unbound, "", "ROBOT_BINDING_MISSING", "当前 Agent 或 Task 没有绑定 Robot"},
      {"direct run not running", DirectScope(), "", "ROBOT_RUN_SCOPE_INVALID",
       "直接 Robot 请求不属于当前有效 Robot Agent Run"},
  };
  // The run is already completed, which the last case needs. The cases before it must be refused
  // earlier, or they would report ROBOT_RUN_SCOPE_INVALID instead.
  SeedDirectRun("completed");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A background context carries no scope at all, unlike the "no robot" case, whose scope is
    // there but names no robot.
    core::Context ctx = c.scope ? Ctx(*c.scope) : core::Context::Background();
    ToolOutcome got = CallTool(get_, ctx, c.args);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.message, c.message);
  }
}

TEST_F(RobotGetTest, TheRobotViewOfADirectRequest) {
  SeedDirectRun();
  // Without a pilot the robot cannot be read.
  EXPECT_EQ(Get(DirectScope(), "").code, "ROBOT_OPERATION_FAILED");

  // Only "t" is passed, yet "s" is expected as well: ConnectPilot reports "s" by itself, ahead of
  // the skills given.
  auto registration = ConnectPilot({Skill("t", "2", false, "installing")});
  ToolOutcome got = Get(DirectScope(), "");
  ASSERT_EQ(got.code, "") << got.message;
  // No task is seeded and the pilot has no execution, so those keys must be absent and not null.
  // The direct run accounts for "current_run".
  EXPECT_EQ(Keys(got.data),
            (std::vector<std::string>{"robot", "skills", "current_work", "physical_state", "current_run"}));
  // The same ten names in the same order as kRobotFactKeys; a change to that list has to be made
  // here too.
  EXPECT_EQ(Keys(got.data["robot"]),
            (std::vector<std::string>{"robot_id", "display_name", "model", "backend", "status", "revision", "pilot",
                                      "ability_framework", "skill_catalog_revision", "ability_catalog_revision"}));
  EXPECT_EQ(got.data["robot"]["robot_id"], "r1");
  // "t" is neither enabled nor installed and still has to be listed, with its state visible.
  EXPECT_EQ(core::Marshal(got.data["skills"]), R"([{"name":"s","version":"1","enabled":true,"status":"installed"},)"
                                               R"({"name":"t","version":"2","enabled":false,"status":"installing"}])");
  // "current_stage" is missing because the device view of this idle robot has no such key, and
  // Pick leaves it out.
  EXPECT_EQ(Keys(got.data["current_work"]), (std::vector<std::string>{"status", "current_execution_id", "progress"}));
  // No state was reported in this test; the call succeeds all the same and says so in the status.
  EXPECT_EQ(got.data["physical_state"]["status"], "unavailable");
  EXPECT_EQ(got.data["current_run"]["id"], "run-1");
  EXPECT_EQ(got.data["current_run"]["agent_id"], "robot:r1");

  // The full record on request, but not together with a skill contract.
  got = Get(DirectScope(), R"({"include_details":true})");
  EXPECT_EQ(got.data["robot_details"]["pilot_instance_id"], "p1");
  // The calls above worked without a published package; the contract asked for next is the first
  // answer here that draws on one.
  PublishSkill("1");
  got = Get(DirectScope(), R"({"include_details":true,"skill_name":"s"})");
  // The skill name wins over include_details: the contract is given, and the flag is passed over
  // without a refusal.
  EXPECT_TRUE(got.data.contains("skill_contract"));
  EXPECT_FALSE(got.data.contains("robot_details"));
}

// Covers the chain from pilot to execution to subtask, then the same robot seen from another
// project.
TEST_F(RobotGetTest, ATaskRunSeesItsTaskExecutionAndStepButNoDetails) {
  SeedTask();
  auto registration = ConnectPilot();
  store::RobotExecution execution = SeedExecution("rex-1", "running");
  // These ids tie the execution to the seeded task. The subtask is shown only if its task id
  // equals the one set here, so leaving task_id empty would hide it.
  execution.workflow_id = "wf-1";
  execution.task_id = "task-1";
  execution.subtask_id = "st-1";
  ASSERT_TRUE(store::RobotExecutions(*ts_).SaveRobotExecution(execution));
  auto pilot = store::RobotPilots(*ts_).GetRobotPilot("p1");
  ASSERT_TRUE(pilot);
  // AddCurrentWork starts from the execution the pilot record names; saving the execution alone
  // would not make it current.
  robots_.SetPilotExecution("rex-1", *pilot);

  ToolOutcome got = Get(TaskScope(), R"({"include_details":true})");
  ASSERT_EQ(got.code, "") << got.message;
  // The flag was set in the call, so this shows that a task run drops it silently.
  EXPECT_FALSE(got.data.contains("robot_details"));
  EXPECT_FALSE(got.data.contains("current_run"));
  EXPECT_EQ(got.data["current_task"]["id"], "task-1");
  EXPECT_EQ(got.data["current_task"]["goal"], "move the cups");
  EXPECT_EQ(got.data["current_execution"]["id"], "rex-1");
  EXPECT_EQ(got.data["current_execution"]["stage"], "grip");
  EXPECT_EQ(got.data["current_subtask"]["id"], "st-1");
  EXPECT_EQ(got.data["current_work"]["current_execution_id"], "rex-1");

  // Work of another project is left out.
  tool::ExecutionScope elsewhere = TaskScope();
  // Robot and task id stay the same, so the lookups still find the work and only the project
  // comparison can remove it. A task run skips the direct-run check, which is why this scope gets
  // an answer at all.
  elsewhere.project_id = "proj-other";
  got = Get(elsewhere, "");
  ASSERT_EQ(got.code, "") << got.message;
  for (const char* key : {"current_task", "current_execution", "current_subtask"}) {
    EXPECT_FALSE(got.data.contains(key)) << key;
  }
}

TEST_F(RobotGetTest, TheSkillContractOfAnInstalledSkill) {
  SeedDirectRun();
  // "m" has two enabled versions and "off" has one that is disabled; they serve the refusals
  // below. "s" comes from ConnectPilot.
  auto registration = ConnectPilot({Skill("m", "1"), Skill("m", "2"), Skill("off", "1", false)});
  // result_model is a number on purpose: the contract must show it as "" and keep the key.
  PublishSkill("1", "when_to_use: 桌上有杯子时\nruntime:\n  input_model: PickInput\n  result_model: 5\n");
  // The blanks around "s" must be trimmed, or the lookup would look for a skill named " s ".
  ToolOutcome got = Get(DirectScope(), R"({"skill_name":" s ","skill_version":"1"})");
  ASSERT_EQ(got.code, "") << got.message;
  // Comparing the whole text fixes the order of the keys and proves that there are no others.
  EXPECT_EQ(core::Marshal(got.data["skill_contract"]),
            R"({"name":"s","version":"1","description":"Picks a cup from the table.","when_to_use":"桌上有杯子时",)"
            R"("documentation":"# Run it","required_actions":[{"type":"move_arm"}],)"
            R"("stop_actions":[{"type":"stop_arm"}],"input_model":"PickInput","result_model":""})");
  // The only enabled version needs no version.
  EXPECT_EQ(Get(DirectScope(), R"({"skill_name":"s"})").data["skill_contract"]["version"], "1");

  // In order: a name with two enabled versions, a disabled skill, and a version that is not
  // installed. The text "off@" ends at the sign because no version was given.
  struct Case {
    const char* args;
    const char* code;
    const char* message;
  } cases[] = {
      {R"({"skill_name":"m"})", "ROBOT_SKILL_VERSION_REQUIRED",
       "m: Robot Skill 有多个已安装启用版本，请指定精确 skill_version"},
      {R"({"skill_name":"off"})", "ROBOT_SKILL_UNAVAILABLE", "off@: Robot Skill 未在 Pilot 安装并启用"},
      {R"({"skill_name":"s","skill_version":"9"})", "ROBOT_SKILL_UNAVAILABLE",
       "s@9: Robot Skill 未在 Pilot 安装并启用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    got = Get(DirectScope(), c.args);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.message, c.message);
  }
}

// Reads 150 events as a client would, then asks for executions outside the scope.
TEST_F(RobotGetTest, AnExecutionOfTheScopeWithItsEventsPageByPage) {
  SeedDirectRun();
  auto registration = ConnectPilot();
  SeedExecution("rex-1", "completed");
  store::RobotExecutions executions(*ts_);
  // 150 is more than one page of 100 and less than two, so the first call has to cut its list and
  // the second must not.
  for (int64_t sequence = 1; sequence <= 150; ++sequence) {
    store::RobotExecutionEvent event;
    event.execution_id = "rex-1";
    event.sequence = sequence;
    event.type = "skill.log";
    event.payload = core::Json{{"n", sequence}};
    event.created_at = clock_.Now();
    ASSERT_TRUE(executions.AppendRobotExecutionEvent(event));
  }

  ToolOutcome first = Get(DirectScope(), R"({"execution_id":"rex-1","after_sequence":0})");
  ASSERT_EQ(first.code, "") << first.message;
  ASSERT_EQ(first.data["events"].size(), 100u);
  // The store was asked for 101 events and had them, so more follow. next_sequence must be 100,
  // the last event shown, and not 101.
  EXPECT_EQ(first.data["has_more"], true);
  EXPECT_EQ(first.data["next_sequence"], 100);
  EXPECT_EQ(first.data["events"][0]["sequence"], 1);
  EXPECT_EQ(Keys(first.data["events"][0]),
            (std::vector<std::string>{"execution_id", "sequence", "type", "payload", "created_at"}));
  EXPECT_EQ(first.data["execution"]["id"], "rex-1");
  EXPECT_EQ(first.data["execution"]["status"], "completed");

  // Continues from the next_sequence of the first page. Event 101 must come first: neither lost
  // nor, like event 100, shown twice.
  ToolOutcome rest = Get(DirectScope(), R"({"execution_id":"rex-1","after_sequence":100})");
  ASSERT_EQ(rest.data["events"].size(), 50u);
  EXPECT_EQ(rest.data["has_more"], false);
  EXPECT_EQ(rest.data["next_sequence"], 150);
  EXPECT_EQ(rest.data["events"][0]["sequence"], 101);

  // Asking beyond the last event is no error. The page is empty, and next_sequence is absent
  // because there is no last event to take it from.
  ToolOutcome none = Get(DirectScope(), R"({"execution_id":"rex-1","after_sequence":150})");
  EXPECT_EQ(none.data["events"].size(), 0u);
  EXPECT_EQ(none.data["has_more"], false);
  EXPECT_FALSE(none.data.contains("next_sequence"));

  // One execution differs in its robot and the next in its project, so each of the two comparisons
  // is tested by itself. "rex-missing" is never stored, and all three must be refused alike.
  SeedExecution("rex-r2", "completed", "", "r2");
  SeedExecution("rex-other", "completed", "proj-other");
  for (const char* id : {"rex-r2", "rex-other", "rex-missing"}) {
    ToolOutcome outside = Get(DirectScope(), std::string(R"({"execution_id":")") + id + "\"}");
    EXPECT_EQ(outside.code, "ROBOT_EXECUTION_OUTSIDE_SCOPE") << id;
    EXPECT_EQ(outside.message, "Execution 不属于当前 Project 与 Robot");
  }
}

}  // namespace
}  // namespace talveron::agent::robottools
