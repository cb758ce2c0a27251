// Robot decision runs: the request document and prompt, the typed answer
// and its forbidden keys, and whole runs of the robot's agent through the
// run driver.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/agent/runtime/purpose_profile.h"
#include "internal/agent/tasks/decision_answer.h"
#include "internal/agent/tasks/decision_prompt.h"
#include "internal/agent/tasks/tasks_testing.h"
#include "internal/store/sql_testing.h"
#include "internal/workflow/errors.h"
#include "pkg/core/json.h"

namespace talveron::agent::tasks {
namespace {

// Takes a copy, so that tool names can be compared without depending on the order in which a run
// offers them.
std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// A request of the robot task's agent, from an execution of skill whose
// event carried payload.
workflow::RobotAgentDecisionRequest DecisionRequest(const TaskRunsFixture& f, const std::string& skill,
                                                    const std::string& payload) {
  // The user, project, conversation, workflow and task come from the fixture's records, so the
  // fixture must already hold "task-robot". No answer is set, which makes this the first time the
  // question is asked.
  workflow::RobotAgentDecisionRequest request;
  request.user_id = f.project.owner_id;
  request.project = f.project;
  request.conversation = f.conversation;
  request.workflow = f.workflow;
  request.task = f.Task("task-robot");
  auto subtasks = store::Workflows(*f.st).ListSubTasks("task-robot");
  // If the subtasks cannot be read or there are none, the request silently keeps an empty subtask.
  if (subtasks && !subtasks->empty()) request.subtask = subtasks->front();
  request.execution.id = "rex-1";
  request.execution.skill_name = skill;
  request.execution.skill_version = "1.0.0";
  // The parse result is dereferenced unchecked, so payload must be valid JSON.
  request.event = *core::Parse(payload);
  return request;
}

// Sorting applies to the top-level keys only. The task input {"z":1,"a":2} keeps its own order, so
// the data reaches the agent as it was recorded. The unknown event key "extra" is dropped, and the
// missing decision_key appears as null.
TEST(RobotDecisionPromptTest, TheDocumentHasFifteenKeysInAscendingOrder) {
  workflow::RobotAgentDecisionRequest request;
  request.workflow.goal = "搬运";
  request.task.goal = "搬货箱";
  request.task.input = core::RawJSON(R"({"z":1,"a":2})");
  request.task.assigned_robot_id = "r1";
  request.subtask.goal = "抓取";
  request.subtask.spec_json = core::RawJSON(R"({"skill_name":"pick"})");
  request.execution.id = "rex-1";
  request.execution.skill_name = "pick";
  // No decision_key, and a key the document does not copy.
  request.event =
      *core::Parse(R"({"stage":"grasp","decision_revision":3,"reason":"两个候选","context":{"plan_revision":7},)"
                   R"("response_model":"GraspChoice","response_schema":{"type":"object"},"extra":true})");

  EXPECT_EQ(core::Marshal(RobotAgentRequestDocument(request)),
            R"({"assigned_robot_id":"r1","context":{"plan_revision":7},"decision_key":null,"decision_revision":3,)"
            R"("reason":"两个候选","response_model":"GraspChoice","response_schema":{"type":"object"},)"
            R"("robot_execution_id":"rex-1","skill_name":"pick","stage":"grasp","subtask_goal":"抓取",)"
            R"("subtask_spec":{"skill_name":"pick"},"task_goal":"搬货箱","task_input":{"z":1,"a":2},)"
            R"("workflow_goal":"搬运"})");

  // Records without input or definition, and an event without any of its keys.
  request.task.input = nullptr;
  // Emptying the records and the event must not shrink the document: a value that is missing
  // becomes null and its key stays, so the agent sees the same 15 keys for each request.
  request.subtask.spec_json = nullptr;
  request.event = core::Json::object();
  const core::Json bare = RobotAgentRequestDocument(request);
  EXPECT_EQ(bare.size(), 15u);
  for (const char* key : {"task_input", "subtask_spec", "stage", "decision_key", "decision_revision", "reason",
                          "context", "response_model", "response_schema"}) {
    EXPECT_EQ(core::Marshal(bare.at(key)), "null") << key;
  }
}

TEST(RobotDecisionPromptTest, OnlyNavigationDecisionsGetTheAddendum) {
  // The skill name has to match exactly; a longer name that merely starts the same way gets the
  // ordinary prompt.
  EXPECT_TRUE(IsNavigationDecision("semantic-navigation"));
  EXPECT_FALSE(IsNavigationDecision("semantic-navigation-v2"));
  EXPECT_FALSE(IsNavigationDecision("pick"));

  const std::string instruction(RobotAgentDecisionInstruction());
  // These are the names and words the instruction must keep mentioning when it is reworded. The
  // rest of its text is free to change.
  for (const char* point : {"skill_name", "reason", "context", "response_schema", "expected_plan_revision",
                            "context.plan_revision", "context.allowed_decisions", "Python", "Markdown"}) {
    EXPECT_NE(instruction.find(point), std::string::npos) << point;
  }
  // The addendum is appended directly to the instruction, so it has to bring its own line break.
  EXPECT_TRUE(NavigationDecisionAddendum().starts_with("\n"));
  EXPECT_EQ(BuildRobotAgentRequestPrompt("{}", false), instruction + "\n请求：{}");
  EXPECT_EQ(BuildRobotAgentRequestPrompt("{}", true),
            instruction + std::string(NavigationDecisionAddendum()) + "\n请求：{}");
}

// Reading and checking are separate steps. Text that is not a single JSON object fails in
// ReadRobotAgentDecision, while an empty object or a forbidden top-level key is refused by
// CheckRobotAgentDecision. Where two forbidden keys are present, the one reported does not follow
// the order of the answer: "python" is named before "stage" and "trajectory" before "action_type",
// though each comes second in the text.
TEST(RobotDecisionAnswerTest, OnlyATypedObjectWithoutForbiddenKeysIsADecision) {
  const std::string invalid = workflow::ErrRobotAgentDecisionInvalid.Message();
  const std::string untyped = "Robot Agent 回复不是类型化 JSON: ";
  struct Case {
    const char* text;
    std::string error;  // empty: a decision; a prefix of the error otherwise
  } cases[] = {
      {R"( {"decision":"continue"} )", ""},
      {R"({"decision":{"python":"x","stage":"y"}})", ""},  // nested keys are not refused
      {"{}", "Robot Agent 回复为空: " + invalid},
      {"[]", untyped + "需要 JSON 对象，实际是列表: " + invalid},
      {"null", untyped + "需要 JSON 对象，实际是null: " + invalid},
      {R"({"decision":"continue"} {"again":1})", untyped + "JSON 后存在额外内容: " + invalid},
      {R"({"decision":"continue"} 好的)", untyped},
      {"继续", untyped},
      {R"({"stage":"place","python":"x"})", "Robot Agent 回复包含禁止字段 \"python\": " + invalid},
      {R"({"action_type":"a","trajectory":[]})", "Robot Agent 回复包含禁止字段 \"trajectory\": " + invalid},
      {R"({"decision":"go","stage":"place"})", "Robot Agent 回复包含禁止字段 \"stage\": " + invalid},
      {R"({"action_type":"a"})", "Robot Agent 回复包含禁止字段 \"action_type\": " + invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decision = ReadRobotAgentDecision(c.text);
    // The check runs only on an answer that could be read, the same order StartRobotAgentRequest
    // follows.
    core::Status checked = decision ? CheckRobotAgentDecision(*decision) : core::Status(core::Fail(decision.error()));
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().Message();
      continue;
    }
    ASSERT_FALSE(checked);
    // Only the start and the end are compared, because for text that does not parse, the middle
    // holds the parser's own description.
    EXPECT_TRUE(checked.error().Message().starts_with(c.error)) << checked.error().Message();
    EXPECT_TRUE(checked.error().Message().ends_with(": " + invalid)) << checked.error().Message();
    EXPECT_TRUE(core::Is(checked.error(), workflow::ErrRobotAgentDecisionInvalid));
  }
}

class RobotDecisionRunTest : public ::testing::Test {
 protected:
  // The pilot and the robot task must exist before DecisionRequest is called, since it looks up
  // "task-robot" in the fixture.
  RobotDecisionRunTest() {
    f_.AddPilot();
    f_.AddRobotTask();
  }
  core::Result<core::Json> Resolve(const workflow::RobotAgentDecisionRequest& request) {
    // Blocks until the run has ended, so the runs and model inputs can be inspected right after it
    // returns.
    return f_.runs->ResolveRobotAgentRequest(core::Context::Background(), request);
  }

