// Test fixture shared by the admission and assignment tests: a migrated
// store and seeders for the rows that hold a robot or scope its work.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/robot_executions.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/robots.h"
#include "internal/store/runtime_instances.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "pkg/core/context.h"

namespace talveron::store::robotwork {

// The half second keeps a fraction in every row seeded with this time, so a column that dropped
// fractions would no longer read back equal to it.
inline const core::Time kT0 = core::Time::FromUnix(1797422400, 500000000);  // 2026-12-16 12:00:00.5 UTC
// A whole second, 59.5 s after kT0 and 60.25 s before kT2, so the three times are strictly ordered
// and mix values with and without a fraction.
inline const core::Time kT1 = core::Time::FromUnix(1797422460);
inline const core::Time kT2 = core::Time::FromUnix(1797422520, 250000000);

// Each test gets its own store. The Seed* helpers insert rows with raw SQL, while the Save*
// helpers go through the store classes. Seeders do not create the rows they refer to: a task needs
// its own SeedWorkflow call if the code under test looks the workflow up. The fixed names wf-1,
// task-1, sub-1, run-1, robot-1 and pilot-1 are what tie seeded rows to the executions built at
// the end of the class, so tests should reuse them.
class RobotWorkTest : public ::testing::Test {
 public:
  // ts_ is null until this has run, so a derived fixture that overrides SetUp must call this one
  // before using any helper.
  void SetUp() override { ts_ = std::make_unique<TestStore>(OpenTestStore()); }

  // The first star dereferences the unique_ptr, the second asks TestStore for its Store. The
  // reference is valid only while the fixture lives.
  Store& st() { return **ts_; }

  // Empties the tables these tests seed, for the next case of a table test
  // (cheaper than a new store).
  void ResetRows() {
    // A table that a new seeder fills must be added here, or its rows leak into the next case. The
    // name is concatenated because SQL cannot bind a table name as a parameter.
    for (const char* table : {"workflows", "tasks", "subtasks", "run_sessions", "robot_executions", "robot_pilots",
                              "robot_runtime_instances", "robot_artifact_mappings"}) {
      Exec(std::string("DELETE FROM ") + table);
    }
  }

  // ASSERT_TRUE requires a void function and returns only from this one. After a failed statement
  // the calling test is marked as failed but keeps running, unless it checks HasFatalFailure().
  void Exec(std::string_view sql, const std::vector<Arg>& args = {}) {
    auto s = ts_->Raw();
    auto r = s.Exec(sql, args);
    ASSERT_TRUE(r) << r.error().Message() << " in " << sql;
  }

  // Returns the first column of the row. A failed query and a query without a row both record a
  // non-fatal failure and return -1, since ASSERT_TRUE cannot be used in a function that returns a
  // value.
  int64_t Int(std::string_view sql, const std::vector<Arg>& args = {}) {
    auto s = ts_->Raw();
    int64_t n = -1;
    auto r = s.QueryRow(sql, args, [&](const Row& row) {
      n = row.Int(0);
      return core::Ok();
    });
    // r tells whether the query ran, *r whether it found a row; both are needed. A COUNT(*) over
    // an empty table still yields a row and so passes with 0.
    EXPECT_TRUE(r && *r) << sql;
    return n;
  }

  // Works like Int, but the fallback is an empty string, which may also be a stored value; only
  // the recorded failure tells the two apart.
  std::string Text(std::string_view sql, const std::vector<Arg>& args = {}) {
    auto s = ts_->Raw();
    std::string out;
    auto r = s.QueryRow(sql, args, [&](const Row& row) {
      out = row.Text(0);
      return core::Ok();
    });
    EXPECT_TRUE(r && *r) << sql;
    return out;
  }

  // By default revision and confirmed are both 2, so the current revision counts as the confirmed
  // one. Passing 3 and 2 gives a workflow that changed after its confirmation. Note that scope is
  // bound before status, the reverse of the parameter order.
  void SeedWorkflow(const std::string& id, const std::string& project_id, const std::string& status = "running",
                    const std::string& scope = "{}", int64_t revision = 2, int64_t confirmed = 2) {
    Exec(
        "INSERT INTO workflows (id, project_id, conversation_id, goal, approved_scope_json, constraints_json, "
        "criteria_json, map_scope_json, status, reason, revision, confirmed_revision, created_at, started_at, "
        "updated_at) VALUES (?, ?, 'conv-1', 'goal', ?, '[]', '[]', '{}', ?, '', ?, ?, ?, ?, ?)",
        {id, project_id, scope, status, revision, confirmed, kT0, kT0, kT0});
  }

  // The context id is derived from the task id: task-1 gets "task:task-1", the same value SeedRun
  // builds for a run of that task. The signature takes robot before agent, while the columns and
  // the bound values have agent first.
  void SeedTask(const std::string& id, const std::string& workflow_id, int64_t position, const std::string& status,
                const std::string& robot = "", const std::string& agent = "", const std::string& role = "robot",
                const std::string& reason = "", int64_t revision = 1) {
    Exec(
        "INSERT INTO tasks (id, workflow_id, position, required_role, assigned_agent_id, assigned_robot_id, goal, "
        "status, waiting_reason, context_id, revision, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, 'goal', ?, ?, ?, ?, ?, ?)",
        {id, workflow_id, position, role, agent, robot, status, reason, "task:" + id, revision, kT0, kT0});
  }

