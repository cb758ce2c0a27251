/*
 * Exercises robot admission against a real store: which work holds a robot, how a repeated request
 * is answered, what a task or direct execution must match, and what is written. Tests seed rows
 * through the fixture, call the admission and compare the error or the stored rows. Table-driven
 * tests clear the rows before each case and then change one thing about an otherwise admissible
 * setup, so that a refusal points to that change. Refusals are matched by kind as well as by text,
 * since several checks could stop the same request.
 */
#include "internal/store/admission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/store/admission_testing.h"
#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/robot_executions.h"
#include "internal/store/robots.h"
#include "internal/store/runs.h"
#include "internal/store/workflows.h"

namespace talveron::store::robotwork {
namespace {

using ::testing::ElementsAre;

// Adds a complete admissible setup and short calls to the seeding helpers of the base fixture. Its
// own helpers are public because the case tables hold lambdas that receive the fixture by
// reference and call into it.
class AdmissionTest : public RobotWorkTest {
 public:
  // A running workflow whose running robot task-1 (robot-1, agent-1) runs
  // sub-1, a "pick" 1.0.0 robot skill step; pilot-1 serves robot-1 idle.
  void SeedRunningTask(const std::string& scope = "{}",
                       const std::string& step_json = R"({"skill_name":"pick","skill_version":"1.0.0"})") {
    // The four rows follow the chain the admission walks, from workflow to task to subtask, plus
    // the named pilot. Their ids have to agree with those in TaskExecution, or the plain case
    // would already be refused.
    SeedWorkflow("wf-1", "proj-1", "running", scope);
    SeedTask("task-1", "wf-1", 0, "running", "robot-1", "agent-1");
    SeedSubTask("sub-1", "task-1", 0, "running", step_json);
    SavePilot("pilot-1", "robot-1");
  }

  // The default agent is the one a direct execution on robot-1 needs: the "robot:" prefix and the
  // robot id. Task executions ignore it.
  core::Result<RobotAdmission> Admit(const RobotExecution& e, const std::string& agent = "robot:robot-1") {
    return Admission(st()).AdmitRobotExecution(e, agent);
  }

  // Counts ended executions too, so tests that seed some themselves have to allow for them.
  int64_t Executions() { return Int("SELECT COUNT(*) FROM robot_executions"); }

