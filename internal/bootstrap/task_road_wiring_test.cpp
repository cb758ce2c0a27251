// The road of workflow tasks through the wired server: an approved plan's
// tasks are assigned, planned by their agent, executed one subtask per run
// and completed or failed, and the leader sums the ended workflow up in its
// conversation. The models are scripted (routes by the text of the latest
// message); the robot of the robot task is pilot-sim.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/agent/kernel/message.h"
#include "internal/agent/kernel/mock_chat_model.h"
#include "internal/agent/kernel/mock_script.h"
#include "internal/bootstrap/plan_mode_testing.h"
#include "internal/bootstrap/task_road_testing.h"
#include "internal/event/bus.h"
#include "internal/robot/skill_zip_testing.h"
#include "internal/store/contexts.h"
#include "internal/store/conversations.h"
#include "internal/store/projects.h"
#include "internal/store/runs.h"
#include "internal/store/workflows.h"
#include "internal/ws/envelope.h"
#include "pkg/core/env.h"
#include "pkg/core/json.h"
#include "testing/pilotsim/pilot_sim.h"

namespace talveron::bootstrap::runtime_wiring_test {
namespace {

namespace kernel = agent::kernel;

// Every model the server builds is a scripted one, kept here so that the
// inputs of all their calls can be read.
class ModelRecorder {
 public:
  agent::runtime::ModelBuilder Builder() {
    return [this](const core::Context&, const llm::Provider&,
                  const std::string&) -> core::Result<std::shared_ptr<kernel::ChatModel>> {
      auto model = kernel::NewMockChatModel();
      std::lock_guard lock(mu_);
      models_.push_back(model);
      return std::shared_ptr<kernel::ChatModel>(model);
    };
  }

  // The message lists of every call of every model.
  std::vector<std::vector<kernel::Message>> Inputs() const {
    std::vector<std::shared_ptr<kernel::MockChatModel>> models;
    {
      std::lock_guard lock(mu_);
      models = models_;
    }
    std::vector<std::vector<kernel::Message>> out;
    for (const auto& model : models) {
      auto inputs = model->CallInputs();
      out.insert(out.end(), inputs.begin(), inputs.end());
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<kernel::MockChatModel>> models_;
};

// The server's events as they arrive; Await reads on until one matches and
// keeps every envelope read.
class EventLog {
 public:
  explicit EventLog(event::Receiver receiver) : receiver_(std::move(receiver)) {}

  std::optional<ws::Envelope> Await(const std::function<bool(const ws::Envelope&)>& match) {
    for (const auto& seen : seen_) {
      if (match(seen)) return seen;
    }
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kWait);
    std::optional<ws::Envelope> found;
    while (!found) {
      auto event = receiver_.Receive(ctx);
      if (!event) break;
      const auto* envelope = event->As<ws::Envelope>();
      if (envelope == nullptr) continue;
      seen_.push_back(*envelope);
      if (match(*envelope)) found = *envelope;
    }
    cancel();
    return found;
  }
  std::optional<ws::Envelope> AwaitType(const std::string& type) {
    return Await([&](const ws::Envelope& e) { return e.type == type; });
  }
  // The first run event of the type whose run matches.
  std::optional<ws::Envelope> AwaitRun(const std::string& type, const std::function<bool(const core::Json&)>& run) {
    return Await([&](const ws::Envelope& e) { return e.type == type && run(Payload(e).value("run", core::Json())); });
  }

  // The position of the first envelope of the type read so far; -1 when none.
  int IndexOf(const std::string& type) const {
    for (size_t i = 0; i < seen_.size(); ++i) {
      if (seen_[i].type == type) return static_cast<int>(i);
    }
    return -1;
  }
  const std::vector<ws::Envelope>& Seen() const { return seen_; }

  static core::Json Payload(const ws::Envelope& e) { return e.payload != nullptr ? *e.payload : core::Json(); }

 private:
  event::Receiver receiver_;
  std::vector<ws::Envelope> seen_;
};

using task_road::DeveloperPlan;
using task_road::kPlanningPrompt;
using task_road::kSummaryPrompt;
using task_road::Outcome;
using task_road::Route;
using task_road::StepsAnswer;
using task_road::Text;

class TaskRoadTest : public PlanModeServerTest {
 protected:
  void TearDown() override {
    client_.Close();
    PlanModeServerTest::TearDown();
  }

