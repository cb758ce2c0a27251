// Stopping a workflow through the wired server's workflow action route: the
// stop of a workflow whose task waits for a robot, of one whose robot
// subtask runs on pilot-sim (settled by the pilot's report, or paused until
// an operator confirms the robot safe), of one whose execution cannot be
// reached, repeated stops, refused confirmations and actions, and the stop
// of an ended workflow.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "internal/bootstrap/robot_task_testing.h"
#include "internal/store/db.h"
#include "internal/store/projects.h"
#include "internal/store/robot_executions.h"
#include "internal/store/store.h"
#include "internal/store/workflows.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap::runtime_wiring_test {
namespace {

// One developer task of one agent step that completes.
const std::string kDeveloperPlan =
    core::Marshal(core::Json{{"goal", "整理仓库"},
                             {"summary", "一步写报告"},
                             {"tasks", {{{"id", "t1"}, {"required_role", "developer"}, {"goal", "写报告"}}}}});

// How a stop cannot reach a robot execution.
enum class Cut { kRecordDeleted, kPilotDisconnected };

class WorkflowStopTest : public RobotTaskTest {
 protected:
  server::http::ClientResponse Act(const std::string& workflow_id, const std::string& action, const std::string& body) {
    return Http("POST", "/api/v1/projects/" + project_ + "/workflows/" + workflow_id + "/" + action, body);
  }
  static std::string Revision(int64_t revision) { return core::Marshal(core::Json{{"revision", revision}}); }
  static core::Json Body(const server::http::ClientResponse& res) {
    return core::Parse(res.body).value_or(core::Json());
  }
  static core::Json Error(const std::string& code, const std::string& message) {
    return core::Json{{"error", {{"code", code}, {"message", message}}}};
  }

  int64_t CurrentRevision() { return View(workflow_id_).workflow.revision; }

  // The robot subtask running on pilot-sim; the execution's identifier.
  std::string RunningExecution() {
    const std::string id = StartExecution();
    if (id.empty()) return "";
    ReportRunning(id);
    return HasFatalFailure() ? "" : id;
  }

  // The user stops the workflow of a running robot subtask: the answer
  // shows it "stopping" and the pilot is asked to stop the execution; the
  // execution's identifier.
  std::string StopRunningExecution() {
    const std::string id = RunningExecution();
    if (id.empty()) return "";
    auto res = Act(workflow_id_, "stop", Revision(CurrentRevision()));
    EXPECT_EQ(res.status, 200) << res.body;
    const core::Json view = Body(res)["workflow_view"];
    EXPECT_EQ(view["workflow"]["status"], "stopping") << res.body;
    EXPECT_EQ(view["workflow"]["reason"], "user_stopped");
    EXPECT_EQ(view["tasks"].at(0)["status"], "stopping");
    EXPECT_EQ(view["subtasks"].at(0)["status"], "stopping");
    ExpectStopCommand(id);
    return HasFailure() ? "" : id;
  }

  // The pilot's next command asks it to stop the execution for the
  // workflow's stop.
  void ExpectStopCommand(const std::string& id) {
    auto stop = NextCommand(sim_, "execution.stop");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->payload, core::Json({{"execution_id", id}, {"reason", "workflow_stopped"}}));
  }

  // Cuts the stop off from the execution before it is asked for.
  void CutOff(Cut cut, const std::string& id) {
    if (cut == Cut::kRecordDeleted) {
      auto deleted = app_->Store().db().Acquire().Exec("DELETE FROM robot_executions WHERE id = ?", {id});
      ASSERT_TRUE(deleted) << deleted.error().Message();
      ASSERT_EQ(*deleted, 1);
      return;
    }
    sim_.Close();
    ASSERT_TRUE(events_->AwaitType("pilot.offline"));
  }
};

const core::Json kConfirmedSafe = {{"physical_state_confirmed", true}, {"reason", "现场已确认"}};
const Report kStoppedSafely{"execution.terminal", {{"status", "stopped"}, {"result", {{"safe", true}}}}};
const Report kFailed{"execution.terminal", {{"status", "failed"}, {"error", kGripLost}}};

// The start of an action the pilot marks as not physical.
Report NonPhysicalStart(const std::string& action_id) {
  return {"action.started", {{"action_id", action_id}, {"physical", false}, {"physical_started", false}}};
}

// The revision and the operator's confirmation in one request body.
std::string Confirmation(int64_t revision, const core::Json& confirmation) {
  core::Json body = confirmation;
  body["revision"] = revision;
  return core::Marshal(body);
}

