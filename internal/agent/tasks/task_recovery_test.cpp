// Task recovery runs: the strict recovery answer and whole runs of the
// robot's agent over the failed step, the remaining steps and the catalog.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "internal/agent/runtime/purpose_profile.h"
#include "internal/agent/tasks/recovery_answer.h"
#include "internal/agent/tasks/recovery_prompt.h"
#include "internal/agent/tasks/tasks_testing.h"
#include "internal/robot/skill_packages.h"
#include "internal/robot/store_areas_testing.h"
#include "internal/skillarchive/skill_zip_testing.h"
#include "internal/store/errors.h"
#include "internal/store/sql_testing.h"
#include "internal/workflow/errors.h"
#include "pkg/core/json.h"

namespace talveron::agent::tasks {
namespace {

// Each case gives an answer text and the error it must cause. Faults of shape, such as an unknown
// key or a wrong type, carry the "返回非法结构" message, while faults of the decision itself end with
// the invalid state error.
TEST(TaskRecoveryAnswerTest, TheAnswerIsReadStrictlyAndItsDecisionJudged) {
  const std::string invalid = store::ErrInvalidState.Message();
  // A list with one complete step, spliced into the cases that need a replacement, so that they
  // differ in the decision and not in the step.
  const std::string one = R"([{"id":"r1","kind":"robot_skill","goal":"再抓一次",)"
                          R"("spec":{"skill_name":"pick","skill_version":"1.0.0","intent":{"retry":true}},)"
                          R"("completion_criteria":{"held":true},"depends_on":[]}])";
  // Keep the accepted revision as the first entry: it is read again by index after the loop to
  // check its fields.
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted; else the error, or its prefix ending in "…"
  } cases[] = {
      {"revise", R"({"decision":"revise_pending","summary":"换个角度","replacements":)" + one + "}", ""},
      {"fail", R"({"decision":"fail_task","summary":"无法恢复","replacements":[]})", ""},
      {"fail without list", R"({"decision":"fail_task","summary":"无法恢复"})", ""},
      {"fail with a step", R"({"decision":"fail_task","summary":"x","replacements":)" + one + "}",
       "fail_task 不得携带替代步骤: " + invalid},
      {"revise without steps", R"({"decision":"revise_pending","summary":"x","replacements":[]})",
       "Task recovery 缺少替代步骤: " + invalid},
      {"revise without list", R"({"decision":"revise_pending","summary":"x"})",
       "Task recovery 缺少替代步骤: " + invalid},
      {"letter case", R"({"decision":"Fail_Task","summary":"x","replacements":[]})",
       "Task recovery decision 非法: " + invalid},
      {"no decision", R"({"summary":"x"})", "Task recovery decision 非法: " + invalid},
      {"extra key", R"({"decision":"fail_task","summary":"x","replacements":[],"reason":"y"})",
       "Task recovery 返回非法结构: 不允许的字段 \"reason\""},
      {"extra step key", R"({"decision":"revise_pending","replacements":[{"id":"a","input":{}}]})",
       "Task recovery 返回非法结构: replacements[0]: 不允许的字段 \"input\""},
      {"list", "[]", "Task recovery 返回非法结构: 需要 JSON 对象，实际是列表"},
      {"typed summary", R"({"decision":"fail_task","summary":1})",
       "Task recovery 返回非法结构: 字段 summary 必须是字符串"},
      {"trailing text", R"({"decision":"fail_task","summary":"x"} 完毕)", "Task recovery 返回非法结构: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decision = ReadTaskRecoveryAnswer(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(decision) << decision.error().Message();
      continue;
    }
    ASSERT_FALSE(decision);
    // The mark "…" takes three bytes in UTF-8, so cutting three bytes leaves the prefix to
    // compare. This serves the trailing text case, where the rest of the message is left
    // unchecked.
    if (c.error.ends_with("…")) {
      EXPECT_TRUE(decision.error().Message().starts_with(c.error.substr(0, c.error.size() - 3)))
          << decision.error().Message();
    } else {
      EXPECT_EQ(decision.error().Message(), c.error);
    }
    // The error kind must agree with the message: ErrInvalidState is found exactly where the
    // expected text ends with its message. An extra key, for example, must not be reported as an
    // invalid state.
    EXPECT_EQ(core::Is(decision.error(), store::ErrInvalidState), c.error.ends_with(invalid));
  }