  TaskRunsFixture f_;
};

// The prose answer is refused by the reviewer inside the run, which sends the agent a correction,
// and the second answer becomes the decision. Both model calls belong to one run, so a single run
// is recorded and it ends as completed.
TEST_F(RobotDecisionRunTest, AnUntypedAnswerIsCorrectedOnceThenKept) {
  auto request = DecisionRequest(f_, "pick", R"({"decision_key":"k1","reason":"两个候选"})");
  f_.model->Answer("我选第一个");
  f_.model->Answer(R"({"choice":"first"})");
  auto decision = Resolve(request);
  ASSERT_TRUE(decision) << decision.error().Message();
  EXPECT_EQ(core::Marshal(*decision), R"({"choice":"first"})");

  const auto inputs = f_.model->Inputs();
  ASSERT_EQ(inputs.size(), 2u);
  // The prompt is rebuilt from the same request, so a change in the document or in the wording is
  // followed here without editing an expected string.
  EXPECT_EQ(LastUserText(inputs[0]),
            BuildRobotAgentRequestPrompt(core::Marshal(RobotAgentRequestDocument(request)), false));
  const std::string correction = LastUserText(inputs[1]);
  EXPECT_TRUE(correction.starts_with("上一份 Robot Decision 回复没有通过类型化契约校验。")) << correction;
  EXPECT_NE(correction.find("校验错误：Robot Agent 回复不是类型化 JSON: "), std::string::npos) << correction;

  auto runs = f_.Runs("task-robot");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].kind, "task_execution");
  EXPECT_EQ(runs[0].status, "completed");
  EXPECT_EQ(runs[0].agent_id, "robot:r1");
  // Without an answered question in the request, the run names no interaction as its source.
  EXPECT_EQ(runs[0].source_interaction_id, "");
}

