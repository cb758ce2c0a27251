// The run driver: the lifecycle of agent runs outside a chat message, the
// correction exchange, and the progress a robot task shows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "internal/agent/kernel/message_json.h"
#include "internal/agent/profile/loader.h"
#include "internal/agent/runtime/service.h"
#include "internal/agent/tasks/task_context.h"
#include "internal/agent/tasks/tasks_testing.h"
#include "internal/store/contexts.h"
#include "internal/store/errors.h"
#include "internal/store/sql_testing.h"
#include "internal/tool/scope.h"
#include "internal/workflow/errors.h"
#include "pkg/core/json.h"

namespace talveron::agent::tasks {
namespace {

namespace fs = std::filesystem;

// Each test gets its own fixture with a store, a scripted model and recorded events. The tests
// queue the model's answers first, then run the driver and compare its result with the stored rows
// and the published events.
class RunDriverTest : public ::testing::Test {
 protected:
  RunDriver& Driver() { return f_.runs->Driver(); }
  core::Result<std::string> Run(const TaskAgentRun& request) {
    return Driver().RunTaskAgent(core::Context::Background(), request);
  }
  // A planning run of the robot task on robot r1.
  TaskAgentRun RobotRun(const std::string& kind = "task_planning", const std::string& purpose = "") {
    // Each call adds the pilot and the robot task anew, so a test calls this once and builds
    // further requests on the same task with f_.AgentRun.
    f_.AddPilot();
    f_.AddRobotTask();
    TaskAgentRun request = f_.AgentRun("规划", "task-robot");
    request.run_kind = kind;
    request.runtime_purpose = purpose;
    return request;
  }
  // Rewrites a line of a role's template and reloads the profiles.
  void EditRole(const std::string& role, const std::string& from, const std::string& to) {
    fs::path path = f_.profiles_dir.path() / "agents" / role / "role.yaml";
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    std::string yaml = text.str();
    auto at = yaml.find(from);
    // A failed assertion leaves only this helper, not the test that called it. It guards against a
    // template whose wording changed, where the edit would otherwise have no place to go.
    ASSERT_NE(at, std::string::npos) << from;
    yaml.replace(at, from.size(), to);
    // The temporary stream is closed at the end of this statement, so the whole text is on disk
    // before the new loader is made.
    std::ofstream(path) << yaml;
    f_.service->SetProfiles(std::make_shared<profile::Loader>(f_.profiles_dir.path() / "agents"));
  }
  // The payload of every envelope of type, once the run's final event came.
  std::vector<core::Json> Payloads(const std::string& type, const std::string& until) {
    std::vector<core::Json> out;
    for (const auto& e : f_.events.WaitFor(until)) {
      // An envelope without a payload is kept as a null value, so the size of the result is still
      // the number of events of that type.
      if (e.type == type) out.push_back(e.payload ? *e.payload : core::Json());
    }
    return out;
  }
  std::vector<store::ChatMessage> ChatMessages() {
    auto rows = store::Contexts(*f_.st).ListChatMessagesAfter(f_.conversation.id, "", 0);
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? *rows : std::vector<store::ChatMessage>{};
  }
  // Refuses one answer per listed error, in order, and accepts after that. The list is shared
  // because the request, and the reviewer with it, is copied on the way into the run; {"a", "a"}
  // refuses twice whichever copy is called.
  static AnswerReviewer Refuse(std::vector<std::string> errors) {
    auto left = std::make_shared<std::vector<std::string>>(std::move(errors));
    return [left](const std::string&) -> core::Status {
      if (left->empty()) return core::Ok();
      std::string err = left->front();
      left->erase(left->begin());
      return core::Fail(err);
    };
  }