  auto revised = ReadTaskRecoveryAnswer(std::string(cases[0].text));
  ASSERT_TRUE(revised);
  EXPECT_EQ(revised->decision, "revise_pending");
  EXPECT_EQ(revised->summary, "换个角度");
  ASSERT_EQ(revised->replacements.size(), 1u);
  EXPECT_EQ(revised->replacements[0].id, "r1");
  EXPECT_EQ(revised->replacements[0].kind, "robot_skill");
  // The spec and the criteria keep the answer's own text, including its key order, through the
  // reading.
  EXPECT_EQ(core::RawText(revised->replacements[0].spec_json),
            R"({"skill_name":"pick","skill_version":"1.0.0","intent":{"retry":true}})");
  EXPECT_EQ(core::RawText(revised->replacements[0].completion_criteria), R"({"held":true})");
}

// The failed task exists from the start, but the robot is added by each test that wants one, so a
// test can also cover a task whose catalog cannot be built. Steps have to be added before Recover
// is called, because the recovery reads them from the store at that point.
class TaskRecoveryRunTest : public ::testing::Test {
 protected:
  // A robot task whose first step failed on robot r1 with skill "pick".
  TaskRecoveryRunTest() { f_.AddRobotTask("task-robot", "r1", "failed"); }

  // The robot's pilot, with "pick" installed and published.
  void AddRobot() {
    // The package objects live just for this call; what later code can see of the package is what
    // publishing left in the fixture's store and in packages_dir_.
    robot::TestStoreAreas areas(*f_.st);
    robot::SkillPackages packages(areas.skill_packages, areas.pilots, f_.clock, packages_dir_.path().string());
    std::istringstream archive(skillarchive::MakeTestZip(
        {skillarchive::ZipFile("SKILL.md", skillarchive::RobotSkillManifest("pick", "1.0.0"))}));
    // A failed ASSERT returns from this helper and not from the test, so the test would go on
    // without a pilot.
    ASSERT_TRUE(packages.PublishSkillArchive(archive));
    f_.AddPilot();
  }
  // The fixture's failed step has position 0, so further steps take higher positions. The row is
  // inserted directly, which lets a step start in a status such as "completed" without passing
  // through earlier ones.
  void AddSubTask(const std::string& id, int position, const std::string& status) {
    store::sqltest::ExecSQL(
        f_.st,
        "INSERT INTO subtasks (id, task_id, position, kind, goal, spec_json, execution_ref, status, waiting_reason, "
        "revision, created_at, updated_at) VALUES (?, 'task-robot', ?, 'robot_skill', '放置', '{}', '', ?, '', 1, ?, "
        "?)",
        {id, static_cast<int64_t>(position), status, f_.clock.Now(), f_.clock.Now()});
  }
  // The task and its first step are read from the store on each call, so changes made before the
  // call are included. The front step is the failed "task-robot-s1".
  workflow::TaskRecoveryRequest Request() const {
    workflow::TaskRecoveryRequest request;
    request.user_id = f_.project.owner_id;
    request.project = f_.project;
    request.conversation = f_.conversation;
    request.workflow = f_.workflow;
    request.task = f_.Task("task-robot");
    request.subtask = store::Workflows(*f_.st).ListSubTasks("task-robot")->front();
    // The failed execution exists in the request alone and no row is stored for it; the recovery's
    // document is built from the request.
    request.execution.id = "rex-1";
    request.execution.robot_id = "r1";
    request.execution.skill_name = "pick";
    request.execution.skill_version = "1.0.0";
    request.execution.status = "failed";
    return request;
  }
  core::Result<workflow::TaskRecoveryDecision> Recover(const workflow::TaskRecoveryRequest& request) {
    return f_.runs->RecoverTask(core::Context::Background(), request);
  }
  // The recovery context of the latest model call.
  core::Json LastContext() {
    // At least one model call must have been made, since the latest input is taken without a check
    // for an empty list. The prompt is the fixed instruction followed directly by the JSON
    // document, so removing the instruction's length leaves text that must parse whole.
    const std::string prompt = LastUserText(f_.model->Inputs().back());
    EXPECT_TRUE(prompt.starts_with(TaskRecoveryInstruction())) << prompt;
    auto document = core::Parse(std::string_view(prompt).substr(TaskRecoveryInstruction().size()));
    EXPECT_TRUE(document) << prompt;
    return document ? *document : core::Json();
  }