  // An execution with neither task nor run: only holders, pilot and
  // runtime project are checked.
  static RobotExecution BareExecution(const std::string& id) {
    // Clearing the run id of a direct execution leaves neither task nor run, which skips both
    // scope checks. Holder and pilot tests then need no workflow or run rows.
    RobotExecution e = DirectExecution(id);
    e.run_id.clear();
    return e;
  }
};

// ---- holders ----

TEST_F(AdmissionTest, HolderErrorsNameTheHolder) {
  struct Case {
    std::string name;
    std::function<void(AdmissionTest&)> seed;
    std::string want;
  };
  // Each seeded status is active but not "running", so the cases also show that paused, cancelling
  // and waiting work keeps its robot.
  const std::vector<Case> cases = {
      {"task", [](AdmissionTest& t) { t.SeedTask("task-9", "wf-9", 0, "paused", "robot-1", "agent-9"); },
       "Robot 已被其他工作占用: Task task-9"},
      {"run", [](AdmissionTest& t) { t.SeedRun("run-9", "cancelling", "robot-1"); },
       "Robot 已被其他工作占用: Run run-9"},
      {"execution", [](AdmissionTest& t) { t.SaveExecution("rex-9", "robot-1", "waiting_agent"); },
       "Robot 已被其他工作占用: Execution rex-9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRows();
    // The idle pilot is there so that only the seeded holder can refuse the admission below.
    SavePilot("pilot-1", "robot-1");
    c.seed(*this);
    auto check = Admission(st()).CheckRobotAdmission("robot-1", "", "");
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().Message(), c.want);
    // The message is longer than the plain error, so the kind is matched with Is, which looks
    // through the wrapping.
    EXPECT_TRUE(check.error().Is(ErrRobotReserved));

    // The quick check and the full admission must name the same holder, as both go through the
    // same reservation helpers.
    auto admitted = Admit(BareExecution("rex-1"));
    ASSERT_FALSE(admitted);
    EXPECT_EQ(admitted.error().Message(), c.want);
    EXPECT_TRUE(admitted.error().Is(ErrRobotReserved));
  }
}

TEST_F(AdmissionTest, EndedWorkAndOtherRobotsHoldNothing) {
  // Each row misses one condition of the holder queries: its status has ended, its robot is
  // another one, or it has no robot.
  SeedTask("task-done", "wf-9", 0, "completed", "robot-1", "agent-9");
  SeedTask("task-other", "wf-9", 1, "running", "robot-2", "agent-9");
  SeedTask("task-free", "wf-9", 2, "pending");  // no robot: holds none, not even an empty one
  SeedRun("run-done", "completed", "robot-1");
  SaveExecution("rex-done", "robot-1", "completed");
  SaveExecution("rex-other", "robot-2", "running");
  EXPECT_TRUE(Admission(st()).CheckRobotAdmission("robot-1", "", ""));
  // The empty robot id equals the empty column of task-free, so only the extra "<> ''" condition
  // keeps that task from counting as a holder.
  EXPECT_TRUE(Admission(st()).CheckRobotAdmission("", "", ""));
}

TEST_F(AdmissionTest, CheckLeavesOutTheGivenTaskAndRunButNoExecution) {
  SeedTask("task-1", "wf-1", 0, "running", "robot-1", "agent-1");
  EXPECT_TRUE(Admission(st()).CheckRobotAdmission("robot-1", "task-1", ""));
  // Leaving out task-2 does not help, because the holder is task-1. The exclusion goes by id and
  // does not switch the task check off.
  auto other = Admission(st()).CheckRobotAdmission("robot-1", "task-2", "");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "Robot 已被其他工作占用: Task task-1");

  // Ending the task first leaves the run as the only possible holder, so the next check is about
  // leaving out run-1 alone.
  Exec("UPDATE tasks SET status = 'completed'");
  SeedRun("run-1", "running", "robot-1");
  EXPECT_TRUE(Admission(st()).CheckRobotAdmission("robot-1", "", "run-1"));