  TaskRunsFixture f_;
};

TEST_F(RunDriverTest, ACompletedPlanningRunStoresPromptAndAnswerInTheTaskContext) {
  f_.model->Answer(" 计划完成 ");
  auto text = Run(f_.AgentRun("请规划"));
  ASSERT_TRUE(text) << text.error().Message();
  // The model's answer has a space on both sides; the result and the stored message below have
  // none.
  EXPECT_EQ(*text, "计划完成");

  auto runs = f_.Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "completed");
  EXPECT_EQ(runs[0].kind, "task_planning");
  EXPECT_EQ(runs[0].context_id, "task:task-dev");
  EXPECT_EQ(runs[0].agent_id, "developer-1");
  EXPECT_FALSE(runs[0].trace_id.empty());
  // The run is already out of the table of active runs when the caller has its result, since the
  // release comes before the report.
  EXPECT_FALSE(f_.service->Sessions().Find("task:task-dev")) << "released";

  auto stored = store::Contexts(*f_.st).ListContextMessagesAfter("task:task-dev", "", 0);
  ASSERT_TRUE(stored) << stored.error().Message();
  // Exactly the prompt and the final answer, in this order: the prompt is stored before the first
  // exchange and the answer after the run's end.
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].message->at("content"), "请规划");
  EXPECT_EQ((*stored)[1].message->at("content"), "计划完成");
  EXPECT_EQ((*stored)[1].run_id, runs[0].id);

  // A non-robot task shows nothing but the run's state, and nothing is
  // stored in the conversation.
  std::vector<std::string> types;
  // The list goes up to the final event, so comparing it whole also shows that no message or
  // reasoning events came in between.
  for (const auto& e : f_.events.WaitFor("run.completed")) types.push_back(e.type);
  EXPECT_EQ(types, (std::vector<std::string>{"run.started", "run.completed"}));
  EXPECT_TRUE(ChatMessages().empty());
}

// Checks the order in which the model gets its input: project memory, the summary of older
// messages, the messages the summary does not cover, and the new prompt.
TEST_F(RunDriverTest, TheModelSeesTheTaskHistoryWithMemoryAndSummary) {
  ASSERT_TRUE(store::Contexts(*f_.st).SaveProjectMemory(f_.project.owner_id, f_.project.id, " 记住货架 ", 0));
  auto execution = f_.Execution();
  auto old = f_.runs->Context().AppendTaskMessage("developer-1", kernel::UserMessage("旧问题"), execution);
  ASSERT_TRUE(old) << old.error().Message();
  auto kept = f_.runs->Context().AppendTaskMessage("developer-1", kernel::AssistantMessage("旧答案"), execution);
  ASSERT_TRUE(kept) << kept.error().Message();
  store::ContextSummary summary;
  summary.context_id = "task:task-dev";
  summary.project_id = f_.project.id;
  summary.conversation_id = f_.conversation.id;
  summary.task_id = "task-dev";
  summary.summary = "之前问过一次";
  // The summary covers everything up to and including the old question. Of the two old messages
  // only the answer may therefore appear word for word in the input.
  summary.covered_through_message_id = *old;
  ASSERT_TRUE(store::Contexts(*f_.st).SaveContextSummary(summary, 0));

  f_.model->Answer("好");
  auto ran1 = Run(f_.AgentRun("新问题"));
  ASSERT_TRUE(ran1) << ran1.error().Message();
  auto inputs = f_.model->Inputs();
  ASSERT_EQ(inputs.size(), 1u);
  std::vector<std::string> seen;
  for (const auto& m : inputs[0]) {
    // Keeps all messages of other roles, but of the system messages only the memory and the
    // summary, known by how they start. The remaining system text is not what this test is about.
    if (m.role != kernel::kRoleSystem || m.content.starts_with("Project") || m.content.starts_with("Task")) {
      seen.push_back(m.role + ":" + m.content);
    }
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "system:Project Memory（用户维护）：\n\n记住货架",
                "system:Task 历史摘要（仅用于解释过去过程；当前状态以本轮结构化状态和实时资源为准）：\n\n之前问过一次",
                "assistant:旧答案", "user:新问题"}));
}