  TaskRunsFixture f_;
  store::TempDir packages_dir_;
};

// Follows one recovery from request to record: what the prompt contains, which instruction and
// tools the agent gets, and how the run is stored.
TEST_F(TaskRecoveryRunTest, TheAgentSeesTheFailureTheRemainingStepsTheCatalogAndTheAnswer) {
  AddRobot();
  // Step 3 is inserted before step 2, so the order expected below must come from the positions.
  // Step 4 is completed and must be left out.
  AddSubTask("task-robot-s3", 3, "pending");
  AddSubTask("task-robot-s2", 2, "pending");
  AddSubTask("task-robot-s4", 4, "completed");
  auto request = Request();
  // The answer is optional in the request. Its id is also expected on the run record at the end,
  // as the interaction the run came from.
  request.answer = store::Interaction{};
  request.answer->id = "ia-answered";
  request.answer->reply = R"({"answer":"换个角度"})";

  f_.model->Answer(R"({"decision":"revise_pending","summary":"换个角度再抓",)"
                   R"("replacements":[{"id":"r1","kind":"robot_skill","goal":"换个角度抓取",)"
                   R"("spec":{"skill_name":"pick","skill_version":"1.0.0","intent":{"angle":"side"}}}]})");
  auto decision = Recover(request);
  ASSERT_TRUE(decision) << decision.error().Message();
  EXPECT_EQ(decision->decision, "revise_pending");
  EXPECT_EQ(decision->summary, "换个角度再抓");
  ASSERT_EQ(decision->replacements.size(), 1u);
  EXPECT_EQ(decision->replacements[0].goal, "换个角度抓取");

  const core::Json context = LastContext();
  std::vector<std::string> keys;
  for (const auto& [key, value] : context.items()) keys.push_back(key);
  // The complete key list is compared, so a key added to or dropped from the document fails here.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"approved_scope", "failed_subtask", "interaction_answer", "pending_subtasks",
                                      "robot_catalog", "robot_execution", "task_goal", "workflow_goal"}));
  EXPECT_EQ(context.at("workflow_goal"), f_.workflow.goal);
  EXPECT_EQ(context.at("task_goal"), "搬运货箱");
  EXPECT_EQ(context.at("failed_subtask").at("id"), "task-robot-s1");
  EXPECT_EQ(context.at("robot_execution").at("id"), "rex-1");
  std::vector<std::string> pending;
  for (const auto& s : context.at("pending_subtasks")) pending.push_back(s.at("id").get<std::string>());
  EXPECT_EQ(pending, (std::vector<std::string>{"task-robot-s2", "task-robot-s3"}));
  // The interaction is written with capitalised keys, unlike the lower-case keys of the
  // surrounding document.
  EXPECT_EQ(context.at("interaction_answer").at("ID"), "ia-answered");
  EXPECT_EQ(context.at("interaction_answer").at("Reply"), R"({"answer":"换个角度"})");
  EXPECT_EQ(context.at("robot_catalog").at("robot").at("id"), "r1");
  ASSERT_EQ(context.at("robot_catalog").at("skills").size(), 1u);
  const core::Json& skill = context.at("robot_catalog").at("skills")[0];
  EXPECT_EQ(skill.at("name"), "pick");
  // The recovery's catalog lists the actions a skill requires and those that stop it; the planning
  // prompt leaves the required ones out.
  EXPECT_EQ(core::Marshal(skill.at("required_actions")), R"([{"type":"move_arm"}])");
  EXPECT_EQ(core::Marshal(skill.at("stop_actions")), R"([{"type":"stop_arm"}])");

  // The run: a task execution of the robot's agent with the recovery's
  // instruction and tools.
  const auto input = f_.model->Inputs().back();
  // The recovery has its own purpose, which picks the closing part of the system message although
  // the run is stored as a plain task execution.
  const std::string suffix = runtime::PurposeInstructionSuffix(runtime::RuntimePurpose::kTaskRecovery);
  EXPECT_TRUE(SystemMessageEndsWith(input, suffix));
  const auto tools = f_.model->ToolNames().back();
  // The model sees tool names with an underscore: the tool registered as "robot.get" is offered as
  // "robot_get".
  for (const char* tool : {"robot_get", "map_query", "artifact_get", "artifact_list", "interaction_ask"}) {
    EXPECT_NE(std::find(tools.begin(), tools.end(), tool), tools.end()) << tool;
  }
  // The fixture does register "robot.run", so its absence shows that a recovery withholds it from
  // the agent, and not that the tool is unknown.
  EXPECT_EQ(std::find(tools.begin(), tools.end(), "robot_run"), tools.end());
  auto runs = f_.Runs("task-robot");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].kind, "task_execution");
  EXPECT_EQ(runs[0].status, "completed");
  EXPECT_EQ(runs[0].source_interaction_id, "ia-answered");
}