  // An active execution holds the robot even against its own task.
  SaveExecution("rex-1", "robot-1", "running", "task-1");
  // Both the task and the run are left out here, so the refusal can only come from the execution
  // check, which leaves out nothing.
  auto exec = Admission(st()).CheckRobotAdmission("robot-1", "task-1", "run-1");
  ASSERT_FALSE(exec);
  EXPECT_EQ(exec.error().Message(), "Robot 已被其他工作占用: Execution rex-1");
}

TEST_F(AdmissionTest, PilotHolder) {
  // These cases go through the full admission because CheckRobotAdmission does not read the pilot.
  struct Case {
    std::string robot_status;
    std::string current;
    std::string want;  // empty: admitted
  };
  // The first three hold by status alone, so their text ends with an empty execution id. The
  // fourth holds by its current execution although the pilot reports idle. The last two show that
  // neither idle nor offline holds the robot.
  const std::vector<Case> cases = {
      {"busy", "", "Robot 已被其他工作占用: Pilot pilot-1 / Execution "},
      {"stopping", "", "Robot 已被其他工作占用: Pilot pilot-1 / Execution "},
      {"interrupted", "", "Robot 已被其他工作占用: Pilot pilot-1 / Execution "},
      {"idle", "rex-0", "Robot 已被其他工作占用: Pilot pilot-1 / Execution rex-0"},
      {"idle", "", ""},
      {"offline", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.robot_status + "/" + c.current);
    ResetRows();
    SavePilot("pilot-1", "robot-1", c.robot_status, c.current);
    auto r = Admit(BareExecution("rex-1"));
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE(r->inserted);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(r.error().Is(ErrRobotReserved));
    EXPECT_EQ(Executions(), 0);
  }
}

TEST_F(AdmissionTest, MissingPilotIsNotFound) {
  // The robot does have a pilot, but the request names pilot-1. The admission looks up the named
  // instance and does not fall back to the robot's other pilot.
  SavePilot("pilot-2", "robot-1");
  auto r = Admit(BareExecution("rex-1"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameIdentity(ErrNotFound));
  EXPECT_EQ(Executions(), 0);
}

// ---- idempotency ----

TEST_F(AdmissionTest, SameRequestKeyAnswersTheFirstExecution) {
  // The first request passes every check and is stored under key-1 in proj-1, which is what the
  // later requests are compared with.
  SeedRunningTask();
  auto first = Admit(TaskExecution("rex-1", "key-1"));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->inserted);
  EXPECT_EQ(first->execution.id, "rex-1");

  // The robot is now busy and the second request differs; still the first.
  SavePilot("pilot-1", "robot-1", "busy", "rex-1");
  auto again = TaskExecution("rex-2", "key-1");
  // Each of these changes would be refused on its own: the step runs "pick", task-x does not exist
  // and the pilot is busy. Success therefore shows that the key is looked up before anything else.
  again.skill_name = "place";
  again.task_id = "task-x";
  auto second = Admit(again, "someone-else");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_FALSE(second->inserted);
  EXPECT_EQ(second->execution.id, "rex-1");
  // The stored record comes back, not the request, so the skill is still "pick" and not "place".
  EXPECT_EQ(second->execution.skill_name, "pick");
  EXPECT_EQ(Executions(), 1);

  // The key is per project.
  auto other_project = BareExecution("rex-3");
  // The same key under proj-2 finds nothing stored, so this request goes on to the holder checks.
  // Being refused there, instead of answered with rex-1, proves that the project is part of the
  // key.
  other_project.request_key = "key-1";
  other_project.project_id = "proj-2";
  auto third = Admit(other_project);
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().Is(ErrRobotReserved));
}

// ---- task executions ----

TEST_F(AdmissionTest, TaskExecutionIsInsertedUnchanged) {
  SeedRunningTask();
  auto e = TaskExecution("rex-1");
  e.request_digest = "abc";
  auto r = Admit(e, "");  // the requesting agent only matters for direct executions
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->inserted);
  // Comparing the marshalled JSON covers the whole record at once, including the digest set above,
  // without listing fields.
  EXPECT_EQ(core::Marshal(ToJson(r->execution)), core::Marshal(ToJson(e)));
  auto stored = RobotExecutions(st()).GetRobotExecution("rex-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(core::Marshal(ToJson(*stored)), core::Marshal(ToJson(e)));
  // The subtask id is also kept as a column beside the JSON body, so it is read directly.
  EXPECT_EQ(Text("SELECT subtask_id FROM robot_executions WHERE id = 'rex-1'"), "sub-1");
  EXPECT_EQ(Int("SELECT revision FROM robot_executions WHERE id = 'rex-1'"), 1);
}

