// More of the road of workflow tasks through the wired server: dependencies
// between tasks and what the execution prompt tells of them, the task's
// context, the progress of a robot task's planning, the turn budget of
// planning corrections, the project workspace as a resource, and a map
// reference that went stale while a task waited.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/bootstrap/task_road_testing.h"
#include "internal/event/envelope.h"
#include "internal/store/maps.h"
#include "internal/workflow/workflow_testing.h"
#include "pkg/core/json.h"
#include "testing/pilotsim/pilot_sim.h"

namespace talveron::bootstrap::runtime_wiring_test {
namespace {

std::string ContentOf(const store::ContextMessage& m) { return m.message ? m.message->value("content", "") : ""; }
std::string RoleOf(const store::ContextMessage& m) { return m.message ? m.message->value("role", "") : ""; }

// The run is taken out before the type is compared, so this looks into the payload of every
// envelope it is given. The empty object as default makes an envelope without a run a plain
// mismatch, because value() on a JSON null would throw.
bool IsRun(const event::Envelope& e, const std::string& type, const std::string& kind, const std::string& task_id) {
  const core::Json run = EventLog::Payload(e).value("run", core::Json::object());
  return e.type == type && run.value("kind", "") == kind && run.value("task_id", "") == task_id;
}

using TaskRoadMoreTest = TaskRoadTest;

TEST_F(TaskRoadMoreTest, ADependentTaskStartsAfterItsPredecessorAndSeesItsResult) {
  const std::string plan =
      core::Marshal(core::Json{{"goal", "整理文档"},
                               {"summary", "先起草再审阅"},
                               {"tasks",
                                {{{"id", "t1"}, {"required_role", "developer"}, {"goal", "起草文档"}},
                                 {{"id", "t2"}, {"required_role", "developer"}, {"goal", "审阅文档"}}}},
                               {"dependencies", {{{"task_id", "t2"}, {"depends_on_task_id", "t1"}}}}});
  const std::string review_plan = StepsAnswer({{"s1", "审阅标记"}});
  const std::string review_outcome = Outcome("审阅通过", {{"notes", "无问题"}});
  // One prompt can hold several route texts: the review's execution prompt carries its marker 审阅标记
  // and, inside dependency_results, also the goal 起草文档 of its predecessor. The routes therefore
  // run from the summary text over the step markers down to the task goals.
  StartWith({Route(kSummaryPrompt, {Text("文档已审阅")}),
             Route("起草标记", {Text(Outcome("初稿已完成", {{"files", {"draft.md"}}}))}),
             Route("审阅标记", {Text(review_outcome)}), Route("起草文档", {Text(StepsAnswer({{"s1", "起草标记"}}))}),
             Route("审阅文档", {Text(review_plan)})},
            plan);
  const std::string workflow_id = ApprovePlan();
  ASSERT_FALSE(workflow_id.empty());
  // Waiting for the completion also fills the log: Await keeps every envelope it reads, and the
  // IndexWhere searches below look only at those, without reading on.
  ASSERT_TRUE(events_->AwaitType("workflow.completed"));

  store::WorkflowView view = View(workflow_id);
  ASSERT_EQ(view.tasks.size(), 2u);
  // The order of the rows is not relied on; the goal tells the two tasks apart. Both references
  // point into view, which has to outlive them.
  const store::Task& draft = view.tasks[0].goal == "起草文档" ? view.tasks[0] : view.tasks[1];
  const store::Task& review = view.tasks[0].goal == "起草文档" ? view.tasks[1] : view.tasks[0];
  EXPECT_EQ(review.status, "completed");

  // The successor is planned only once its predecessor has completed.
  const int draft_done = events_->IndexWhere([&](const event::Envelope& e) {
    if (e.type != "task.completed") return false;
    const core::Json payload = EventLog::Payload(e);
    // The payload carries the rows of the workflow's tasks, not just the one that completed, so
    // the draft is found by id and its status decides whether this envelope counts.
    for (const auto& task : payload["workflow_view"]["tasks"]) {
      if (task.value("id", "") == draft.id) return task.value("status", "") == "completed";
    }
    return false;
  });
  const int review_planning = events_->IndexWhere(
      [&](const event::Envelope& e) { return IsRun(e, "run.started", "task_planning", review.id); });
  // A missing event gives -1. Were draft_done allowed to be -1, any planning run would count as
  // later, so it is checked first; a missing planning run fails the comparison by itself, since -1
  // is not greater than a position.
  ASSERT_GE(draft_done, 0);
  EXPECT_GT(review_planning, draft_done);

  // Its context holds each stored prompt and final answer, in order.
  auto messages = ContextMessages(review.context_id);
  // One planning turn and one step make two exchanges: planning prompt, planning answer, execution
  // prompt, outcome. So places 0 and 2 are the user's, 1 and 3 the assistant's.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_NE(ContentOf(messages[0]).find(kPlanningPrompt), std::string::npos);
  EXPECT_EQ(ContentOf(messages[1]), review_plan);
  EXPECT_EQ(ContentOf(messages[3]), review_outcome);
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(RoleOf(messages[i]), i % 2 == 0 ? "user" : "assistant") << i;
    EXPECT_EQ(messages[i].task_id, review.id);
  }