TEST_F(RunDriverTest, ADecisionRunSeesOnlyItsPrompt) {
  auto request = RobotRun("task_execution", "task_recovery");
  // Stored in the same task context, so a run that loaded its history would show this message to
  // the model. The purpose "task_recovery" must leave it out.
  auto earlier =
      f_.runs->Context().AppendTaskMessage("robot:r1", kernel::UserMessage("更早的提示"), f_.Execution("task-robot"));
  ASSERT_TRUE(earlier) << earlier.error().Message();
  request.prompt = "决策";
  f_.model->Answer("{}");
  auto decided = Run(request);
  ASSERT_TRUE(decided) << decided.error().Message();
  std::vector<std::string> seen;
  auto inputs = f_.model->Inputs();
  for (const auto& m : inputs.back()) {
    if (m.role != kernel::kRoleSystem) seen.push_back(m.content);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"决策"}));
}

TEST_F(RunDriverTest, AnUnknownRunKindStoresNothing) {
  auto request = f_.AgentRun("x");
  request.run_kind = "conversation";
  auto text = Run(request);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), "Task Agent Run kind 非法 \"conversation\": " + store::ErrInvalidState.Message());
  // The kind is checked before the record is created, so there is not even a failed run.
  EXPECT_TRUE(f_.Runs().empty());
}

// Covers the three ways out of the correction loop: an accepted second answer, a refusal that
// repeats, and a turn limit reached at the first refusal.
TEST_F(RunDriverTest, RefusedAnswersAreCorrectedUntilTheyRepeatOrTheTurnsRunOut) {
  struct Case {
    const char* name;
    std::string max_turns;  // of the developer role
    std::vector<std::string> refusals;
    std::string error;  // empty: accepted
    int calls;
  } cases[] = {
      {"accepted after one correction", "20", {"缺少 summary"}, "", 2},
      {"same refusal twice",
       "20",
       {"缺少 summary", "缺少 summary"},
       "Task Planning 重复产生相同非法结构: 缺少 summary",
       2},
      {"turns used up",
       "1",
       {"缺少 summary"},
       "Task Planning 达到 Agent Profile max_turns 后仍未通过契约校验: 缺少 summary",
       1},
  };
  // Holds the limit now in the role file, because EditRole can only replace text it finds there.
  // The first case writes the same value again; the third turns 20 into 1.
  std::string turns = "20";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EditRole("developer", "max_turns: " + turns, "max_turns: " + c.max_turns);
    turns = c.max_turns;
    f_.events.Clear();
    // All cases share one model and its call count goes on, so each case compares the difference.
    const int before = f_.model->Calls();
    // Two answers are queued for each case, though the one with max_turns 1 uses only the first.
    // The loop at the end of the case takes what is left, so that the next case begins with its
    // own first answer.
    f_.model->Answer("第一份");
    f_.model->Answer("第二份");
    auto request = f_.AgentRun("规划");
    request.reviewers = {Refuse(c.refusals)};
    auto text = Run(request);
    EXPECT_EQ(f_.model->Calls() - before, c.calls);
    auto run = f_.Runs().back();
    if (c.error.empty()) {
      ASSERT_TRUE(text) << text.error().Message();
      EXPECT_EQ(*text, "第二份");
      EXPECT_EQ(run.status, "completed");
      f_.events.WaitFor("run.completed");
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().Message(), c.error);
      EXPECT_EQ(run.status, "failed");
      // The record keeps the same text the caller gets: the wrapping message, a colon and the
      // reviewer's refusal.
      EXPECT_EQ(run.error, c.error);
      f_.events.WaitFor("run.failed");
    }
    while (f_.model->Left() > 0) (void)f_.model->Generate(core::Context::Background(), {}, {});
  }

  // The correction pass saw the refused answer and the correction, which
  // end with the refusal; neither was stored in the task context.
  auto inputs = f_.model->Inputs();
  // The second model call of the test is the correction in the first case: index 0 is its first
  // exchange and index 1 the one after the refusal.
  const auto& corrected = inputs[1];
  ASSERT_GE(corrected.size(), 3u);
  EXPECT_EQ(corrected[corrected.size() - 2].content, "第一份");
  const std::string& correction = corrected.back().content;
  EXPECT_TRUE(correction.starts_with("上一份 Task Planning 输出没有通过机器契约校验。")) << correction;
  EXPECT_TRUE(correction.ends_with("校验错误：缺少 summary")) << correction;
  auto stored = store::Contexts(*f_.st).ListContextMessagesAfter("task:task-dev", "", 0);
  ASSERT_TRUE(stored);
  // By now all three cases have written to this context. Both correction prompts start with the
  // searched words, so finding them nowhere shows that no correction was stored.
  for (const auto& m : *stored)
    EXPECT_EQ(m.message->at("content").get<std::string>().find("上一份"), std::string::npos);
}