// Covers a request refused before any run and an answer refused after one. In the second case no
// step is pending and no user answer is given.
TEST_F(TaskRecoveryRunTest, ABrokenAnswerIsNotCorrectedAndNothingPendingIsAnEmptyList) {
  // A task without its robot has no catalog, and gets no run.
  auto unassigned = Request();
  // Clearing the robot in the request is enough, because the catalog is built from the request's
  // task. That build comes first, so its error returns before a run is created.
  unassigned.task.assigned_robot_id = "";
  auto waiting = Recover(unassigned);
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(core::Is(waiting.error(), workflow::ErrTaskWaitingResource)) << waiting.error().Message();
  EXPECT_TRUE(f_.Runs("task-robot").empty());

  AddRobot();
  // The sole further step is completed and the first has failed, which leaves nothing pending.
  AddSubTask("task-robot-s2", 2, "completed");
  // The text has a valid shape but contradicts itself: it fails the task and still offers a step.
  f_.model->Answer(R"({"decision":"fail_task","summary":"无法恢复",)"
                   R"("replacements":[{"id":"r1","kind":"robot_skill","goal":"再抓"}]})");
  auto decision = Recover(Request());
  ASSERT_FALSE(decision);
  EXPECT_EQ(decision.error().Message(), "fail_task 不得携带替代步骤: " + store::ErrInvalidState.Message());
  // A correction round would have called the model a second time and raised the count to 2, even
  // with no scripted answer left.
  EXPECT_EQ(f_.model->Calls(), 1);

  const core::Json context = LastContext();
  // Both keys stay in the document when there is nothing to tell: an empty list for the steps and
  // null for the answer.
  EXPECT_EQ(core::Marshal(context.at("pending_subtasks")), "[]");
  EXPECT_TRUE(context.at("interaction_answer").is_null());
  // The agent did finish its run. Its text is judged afterwards, in the callback that receives it,
  // so a rejected decision does not turn the run into a failed one.
  EXPECT_EQ(f_.Runs("task-robot").back().status, "completed");
}

}  // namespace
}  // namespace talveron::agent::tasks