  const core::Json document = ExecutionDocument(ContentOf(messages[2]));
  // ExecutionDocument gives a JSON null both when the marker is missing and when the text after it
  // does not parse, so this one check covers both and prints the prompt.
  ASSERT_TRUE(document.is_object()) << ContentOf(messages[2]);
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"completed_subtasks", "current_skill_contract", "current_subtask",
                                            "dependency_results", "execution_guidance", "interaction_answer",
                                            "live_resource_snapshot", "task", "workflow"}));
  EXPECT_TRUE(document["current_skill_contract"].is_null());
  // Keys in ascending order, as the whole document's.
  EXPECT_EQ(core::Marshal(document["dependency_results"]),
            R"([{"evidence":{"files":["draft.md"]},"goal":"起草文档","result":"初稿已完成","status":"completed",)"
            R"("task_id":")" +
                draft.id + R"("}])");
  ExpectSummary(workflow_id, "completed", "文档已审阅");
}

TEST_F(TaskRoadMoreTest, ARobotTaskPlanningStreamsItsSummaryAndStoresItsActivity) {
  const std::string plan =
      core::Marshal(core::Json{{"goal", "搬运托盘"},
                               {"summary", "一台机器人搬运"},
                               {"tasks", {{{"id", "t1"}, {"required_role", "robot"}, {"goal", "把托盘搬到货架"}}}}});
  const std::string summary = "先抓取托盘，再放到货架上";
  const std::string answer = core::Marshal(
      core::Json{{"summary", summary},
                 {"subtasks",
                  {{{"id", "s1"},
                    {"kind", "robot_skill"},
                    {"goal", "搬运托盘"},
                    {"spec", {{"skill_name", "carry"}, {"skill_version", "1"}, {"intent", {{"target", "shelf"}}}}},
                    {"completion_criteria", core::Json::object()},
                    {"depends_on", core::Json::array()}}}}});
  StartWith({Route(kSummaryPrompt, {Text("搬运未完成")}), Route(kPlanningPrompt, {Text(answer)})}, plan);
  const std::string workflow_id = ApprovePlan();
  ASSERT_FALSE(workflow_id.empty());
  // The task must be seen waiting before the robot connects; otherwise nothing would show that the
  // robot's arrival set the planning going.
  ASSERT_TRUE(events_->AwaitType("task.waiting"));

  pilotsim::PilotSim sim;
  BringPilotOnline(sim);
  // A failed ASSERT inside BringPilotOnline leaves only that helper, so the test has to look for
  // it and stop here.
  if (HasFatalFailure()) return;
  auto planning =
      events_->AwaitRun("run.started", [](const core::Json& r) { return r.value("kind", "") == "task_planning"; });
  ASSERT_TRUE(planning) << "no planning run after the robot came";
  const std::string run_id = EventLog::Payload(*planning)["run"].value("id", "");
  auto done = events_->Await([&](const event::Envelope& e) {
    return e.type == "message.done" && EventLog::Payload(e).value("run_id", "") == run_id;
  });
  ASSERT_TRUE(done) << "no message.done of the planning run";
  EXPECT_EQ(EventLog::Payload(*done)["text"], summary);
  EXPECT_EQ(done->session_id, session_);

  std::string streamed;
  int deltas = 0;
  // Everything read up to message.done is in the log by now, so the deltas of the run can be
  // gathered without waiting. Joined in order of arrival they have to give the summary exactly,
  // which also shows that none of the answer's JSON reaches the stream.
  for (const auto& e : events_->Seen()) {
    const core::Json payload = EventLog::Payload(e);
    if (e.type != "message.delta" || payload.value("run_id", "") != run_id) continue;
    ++deltas;
    EXPECT_EQ(payload["reset"], false) << payload.dump();
    streamed += payload.value("text", "");
  }
  EXPECT_GT(deltas, 0);
  EXPECT_EQ(streamed, summary);

  auto stored = store::Conversations(app_->Store()).ListChatMessages(session_, 0, 0);
  ASSERT_TRUE(stored) << stored.error().Message();
  std::vector<store::ChatMessage> activity;
  for (const auto& m : *stored) {
    if (m.run_id == run_id) activity.push_back(m);
  }
  // Streaming in pieces leaves one stored message for the run, holding the joined text, not one
  // per delta.
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_EQ(TextOf(activity[0]), summary);
  EXPECT_EQ(activity[0].agent_id, "robot:r1");
  EXPECT_EQ(MetadataOf(activity[0])["status"], "completed");
  sim.Close();
}