// The purpose alone selects this wording; the run kind "task_execution" and the refusal mechanism
// are those of other runs.
TEST_F(RunDriverTest, ARobotDecisionGetsItsOwnCorrection) {
  auto request = RobotRun("task_execution", "robot_decision");
  request.reviewers = {Refuse({"decision 缺失"})};
  f_.model->Answer("不是 JSON");
  f_.model->Answer(R"({"decision":"continue"})");
  auto ran2 = Run(request);
  ASSERT_TRUE(ran2) << ran2.error().Message();
  // The last message of the last model call, which is the correction that asked for the second
  // answer.
  const std::string correction = f_.model->Inputs().back().back().content;
  EXPECT_TRUE(correction.starts_with("上一份 Robot Decision 回复没有通过类型化契约校验。")) << correction;
  EXPECT_TRUE(correction.ends_with("校验错误：decision 缺失")) << correction;
}

TEST_F(RunDriverTest, AQuestionToTheUserLeavesTheRunWaitingForInput) {
  struct Case {
    const char* name;
    bool model_fails_after;
  } cases[] = {{"answered", false}, {"stream ends with an error", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f_.events.Clear();
    f_.model->CallTool("call-1", "interaction_ask", R"({"prompt":"继续吗？","presentation":"confirm"})");
    // In the second case the stream ends in an error after the question was stored. The pending
    // question counts first, so both cases expect the same result and status.
    if (c.model_fails_after) {
      f_.model->Fail(core::Error::New("模型断开"));
    } else {
      f_.model->Answer("等用户回答");
    }
    auto text = Run(f_.AgentRun("规划"));
    ASSERT_FALSE(text);
    EXPECT_TRUE(core::Is(text.error(), workflow::ErrTaskWaitingInput)) << text.error().Message();
    auto run = f_.Runs().back();
    EXPECT_EQ(run.status, "waiting_input");
    auto events = f_.events.WaitFor("run.waiting_input");
    EXPECT_EQ(events.back().type, "run.waiting_input");
    // A waiting run keeps its status in the store but no longer holds its context in the table of
    // active runs.
    EXPECT_FALSE(f_.service->Sessions().Find("task:task-dev"));
    // The next round asks again on a fresh run of the same context.
    store::sqltest::ExecSQL(f_.st, "UPDATE run_sessions SET status = 'failed'");
  }
}

TEST_F(RunDriverTest, AQuestionAnsweredBeforeTheRunCouldWaitEndsTheRun) {
  // Here the question is already closed when the exchange ends, so the driver finds nothing
  // pending and must recognise it among the answered ones.
  f_.model->CallTool("call-1", "interaction_ask", R"({"prompt":"继续吗？","answered_at_once":true})");
  f_.model->Answer("等用户回答");
  auto text = Run(f_.AgentRun("规划"));
  ASSERT_FALSE(text);
  EXPECT_TRUE(core::Is(text.error(), workflow::ErrTaskWaitingInput)) << text.error().Message();
  // The run ends without ever waiting, while the caller still gets the waiting-for-input error:
  // the question's answer continues the task in another run.
  EXPECT_EQ(f_.Runs().back().status, "completed");
  auto events = f_.events.WaitFor("run.completed");
  EXPECT_EQ(events.back().type, "run.completed");
  EXPECT_FALSE(f_.service->Sessions().Find("task:task-dev"));
}

// Calls WaitForQuestion directly, because the moment between the driver's first look at the
// question and the run's move cannot be hit reliably through a whole run. Closing the question
// before the call gives the same state.
TEST_F(RunDriverTest, AQuestionClosedWhileTheRunMovesToWaitEndsTheRunOnce) {
  struct Case {
    const char* name;
    std::function<core::Status(store::Interactions&, const std::string&)> close;  // none: still pending
    std::string status;
    std::vector<std::string> events;
  };
  // One fixed time for all closes. The lambdas in the table hold it by reference, which works
  // because it outlives the table.
  const core::Time at = f_.clock.Now();
  const std::vector<Case> cases = {
      {"still pending", nullptr, "waiting_input", {"run.waiting_input"}},
      {"answered",
       [&](store::Interactions& i, const std::string& id) { return i.AnswerInteraction(id, "{}", at); },
       "completed",
       {"run.waiting_input", "run.completed"}},
      {"cancelled",
       [&](store::Interactions& i, const std::string& id) { return i.CancelInteraction(id, at); },
       "completed",
       {"run.waiting_input", "run.completed"}},
      {"expired",
       [&](store::Interactions& i, const std::string& id) { return i.ExpireInteraction(id, at); },
       "completed",
       {"run.waiting_input", "run.completed"}},
  };
  auto rt = f_.service->BuildPurposeRuntime(core::Context::Background(), f_.conversation.id, f_.task.assigned_agent_id,
                                            "task_execution", {});
  ASSERT_TRUE(rt) << rt.error().Message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f_.events.Clear();
    store::RunSession run = f_.NewQueuedRun();
    // The move to waiting_input is only accepted from running, and the new run is queued.
    ASSERT_TRUE(store::Runs(*f_.st).TransitionRunStatus(run.id, {"queued"}, "running", f_.clock.Now()));
    store::Interaction question;
    question.id = "ia-" + run.id;
    question.project_id = f_.project.id;
    question.session_id = f_.conversation.id;
    question.workflow_id = f_.workflow.id;
    question.task_id = "task-dev";
    question.type = "question";
    question.status = "pending";
    question.payload = "{}";
    question.run_id = run.id;
    question.created_at = at;
    store::Interactions interactions(*f_.st);
    ASSERT_TRUE(interactions.CreateInteraction(question));
    // The user is quicker than the run's move to wait.
    if (c.close) {
      // With the question closed up front, the run first moves to waiting and the second lookup
      // then finds nothing pending. This is why the closed cases expect run.waiting_input followed
      // by run.completed.
      ASSERT_TRUE(c.close(interactions, question.id));
    }

    ASSERT_TRUE(Driver().WaitForQuestion(**rt, f_.Run(run.id)));
    EXPECT_EQ(f_.Run(run.id).status, c.status);
    std::vector<std::string> states;
    for (const auto& e : f_.events.WaitFor(c.events.back())) {
      // Only events of this case's run are compared. The exact list also catches a second
      // run.completed, which would mean that the run was ended twice.
      if (e.resource_id == run.id) states.push_back(e.type);
    }
    EXPECT_EQ(states, c.events);
    // Takes the run out of its waiting state, so that the next case can put a new run on the same
    // context.
    store::sqltest::ExecSQL(f_.st, "UPDATE run_sessions SET status = 'failed' WHERE id = ?", {run.id});
  }
}