  // The default team's server on the routes, plus the leader's route that
  // suggests plan when asked "制定方案"; a conversation with an open client
  // and a subscription to the server's events.
  void StartWith(std::vector<core::Json> routes, const std::string& plan) {
    routes.push_back(Route("制定方案", {core::Parse(Call("plan_suggest", plan)).value_or(core::Json()), Text("好")}));
    ASSERT_TRUE(core::env::Set(kernel::kMockScriptEnv, core::Marshal(core::Json{{"scripts", routes}})));
    RuntimeOptions options;
    options.build_model = models_.Builder();
    Start(DefaultTeam, std::move(options));
    events_.emplace(app_->EventBus().Subscribe(ws::kTopicAgentEvents));
    core::Json session = CreateSession();
    session_ = session.value("id", "");
    project_ = session.value("project_id", "");
    ASSERT_FALSE(project_.empty()) << session.dump();
    Open(client_, session_);
  }

  // The leader suggests the plan and the user approves it; the workflow's id.
  std::string ApprovePlan() {
    client_.Send(PlanMessage(session_, "制定方案"));
    auto frames = RunFrames(client_);
    auto results = ToolResults(frames);
    EXPECT_EQ(results.size(), 1u);
    if (results.empty()) return "";
    const std::string proposal = results[0]["data"].value("plan_proposal_id", "");
    EXPECT_FALSE(proposal.empty()) << results[0].dump();
    auto approved =
        Http("POST", "/api/v1/projects/" + project_ + "/plan-proposals/" + proposal + "/approve", R"({"revision":1})");
    EXPECT_EQ(approved.status, 200) << approved.body;
    auto body = core::Parse(approved.body);
    return body ? (*body)["workflow_view"]["workflow"].value("id", "") : "";
  }

  store::WorkflowView View(const std::string& workflow_id) {
    auto view = store::Workflows(app_->Store()).GetWorkflowView(workflow_id);
    EXPECT_TRUE(view) << view.error().Message();
    return view ? *view : store::WorkflowView{};
  }

  // The conversation's stored messages whose metadata has the kind.
  std::vector<store::ChatMessage> MessagesOfKind(const std::string& kind) {
    auto messages = store::Conversations(app_->Store()).ListChatMessages(session_, 0, 0);
    EXPECT_TRUE(messages) << messages.error().Message();
    std::vector<store::ChatMessage> out;
    if (!messages) return out;
    for (const auto& m : *messages) {
      auto metadata = core::Parse(m.metadata);
      if (metadata && metadata->value("message_kind", "") == kind) out.push_back(m);
    }
    return out;
  }
  static std::string TextOf(const store::ChatMessage& m) { return m.message ? m.message->value("content", "") : ""; }
  static core::Json MetadataOf(const store::ChatMessage& m) { return core::Parse(m.metadata).value_or(core::Json()); }

  std::optional<store::RunSession> RunOf(const std::string& run_id) {
    auto run = store::Runs(app_->Store()).GetRunSession(run_id);
    return run ? std::optional(*run) : std::nullopt;
  }

