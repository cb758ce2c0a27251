// Robot agent decisions and task recovery through the wired server: a robot
// skill on pilot-sim that stops at a checkpoint and asks its agent for a
// decision, and a skill that failed before any action, after which the
// task's agent revises the remaining steps or fails the task.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/bootstrap/robot_task_testing.h"
#include "internal/store/robot_executions.h"
#include "internal/store/store_testing.h"
#include "internal/store/workflows.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap::runtime_wiring_test::robot_decision_wiring {
namespace {

const core::Json kChoice = {{"choice", "left"}};

// The skill's request for a decision under the key.
Report Request(const std::string& key) {
  return {"agent.requested",
          {{"stage", "s"}, {"decision_key", key}, {"decision_revision", 2.0}, {"context", core::Json::object()}}};
}

const Report kFailedBeforeAction{"execution.terminal", {{"status", "failed"}, {"error", kGripLost}}};

// Reports of the skill's progress.
std::vector<Report> Progress(int n) {
  return std::vector<Report>(static_cast<size_t>(n), Report{"skill.progress", {{"progress", 0.5}}});
}

// A second robot step after s1, which never starts here.
core::Json SecondStep() { return RobotStep("s2", "把空托盘送回", {"s1"}); }

bool IsTaskRunStart(const event::Envelope& e) {
  return e.type == "run.started" && EventLog::Payload(e)["run"].value("kind", "") == "task_execution";
}

class RobotDecisionTest : public RobotTaskTest {
 protected:
  // The robot subtask running on pilot-sim whose decision runs answer with
  // decisions; the execution's identifier.
  std::string RunningExecution(const std::vector<core::Json>& decisions) {
    const std::string id = StartExecution({Route(kDecisionPrompt, decisions)});
    if (id.empty()) return "";
    ReportRunning(id);
    return HasFatalFailure() ? "" : id;
  }

  // The pilot's next reply carries kChoice for the request of the key,
  // decided at the first attempt.
  void ExpectReply(const std::string& id, const std::string& key) {
    auto reply = NextCommand(sim_, "agent.reply");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, core::Json({{"execution_id", id},
                                          {"skill_name", "carry"},
                                          {"stage", "s"},
                                          {"decision_key", key},
                                          {"decision_revision", 2},
                                          {"payload", kChoice},
                                          {"decision_attempts", 1}}));
    EXPECT_TRUE(reply->payload["decision_revision"].is_number_integer()) << reply->payload.dump();
  }

  int DecisionCalls() const { return models_.CallsHolding(kDecisionPrompt); }

  // The workflow, its task and its first subtask stand with the status
  // and reason.
  static void ExpectStanding(const core::Json& view, const std::string& status, const std::string& reason) {
    EXPECT_EQ(view["workflow"]["status"], status);
    EXPECT_EQ(view["workflow"].value("reason", ""), reason);
    for (const char* part : {"tasks", "subtasks"}) {
      EXPECT_EQ(view[part].at(0)["status"], status) << part;
      EXPECT_EQ(view[part].at(0).value("reason", ""), reason) << part;
    }
  }

  server::http::ClientResponse RetryDecision() {
    return Http("POST", "/api/v1/projects/" + project_ + "/workflows/" + workflow_id_ + "/retry-decision",
                core::Marshal(core::Json{{"revision", View(workflow_id_).workflow.revision}}));
  }
};

TEST_F(RobotDecisionTest, ADecisionGoesBackToThePilotWithOneAttemptRecorded) {
  const std::string id = RunningExecution({Text(core::Marshal(kChoice))});
  ASSERT_FALSE(id.empty());
  Send(id, {Request("k")});

  ExpectReply(id, "k");
  // A second run of the task decided.
  auto decision_run = AwaitNth(2, IsTaskRunStart);
  ASSERT_TRUE(decision_run);
  EXPECT_EQ(EventLog::Payload(*decision_run)["run"]["task_id"], View(workflow_id_).tasks.at(0).id);
  EXPECT_EQ(DecisionCalls(), 1);
  const std::vector<core::Json> attempts = {core::Json{{"decision_attempts", 1}}};
  EXPECT_EQ(LoggedEvents(id, "agent.decision_attempted"), attempts);
  const store::WorkflowView view = View(workflow_id_);
  EXPECT_EQ(view.workflow.status, "running");
  EXPECT_EQ(view.tasks.at(0).status, "running");
  EXPECT_EQ(view.subtasks.at(0).status, "running");
}