// Each case breaks a later step: storing the prompt, loading the history, and looking for a
// question after the model has answered. All three must end in the same way.
TEST_F(RunDriverTest, ARunThatCannotGoOnAfterRegistrationEndsFailedWithItsEvent) {
  struct Case {
    const char* name;
    std::string sabotage;  // SQL run before the run
    std::string error;     // a part of the error text
  } cases[] = {
      {"prompt not stored",
       "CREATE TRIGGER no_prompt BEFORE INSERT ON context_messages BEGIN SELECT RAISE(ABORT, '上下文已满'); END",
       "上下文已满"},
      {"context not loadable",
       "INSERT INTO context_messages (id, context_id, project_id, session_id, task_id, message_json, created_at) "
       "SELECT 'msg-0', 'task:task-dev', project_id, conversation_id, 'task-dev', '{\"role\":7}', created_at "
       "FROM workflows",
       "无法解析"},
      {"pending questions not readable", "ALTER TABLE interactions RENAME TO interactions_gone", "interactions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixture of its own for each case, since the triggers, broken rows and renamed tables would
    // otherwise remain for the next one.
    TaskRunsFixture f;
    store::sqltest::ExecSQL(f.st, c.sabotage);
    f.model->Answer("好");
    auto text = f.runs->Driver().RunTaskAgent(core::Context::Background(), f.AgentRun("规划"));
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().Message().find(c.error), std::string::npos) << text.error().Message();
    auto runs = f.Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, "failed");
    // The end itself could be stored, so the error is not joined with another one and the record
    // and the caller have the same text.
    EXPECT_EQ(runs[0].error, text.error().Message());
    std::vector<std::string> types;
    for (const auto& e : f.events.WaitFor("run.failed")) types.push_back(e.type);
    // run.started shows that the failure came after the registration, and the check below that the
    // registration was released all the same.
    EXPECT_EQ(types, (std::vector<std::string>{"run.started", "run.failed"}));
    EXPECT_FALSE(f.service->Sessions().Find("task:task-dev"));
  }
}