  // The default step names skill pick 1.0.0, the same skill that TaskExecution requests. Change
  // both together if they are meant to match.
  void SeedSubTask(const std::string& id, const std::string& task_id, int64_t position, const std::string& status,
                   const std::string& step_json = R"({"skill_name":"pick","skill_version":"1.0.0"})",
                   const std::string& kind = "robot_skill", const std::string& execution_ref = "",
                   const std::string& reason = "", int64_t revision = 1) {
    Exec(
        "INSERT INTO subtasks (id, task_id, position, kind, goal, spec_json, execution_ref, status, "
        "waiting_reason, revision, created_at, updated_at) VALUES (?, ?, ?, ?, 'step', ?, ?, ?, ?, ?, ?, ?)",
        {id, task_id, position, kind, step_json, execution_ref, status, reason, revision, kT0, kT0});
  }

  // The default agent names robot-1, but the robot_id column stays empty unless robot is passed.
  // Likewise kind stays "conversation" when a task_id is given, so a run of a task must set kind
  // itself.
  void SeedRun(const std::string& id, const std::string& status, const std::string& robot = "",
               const std::string& agent = "robot:robot-1", const std::string& project_id = "proj-1",
               const std::string& kind = "conversation", const std::string& task_id = "",
               const std::string& workflow_id = "") {
    Exec(
        "INSERT INTO run_sessions (id, project_id, chat_session_id, context_id, agent_id, status, revision, "
        "started_at, updated_at, task_id, workflow_id, kind, robot_id) "
        "VALUES (?, ?, 'conv-1', ?, ?, ?, 1, ?, ?, ?, ?, ?, ?)",
        {id, project_id, task_id.empty() ? "leader:conv-1" : "task:" + task_id, agent, status, kT0, kT0, task_id,
         workflow_id, kind, robot});
  }

  // The pilot is stored as online with its ability framework ready; a test varies the robot's
  // status, the execution it reports and the time it was last seen.
  void SavePilot(const std::string& pilot_id, const std::string& robot_id, const std::string& robot_status = "idle",
                 const std::string& current_execution = "", core::Time seen = kT0) {
    RobotPilot p;
    p.pilot_instance_id = pilot_id;
    p.robot_id = robot_id;
    p.robot_model = "arm";
    p.backend = "sim";
    p.pilot_version = "1";
    p.status = "online";
    p.robot_status = robot_status;
    p.ability_framework_status = "ready";
    p.current_execution_id = current_execution;
    p.revision = 1;
    p.last_seen_at = seen;
    auto r = RobotPilots(st()).SaveRobotPilot(p);
    ASSERT_TRUE(r) << r.error().Message();
  }

  // The instance is ready and belongs to pilot-1 whichever robot is passed. The updated argument
  // also sets created_at, so both times move together.
  void SaveRuntime(const std::string& instance_id, const std::string& robot_id, const std::string& project_id,
                   core::Time updated) {
    robotruntime::RuntimeInstance inst;
    inst.instance_id = instance_id;
    inst.pilot_instance_id = "pilot-1";
    inst.robot_id = robot_id;
    inst.bundle_name = "bundle";
    inst.bundle_version = "1";
    inst.robot_model = "arm";
    inst.backend = "sim";
    inst.kind = "simulation";
    inst.status = robotruntime::kStateReady;
    inst.project_id = project_id;
    inst.revision = 1;
    inst.created_at = updated;
    inst.updated_at = updated;
    auto r = RuntimeInstances(st()).SaveRuntimeInstance(core::Context::Background(), inst);
    ASSERT_TRUE(r) << r.error().Message();
  }

  // An execution stored directly (no admission), for holder tests.
  void SaveExecution(const std::string& id, const std::string& robot_id, const std::string& status,
                     const std::string& task_id = "", const std::string& run_id = "", core::Time updated = kT0) {
    // Starts from the task execution and overwrites what differs, so skill, project, pilot and
    // request key keep the values set there.
    RobotExecution e = TaskExecution(id);
    e.robot_id = robot_id;
    e.status = status;
    e.task_id = task_id;
    // The workflow and subtask follow the task: with a task_id they are wf-1 and sub-1, without
    // one all three are empty, so no execution ends up with half of a task scope.
    e.workflow_id = task_id.empty() ? "" : "wf-1";
    e.subtask_id = task_id.empty() ? "" : "sub-1";
    e.run_id = run_id;
    e.updated_at = updated;
    auto r = RobotExecutions(st()).SaveRobotExecution(e);
    ASSERT_TRUE(r) << r.error().Message();
  }

  // A task execution of task-1 / sub-1 in wf-1 on robot-1 through pilot-1.
  static RobotExecution TaskExecution(const std::string& id, const std::string& request_key = "") {
    RobotExecution e;
    e.id = id;
    e.project_id = "proj-1";
    e.workflow_id = "wf-1";
    e.task_id = "task-1";
    e.subtask_id = "sub-1";
    e.robot_id = "robot-1";
    e.pilot_instance_id = "pilot-1";
    e.skill_name = "pick";
    e.skill_version = "1.0.0";
    // Different ids give different keys by default: ex-1 gets "req-ex-1". To present the same
    // request twice, pass one key with two ids.
    e.request_key = request_key.empty() ? "req-" + id : request_key;
    e.status = "queued";
    e.input = core::Json{{"target", "cup"}};
    e.revision = 1;
    e.created_at = kT1;
    e.updated_at = kT1;
    return e;
  }

  // A direct execution of run-1 on robot-1 through pilot-1.
  static RobotExecution DirectExecution(const std::string& id, const std::string& request_key = "") {
    // Robot, pilot, skill and key stay as in a task execution; only the scope changes, from
    // workflow, task and subtask to a run.
    RobotExecution e = TaskExecution(id, request_key);
    e.workflow_id.clear();
    e.task_id.clear();
    e.subtask_id.clear();
    e.run_id = "run-1";
    return e;
  }

  std::unique_ptr<TestStore> ts_;
};

}  // namespace talveron::store::robotwork