TEST_F(TaskRoadMoreTest, WithOneTurnARefusedPlanningAnswerFailsTheTaskWithoutCorrection) {
  // This parses as JSON, but carries the field extra beside summary and subtasks. The waiting
  // reason expected below still calls it illegal JSON, so that wording covers more than broken
  // syntax.
  const std::string extra = R"({"summary":"s","subtasks":[{"id":"s1","kind":"agent_step","goal":"g"}],"extra":1})";
  StartWith({Route(kSummaryPrompt, {Text("规划失败")}), Route(kPlanningPrompt, {Text(extra)})}, DeveloperPlan("写报告"),
            [this](config::Config& cfg) {
              // The shipped profiles, with a budget of one turn for the developer.
              const std::filesystem::path agents = dir_ / "agents";
              std::filesystem::copy(TALVERON_AGENT_TEMPLATES_DIR, agents, std::filesystem::copy_options::recursive);
              const std::filesystem::path role = agents / "developer" / "role.yaml";
              std::stringstream text;
              text << std::ifstream(role).rdbuf();
              std::string yaml = text.str();
              const auto at = yaml.find("max_turns: 20");
              // If the profile no longer contains this text, the test is marked failed here
              // instead of running with an unchanged budget unnoticed. The assertion leaves only
              // the lambda: StartWith goes on with the directories the configuration already had.
              ASSERT_NE(at, std::string::npos);
              yaml.replace(at, std::string("max_turns: 20").size(), "max_turns: 1");
              // The temporary stream is flushed and closed at the end of this statement, so the
              // file is complete before the server reads its profiles.
              std::ofstream(role, std::ios::trunc) << yaml;
              cfg.Agents.ProfilesDir = agents.string();
              cfg.Agents.TeamsDir = (agents / "teams").string();
            });
  const std::string workflow_id = ApprovePlan();
  ASSERT_FALSE(workflow_id.empty());
  ASSERT_TRUE(events_->AwaitType("task.failed"));

  store::Task task = View(workflow_id).tasks.at(0);
  EXPECT_EQ(task.status, "failed");
  const std::string prefix = "Task Planning 达到 Agent Profile max_turns 后仍未通过契约校验: ";
  // The prefix is asserted because substr below throws when the reason is shorter than it. The
  // reason is nested: the outer text names the spent turn budget, the inner one the refused
  // answer, and the wording after that is left open.
  ASSERT_EQ(task.waiting_reason.rfind(prefix, 0), 0u) << task.waiting_reason;
  EXPECT_EQ(task.waiting_reason.substr(prefix.size()).rfind("Task Planning Run 返回非法 JSON: ", 0), 0u)
      << task.waiting_reason;
  // A correction would show as the text 校验错误： in the latest message of a further call. The calls
  // of all recorded models are searched, and back() needs each list to be non-empty.
  for (const auto& input : models_.Inputs()) {
    ASSERT_FALSE(input.empty());
    EXPECT_EQ(input.back().content.find("校验错误："), std::string::npos) << input.back().content;
  }
  ExpectSummary(workflow_id, "failed", "规划失败");
}

