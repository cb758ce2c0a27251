// Execution runs of a task's subtask through the run driver, on the
// scripted model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/agent/tasks/execution_prompt.h"
#include "internal/agent/tasks/task_context.h"
#include "internal/agent/tasks/tasks_testing.h"
#include "internal/robot/skill_packages.h"
#include "internal/robot/store_areas_testing.h"
#include "internal/skillarchive/skill_zip_testing.h"
#include "internal/store/contexts.h"
#include "internal/store/errors.h"
#include "internal/store/robot_executions.h"
#include "internal/store/runs.h"
#include "internal/store/sql_testing.h"
#include "internal/workflow/errors.h"
#include "pkg/core/json.h"

namespace talveron::agent::tasks {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The leading newline ties the match to the start of a line, so the label in the middle of a
// sentence would not count.
constexpr std::string_view kPromptMarker = "\nTask：";

// Each test queues the model's replies on f_.model, adds the subtask it needs and runs it with
// Execute. The model's recorded inputs and the messages from Stored then show what the agent saw
// and what was kept. Replies are used up in the order they were queued, one for each model call,
// and a tool call counts as a call of its own.
class TaskExecutionTest : public ::testing::Test {
 protected:
  // An agent step "task-dev-s1" of the developer task, running.
  void AddAgentStep() {
    // Because the kind is agent_step, the run reads the final answer as a JSON outcome instead of
    // looking for a robot execution.
    store::sqltest::ExecSQL(
        f_.st,
        "INSERT INTO subtasks (id, task_id, position, kind, goal, spec_json, execution_ref, status, waiting_reason, "
        "revision, created_at, updated_at) VALUES ('task-dev-s1', 'task-dev', 0, 'agent_step', '写第一节', '{}', '', "
        "'running', '', 1, ?, ?)",
        {f_.clock.Now(), f_.clock.Now()});
  }

  // The robot task "task-robot" on robot r1, which has skill pick@1.0.0
  // installed, enabled and published.
  void AddRobotStep() {
    f_.AddRobotTask();
    f_.AddPilot();
    robot::TestStoreAreas areas(*f_.st);
    robot::SkillPackages packages(areas.skill_packages, areas.pilots, f_.clock, packages_dir_.path().string());
    // The package holds nothing but its manifest. The name and version are the ones
    // StartRobotExecution writes into its record.
    std::istringstream archive(skillarchive::MakeTestZip(
        {skillarchive::ZipFile("SKILL.md", skillarchive::RobotSkillManifest("pick", "1.0.0", "", "# 抓取货箱"))}));
    auto published = packages.PublishSkillArchive(archive);
    ASSERT_TRUE(published) << published.error().Message();
  }

  // Saves the execution record directly, in place of a robot agent's tool call. The run does not
  // care how the record came about, it only looks it up after the exchange.
  void StartRobotExecution() {
    store::RobotExecution execution;
    execution.id = "rex-1";
    execution.project_id = f_.project.id;
    execution.workflow_id = f_.workflow.id;
    execution.task_id = "task-robot";
    // The run finds the execution by this subtask id alone, so it has to be the id of the robot
    // task's single subtask.
    execution.subtask_id = "task-robot-s1";
    execution.robot_id = "r1";
    execution.pilot_instance_id = "pilot-r1";
    execution.skill_name = "pick";
    execution.skill_version = "1.0.0";
    execution.request_key = "key-1";
    execution.status = "accepted";
    execution.revision = 1;
    execution.created_at = f_.clock.Now();
    execution.updated_at = f_.clock.Now();
    ASSERT_TRUE(store::RobotExecutions(*f_.st).SaveRobotExecution(execution));
  }

  // One execution in a new run, which is then ended as the workflow ends it.
  core::Result<workflow::TaskResult> Execute(const std::string& task_id) {
    // A new run for every call lets a test execute the same task several times.
    store::RunSession run = f_.NewQueuedRun(task_id);
    auto result = f_.runs->ExecuteTask(core::Context::Background(), f_.Execution(task_id, run));
    // ExecuteTask releases the registration and returns the result, and the run's record is ended
    // here. Any error counts as failed. EXPECT is used since ASSERT cannot compile in a function
    // that returns a value.
    EXPECT_TRUE(store::Runs(*f_.st).EndRunSession(run.id, result ? "completed" : "failed", f_.clock.Now()));
    return result;
  }