TEST_F(RobotDecisionTest, AForbiddenAnswerPausesTheWorkflowAfterThreeAttemptsAndARetryDecides) {
  const std::string id = RunningExecution({Text(R"({"python":"x"})")});
  ASSERT_FALSE(id.empty());
  Send(id, {Request("k")});

  auto paused = events_->AwaitType("workflow.paused");
  ASSERT_TRUE(paused);
  const core::Json view = ViewOf(*paused);
  ExpectStanding(view, "paused", "robot_agent_decision_failed");
  const core::Json result = ResultOf(view["subtasks"].at(0));
  EXPECT_EQ(result["terminal_event"], "agent.decision_failed");
  EXPECT_EQ(result["terminal_payload"]["decision_attempts"], 3);
  EXPECT_EQ(result["terminal_payload"]["decision_key"], "k");
  const std::vector<core::Json> attempts = LoggedEvents(id, "agent.decision_attempted");
  ASSERT_EQ(attempts.size(), 3u);
  for (size_t i = 0; i < attempts.size(); ++i) {
    EXPECT_EQ(attempts[i]["decision_attempts"], i + 1);
    EXPECT_NE(attempts[i].value("decision_error", "").find(R"(Robot Agent 回复包含禁止字段 "python")"),
              std::string::npos)
        << attempts[i].dump();
  }
  EXPECT_EQ(DecisionCalls(), 3);

  // More than a page of progress comes after the request; nothing was sent
  // to the robot. A thousand reports of a few commits each: none waits for
  // the disk.
  store::CommitWithoutSync(app_->Store());
  Send(id, Progress(1010));
  const std::vector<std::string> commands = Settle(id, "waiting_agent");
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "agent.reply"), 0);
  const store::Task before = View(workflow_id_).tasks.at(0);

  // The user retries once the agent answers as asked.
  Rescript({Route(kDecisionPrompt, {Text(core::Marshal(kChoice))})});
  auto retried = RetryDecision();
  ASSERT_EQ(retried.status, 200) << retried.body;
  ExpectStanding(core::Parse(retried.body).value_or(nullptr)["workflow_view"], "running", "");
  ASSERT_TRUE(events_->AwaitType("workflow.robot_decision_retried"));
  ExpectReply(id, "k");
  EXPECT_EQ(DecisionCalls(), 4);
  const store::Task after = View(workflow_id_).tasks.at(0);
  EXPECT_EQ(after.status, "running");
  EXPECT_EQ(after.result_summary, before.result_summary);
  EXPECT_EQ(core::Marshal(after.evidence), core::Marshal(before.evidence));
}

TEST_F(RobotDecisionTest, ARequestReportedAsTheSkillStartsIsDecidedOnce) {
  // The request may meet the robot agent's run still holding the task: its
  // continuation then decides from the newest request.
  const std::string id = StartExecution({Route(kDecisionPrompt, {Text(core::Marshal(kChoice))})});
  ASSERT_FALSE(id.empty());
  Send(id, {Request("k")});

  ExpectReply(id, "k");
  AwaitExecutionRunEnd();
  const std::vector<std::string> commands = Settle(id, "waiting_agent");
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "agent.reply"), 0);
  EXPECT_EQ(DecisionCalls(), 1);
}