class StopOutcomeTest : public WorkflowStopTest, public ::testing::WithParamInterface<Ending> {};

// What the pilot reports after the stop command settles the stopping
// subtask, or pauses the stop until an operator confirms the robot safe.
TEST_P(StopOutcomeTest, SettlesTheStoppingWorkflowByThePilotsReport) {
  const Ending& ending = GetParam();
  const std::string id = StopRunningExecution();
  ASSERT_FALSE(id.empty());
  Send(id, ending.reports);

  ExpectSettled(id, ending, ending.reports.back().payload["status"]);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, StopOutcomeTest,
    ::testing::Values(
        Ending{"StoppedSafely",
               {kStoppedSafely},
               "workflow.stopped",
               {"subtask.stopped"},
               "stopped",
               "stopped",
               "robot_execution_stopped",
               "stopped",
               "user_stopped"},
        Ending{"StoppedWithoutSafeEvidence",
               {{"execution.terminal", {{"status", "stopped"}, {"result", {{"safe", false}}}}}},
               "task.paused",
               {},
               "paused",
               "paused",
               "execution_state_unknown",
               "paused",
               "execution_state_unknown"},
        // A started action that does not say whether it is physical may have moved the robot.
        Ending{"FailedAfterAnActionNotMarkedPhysical",
               {{"action.started", {{"action_id", "a1"}, {"physical_started", false}}}, kFailed},
               "task.paused",
               {},
               "paused",
               "paused",
               "execution_state_unknown",
               "paused",
               "execution_state_unknown"},
        Ending{"FailedAfterNonPhysicalActionsOnly",
               {NonPhysicalStart("a1"), {"action.completed", {{"action_id", "a1"}}}, NonPhysicalStart("a2"), kFailed},
               "workflow.stopped",
               {"subtask.stopped"},
               "stopped",
               "stopped",
               "robot_execution_failed_before_action",
               "stopped",
               "user_stopped"}),
    [](const ::testing::TestParamInfo<Ending>& info) { return info.param.name; });

TEST_F(WorkflowStopTest, AnOperatorFinishesAStopThatEndedWithoutSafeEvidence) {
  const std::string id = StopRunningExecution();
  ASSERT_FALSE(id.empty());
  Send(id, {{"execution.terminal", {{"status", "stopped"}}}});
  ASSERT_TRUE(events_->AwaitType("task.paused"));
  const store::Workflow paused = View(workflow_id_).workflow;
  ASSERT_EQ(paused.status, "paused");
  ASSERT_EQ(paused.reason, "execution_state_unknown");

  // Without the operator's word nothing is read or changed.
  const core::Json refusals[] = {
      core::Json::object(),
      {{"physical_state_confirmed", false}, {"reason", "现场已确认"}},
      {{"physical_state_confirmed", true}, {"reason", "  "}},
  };
  for (const core::Json& refused : refusals) {
    auto res = Act(workflow_id_, "confirm-stop", Confirmation(paused.revision, refused));
    EXPECT_EQ(res.status, 422) << refused.dump() << ": " << res.body;
    EXPECT_EQ(Body(res), Error("PHYSICAL_CONFIRMATION_REQUIRED", "必须确认现场物理状态安全并填写原因"));
  }
  ASSERT_EQ(View(workflow_id_).workflow.revision, paused.revision);

  const std::string confirmed = Confirmation(paused.revision, kConfirmedSafe);
  auto res = Act(workflow_id_, "confirm-stop", confirmed);
  ASSERT_EQ(res.status, 200) << res.body;
  const core::Json view = Body(res)["workflow_view"];
  EXPECT_EQ(view["workflow"]["status"], "stopped");
  EXPECT_EQ(view["workflow"]["reason"], "operator_confirmed_stop");
  EXPECT_EQ(view["tasks"].at(0)["status"], "stopped");
  EXPECT_EQ(view["subtasks"].at(0)["status"], "stopped");
  EXPECT_EQ(view["subtasks"].at(0)["reason"], "operator_confirmed_stop");
  auto published = events_->AwaitType("workflow.stop_confirmed_by_operator");
  ASSERT_TRUE(published);
  for (const char* key : {"status", "reason", "revision"}) {
    EXPECT_EQ(ViewOf(*published)["workflow"][key], view["workflow"][key]) << key;
  }

  // The robot service recorded the operator's confirmation on the execution.
  auto project = store::Projects(app_->Store()).GetProject(project_);
  ASSERT_TRUE(project);
  auto execution = store::RobotExecutions(app_->Store()).GetRobotExecution(id);
  ASSERT_TRUE(execution) << execution.error().Message();
  EXPECT_EQ(execution->status, "stopped");
  EXPECT_EQ(execution->result["safe"], true);
  EXPECT_EQ(execution->result["confirmation_source"], "operator");
  EXPECT_EQ(execution->result["confirmed_by"], project->owner_id);
  EXPECT_EQ(execution->result["confirmation_reason"], "现场已确认");
  EXPECT_EQ(ResultOf(view["subtasks"].at(0))["result"], execution->result);

  // A repeated confirmation answers the stopped workflow as it is.
  auto again = Act(workflow_id_, "confirm-stop", confirmed);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Body(again)["workflow_view"]["workflow"], view["workflow"]);
}