TEST_F(TaskRoadMoreTest, ATaskWritingTheWorkspaceWaitsWhileAnotherOfTheProjectHoldsIt) {
  // Both tasks ask for workspace_write and the plan has no dependencies, so it is the shared
  // workspace that holds one of them back.
  core::Json writes = {{"workspace_write", true}};
  const std::string plan = core::Marshal(core::Json{
      {"goal", "改两处代码"},
      {"summary", "两个任务都写工作区"},
      {"tasks",
       {{{"id", "t1"}, {"required_role", "developer"}, {"goal", "改模块甲"}, {"resource_requirements", writes}},
        {{"id", "t2"}, {"required_role", "developer"}, {"goal", "改模块乙"}, {"resource_requirements", writes}}}}});
  // The execution asks to save an artifact, which waits for approval: the
  // task that got the workspace keeps it meanwhile.
  const core::Json put = core::Parse(Call("artifact_put", R"({"content":"x"})")).value_or(core::Json());
  StartWith({Route("写入标记", {put}), Route(kPlanningPrompt, {Text(StepsAnswer({{"s1", "写入标记"}}))})}, plan);
  const std::string workflow_id = ApprovePlan();
  ASSERT_FALSE(workflow_id.empty());

  auto waiting = events_->Await([](const event::Envelope& e) {
    if (e.type != "task.waiting") return false;
    const core::Json payload = EventLog::Payload(e);
    for (const auto& task : payload["workflow_view"]["tasks"]) {
      if (task.value("reason", "") == "waiting_resource") return true;
    }
    return false;
  });
  ASSERT_TRUE(waiting) << "no task waits for the workspace";
  auto started =
      events_->AwaitRun("run.started", [](const core::Json& r) { return r.value("kind", "") == "task_execution"; });
  ASSERT_TRUE(started);
  const std::string holder = EventLog::Payload(*started)["run"].value("task_id", "");
  const std::string run_id = EventLog::Payload(*started)["run"].value("id", "");
  // The test never answers the approval, so from here on the holder cannot finish and give the
  // workspace back, and the view read next is stable.
  ASSERT_TRUE(events_->AwaitRun("run.waiting_input", [&](const core::Json& r) { return r.value("id", "") == run_id; }))
      << "the execution does not wait for the approval";

  store::WorkflowView view = View(workflow_id);
  ASSERT_EQ(view.tasks.size(), 2u);
  for (const auto& task : view.tasks) {
    if (task.id == holder) {
      EXPECT_EQ(task.status, "running");
    } else {
      EXPECT_EQ(task.status, "pending");
      EXPECT_EQ(task.waiting_reason, "waiting_resource");
    }
  }
  // Only envelopes read so far are searched, so -1 means that no execution of the other task had
  // started by the time the holder stopped for its approval.
  EXPECT_EQ(events_->IndexWhere([&](const event::Envelope& e) {
    const core::Json run = EventLog::Payload(e).value("run", core::Json::object());
    return e.type == "run.started" && run.value("kind", "") == "task_execution" && run.value("task_id", "") != holder;
  }),
            -1);
}