TEST_F(RobotDecisionTest, ADecisionMadeAfterTheSkillWentOnIsNotSent) {
  const std::string id = RunningExecution({Text(core::Marshal(kChoice))});
  ASSERT_FALSE(id.empty());
  models_.Hold(kDecisionPrompt);
  Send(id, {Request("k")});
  ASSERT_TRUE(models_.AwaitHeld());

  // The skill resolves its checkpoint by itself while the agent decides.
  Send(id, {{"agent.resolved", {{"stage", "s"}}}});
  (void)Settle(id, "running");
  auto execution = store::RobotExecutions(app_->Store()).GetRobotExecution(id);
  ASSERT_TRUE(execution);
  EXPECT_EQ(execution->status, "running");

  // The decision comes once the skill went on and stays with the server.
  models_.OpenGate();
  auto decision_run = AwaitNth(2, IsTaskRunStart);
  ASSERT_TRUE(decision_run);
  const std::string run_id = EventLog::Payload(*decision_run)["run"].value("id", "");
  ASSERT_TRUE(events_->AwaitRun("run.completed", [&](const core::Json& run) { return run.value("id", "") == run_id; }));

  const std::vector<std::string> commands = Settle(id, "running");
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "agent.reply"), 0);
  const store::WorkflowView view = View(workflow_id_);
  EXPECT_EQ(view.tasks.at(0).status, "running");
  EXPECT_EQ(view.subtasks.at(0).status, "running");
}

// The recovery answer that revises the remaining work: robot steps r1 and
// r2 after it.
std::string Revision() {
  const core::Json replacements = {RobotStep("r1", std::string(kRobotStepMarker) + "（换货架重试）"),
                                   RobotStep("r2", "把空托盘送回（重试后）", {"r1"})};
  return core::Marshal(
      core::Json{{"decision", "revise_pending"}, {"summary", "换货架重试"}, {"replacements", replacements}});
}

class TaskRecoveryTest : public RobotDecisionTest {
 protected:
  // The robot step s1, before the robot step s2, running on pilot-sim with
  // the recovery answer; then the pilot reports the skill failed before any
  // action. The execution's identifier.
  std::string FailedExecution(const std::string& recovery) {
    const std::string id = StartExecution({Route(kRecoveryPrompt, {Text(recovery)})}, RobotStepAnswer({SecondStep()}));
    if (id.empty()) return "";
    ReportRunning(id);
    if (HasFatalFailure()) return "";
    Send(id, {kFailedBeforeAction});
    return HasFatalFailure() ? "" : id;
  }

  // Task and failed subtask stand paused with the reason.
  void ExpectPausedWith(const std::string& reason) {
    store::WorkflowView view = View(workflow_id_);
    EXPECT_EQ(view.workflow.status, "running");
    EXPECT_EQ(view.tasks.at(0).status, "paused");
    EXPECT_EQ(view.tasks.at(0).waiting_reason, reason);
    EXPECT_EQ(view.subtasks.at(0).status, "paused");
    EXPECT_EQ(view.subtasks.at(0).waiting_reason, reason);
  }
};