TEST_F(RunDriverTest, OneActiveRunPerContext) {
  store::RunSession first = f_.NewQueuedRun();
  // This second run exists only in memory. That is enough, as the registration is refused by the
  // table of active runs and not by the run's row.
  store::RunSession second = first;  // another run of the same context
  second.id = "run-other";
  auto rt = f_.service->BuildPurposeRuntime(core::Context::Background(), f_.conversation.id, "developer-1",
                                            "task_execution", {""});
  ASSERT_TRUE(rt) << rt.error().Message();

  auto prepared = Driver().PreparePurposeRun(first, **rt);
  ASSERT_TRUE(prepared) << prepared.error().Message();
  EXPECT_EQ(prepared->model, "mock");
  // The first run's empty trace id is replaced while its metadata is filled in.
  EXPECT_FALSE(prepared->trace_id.empty());

  auto held = Driver().RegisterPurposeRun(core::Context::Background(), *prepared, *rt);
  ASSERT_TRUE(held) << held.error().Message();
  auto refused = Driver().RegisterPurposeRun(core::Context::Background(), second, *rt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Context 已有活动 Run: " + store::ErrInvalidState.Message());
  EXPECT_TRUE(core::Is(refused.error(), store::ErrInvalidState));
  ASSERT_TRUE(f_.service->Sessions().Find("task:task-dev"));
  // The refused attempt must not disturb the holder: the entry still names the first run and its
  // context is not cancelled.
  EXPECT_EQ(f_.service->Sessions().Find("task:task-dev")->run_id, first.id);
  EXPECT_FALSE(held->ctx.Done());

  auto scope = tool::ExecutionScopeFromContext(held->ctx);
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->run_kind, "task_execution");
  EXPECT_EQ(scope->run_id, first.id);
  EXPECT_EQ(scope->task_id, "task-dev");
  EXPECT_EQ(scope->owner_id, f_.project.owner_id);
  // No policy was stored for this conversation by the test, so this is the mode a session has
  // without any change.
  EXPECT_EQ(scope->execution_mode, "ask");

  // A task run refused the context is not left running. (The store keeps
  // one active run per context as well: here only the table holds it.)
  store::sqltest::ExecSQL(f_.st, "UPDATE run_sessions SET status = 'completed'");
  auto blocked = Run(f_.AgentRun("规划"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(), refused.error().Message());
  // The refusal comes before the first exchange, so the model is not called.
  EXPECT_EQ(f_.model->Calls(), 0);
  auto blocked_run = f_.Runs().back();
  // The blocked attempt has a record of its own, which is closed as failed with the text of the
  // refusal.
  EXPECT_NE(blocked_run.id, first.id);
  EXPECT_EQ(blocked_run.status, "failed");
  EXPECT_EQ(blocked_run.error, refused.error().Message());

  held->release();
  held->release();  // harmless
  // Release cancels the run's context, so work still using it is told to stop.
  EXPECT_TRUE(held->ctx.Done());
  EXPECT_FALSE(f_.service->Sessions().Find("task:task-dev"));

  store::RunSession no_context = second;
  no_context.context_id.clear();
  auto bare = Driver().RegisterPurposeRun(core::Context::Background(), no_context, *rt);
  ASSERT_FALSE(bare);
  // The plain error without the "Context 已有活动 Run" prefix tells this refusal apart from that of an
  // occupied context.
  EXPECT_EQ(bare.error().Message(), store::ErrInvalidState.Message());
}

// Registers the run without starting the agent, as the scope is complete as soon as the
// registration returns.
TEST_F(RunDriverTest, TheScopeOfARobotRunNamesItsRobotAndRunningSubtask) {
  f_.AddPilot();
  f_.AddRobotTask();
  store::RunSession run = f_.NewQueuedRun("task-robot");
  auto rt = f_.service->BuildPurposeRuntime(core::Context::Background(), f_.conversation.id, "robot:r1",
                                            "task_execution", {""});
  ASSERT_TRUE(rt) << rt.error().Message();
  auto held = Driver().RegisterPurposeRun(core::Context::Background(), run, *rt);
  ASSERT_TRUE(held) << held.error().Message();
  auto scope = tool::ExecutionScopeFromContext(held->ctx);
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->robot_id, "r1");
  EXPECT_EQ(scope->subtask_id, "task-robot-s1");
  held->release();
}