  // The stored messages of the task's context: role and text.
  std::vector<std::pair<std::string, std::string>> Stored(const std::string& task_id) {
    // A task's messages are kept under the context id "task:" plus the task id, whichever run
    // wrote them.
    auto messages = store::Contexts(*f_.st).ListContextMessagesAfter("task:" + task_id, "", 0);
    EXPECT_TRUE(messages);
    std::vector<std::pair<std::string, std::string>> out;
    // A failed listing has already been reported by the EXPECT above; the empty vector then gives
    // the caller no messages instead of a dereferenced error.
    for (const auto& m : messages ? *messages : std::vector<store::ContextMessage>{}) {
      // Entries without a message are left out, so the sizes checked in the tests count messages
      // only.
      if (m.message) out.emplace_back(m.message->value("role", ""), m.message->value("content", ""));
    }
    return out;
  }

  // Declared before f_ and therefore destroyed after it: the directory still exists while the
  // fixture is torn down.
  store::TempDir packages_dir_;
  TaskRunsFixture f_;
};

TEST_F(TaskExecutionTest, AgentStepReturnsTheOutcome) {
  AddAgentStep();
  f_.model->Answer(R"({"kind":"result","summary":"第一节已写好","evidence":{"file":"report.md"}})");
  auto result = Execute("task-dev");
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->summary, "第一节已写好");
  EXPECT_EQ(core::Marshal(result->evidence), R"({"file":"report.md"})");

  auto stored = Stored("task-dev");
  // The prompt is stored before the exchange starts and the answer after it ends, which gives
  // exactly these two in this order.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].first, "user");
  EXPECT_THAT(stored[0].second, StartsWith(std::string(TaskRoleInstruction("developer"))));
  EXPECT_THAT(stored[0].second, HasSubstr(kPromptMarker));
  // The answer is stored as the raw text the agent wrote, not as the parsed outcome.
  EXPECT_EQ(stored[1],
            (std::pair<std::string, std::string>{
                "assistant", R"({"kind":"result","summary":"第一节已写好","evidence":{"file":"report.md"}})"}));
}

TEST_F(TaskExecutionTest, AgentStepSeesItsWholeTaskContext) {
  AddAgentStep();
  // No project memory and no summary: the prelude is empty and the earlier
  // exchange comes first.
  auto earlier = f_.Execution("task-dev");
  ASSERT_TRUE(f_.runs->Context().AppendTaskMessage("developer-1", kernel::UserMessage("早先的问题"), earlier));
  ASSERT_TRUE(f_.runs->Context().AppendTaskMessage("developer-1", kernel::AssistantMessage("早先的回答"), earlier));
  f_.model->Answer(R"({"kind":"result","summary":"好","evidence":[]})");
  ASSERT_TRUE(Execute("task-dev"));

  auto inputs = f_.model->Inputs();
  ASSERT_EQ(inputs.size(), 1u);
  std::vector<std::string> seen;
  for (const auto& m : inputs[0]) {
    // Fifteen bytes are five Chinese characters of three bytes in UTF-8, just enough for either
    // earlier message in full. The long prompt is cut short, which does no harm as only its role
    // is checked.
    if (m.role != "system") seen.push_back(m.role + ":" + m.content.substr(0, std::min<size_t>(m.content.size(), 15)));
  }
  // Two earlier messages, then the prompt of this run, which is appended after the loaded history.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "user:早先的问题");
  EXPECT_EQ(seen[1], "assistant:早先的回答");
  EXPECT_THAT(seen[2], StartsWith("user:"));
}

TEST_F(TaskExecutionTest, AgentStepAnswersThatBreakTheContract) {
  struct Case {
    const char* answer;
    const char* message_start;
  };
  // In order: a summary that is blank after trimming, a member outside the contract, and text
  // after the JSON object.
  const Case cases[] = {
      {R"({"kind":"result","summary":"   "})", "Worker Task 结果缺少 summary: "},
      {R"({"kind":"result","summary":"好","extra":1})", "Worker Task 结果必须是结构化 JSON: "},
      {R"({"kind":"result","summary":"好"} 以上)", "Worker Task 结果必须是结构化 JSON: "},
  };
  AddAgentStep();
  for (const auto& c : cases) {
    f_.model->Answer(c.answer);
    // The answer is stored before it is read as an outcome, so a rejected one still stays in the
    // task's context for the next round.
    auto result = Execute("task-dev");
    ASSERT_FALSE(result) << c.answer;
    EXPECT_THAT(result.error().Message(), StartsWith(c.message_start)) << c.answer;
  }
  // No correction exchange for an agent step.
  EXPECT_EQ(f_.model->Calls(), 3);
}