TEST_F(TaskRecoveryTest, ARevisionReplacesThePendingStepsAndTheTaskRunsOn) {
  models_.Hold(kRecoveryPrompt);
  const std::string id = FailedExecution(Revision());
  ASSERT_FALSE(id.empty());
  auto paused = events_->AwaitType("task.paused");
  ASSERT_TRUE(paused);
  EXPECT_EQ(ViewOf(*paused)["tasks"].at(0)["reason"], "robot_execution_failed");
  EXPECT_EQ(ViewOf(*paused)["subtasks"].at(0)["reason"], "robot_execution_failed");
  ASSERT_TRUE(models_.AwaitHeld());
  ExpectPausedWith("recovery_running");

  // A second report of the same failure pauses again and starts nothing.
  Send(id, {kFailedBeforeAction});
  ASSERT_TRUE(AwaitNth(2, [](const event::Envelope& e) { return e.type == "task.paused"; }));
  (void)Settle(id, "failed");
  ExpectPausedWith("recovery_running");

  models_.OpenGate();
  auto revised = events_->AwaitType("task.recovery_revised");
  ASSERT_TRUE(revised);
  const core::Json view = ViewOf(*revised);
  EXPECT_EQ(view["tasks"].at(0)["status"], "running");
  EXPECT_EQ(view["tasks"].at(0).value("reason", ""), "");
  const core::Json& subtasks = view["subtasks"];
  ASSERT_EQ(subtasks.size(), 4u) << subtasks.dump();
  struct Expected {
    std::string goal, status, reason;
  } expected[] = {
      {kRobotStepMarker, "failed", "replaced_after_failure"},
      {"把空托盘送回", "stopped", "revised_after_failure"},
      {std::string(kRobotStepMarker) + "（换货架重试）", "pending", ""},
      {"把空托盘送回（重试后）", "pending", ""},
  };
  for (size_t i = 0; i < subtasks.size(); ++i) {
    EXPECT_EQ(subtasks[i]["goal"], expected[i].goal) << i;
    EXPECT_EQ(subtasks[i]["status"], expected[i].status) << i;
    EXPECT_EQ(subtasks[i].value("reason", ""), expected[i].reason) << i;
    if (i > 0) {
      EXPECT_GT(subtasks[i].value("position", 0), subtasks[i - 1].value("position", 0)) << i;
    }
  }
  EXPECT_EQ(models_.CallsHolding(kRecoveryPrompt), 1);

  // The first replacement's run starts the skill again.
  auto start = NextCommand(sim_, "execution.start");
  ASSERT_TRUE(start);
  EXPECT_NE(start->payload["execution"].value("id", ""), id);
  EXPECT_EQ(start->payload["execution"]["subtask_id"], subtasks[2]["id"]);
}

TEST_F(TaskRecoveryTest, FailingTheTaskWithoutSummaryFailsTheWorkflow) {
  const std::string id = FailedExecution(R"({"decision":"fail_task","summary":"  ","replacements":[]})");
  ASSERT_FALSE(id.empty());

  auto failed = events_->AwaitType("task.failed");
  ASSERT_TRUE(failed);
  const core::Json view = ViewOf(*failed);
  const core::Json& task = view["tasks"].at(0);
  EXPECT_EQ(task["status"], "failed");
  EXPECT_EQ(task["reason"], "robot_recovery_failed");
  EXPECT_EQ(task["result_summary"], "Robot Skill 恢复预算已耗尽");
  EXPECT_EQ(view["subtasks"].at(0)["status"], "failed");
  EXPECT_EQ(view["subtasks"].at(0)["reason"], "recovery_exhausted");
  EXPECT_EQ(view["subtasks"].at(1)["status"], "stopped");
  EXPECT_EQ(view["subtasks"].at(1)["reason"], "task_failed");

  auto workflow_failed = events_->AwaitType("workflow.failed");
  ASSERT_TRUE(workflow_failed);
  EXPECT_EQ(ViewOf(*workflow_failed)["workflow"]["status"], "failed");
  EXPECT_EQ(ViewOf(*workflow_failed)["workflow"]["reason"], "task_failed");
}

TEST_F(TaskRecoveryTest, ARecoveryRunThatFailsLeavesTheTaskPaused) {
  const std::string id = FailedExecution("无法给出恢复方案");
  ASSERT_FALSE(id.empty());

  ASSERT_TRUE(events_->Await([](const event::Envelope& e) {
    const core::Json metadata = EventLog::Payload(e).value("metadata", core::Json::object());
    return e.type == "message.done" && metadata.is_object() &&
           metadata.value("message_kind", "") == "task_recovery_failed";
  }));
  ExpectPausedWith("recovery_exhausted");
  EXPECT_EQ(models_.CallsHolding(kRecoveryPrompt), 1);
}

}  // namespace
}  // namespace talveron::bootstrap::runtime_wiring_test::robot_decision_wiring