TEST_F(WorkflowStopTest, AStopRepeatedAtAStaleRevisionAsksTheRobotAgain) {
  const std::string id = StopRunningExecution();
  ASSERT_FALSE(id.empty());

  auto again = Act(workflow_id_, "stop", Revision(1));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Body(again)["workflow_view"]["workflow"]["status"], "stopping");
  ExpectStopCommand(id);

  Send(id, {kStoppedSafely});
  ASSERT_TRUE(events_->AwaitType("workflow.stopped"));
  const store::Workflow stopped = View(workflow_id_).workflow;
  ASSERT_EQ(stopped.status, "stopped");
  EXPECT_EQ(stopped.reason, "user_stopped");
  // The project leaves running mode with its ended workflow.
  auto project = store::Projects(app_->Store()).GetProject(project_);
  ASSERT_TRUE(project);
  EXPECT_EQ(project->mode, "development");

  // Stopped by the user and its robot safely: there is nothing for an
  // operator to confirm.
  auto res = Act(workflow_id_, "confirm-stop", Confirmation(stopped.revision, kConfirmedSafe));
  EXPECT_EQ(res.status, 422) << res.body;
  EXPECT_EQ(Body(res), Error("INVALID_STATE", "请求内容或当前状态不允许此操作"));
  EXPECT_EQ(View(workflow_id_).workflow.revision, stopped.revision);
}

// An execution the stop cannot reach never counts as stopped: its task is
// paused with the robot's state unknown, and so is the workflow.
struct Unreachable {
  std::string name;
  Cut cut;
  std::string error_code;     // of the subtask's result
  std::string stored_status;  // of the execution; empty when it has no record
};

void PrintTo(const Unreachable& c, std::ostream* os) { *os << c.name; }

class UnreachableExecutionTest : public WorkflowStopTest, public ::testing::WithParamInterface<Unreachable> {};