TEST_F(TaskRoadMoreTest, AStaleMapBindingPausesTheWorkflowWhenAWaitingRobotTaskCouldStart) {
  // The binding pins generation 1 of real_map together with the entity shelf-1, so a later
  // generation makes the approved plan out of date.
  const std::string plan = core::Marshal(core::Json{
      {"goal", "搬运托盘"},
      {"summary", "按地图搬"},
      {"tasks",
       {{{"id", "t1"}, {"required_role", "robot"}, {"goal", "搬到货架"}},
        {{"id", "t2"}, {"required_role", "robot"}, {"goal", "搬回原处"}}}},
      {"map_binding",
       {{"map_id", "real_map"}, {"generation", 1}, {"selections", {{{"kind", "entity"}, {"entity_id", "shelf-1"}}}}}}});
  StartWith({Route(kSummaryPrompt, {Text("地图已变")})}, plan);
  store::Store& st = app_->Store();
  // StartWith has to come first, since it sets app_ and project_. The map and its entity are then
  // put in place before ApprovePlan, because the plan refers to them.
  ASSERT_TRUE(store::SemanticMaps(st).EnsureSemanticMaps(project_, core::Time::Now()));
  ASSERT_TRUE(workflow::PutMapEntity(st, project_, "real_map", "shelf-1"));
  const std::string workflow_id = ApprovePlan();
  ASSERT_FALSE(workflow_id.empty());

  // Both tasks wait for a robot; the map moves on meanwhile.
  ASSERT_TRUE(events_->Await([](const event::Envelope& e) {
    if (e.type != "task.waiting") return false;
    const core::Json tasks = EventLog::Payload(e)["workflow_view"]["tasks"];
    // all_of is true for an empty list, so the size is checked too; only a view with both tasks
    // waiting lets the map move on.
    return tasks.size() == 2 && std::all_of(tasks.begin(), tasks.end(), [](const core::Json& t) {
             return t.value("reason", "") == "waiting_resource";
           });
  }));
  ASSERT_TRUE(workflow::NextMapGeneration(st, project_, "real_map"));

  pilotsim::PilotSim sim;
  BringPilotOnline(sim);
  if (HasFatalFailure()) return;
  auto stale = events_->AwaitType("workflow.map_reference_stale");
  ASSERT_TRUE(stale);
  const core::Json stale_view = EventLog::Payload(*stale)["workflow_view"];
  EXPECT_EQ(stale_view["workflow"]["status"], "paused");
  EXPECT_EQ(stale_view["workflow"]["reason"], "map_generation_changed");

  store::WorkflowView view = View(workflow_id);
  EXPECT_EQ(view.workflow.status, "paused");
  EXPECT_EQ(view.workflow.reason, "map_generation_changed");
  ASSERT_EQ(view.tasks.size(), 2u);
  EXPECT_EQ(view.tasks[0].goal, "搬到货架");
  // Of the two waiting tasks only the first takes the new reason: 搬到货架 shows
  // map_generation_changed while 搬回原处 keeps waiting_resource. The pause comes with the first task
  // that could start, and the other row keeps the reason it had.
  EXPECT_EQ(view.tasks[0].waiting_reason, "map_generation_changed");
  EXPECT_EQ(view.tasks[1].waiting_reason, "waiting_resource");
  for (const auto& task : view.tasks) {
    EXPECT_EQ(task.status, "pending");
    EXPECT_TRUE(task.assigned_agent_id.empty()) << task.id;
  }
  int stale_events = 0;
  for (const auto& e : events_->Seen()) stale_events += e.type == "workflow.map_reference_stale" ? 1 : 0;
  EXPECT_EQ(stale_events, 1);
  sim.Close();
}

}  // namespace
}  // namespace talveron::bootstrap::runtime_wiring_test