TEST_F(AdmissionTest, TaskScope) {
  // The defaults describe an admissible step and scope and a refusal as the outcome, so a case
  // names only what differs. Designated initializers must follow the order of these members.
  struct Case {
    std::string name;
    std::string scope = "{}";
    std::string step_json = R"({"skill_name":"pick","skill_version":"1.0.0"})";
    std::function<void(AdmissionTest&)> change = nullptr;  // after seeding
    std::function<void(RobotExecution&)> edit = nullptr;
    bool admitted = false;
  };
  // A change alters the stored rows after seeding, while an edit alters only the request. Both
  // sides are needed: "task of another workflow" moves the row, "unknown workflow" points the
  // request at an id without a row.
  const std::vector<Case> cases = {
      {.name = "plain", .admitted = true},
      {.name = "step version differs", .edit = [](RobotExecution& e) { e.skill_version = "2.0.0"; }},
      {.name = "empty step version passes any",
       .step_json = R"({"skill_name":"pick","skill_version":"  "})",
       .edit = [](RobotExecution& e) { e.skill_version = "9.9"; },
       .admitted = true},
      {.name = "blanks around names",
       .step_json = R"({"skill_name":"  pick\t","skill_version":" 1.0.0 "})",
       .edit = [](RobotExecution& e) { e.skill_name = " pick "; },
       .admitted = true},
      {.name = "other skill", .edit = [](RobotExecution& e) { e.skill_name = "place"; }},
      {.name = "step not json", .step_json = "{oops"},
      {.name = "step not an object", .step_json = "[1]"},
      {.name = "step name not text", .step_json = R"({"skill_name":5})"},
      {.name = "empty scope lists", .scope = R"({"robot_ids":[],"allowed_skills":[],"other":1})", .admitted = true},
      {.name = "scope allows robot and skill",
       .scope = R"({"robot_ids":[" robot-1 "],"allowed_skills":["pick "]})",
       .admitted = true},
      {.name = "scope refuses robot", .scope = R"({"robot_ids":["robot-2"]})"},
      {.name = "scope refuses skill", .scope = R"({"allowed_skills":["place"]})"},
      {.name = "scope not json", .scope = "{oops"},
      {.name = "empty scope text", .scope = "", .admitted = true},
      {.name = "confirmed revision behind",
       .change = [](AdmissionTest& t) { t.Exec("UPDATE workflows SET revision = 3"); }},
      {.name = "workflow paused", .change = [](AdmissionTest& t) { t.Exec("UPDATE workflows SET status = 'paused'"); }},
      {.name = "workflow of another project", .edit = [](RobotExecution& e) { e.project_id = "proj-2"; }},
      {.name = "unknown workflow", .edit = [](RobotExecution& e) { e.workflow_id = "wf-2"; }},
      {.name = "task pending", .change = [](AdmissionTest& t) { t.Exec("UPDATE tasks SET status = 'pending'"); }},
      {.name = "task role", .change = [](AdmissionTest& t) { t.Exec("UPDATE tasks SET required_role = 'planner'"); }},
      {.name = "task of another workflow",
       .change = [](AdmissionTest& t) { t.Exec("UPDATE tasks SET workflow_id = 'wf-2'"); }},
      {.name = "task has another robot",
       .change = [](AdmissionTest& t) { t.Exec("UPDATE tasks SET assigned_robot_id = 'robot-2'"); }},
      {.name = "unknown task", .edit = [](RobotExecution& e) { e.task_id = "task-2"; }},
      {.name = "subtask agent step",
       .change = [](AdmissionTest& t) { t.Exec("UPDATE subtasks SET kind = 'agent_step'"); }},
      {.name = "subtask pending", .change = [](AdmissionTest& t) { t.Exec("UPDATE subtasks SET status = 'pending'"); }},
      {.name = "subtask of another task",
       .change = [](AdmissionTest& t) { t.Exec("UPDATE subtasks SET task_id = 'task-2'"); }},
      {.name = "unknown subtask", .edit = [](RobotExecution& e) { e.subtask_id = "sub-2"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRows();
    // Scope and step text have to be given at seeding time, as they are written into the workflow
    // and subtask rows.
    SeedRunningTask(c.scope, c.step_json);
    if (c.change) c.change(*this);
    auto e = TaskExecution("rex-1");
    if (c.edit) c.edit(e);
    auto r = Admit(e);
    if (c.admitted) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE(r->inserted);
      EXPECT_EQ(Executions(), 1);
    } else {
      ASSERT_FALSE(r);
      // The kind matters here: with the task moved to robot-2, for example, the scope check must
      // answer before any holder or pilot check could.
      EXPECT_TRUE(r.error().SameIdentity(ErrInvalidState)) << r.error().Message();
      EXPECT_EQ(Executions(), 0);
    }
  }
}

TEST_F(AdmissionTest, ActiveExecutionOfTheSameTaskRefuses) {
  SeedRunningTask();
  // "stopping" still counts as active, and the execution belongs to the very task that asks again.
  // It refuses all the same, because the admission leaves no task out of the execution check.
  SaveExecution("rex-0", "robot-1", "stopping", "task-1");
  auto r = Admit(TaskExecution("rex-1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Robot 已被其他工作占用: Execution rex-0");

  // The execution's own task does not hold the robot against it.
  Exec("UPDATE robot_executions SET status = 'completed'");
  // task-1 is still running with robot-1 assigned. It passes now because the admission leaves the
  // execution's own task out of the task holders.
  auto r2 = Admit(TaskExecution("rex-1"));
  EXPECT_TRUE(r2) << r2.error().Message();
}

// ---- runtime project ----

TEST_F(AdmissionTest, RuntimeInstanceProject) {
  struct Case {
    std::string name;
    std::function<void(AdmissionTest&)> seed;
    bool admitted;
  };
  // Instances without a project and robots without an instance are both admitted, since the stored
  // project reads as empty either way. Only a different, non-empty project refuses.
  const std::vector<Case> cases = {
      {"no instance", [](AdmissionTest&) {}, true},
      {"no project", [](AdmissionTest& t) { t.SaveRuntime("rt-1", "robot-1", "", kT0); }, true},
      {"same project", [](AdmissionTest& t) { t.SaveRuntime("rt-1", "robot-1", "proj-1", kT0); }, true},
      {"other project", [](AdmissionTest& t) { t.SaveRuntime("rt-1", "robot-1", "proj-2", kT0); }, false},
      {"latest counts",
       [](AdmissionTest& t) {
         // Two instances disagree, and the one updated last decides. The next case swaps the
         // projects, so an older row with the right project does not help either.
         t.SaveRuntime("rt-1", "robot-1", "proj-2", kT0);
         t.SaveRuntime("rt-2", "robot-1", "proj-1", kT1);
       },
       true},
      {"latest other",
       [](AdmissionTest& t) {
         t.SaveRuntime("rt-1", "robot-1", "proj-1", kT0);
         t.SaveRuntime("rt-2", "robot-1", "proj-2", kT1);
       },
       false},
      {"other robot's instance", [](AdmissionTest& t) { t.SaveRuntime("rt-1", "robot-2", "proj-2", kT0); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRows();
    SeedRunningTask();
    c.seed(*this);
    auto r = Admit(TaskExecution("rex-1"));
    if (c.admitted) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      // A foreign runtime project is an invalid state and not a reservation: nobody holds the
      // robot, so waiting for a holder to finish would not help.
      EXPECT_TRUE(r.error().SameIdentity(ErrInvalidState));
      EXPECT_EQ(Executions(), 0);
    }
  }
}

// ---- direct executions ----

TEST_F(AdmissionTest, DirectExecutionBindsTheRunOnce) {
  SavePilot("pilot-1", "robot-1");
  // The run starts without a robot and with revision 1, so the binding below shows up as robot-1
  // and revision 2.
  SeedRun("run-1", "running");
  auto r = Admit(DirectExecution("rex-1"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->inserted);
  EXPECT_EQ(Text("SELECT robot_id FROM run_sessions WHERE id = 'run-1'"), "robot-1");
  EXPECT_EQ(Int("SELECT revision FROM run_sessions WHERE id = 'run-1'"), 2);
  auto run = Runs(st()).GetRunSession("run-1");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->updated_at, kT1);  // the execution's creation time

  // The bound run holds the robot for everyone else.
  auto held = Admission(st()).CheckRobotAdmission("robot-1", "", "");
  ASSERT_FALSE(held);
  EXPECT_THAT(held.error().Message(), ::testing::HasSubstr("Run run-1"));

  // A second execution of the same run once the first ended: the run stays as it is.
  Exec("UPDATE robot_executions SET status = 'completed'");
  auto second = DirectExecution("rex-2");
  // A later creation time makes a second binding visible: had the update run again, the run would
  // show kT2 and revision 3 instead of kT1 and 2.
  second.created_at = kT2;
  auto r2 = Admit(second);
  ASSERT_TRUE(r2) << r2.error().Message();
  EXPECT_EQ(Int("SELECT revision FROM run_sessions WHERE id = 'run-1'"), 2);
  EXPECT_EQ(Runs(st()).GetRunSession("run-1")->updated_at, kT1);
}

TEST_F(AdmissionTest, DirectExecutionRefusals) {
  struct Case {
    std::string name;
    std::function<void(AdmissionTest&)> seed;
    std::function<void(RobotExecution&)> edit = nullptr;
    std::string agent = "robot:robot-1";
  };
  // Shared by the cases whose run is fine, so that the agent or the edited request is what gets
  // refused.
  auto running = [](AdmissionTest& t) { t.SeedRun("run-1", "running"); };
  // For "run of another agent" the run and the request agree on "leader", so only the comparison
  // with the robot's own agent can refuse. "another robot" is the reverse: the agent owns the run,
  // but the execution moves robot-2.
  const std::vector<Case> cases = {
      {"no run", [](AdmissionTest&) {}, nullptr},
      {"other requesting agent", running, nullptr, "robot:robot-2"},
      {"run of another agent", [](AdmissionTest& t) { t.SeedRun("run-1", "running", "", "leader"); }, nullptr,
       "leader"},
      {"another robot", running, [](RobotExecution& e) { e.robot_id = "robot-2"; }, "robot:robot-1"},
      {"waiting for input", [](AdmissionTest& t) { t.SeedRun("run-1", "waiting_input"); }, nullptr},
      {"queued", [](AdmissionTest& t) { t.SeedRun("run-1", "queued"); }, nullptr},
      {"run of another project", running, [](RobotExecution& e) { e.project_id = "proj-2"; }},
      {"task planning run",
       [](AdmissionTest& t) {
         // This run differs from a plain conversation in its kind, its task and its workflow
         // together.
         t.SeedRun("run-1", "running", "", "robot:robot-1", "proj-1", "task_planning", "task-9", "wf-9");
       },
       nullptr},
      {"summary run of a workflow",
       [](AdmissionTest& t) {
         // The kind is conversation and the task is empty here, which leaves the workflow id as
         // the only reason to refuse.
         t.SeedRun("run-1", "running", "", "robot:robot-1", "proj-1", "conversation", "", "wf-9");
       },
       nullptr},
      {"execution names a workflow", running, [](RobotExecution& e) { e.workflow_id = "wf-1"; }},
      {"execution names a subtask", running, [](RobotExecution& e) { e.subtask_id = "sub-1"; }},
      {"run bound to another robot", [](AdmissionTest& t) { t.SeedRun("run-1", "running", "robot-2"); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRows();
    SavePilot("pilot-1", "robot-1");
    SavePilot("pilot-2", "robot-2");
    c.seed(*this);
    auto e = DirectExecution("rex-1");
    if (c.edit) c.edit(e);
    // Naming the pilot that serves robot-2 keeps the request consistent, so the refusal is about
    // the robot and its agent.
    if (e.robot_id == "robot-2") e.pilot_instance_id = "pilot-2";
    auto r = Admit(e, c.agent);
    ASSERT_FALSE(r);
    // Even the run bound to robot-2 answers with an invalid state and not a reservation, because
    // the run is checked before the holders.
    EXPECT_TRUE(r.error().SameIdentity(ErrInvalidState)) << r.error().Message();
    EXPECT_EQ(Executions(), 0);
  }
}

TEST_F(AdmissionTest, NothingIsWrittenWhenTheInsertFails) {
  SavePilot("pilot-1", "robot-1");
  SeedRun("run-1", "running");
  // It belongs to another robot and has ended, so it holds nothing here. Its only effect is that
  // the id rex-1 is already in use.
  SaveExecution("rex-1", "robot-9", "completed");  // takes the id
  // A new key keeps the stored rex-1 from being returned as a repeated request. The call then
  // passes all checks, binds the run and fails only at the insert.
  auto r = Admit(DirectExecution("rex-1", "new-key"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsConstraintError(r.error())) << r.error().Message();
  // The binding ran before the failed insert, so an empty robot and revision 1 prove that the
  // whole transaction was undone.
  EXPECT_EQ(Text("SELECT robot_id FROM run_sessions WHERE id = 'run-1'"), "");
  EXPECT_EQ(Int("SELECT revision FROM run_sessions WHERE id = 'run-1'"), 1);
}

// ---- holders as records ----

TEST_F(AdmissionTest, RobotTaskAndRun) {
  EXPECT_TRUE(Admission(st()).GetRobotTask("robot-1").error().SameIdentity(ErrNotFound));
  EXPECT_TRUE(Admission(st()).GetRobotConversationRun("robot-1").error().SameIdentity(ErrNotFound));

  // The failed task and the cancelled run carry the same robot as the active ones, so finding
  // task-1 and run-1 depends on the status filter. The two rows without a robot serve the empty-id
  // checks at the end.
  SeedTask("task-0", "wf-1", 0, "failed", "robot-1", "agent-1");
  SeedTask("task-1", "wf-1", 1, "paused", "robot-1", "agent-1");
  SeedTask("task-free", "wf-1", 2, "pending");
  SeedRun("run-0", "cancelled", "robot-1");
  SeedRun("run-1", "waiting_input", "robot-1", "agent-x", "proj-1", "task_execution", "task-1", "wf-1");
  SeedRun("run-free", "running");

  auto task = Admission(st()).GetRobotTask("robot-1");
  ASSERT_TRUE(task) << task.error().Message();
  EXPECT_EQ(task->id, "task-1");
  EXPECT_EQ(task->status, "paused");
  auto run = Admission(st()).GetRobotConversationRun("robot-1");
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->id, "run-1");  // any kind
  EXPECT_EQ(run->robot_id, "robot-1");

  // An empty robot is held by nothing, also not by work without a robot.
  EXPECT_TRUE(Admission(st()).GetRobotTask("").error().SameIdentity(ErrNotFound));
  // run-free is active with an empty robot, so a query comparing only the robot id would return it
  // here.
  EXPECT_TRUE(Admission(st()).GetRobotConversationRun("").error().SameIdentity(ErrNotFound));
}

TEST_F(AdmissionTest, ExecutionsByRunNewestFirstWithArtifacts) {
  // The rows are saved in neither ascending nor descending order of time, so the expected list
  // cannot come from insertion order. The run-2 and run-less rows must stay out of it.
  SaveExecution("rex-old", "robot-1", "completed", "", "run-1", kT0);
  SaveExecution("rex-new", "robot-1", "running", "", "run-1", kT2);
  SaveExecution("rex-mid", "robot-1", "failed", "", "run-1", kT1);
  SaveExecution("rex-other", "robot-1", "running", "", "run-2", kT2);
  SaveExecution("rex-none", "robot-1", "running");

  RobotArtifactMapping m;
  m.pilot_instance_id = "pilot-1";
  m.local_artifact_id = "local-1";
  m.server_artifact_id = "art-1";
  // The mapping is attached to the middle execution, so the checks below also show that artifacts
  // land on the right entry and not simply on the first.
  m.execution_id = "rex-mid";
  m.media_type = "image/png";
  m.summary = "photo";
  m.size_bytes = 3;
  m.status = "synced";
  m.updated_at = kT1;
  ASSERT_TRUE(RobotExecutions(st()).SaveRobotArtifactMapping(m));

  auto list = RobotExecutions(st()).ListRobotExecutionsByRun("run-1");
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> ids;
  for (const auto& e : *list) ids.push_back(e.id);
  EXPECT_THAT(ids, ElementsAre("rex-new", "rex-mid", "rex-old"));
  // Index 1 is rex-mid, as the order was confirmed just above. ASSERT is used because the next
  // lines would otherwise read a missing value.
  ASSERT_EQ((*list)[1].artifact_sync.size(), 1u);
  ASSERT_TRUE((*list)[1].artifact_refs.has_value());
  EXPECT_THAT(*(*list)[1].artifact_refs, ElementsAre("artifact://art-1"));

  // An empty run id gives an empty list and no error, although rex-none was saved without a run.
  auto none = RobotExecutions(st()).ListRobotExecutionsByRun("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace talveron::store::robotwork