  // Waits for the workflow's summary and checks its run, its events and its
  // stored message; the summary's text.
  void ExpectSummary(const std::string& workflow_id, const std::string& status, const std::string& text) {
    auto started = events_->AwaitRun("run.started", [&](const core::Json& run) {
      return run.value("context_id", "") == "workflow-summary:" + workflow_id;
    });
    ASSERT_TRUE(started) << "no summary run";
    const core::Json run = EventLog::Payload(*started)["run"];
    const std::string run_id = run.value("id", "");
    EXPECT_EQ(run["kind"], "conversation");
    EXPECT_EQ(run["workflow_id"], workflow_id);
    EXPECT_EQ(run["agent_id"], "leader");
    EXPECT_FALSE(run.contains("task_id"));
    ASSERT_TRUE(events_->AwaitRun("run.completed", [&](const core::Json& r) { return r.value("id", "") == run_id; }));
    auto done = events_->Await([&](const ws::Envelope& e) {
      return e.type == "message.done" && EventLog::Payload(e).value("run_id", "") == run_id;
    });
    ASSERT_TRUE(done) << "no message.done of the summary";
    EXPECT_EQ(EventLog::Payload(*done)["text"], text);
    EXPECT_EQ(done->session_id, session_);

    auto summaries = MessagesOfKind("workflow_summary");
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(TextOf(summaries[0]), text);
    EXPECT_EQ(summaries[0].run_id, run_id);
    EXPECT_EQ(summaries[0].metadata,
              core::Marshal(
                  core::Json{{"message_kind", "workflow_summary"}, {"workflow_id", workflow_id}, {"status", status}}));
    EXPECT_EQ(RunOf(run_id)->status, "completed");
  }