TEST_F(RunDriverTest, ARobotTaskStreamsItsSummaryAndStoresItsActivity) {
  auto request = RobotRun();
  request.reviewers = {Refuse({"subtasks 为空"})};
  // The summary is cut in the middle of its key and of its value. The first fragment holds only
  // {"summ and gives no delta; the next three give 先, 抓取 and 货箱; what follows the closing quote is
  // not shown.
  f_.model->AnswerInFragments({R"({"summ)", R"(ary":"先)", "抓取", R"(货箱","subtasks":[)", R"({"a":"b"}]})"});
  f_.model->AnswerInFragments({R"({"summary":"重新规划"})"});
  auto text = Run(request);
  ASSERT_TRUE(text) << text.error().Message();

  std::vector<std::pair<std::string, bool>> deltas;
  // Waits for message.done instead of run.completed, because the progress is closed in the
  // release, after the run's end was published.
  for (const auto& p : Payloads("message.delta", "message.done")) {
    deltas.emplace_back(p.at("text").get<std::string>(), p.at("reset").get<bool>());
  }
  // The first delta of the correction exchange carries reset, which tells the reader to drop the
  // text of the refused answer. The deltas before it only add to each other.
  EXPECT_EQ(deltas, (std::vector<std::pair<std::string, bool>>{
                        {"先", false}, {"抓取", false}, {"货箱", false}, {"重新规划", true}}));

  auto done = Payloads("message.done", "message.done");
  // Two exchanges still give one finished message, with the text of the last summary. The refused
  // plan is left only in the count of turns.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("text"), "重新规划");
  auto messages = ChatMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].agent_id, "robot:r1");
  EXPECT_EQ(messages[0].message->at("content"), "重新规划");
  auto metadata = core::Parse(messages[0].metadata);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->at("status"), "completed");
  EXPECT_EQ(metadata->at("turns"), 2);
}

