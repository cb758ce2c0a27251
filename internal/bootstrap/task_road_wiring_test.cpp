// The road of workflow tasks through the wired server: an approved plan's
// tasks are assigned, planned by their agent, executed one subtask per run
// and completed or failed, and the leader sums the ended workflow up in its
// conversation. The models are scripted (routes by the text of the latest
// message); the robot of the robot task is pilot-sim.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/bootstrap/task_road_testing.h"
#include "internal/event/envelope.h"
#include "internal/store/contexts.h"
#include "internal/store/projects.h"
#include "pkg/core/json.h"
#include "testing/pilotsim/pilot_sim.h"

namespace talveron::bootstrap::runtime_wiring_test {
namespace {

// Takes a one-task plan through the whole road. Events are awaited first and the store is read
// after them, so each view shows a state the log has already announced.
TEST_F(TaskRoadTest, ADeveloperTaskIsPlannedRunStepByStepCompletedAndSummed) {
  // The step goals double as route keys: the planning answer hands out 第一步标记 and 第二步标记, and the
  // run of each step is answered by the route for its goal. Changing a goal on one side only
  // leaves that step without its scripted reply.
  StartWith({Route(kSummaryPrompt, {Text("报告已写完，目标达成")}),
             Route("第一步标记", {Text(Outcome("第一步完成", {{"files", {"draft.md"}}}))}),
             Route("第二步标记", {Text(Outcome("报告已定稿", {{"files", {"report.md"}}}))}),
             Route(kPlanningPrompt, {Text(StepsAnswer({{"s1", "第一步标记"}, {"s2", "第二步标记"}}))})},
            DeveloperPlan("写报告"));
  const std::string workflow_id = ApprovePlan();
  ASSERT_FALSE(workflow_id.empty());

  // Assignment and planning.
  ASSERT_TRUE(events_->AwaitType("task.planning_subtasks"));
  // Runs of several kinds share the event type "run.started", so the kind picks the planning run.
  // The default "" passes over a run without a kind instead of throwing.
  auto planning =
      events_->AwaitRun("run.started", [](const core::Json& r) { return r.value("kind", "") == "task_planning"; });
  ASSERT_TRUE(planning) << "no planning run";
  ASSERT_TRUE(events_->AwaitType("task.subtasks_planned"));
  ASSERT_TRUE(events_->AwaitType("task.started"));
  // The awaits above show only that the events came; their positions in the log settle the order.
  EXPECT_LT(events_->IndexOf("task.planning_subtasks"), events_->IndexOf("task.subtasks_planned"));
  EXPECT_LT(events_->IndexOf("task.subtasks_planned"), events_->IndexOf("task.started"));

  store::WorkflowView view = View(workflow_id);
  ASSERT_EQ(view.tasks.size(), 1u);
  // A copy, because view is replaced further down while task is still compared with the runs.
  const store::Task task = view.tasks[0];
  EXPECT_EQ(task.assigned_agent_id, "developer-1");
  const core::Json planning_run = EventLog::Payload(*planning)["run"];
  EXPECT_EQ(planning_run["context_id"], task.context_id);
  EXPECT_EQ(planning_run["task_id"], task.id);
  EXPECT_EQ(planning_run["agent_id"], "developer-1");

  auto assigned = MessagesOfKind("task_assigned");
  ASSERT_EQ(assigned.size(), 1u);
  EXPECT_EQ(TextOf(assigned[0]), "Task「写报告」已分配，等待执行");
  EXPECT_EQ(assigned[0].agent_id, "developer-1");
  auto plan_ready = MessagesOfKind("task_plan_ready");
  ASSERT_EQ(plan_ready.size(), 1u);
  EXPECT_EQ(TextOf(plan_ready[0]), "分步完成报告");
  // Two, for the steps s1 and s2 of the scripted planning answer.
  EXPECT_EQ(MetadataOf(plan_ready[0])["subtask_count"], 2);

  // One execution run per step, one after the other, each moved from
  // "queued" (revision 1) to "running".
  std::vector<core::Json> executions;
  for (int i = 0; i < 2; ++i) {
    // The search can match an event that is already logged, so runs collected earlier are excluded
    // by id. Without that the second pass could return the first step's run again.
    auto started = events_->AwaitRun("run.started", [&](const core::Json& r) {
      return r.value("kind", "") == "task_execution" &&
             std::none_of(executions.begin(), executions.end(),
                          [&](const core::Json& seen) { return seen.value("id", "") == r.value("id", ""); });
    });
    ASSERT_TRUE(started) << "no execution run " << i;
    executions.push_back(EventLog::Payload(*started)["run"]);
  }
  for (const auto& run : executions) {
    EXPECT_EQ(run["status"], "running");
    EXPECT_GT(run["revision"].get<int64_t>(), 1);
    EXPECT_EQ(run["agent_id"], "developer-1");
    EXPECT_EQ(run["context_id"], task.context_id);
  }
  ASSERT_TRUE(events_->AwaitType("task.completed"));
  ASSERT_TRUE(events_->AwaitType("workflow.completed"));
  auto first = RunOf(executions[0].value("id", ""));
  auto second = RunOf(executions[1].value("id", ""));
  // Both lookups must have found a run before they are dereferenced below, and the same goes for
  // ended_at.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, "completed");
  EXPECT_EQ(second->status, "completed");
  ASSERT_TRUE(first->ended_at);
  // Equal times are allowed: the second run may start in the same clock tick in which the first
  // one ended. Only an overlap fails.
  EXPECT_LE(*first->ended_at, second->started_at);

  view = View(workflow_id);
  EXPECT_EQ(view.workflow.status, "completed");
  EXPECT_EQ(view.tasks[0].status, "completed");
  // The task takes over the outcome of its last step. The first step's 第一步完成 and draft.md appear
  // in neither the summary nor the evidence, so the steps' results are not merged.
  EXPECT_EQ(view.tasks[0].result_summary, "报告已定稿");
  EXPECT_EQ(core::Marshal(view.tasks[0].evidence), R"({"files":["report.md"]})");
  ASSERT_EQ(view.subtasks.size(), 2u);
  for (const auto& subtask : view.subtasks) EXPECT_EQ(subtask.status, "completed") << subtask.id;
  // The milestone is stored after the workflow's event: wait for its own.
  ASSERT_TRUE(events_->Await([](const event::Envelope& e) {
    // Other messages end with "message.done" too, and their metadata may be something other than
    // an object, on which value() would throw. Hence the is_object check before the kind is read.
    const core::Json metadata = EventLog::Payload(e).value("metadata", core::Json::object());
    return e.type == "message.done" && metadata.is_object() &&
           metadata.value("message_kind", "") == "workflow_completed";
  }));
  auto milestone = MessagesOfKind("workflow_completed");
  ASSERT_EQ(milestone.size(), 1u);
  EXPECT_EQ(TextOf(milestone[0]), "Workflow " + workflow_id + " 状态更新为 completed");
  EXPECT_EQ(milestone[0].agent_id, "leader");
  EXPECT_EQ(store::Projects(app_->Store()).GetProject(project_)->mode, "development");

  ExpectSummary(workflow_id, "completed", "报告已写完，目标达成");
}

// The scripted answer is well formed except for the key "extra". The route has this one reply, so
// the correction is expected to bring the same answer again, and that repetition is what ends the
// task.
TEST_F(TaskRoadTest, APlanningAnswerWithAnExtraKeyIsCorrectedOnceAndFailsTheTaskWhenRepeated) {
  const std::string extra = R"({"summary":"s","subtasks":[{"id":"s1","kind":"agent_step","goal":"g"}],"extra":1})";
  StartWith({Route(kSummaryPrompt, {Text("规划失败")}), Route(kPlanningPrompt, {Text(extra)})},
            DeveloperPlan("写报告"));
  const std::string workflow_id = ApprovePlan();
  ASSERT_FALSE(workflow_id.empty());
  ASSERT_TRUE(events_->AwaitType("task.failed"));

  store::Task task = View(workflow_id).tasks.at(0);
  EXPECT_EQ(task.status, "failed");
  const std::string prefix = "Task Planning 重复产生相同非法结构: ";
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". It is
  // asserted because the substr below relies on the prefix being there: what remains after it is
  // the refusal itself.
  ASSERT_EQ(task.waiting_reason.rfind(prefix, 0), 0u) << task.waiting_reason;
  const std::string refusal = task.waiting_reason.substr(prefix.size());
  EXPECT_EQ(refusal.rfind("Task Planning Run 返回非法 JSON: ", 0), 0u) << refusal;

  // The one correction ends with the refusal; the run failed with the reason.
  int corrections = 0;
  // Goes through what the models were sent. A correction is known by 校验错误： in its last message; an
  // input without messages is skipped first, since back() on an empty list is undefined.
  for (const auto& input : models_.Inputs()) {
    if (input.empty() || input.back().content.find("校验错误：") == std::string::npos) continue;
    ++corrections;
    EXPECT_TRUE(input.back().content.ends_with("校验错误：" + refusal)) << input.back().content;
  }
  EXPECT_EQ(corrections, 1);
  auto planning =
      events_->AwaitRun("run.failed", [](const core::Json& r) { return r.value("kind", "") == "task_planning"; });
  ASSERT_TRUE(planning);
  EXPECT_EQ(EventLog::Payload(*planning)["run"]["error"], task.waiting_reason);
  ExpectSummary(workflow_id, "failed", "规划失败");
}

// The second task depends on the first. When the first fails on an answer that is not structured
// JSON, the second is never run but stopped, with a reason that points to the workflow and not to
// itself.
TEST_F(TaskRoadTest, AnAgentStepAnsweringPlainTextFailsItsTaskAndTheWorkflow) {
  // The brace levels matter: a list made only of pairs led by a string becomes a JSON object, and
  // one more level around it makes an array. So "tasks" is an array of two objects and
  // "dependencies" an array of one.
  const std::string plan =
      core::Marshal(core::Json{{"goal", "整理仓库"},
                               {"summary", "先写再审"},
                               {"tasks",
                                {{{"id", "t1"}, {"required_role", "developer"}, {"goal", "写报告"}},
                                 {{"id", "t2"}, {"required_role", "developer"}, {"goal", "审报告"}}}},
                               {"dependencies", {{{"task_id", "t2"}, {"depends_on_task_id", "t1"}}}}});
  StartWith({Route(kSummaryPrompt, {Text("写报告失败，审阅已停止")}), Route("第一步标记", {Text("报告写好了")}),
             Route(kPlanningPrompt, {Text(StepsAnswer({{"s1", "第一步标记"}}))})},
            plan);
  const std::string workflow_id = ApprovePlan();
  ASSERT_FALSE(workflow_id.empty());
  ASSERT_TRUE(events_->AwaitType("workflow.failed"));

  store::WorkflowView view = View(workflow_id);
  EXPECT_EQ(view.workflow.status, "failed");
  EXPECT_EQ(view.workflow.reason, "task_failed");
  ASSERT_EQ(view.tasks.size(), 2u);
  // Tasks are told apart by goal, so the check relies on no order in the view.
  for (const auto& task : view.tasks) {
    if (task.goal == "写报告") {
      EXPECT_EQ(task.status, "failed");
      EXPECT_EQ(task.waiting_reason.rfind("Worker Task 结果必须是结构化 JSON", 0), 0u) << task.waiting_reason;
    } else {
      EXPECT_EQ(task.status, "stopped");
      EXPECT_EQ(task.waiting_reason, "workflow_stopped");
    }
  }
  ExpectSummary(workflow_id, "failed", "写报告失败，审阅已停止");
}

// Planning has no scripted answer here. The test follows the robot task up to its planning prompt
// and leaves open how that run ends.
TEST_F(TaskRoadTest, ARobotTaskWaitsForAUsablePilotAndIsThenPlannedWithItsCatalog) {
  const std::string plan =
      core::Marshal(core::Json{{"goal", "搬运托盘"},
                               {"summary", "一台机器人搬运"},
                               {"tasks", {{{"id", "t1"}, {"required_role", "robot"}, {"goal", "把托盘搬到货架"}}}}});
  StartWith({Route(kSummaryPrompt, {Text("搬运未完成")})}, plan);
  const std::string workflow_id = ApprovePlan();
  ASSERT_FALSE(workflow_id.empty());

  // No pilot: the task waits.
  ASSERT_TRUE(events_->AwaitType("task.waiting"));
  store::Task task = View(workflow_id).tasks.at(0);
  // The event says waiting while the stored status stays "pending"; the waiting_reason is what
  // marks the task as held back for lack of a robot.
  EXPECT_EQ(task.status, "pending");
  EXPECT_EQ(task.waiting_reason, "waiting_resource");
  EXPECT_TRUE(task.assigned_agent_id.empty());

  // The skill is published and the robot registers idle and ready with it.
  pilotsim::PilotSim sim;
  BringPilotOnline(sim);
  // A fatal assertion inside a helper returns from the helper only, so the test has to stop
  // itself.
  if (HasFatalFailure()) return;

  auto planning =
      events_->AwaitRun("run.started", [](const core::Json& r) { return r.value("kind", "") == "task_planning"; });
  ASSERT_TRUE(planning) << "no planning run after the robot came";
  task = View(workflow_id).tasks.at(0);
  // The robot acts as an agent whose id is the robot id behind "robot:", so r1 becomes robot:r1.
  EXPECT_EQ(task.assigned_agent_id, "robot:r1");
  EXPECT_EQ(task.assigned_robot_id, "r1");
  const core::Json planning_run = EventLog::Payload(*planning)["run"];
  EXPECT_EQ(planning_run["agent_id"], "robot:r1");
  // The prompt is in the task's context once the run has ended.
  ASSERT_TRUE(events_->Await([&](const event::Envelope& e) {
    // Either end will do, as only the prompt is examined; the id keeps the end of another run from
    // matching.
    return (e.type == "run.completed" || e.type == "run.failed") &&
           EventLog::Payload(e)["run"]["id"] == planning_run["id"];
  }));

  auto stored = store::Contexts(app_->Store()).ListContextMessagesAfter(task.context_id, "", 0);
  ASSERT_TRUE(stored) << stored.error().Message();
  ASSERT_FALSE(stored->empty());
  // The first message of the task's context is the planning prompt. A missing message body gives
  // "", which then fails at the catalog check instead of being dereferenced.
  const std::string prompt = (*stored)[0].message ? (*stored)[0].message->value("content", "") : "";
  const auto catalog = prompt.find("\n已分配 Robot 的统一执行目录：");
  ASSERT_NE(catalog, std::string::npos) << prompt;
  // The search starts at the catalog heading, so a mention of the skill earlier in the prompt does
  // not count.
  EXPECT_NE(prompt.find(R"("name":"carry")", catalog), std::string::npos) << prompt;
  sim.Close();
}

}  // namespace
}  // namespace talveron::bootstrap::runtime_wiring_test