TEST_F(TaskExecutionTest, RobotStepWithAnExecutionEndsWithAnEmptyResult) {
  AddRobotStep();
  StartRobotExecution();
  // Earlier exchanges of the task stay out of a robot step's input.
  ASSERT_TRUE(
      f_.runs->Context().AppendTaskMessage("robot:r1", kernel::UserMessage("早先的问题"), f_.Execution("task-robot")));
  // Plain text would fail as an agent step's outcome. It passes here because a robot step with an
  // execution returns an empty result without parsing the answer.
  f_.model->Answer("已提交抓取，这不是 JSON");
  auto result = Execute("task-robot");
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->summary, "");
  EXPECT_TRUE(result->evidence.is_null());
  // The execution is found after the first exchange, so no correction is sent.
  EXPECT_EQ(f_.model->Calls(), 1);
  auto inputs = f_.model->Inputs();
  for (const auto& m : inputs[0]) EXPECT_NE(m.content, "早先的问题");
  auto stored = Stored("task-robot");
  // The earlier question, this run's prompt and the answer. The earlier question is kept in the
  // context although the agent was not shown it.
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[2], (std::pair<std::string, std::string>{"assistant", "已提交抓取，这不是 JSON"}));
}

TEST_F(TaskExecutionTest, RobotStepWithoutExecutionGetsOneCorrection) {
  AddRobotStep();
  // The code and message given here come back in the error text checked below.
  f_.robot_get_answer = R"({"ok":false,"error":{"code":"ROBOT_BUSY","message":"设备忙","retryable":false}})";
  f_.model->CallTool("call-1", "robot_get", "{}");
  f_.model->Answer("机器人忙，稍后再试");
  f_.model->Answer("仍然没有执行");
  auto result = Execute("task-robot");
  ASSERT_FALSE(result);
  // The failure of the first exchange is still the last one.
  // The tool is named as it is registered, not as the model calls it ("robot_get").
  EXPECT_EQ(result.error().Message(),
            "Robot Agent未成功建立Robot Execution；最后工具错误 robot.get/ROBOT_BUSY: 设备忙");

  auto inputs = f_.model->Inputs();
  // One input for each model call: the tool call, the answer that ends the first exchange, and the
  // answer to the correction.
  ASSERT_EQ(inputs.size(), 3u);
  const auto& corrected = inputs[2];
  // Keeps the size() - 2 below from wrapping around on a short list.
  ASSERT_GE(corrected.size(), 2u);
  EXPECT_EQ(corrected[corrected.size() - 2].role, "assistant");
  EXPECT_EQ(corrected[corrected.size() - 2].content, "机器人忙，稍后再试");
  EXPECT_EQ(corrected.back().role, "user");
  EXPECT_EQ(corrected.back().content, RobotExecutionCorrection());
  // Neither the correction nor the first answer is stored.
  auto stored = Stored("task-robot");
  // Only the prompt. The second answer is missing too, because the run fails before it gets to
  // storing an answer.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].first, "user");
}

// With no tool failure on record, the error ends in the general explanation instead of a tool name
// and code.
TEST_F(TaskExecutionTest, RobotStepWithoutAnyToolFailure) {
  AddRobotStep();
  f_.model->Answer("我先想想");
  f_.model->Answer("还是没有执行");
  auto result = Execute("task-robot");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "Robot Agent未成功建立Robot Execution；本Run没有产生可关联的robot.run执行记录");
  // The first exchange and its single correction; a second miss ends the run.
  EXPECT_EQ(f_.model->Calls(), 2);
}