// Without a summary in the answer there is nothing to stream, so the stored message needs a text
// of its own, and that depends on the run kind.
TEST_F(RunDriverTest, ProgressWithoutASummaryIsNamedAfterTheRunKind) {
  struct Case {
    const char* kind;
    const char* purpose;
    std::string text;
  } cases[] = {{"task_planning", "", "任务规划过程"}, {"task_execution", "task_recovery", "执行准备过程"}};
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    TaskAgentRun request;
    // The robot task may be added only once, so the second case builds its request on the task
    // that is already there.
    if (first) {
      request = RobotRun(c.kind, c.purpose);
      first = false;
    } else {
      request = f_.AgentRun("再来", "task-robot");
      request.run_kind = c.kind;
      request.runtime_purpose = c.purpose;
    }
    f_.events.Clear();
    kernel::Message thinking = kernel::AssistantMessage("");
    thinking.reasoning_content = "想一想";
    // The reasoning and the answer are two parts of one reply. The answer is plain text with no
    // JSON, so no summary can be read from it.
    f_.model->Queue({thinking, kernel::AssistantMessage("好的，没有 JSON")});
    auto ran3 = Run(request);
    ASSERT_TRUE(ran3) << ran3.error().Message();
    auto events = f_.events.WaitFor("message.done");
    int deltas = 0;
    // The comparison adds 1 for each delta and 0 for any other event.
    for (const auto& e : events) deltas += e.type == "message.delta";
    EXPECT_EQ(deltas, 0);
    EXPECT_EQ(Payloads("message.done", "message.done").back().at("text"), c.text);
    // Reasoning is shown even though there is no summary, once for the single reasoning part.
    EXPECT_EQ(Payloads("reasoning.delta", "message.done").size(), 1u);
  }
}

TEST_F(RunDriverTest, ToolResultsAreCutAndHiddenReasoningIsLeftOut) {
  // Adds a key to the role file by replacing one line with itself and a second line.
  EditRole("robot", "mode: worker", "mode: worker\nreasoning_visibility: hide");
  // Single-byte runes: the kernel keeps results of this size whole.
  const std::string long_result(16001, 'x');
  f_.robot_get_answer = long_result;
  auto request = RobotRun("task_execution", "robot_navigation_decision");
  kernel::Message call = kernel::AssistantMessage("", {kernel::FunctionToolCall("call-1", "robot_get", "{}")});
  call.tool_calls[0].index = 0;
  // The call carries reasoning on purpose, so that its absence below comes from the role's setting
  // and not from a model that had none.
  call.reasoning_content = "看看机器人";
  f_.model->Queue({call});
  f_.model->Answer(R"({"decision":"go"})");
  auto ran4 = Run(request);
  ASSERT_TRUE(ran4) << ran4.error().Message();

  auto results = Payloads("tool.result", "message.done");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].at("result").get<std::string>(), long_result.substr(0, 16000));
  EXPECT_TRUE(results[0].at("truncated").get<bool>());
  EXPECT_EQ(Payloads("tool.call", "message.done").size(), 1u);
  // Hidden reasoning is neither published nor stored, while the metadata still records the
  // setting, so a reader can tell hidden from absent.
  EXPECT_TRUE(Payloads("reasoning.delta", "message.done").empty());

  auto messages = ChatMessages();
  ASSERT_EQ(messages.size(), 1u);
  auto metadata = core::Parse(messages[0].metadata);
  ASSERT_TRUE(metadata);
  EXPECT_FALSE(metadata->contains("reasoning"));
  EXPECT_EQ(metadata->at("reasoning_visibility"), "hide");
  ASSERT_EQ(metadata->at("tools").size(), 1u);
  // The stored activity keeps the tool's end state and the truncation mark as well, in agreement
  // with the published event.
  EXPECT_EQ(metadata->at("tools")[0].at("status"), "done");
  EXPECT_TRUE(metadata->at("tools")[0].at("truncated").get<bool>());
}

}  // namespace
}  // namespace talveron::agent::tasks