TEST_P(UnreachableExecutionTest, PausesTheStopWithTheRobotStateUnknown) {
  const Unreachable& c = GetParam();
  const std::string id = RunningExecution();
  ASSERT_FALSE(id.empty());
  CutOff(c.cut, id);
  ASSERT_FALSE(HasFatalFailure());

  auto res = Act(workflow_id_, "stop", Revision(CurrentRevision()));
  ASSERT_EQ(res.status, 200) << res.body;
  const core::Json view = Body(res)["workflow_view"];
  EXPECT_EQ(view["workflow"]["status"], "paused");
  EXPECT_EQ(view["workflow"]["reason"], "execution_state_unknown");
  EXPECT_EQ(ResultOf(view["subtasks"].at(0))["error"]["code"], c.error_code);
  ExpectSettled(id,
                {c.name,
                 {},
                 "task.paused",
                 {},
                 "paused",
                 "paused",
                 "execution_state_unknown",
                 "paused",
                 "execution_state_unknown"},
                "interrupted");

  auto execution = store::RobotExecutions(app_->Store()).GetRobotExecution(id);
  if (c.stored_status.empty()) {
    EXPECT_FALSE(execution);
  } else {
    ASSERT_TRUE(execution) << execution.error().Message();
    EXPECT_EQ(execution->status, c.stored_status);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, UnreachableExecutionTest,
    ::testing::Values(Unreachable{"ExecutionRecordMissing", Cut::kRecordDeleted, "EXECUTION_RECORD_MISSING", ""},
                      Unreachable{"PilotDisconnected", Cut::kPilotDisconnected, "PILOT_OFFLINE", "interrupted"}),
    [](const ::testing::TestParamInfo<Unreachable>& info) { return info.param.name; });

TEST_F(WorkflowStopTest, AStopOfAPendingWorkflowEndsItAndLaterActionsAreAnsweredByItsState) {
  StartWith({Route(kSummaryPrompt, {Text("搬运已停止")})}, RobotPlan());
  const std::string workflow_id = ApprovePlan();
  ASSERT_FALSE(workflow_id.empty());
  ASSERT_TRUE(events_->AwaitType("task.waiting"));
  const store::Workflow before = View(workflow_id).workflow;
  ASSERT_EQ(before.status, "running");

  auto stopped = Act(workflow_id, "stop", Revision(before.revision));
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  const core::Json view = Body(stopped)["workflow_view"];
  EXPECT_EQ(view["workflow"]["status"], "stopped");
  EXPECT_EQ(view["workflow"]["reason"], "user_stopped");
  ASSERT_EQ(view["tasks"].size(), 1u);
  EXPECT_EQ(view["tasks"][0]["status"], "stopped");
  EXPECT_EQ(view["tasks"][0]["reason"], "user_stopped");
  // The workflow converged before the stop's own event.
  ASSERT_TRUE(events_->AwaitType("workflow.stopping"));
  EXPECT_NE(events_->IndexOf("workflow.stopped"), -1);
  EXPECT_LT(events_->IndexOf("workflow.stopped"), events_->IndexOf("workflow.stopping"));

  // A stopped workflow is answered as it is, even at an old revision.
  auto again = Act(workflow_id, "stop", Revision(1));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Body(again)["workflow_view"]["workflow"], view["workflow"]);

  const int64_t revision = view["workflow"]["revision"];
  const std::string confirmed =
      core::Marshal(core::Json{{"revision", revision}, {"physical_state_confirmed", true}, {"reason", "现场已确认"}});
  struct Case {
    std::string action, body;
    int status;
    core::Json answer;
  } cases[] = {
      {"confirm-stop", core::Marshal(core::Json{{"revision", revision}, {"reason", "现场已确认"}}), 422,
       Error("PHYSICAL_CONFIRMATION_REQUIRED", "必须确认现场物理状态安全并填写原因")},
      // Stopped by the user, not waiting for an operator.
      {"confirm-stop", confirmed, 422, Error("INVALID_STATE", "请求内容或当前状态不允许此操作")},
      // A stopped workflow cannot be paused or resumed.
      {"pause", Revision(revision), 422, Error("INVALID_STATE", "请求内容或当前状态不允许此操作")},
      {"resume", Revision(revision), 422, Error("INVALID_STATE", "请求内容或当前状态不允许此操作")},
      {"restart", Revision(revision), 404, nullptr},
  };
  for (const Case& c : cases) {
    auto res = Act(workflow_id, c.action, c.body);
    EXPECT_EQ(res.status, c.status) << c.action << " " << c.body << ": " << res.body;
    if (!c.answer.is_null()) {
      EXPECT_EQ(Body(res), c.answer) << c.action;
    }
  }
  EXPECT_EQ(View(workflow_id).workflow.revision, revision);
}

TEST_F(WorkflowStopTest, AStopOfACompletedWorkflowIsRefused) {
  StartWith(
      {Route(kSummaryPrompt, {Text("报告已写完")}),
       Route("唯一步骤标记", {Text(R"({"kind":"result","summary":"报告已定稿","evidence":{"files":["report.md"]}})")}),
       Route(kPlanningPrompt, {Text(core::Marshal(core::Json{{"summary", "一步完成"},
                                                             {"subtasks",
                                                              {{{"id", "s1"},
                                                                {"kind", "agent_step"},
                                                                {"goal", "写报告"},
                                                                {"spec", {{"marker", "唯一步骤标记"}}},
                                                                {"completion_criteria", {{"done", true}}},
                                                                {"depends_on", core::Json::array()}}}}}))})},
      kDeveloperPlan);
  const std::string workflow_id = ApprovePlan();
  ASSERT_FALSE(workflow_id.empty());
  ASSERT_TRUE(events_->AwaitType("workflow.completed"));
  const store::Workflow completed = View(workflow_id).workflow;
  ASSERT_EQ(completed.status, "completed");

  auto res = Act(workflow_id, "stop", Revision(completed.revision));
  EXPECT_EQ(res.status, 422) << res.body;
  EXPECT_EQ(Body(res), Error("INVALID_STATE", "请求内容或当前状态不允许此操作"));
  EXPECT_EQ(View(workflow_id).workflow.status, "completed");
}

}  // namespace
}  // namespace talveron::bootstrap::runtime_wiring_test