// After the first exchange the count of exchanges is 1, and 1 >= max_turns ends the run before the
// correction is added.
TEST_F(TaskExecutionTest, RobotStepWithATurnLimitTooSmallForACorrection) {
  // The role file is read at the first use of the robot profile.
  const auto role = f_.profiles_dir.path() / "agents" / "robot" / "role.yaml";
  std::stringstream text;
  text << std::ifstream(role).rdbuf();
  std::string yaml = text.str();
  // The text searched for is 13 characters long, the length replaced below. If the profile's limit
  // changes, the assertion stops the test here instead of letting it run with an unchanged file.
  const auto at = yaml.find("max_turns: 20");
  ASSERT_NE(at, std::string::npos);
  yaml.replace(at, 13, "max_turns: 1");
  // The temporary stream closes at the end of this statement, so the new limit is on disk before
  // the robot profile is first read.
  std::ofstream(role, std::ios::trunc) << yaml;

  AddRobotStep();
  f_.model->Answer("我先想想");
  auto result = Execute("task-robot");
  ASSERT_FALSE(result);
  // The turn limit message is put in front of the missing execution message, which stays readable
  // as the cause.
  EXPECT_EQ(result.error().Message(),
            "Robot Agent达到Agent Profile max_turns；Robot Agent未成功建立Robot Execution；"
            "本Run没有产生可关联的robot.run执行记录");
  EXPECT_EQ(f_.model->Calls(), 1);
}

// No robot execution exists here either, yet no correction follows: the run looks for a question
// to the user before it looks for an execution.
TEST_F(TaskExecutionTest, RobotStepThatAskedTheUserWaitsForInput) {
  AddRobotStep();
  f_.model->CallTool("call-1", "interaction_ask", R"({"question":"抓哪个箱子？"})");
  f_.model->Answer("已提问");
  auto result = Execute("task-robot");
  ASSERT_FALSE(result);
  EXPECT_TRUE(core::Is(result.error(), workflow::ErrTaskWaitingInput));
  // The question and the closing answer belong to one exchange.
  EXPECT_EQ(f_.model->Calls(), 2);
}

TEST_F(TaskExecutionTest, AnExecutionRunThatAskedIsLeftToTheWorkflowToEnd) {
  struct Case {
    const char* name;
    const char* task_id;
    const char* arguments;  // of the agent's question
  };
  // A pending question is found by run id. One already answered is no longer pending and is caught
  // by the check for a closed question. The agent step shows that both come before the answer is
  // parsed, as its text is not JSON.
  const std::vector<Case> cases = {
      {"robot step, question pending", "task-robot", R"({"question":"抓哪个箱子？"})"},
      {"robot step, answered before the run ended", "task-robot",
       R"({"question":"抓哪个箱子？","answered_at_once":true})"},
      {"agent step, question pending", "task-dev", R"({"question":"写哪一节？"})"},
  };
  AddRobotStep();
  AddAgentStep();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f_.model->CallTool("call-1", "interaction_ask", c.arguments);
    f_.model->Answer("已提问");
    // Started as the workflow starts it.
    store::RunSession run = f_.NewQueuedRun(c.task_id);
    // Execute is not used here because it would end the run, and the status left behind is what
    // this test checks.
    ASSERT_TRUE(store::Runs(*f_.st).TransitionRunStatus(run.id, {"queued"}, "running", f_.clock.Now()));
    // The run is read again so that the execution carries the running status; the local copy was
    // taken while it was queued.
    auto result = f_.runs->ExecuteTask(core::Context::Background(), f_.Execution(c.task_id, f_.Run(run.id)));
    ASSERT_FALSE(result);
    EXPECT_TRUE(core::Is(result.error(), workflow::ErrTaskWaitingInput)) << result.error().Message();

    // Neither waiting nor ended: the workflow ends the run once it has seen
    // the task paused. The registration is gone, so the answer's run can
    // take the task's context.
    const store::RunSession after = f_.Run(run.id);
    EXPECT_EQ(after.status, "running");
    // The registration is released before the result is reported, so it is already gone when
    // ExecuteTask returns.
    EXPECT_FALSE(f_.service->Sessions().Find(after.context_id));
    // The next round asks on a fresh run of the same context.
    store::sqltest::ExecSQL(f_.st, "UPDATE run_sessions SET status = 'failed' WHERE id = ?", {run.id});
  }
}

}  // namespace
}  // namespace talveron::agent::tasks