  ModelRecorder models_;
  std::optional<EventLog> events_;
  Client client_;
  std::string session_, project_;
};

TEST_F(TaskRoadTest, ADeveloperTaskIsPlannedRunStepByStepCompletedAndSummed) {
  StartWith({Route(kSummaryPrompt, {Text("报告已写完，目标达成")}),
             Route("第一步标记", {Text(Outcome("第一步完成", {{"files", {"draft.md"}}}))}),
             Route("第二步标记", {Text(Outcome("报告已定稿", {{"files", {"report.md"}}}))}),
             Route(kPlanningPrompt, {Text(StepsAnswer({{"s1", "第一步标记"}, {"s2", "第二步标记"}}))})},
            DeveloperPlan({"写报告"}));
  const std::string workflow_id = ApprovePlan();
  ASSERT_FALSE(workflow_id.empty());

  // Assignment and planning.
  ASSERT_TRUE(events_->AwaitType("task.planning_subtasks"));
  auto planning =
      events_->AwaitRun("run.started", [](const core::Json& r) { return r.value("kind", "") == "task_planning"; });
  ASSERT_TRUE(planning) << "no planning run";
  ASSERT_TRUE(events_->AwaitType("task.subtasks_planned"));
  ASSERT_TRUE(events_->AwaitType("task.started"));
  EXPECT_LT(events_->IndexOf("task.planning_subtasks"), events_->IndexOf("task.subtasks_planned"));
  EXPECT_LT(events_->IndexOf("task.subtasks_planned"), events_->IndexOf("task.started"));

  store::WorkflowView view = View(workflow_id);
  ASSERT_EQ(view.tasks.size(), 1u);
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
  EXPECT_EQ(MetadataOf(plan_ready[0])["subtask_count"], 2);

  // One execution run per step, one after the other, each moved from
  // "queued" (revision 1) to "running".
  std::vector<core::Json> executions;
  for (int i = 0; i < 2; ++i) {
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
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, "completed");
  EXPECT_EQ(second->status, "completed");
  ASSERT_TRUE(first->ended_at);
  EXPECT_LE(*first->ended_at, second->started_at);

  view = View(workflow_id);
  EXPECT_EQ(view.workflow.status, "completed");
  EXPECT_EQ(view.tasks[0].status, "completed");
  EXPECT_EQ(view.tasks[0].result_summary, "报告已定稿");
  EXPECT_EQ(core::Marshal(view.tasks[0].evidence), R"({"files":["report.md"]})");
  ASSERT_EQ(view.subtasks.size(), 2u);
  for (const auto& subtask : view.subtasks) EXPECT_EQ(subtask.status, "completed") << subtask.id;
  // The milestone is stored after the workflow's event: wait for its own.
  ASSERT_TRUE(events_->Await([](const ws::Envelope& e) {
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

TEST_F(TaskRoadTest, APlanningAnswerWithAnExtraKeyIsCorrectedOnceAndFailsTheTaskWhenRepeated) {
  const std::string extra = R"({"summary":"s","subtasks":[{"id":"s1","kind":"agent_step","goal":"g"}],"extra":1})";
  StartWith({Route(kSummaryPrompt, {Text("规划失败")}), Route(kPlanningPrompt, {Text(extra)})},
            DeveloperPlan({"写报告"}));
  const std::string workflow_id = ApprovePlan();
  ASSERT_FALSE(workflow_id.empty());
  ASSERT_TRUE(events_->AwaitType("task.failed"));

  store::Task task = View(workflow_id).tasks.at(0);
  EXPECT_EQ(task.status, "failed");
  const std::string prefix = "Task Planning 重复产生相同非法结构: ";
  ASSERT_EQ(task.waiting_reason.rfind(prefix, 0), 0u) << task.waiting_reason;
  const std::string refusal = task.waiting_reason.substr(prefix.size());
  EXPECT_EQ(refusal.rfind("Task Planning Run 返回非法 JSON: ", 0), 0u) << refusal;

  // The one correction ends with the refusal; the run failed with the reason.
  int corrections = 0;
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

TEST_F(TaskRoadTest, AnAgentStepAnsweringPlainTextFailsItsTaskAndTheWorkflow) {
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
  EXPECT_EQ(task.status, "pending");
  EXPECT_EQ(task.waiting_reason, "waiting_resource");
  EXPECT_TRUE(task.assigned_agent_id.empty());

  // The skill is published and the robot registers idle and ready with it.
  const std::string zip =
      robot::MakeTestZip({robot::ZipFile("carry/SKILL.md", robot::RobotSkillManifest("carry", "1"))});
  auto published = Http("POST", "/api/v1/robot-skills", zip);
  ASSERT_EQ(published.status, 201) << published.body;
  auto enrollment = core::Parse(Http("POST", "/api/v1/pilot-enrollments", "{}").body);
  ASSERT_TRUE(enrollment);
  server::http::TestClient anonymous(app_->HTTPAddr());
  auto claimed = core::Parse(
      anonymous
          .Post("/api/v1/pilot-enrollments/claim",
                core::Marshal(core::Json{{"join_code", (*enrollment)["enrollment"]["code"]}, {"pilot_id", "p1"}}))
          .body);
  ASSERT_TRUE(claimed);
  pilotsim::PilotSim sim;
  ASSERT_TRUE(sim.Connect(app_->WSAddr(), "Bearer " + (*claimed)["credential"].get<std::string>()));
  pilotproto::SkillReport skill;
  skill.name = "carry";
  skill.version = "1";
  skill.enabled = true;
  skill.status = "installed";
  ASSERT_TRUE(sim.Register(core::Json{{"pilot_instance_id", "p1"},
                                      {"robot_id", "r1"},
                                      {"robot_model", "arm-7"},
                                      {"robot_status", "idle"},
                                      {"ability_framework_status", "ready"}},
                           {skill}));

  auto planning =
      events_->AwaitRun("run.started", [](const core::Json& r) { return r.value("kind", "") == "task_planning"; });
  ASSERT_TRUE(planning) << "no planning run after the robot came";
  task = View(workflow_id).tasks.at(0);
  EXPECT_EQ(task.assigned_agent_id, "robot:r1");
  EXPECT_EQ(task.assigned_robot_id, "r1");
  const core::Json planning_run = EventLog::Payload(*planning)["run"];
  EXPECT_EQ(planning_run["agent_id"], "robot:r1");
  // The prompt is in the task's context once the run has ended.
  ASSERT_TRUE(events_->Await([&](const ws::Envelope& e) {
    return (e.type == "run.completed" || e.type == "run.failed") &&
           EventLog::Payload(e)["run"]["id"] == planning_run["id"];
  }));

  auto stored = store::Contexts(app_->Store()).ListContextMessagesAfter(task.context_id, "", 0);
  ASSERT_TRUE(stored) << stored.error().Message();
  ASSERT_FALSE(stored->empty());
  const std::string prompt = (*stored)[0].message ? (*stored)[0].message->value("content", "") : "";
  const auto catalog = prompt.find("\n已分配 Robot 的统一执行目录：");
  ASSERT_NE(catalog, std::string::npos) << prompt;
  EXPECT_NE(prompt.find(R"("name":"carry")", catalog), std::string::npos) << prompt;
  sim.Close();
}

}  // namespace
}  // namespace talveron::bootstrap::runtime_wiring_test