// The reviewer accepts whatever reads as an object, so "{}" and the answer with "stage" are not
// sent back to the agent. They are refused only after the run has ended, which is why the run is
// recorded as completed even where the decision is an error.
TEST_F(RobotDecisionRunTest, ThePurposeFollowsTheSkillAndTheAnswerIsCheckedAfterTheRun) {
  // One suffix serves all cases: a navigation decision runs in its own mode with two more tools,
  // yet its system message ends with the same decision instruction.
  const std::string suffix = runtime::PurposeInstructionSuffix(runtime::RuntimePurpose::kRobotDecision);
  struct Case {
    const char* name;
    std::string skill;
    std::string answer;
    std::vector<std::string> tools;
    std::string error;  // empty: the answer is the decision
  } cases[] = {
      {"navigation",
       "semantic-navigation",
       R"({"decision":"retry"})",
       {"interaction_ask", "map_query", "robot_get"},
       ""},
      {"grasp", "pick", R"({"decision":"retry"})", {"interaction_ask"}, ""},
      {"empty decision", "pick", "{}", {"interaction_ask"}, "Robot Agent 回复为空: robot_agent_decision_invalid"},
      {"forbidden key",
       "pick",
       R"({"decision":"retry","stage":"lift"})",
       {"interaction_ask"},
       "Robot Agent 回复包含禁止字段 \"stage\": robot_agent_decision_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture and its model are shared by the cases, so calls are counted from here and the
    // newest input, tool list and run are taken with back().
    const int before = f_.model->Calls();
    f_.model->Answer(c.answer);
    auto decision = Resolve(DecisionRequest(f_, c.skill, R"({"decision_key":"k1"})"));
    if (c.error.empty()) {
      ASSERT_TRUE(decision) << decision.error().Message();
      EXPECT_EQ(core::Marshal(*decision), c.answer);
    } else {
      ASSERT_FALSE(decision);
      EXPECT_EQ(decision.error().Message(), c.error);
      EXPECT_TRUE(core::Is(decision.error(), workflow::ErrRobotAgentDecisionInvalid));
    }
    // One model call: an answer that reads as an object is not corrected.
    ASSERT_EQ(f_.model->Calls(), before + 1);
    const auto input = f_.model->Inputs().back();
    const bool navigation = c.skill == "semantic-navigation";
    const std::string prompt = LastUserText(input);
    EXPECT_EQ(prompt.find(NavigationDecisionAddendum()) != std::string::npos, navigation) << prompt;
    EXPECT_EQ(Sorted(f_.model->ToolNames().back()), Sorted(c.tools));
    EXPECT_TRUE(SystemMessageEndsWith(input, suffix));
    auto run = f_.Runs("task-robot").back();
    EXPECT_EQ(run.kind, "task_execution");
    EXPECT_EQ(run.status, "completed");
  }
}

// The run ends in waiting_input, and the caller gets ErrTaskWaitingInput in place of a decision.
// The text "等待用户" that follows the tool call is therefore not treated as an untyped answer to be
// corrected.
TEST_F(RobotDecisionRunTest, AQuestionToTheUserWaitsForInputAndTheAnswerIsPassedOn) {
  f_.model->CallTool("call-1", "interaction_ask", R"({"prompt":"选哪个？"})");
  f_.model->Answer("等待用户");
  auto request = DecisionRequest(f_, "pick", R"({"decision_key":"k1"})");
  auto waiting = Resolve(request);
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(core::Is(waiting.error(), workflow::ErrTaskWaitingInput)) << waiting.error().Message();
  auto first = f_.Runs("task-robot").back();
  EXPECT_EQ(first.status, "waiting_input");

  // The workflow asks again with the answered question.
  store::sqltest::ExecSQL(f_.st, "UPDATE run_sessions SET status = 'failed'");
  request.answer = store::Interaction{};
  // The interaction's id is the asking run's id behind "ia-". The second run must record it as its
  // source, which ties the new run to the question it continues from.
  request.answer->id = "ia-" + first.id;
  f_.model->Answer(R"({"choice":"second"})");
  auto decision = Resolve(request);
  ASSERT_TRUE(decision) << decision.error().Message();
  EXPECT_EQ(f_.Runs("task-robot").back().source_interaction_id, "ia-" + first.id);
}

}  // namespace
}  // namespace talveron::agent::tasks
