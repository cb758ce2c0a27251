// A fixture for the tests of robot execution reactions and stops: user
// "u1"'s active project with conversation "cs-1", records written straight
// into the store, a recording publisher and a robot service stand-in.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/store/robot_executions.h"
#include "internal/store/sql_testing.h"
#include "internal/store/store_testing.h"
#include "internal/store/workflows.h"
#include "internal/workflow/service.h"
#include "internal/workflow/service_testing.h"
#include "internal/workflow/workflow_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::workflow {

// A stored result or evidence document as a plain value.
inline core::Json ResultDoc(const core::Json& stored) { return *core::Parse(core::RawText(stored)); }

// Records what it is asked; what happens then is up to the test.
class FakeRobotStopper final : public RobotExecutionStopper {
 public:
  // One shape serves both calls, so the first field changes its meaning with the list that holds
  // the entry.
  struct Call {
    std::string project_or_user;  // Stop: the project; confirmation: the user
    std::string execution_id;
    std::string reason;
    store::RobotExecution record;  // confirmations only
  };

  // The call is recorded before the callback runs, so a callback can already see it. Without a
  // callback the expected execution comes back unchanged.
  ExecutionStopResult ConfirmOperatorStop(const core::Context&, const store::RobotExecution& expected,
                                          const std::string& user_id, const std::string& reason) override {
    confirmations.push_back({user_id, expected.id, reason, expected});
    return on_confirm ? on_confirm(expected) : ExecutionStopResult{expected, std::nullopt};
  }
  ExecutionStopResult Stop(const core::Context&, const std::string& project_id, const std::string& execution_id,
                           const std::string& reason) override {
    stops.push_back({project_id, execution_id, reason, {}});
    // Without a callback the answer holds a blank execution record, not the one that was asked
    // for; a test that depends on the record must set on_stop.
    return on_stop ? on_stop(execution_id) : ExecutionStopResult{{}, std::nullopt};
  }

  // Left empty, either callback selects the default answer above.
  std::function<ExecutionStopResult(const std::string&)> on_stop;
  std::function<ExecutionStopResult(const store::RobotExecution&)> on_confirm;
  std::vector<Call> stops;
  std::vector<Call> confirmations;
};

// Each test gets its own store, service and collaborators. Records are written past the service,
// so a test can start from any combination of statuses without playing through the steps that lead
// there.
class RobotStopTest : public ::testing::Test {
 protected:
  // The project comes first because the conversation and later the workflow and execution records
  // carry its id.
  void SetUp() override {
    auto project = NewActiveProject(*ts_, "Robots");
    ASSERT_TRUE(project) << project.error().Message();
    project_ = project->id;
    ASSERT_TRUE(NewConversation(*ts_, "cs-1", "u1", project_));
    Deps deps;
    deps.store = areas_.Areas();
    // The service gets plain pointers to members of the fixture, so these must outlive it.
    deps.publisher = &events_;
    deps.robot_stop = &stopper_;
    deps.runner = &runner_;
    deps.logger = ts_.logger;
    // Must run before the dependencies are moved into the service; later additions would not reach
    // it.
    AddDeps(deps);
    auto service = Service::New(std::move(deps), clock_);
    ASSERT_TRUE(service) << service.error().Message();
    service_ = std::move(*service);
    access_ = std::make_unique<ServiceTestAccess>(*service_);
  }

  // Lets a fixture built on this one give the service more collaborators.
  virtual void AddDeps(Deps&) {}

  void Exec(std::string_view sql, const std::vector<store::Arg>& args = {}) { store::sqltest::ExecSQL(ts_, sql, args); }

  // Forgets the records of the last case of a table, and its events.
  void Reset() {
    // Subtasks go before tasks and tasks before workflows, so that no row is left pointing at a
    // deleted parent. Saved executions stay and are saved again under the same id; their events
    // go, so the next case can start at sequence 1.
    for (const char* table : {"subtasks", "tasks", "workflow_revisions", "workflows", "robot_execution_events"}) {
      Exec(std::string("DELETE FROM ") + table);
    }
    events_.Clear();
  }

  // Workflow "wf-1" of the project.
  void AddWorkflow(const std::string& status, const std::string& reason = "") {
    // The id is fixed, so a test can hold one workflow until Reset. It starts at revision 1 with
    // that revision confirmed.
    Exec(
        "INSERT INTO workflows (id, project_id, conversation_id, goal, status, reason, revision, confirmed_revision, "
        "created_at, updated_at) VALUES ('wf-1', ?, 'cs-1', 'goal', ?, ?, 1, 1, ?, ?)",
        {project_, status, reason, store::kT0, store::kT0});
  }
  void AddTask(const std::string& id, int64_t position, const std::string& status, const std::string& robot = "") {
    // The required role is "robot" even for a task without an assigned robot.
    Exec(
        "INSERT INTO tasks (id, workflow_id, position, required_role, assigned_robot_id, goal, status, context_id, "
        "created_at, updated_at) VALUES (?, 'wf-1', ?, 'robot', ?, 'move', ?, ?, ?, ?)",
        {id, position, robot, status, "task:" + id, store::kT0, store::kT0});
  }
  void AddSubTask(const std::string& id, const std::string& task_id, int64_t position, const std::string& status,
                  const std::string& execution_ref = "", const std::string& kind = "robot_skill") {
    // An empty execution reference means that nothing is attached yet, which is what makes the
    // reaction attach.
    Exec(
        "INSERT INTO subtasks (id, task_id, position, kind, goal, status, execution_ref, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, 'grasp', ?, ?, ?, ?)",
        {id, task_id, position, kind, status, execution_ref, store::kT0, store::kT0});
  }
  // The one robot task "task-1" with its robot subtask "sub-1" of
  // execution ref, under workflow "wf-1".
  void OneRobotTask(const std::string& workflow, const std::string& task, const std::string& subtask,
                    const std::string& ref = "rex-1") {
    // Parents are written before the records that refer to them.
    AddWorkflow(workflow);
    AddTask("task-1", 1, task, "robot-1");
    AddSubTask("sub-1", "task-1", 1, subtask, ref);
  }

  // An execution of sub-1 of task-1 in wf-1, stored and returned.
  store::RobotExecution SaveExecution(const std::string& id, const std::string& status, const std::string& result = "",
                                      const std::string& error = "") {
    store::RobotExecution exec;
    exec.id = id;
    exec.project_id = project_;
    exec.workflow_id = "wf-1";
    exec.task_id = "task-1";
    exec.subtask_id = "sub-1";
    exec.robot_id = "robot-1";
    exec.pilot_instance_id = "pilot-1";
    exec.skill_name = "grasp";
    exec.skill_version = "1.0.0";
    // Derived from the id, so that two executions in one test do not share a request key.
    exec.request_key = "req-" + id;
    exec.status = status;
    exec.input = core::Json::object();
    // An empty string leaves the field unset instead of being parsed, so the execution carries no
    // safety evidence.
    if (!result.empty()) exec.result = *core::Parse(result);
    if (!error.empty()) exec.error = *core::Parse(error);
    exec.revision = 1;
    exec.created_at = store::kT0;
    exec.updated_at = store::kT0;
    auto saved = store::RobotExecutions(*ts_).SaveRobotExecution(exec);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(saved) << saved.error().Message();
    return exec;
  }
  // Writes the stored log only; the service learns nothing of it until React reports a change.
  void AddEvent(const std::string& execution_id, int64_t sequence, const std::string& type,
                const std::string& payload) {
    store::RobotExecutionEvent event{execution_id, sequence, type, *core::Parse(payload), store::kT0};
    auto added = store::RobotExecutions(*ts_).AppendRobotExecutionEvent(event);
    ASSERT_TRUE(added) << added.error().Message();
  }
  // count events of a non-action type from sequence first on, in one go.
  void AddFillerEvents(const std::string& execution_id, int64_t first, int64_t count) {
    // The first event goes through the store to get a genuine body, and the SQL then clones it.
    // With first 1 and count 1000, the clones take sequences 2 to 1000.
    AddEvent(execution_id, first, "execution.progress", R"({"progress":0.5})");
    // The sequence is changed inside the body as well as in the column, so that the two agree. The
    // casts are there because the body is stored as a blob and json_set works on text.
    Exec(
        "WITH RECURSIVE n(i) AS (SELECT ? UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO robot_execution_events (execution_id, sequence, body) "
        "SELECT e.execution_id, n.i, CAST(json_set(CAST(e.body AS TEXT), '$.sequence', n.i) AS BLOB) "
        "FROM n, robot_execution_events e WHERE e.execution_id = ? AND e.sequence = ?",
        {first + 1, first + count - 1, execution_id, first});
  }

  // These getters read the store at each call, so a value taken before a reaction does not show
  // its effect. The record must exist, since the result is dereferenced unchecked.
  store::Workflow Workflow() { return *store::Workflows(*ts_).GetWorkflow("wf-1"); }
  store::Task Task(const std::string& id = "task-1") { return *store::Workflows(*ts_).GetTask(id); }
  store::SubTask SubTask(const std::string& id = "sub-1") { return *store::Workflows(*ts_).GetSubTask(id); }
  // status/reason of the workflow, task-1 and sub-1.
  std::vector<std::string> States() {
    auto w = Workflow();
    auto t = Task();
    auto s = SubTask();
    // The workflow keeps its reason in another field than task and subtask do. Without a reason
    // the entry ends in the slash, as in "running/".
    return {w.status + "/" + w.reason, t.status + "/" + t.waiting_reason, s.status + "/" + s.waiting_reason};
  }

  // The payload is JSON text and must parse. The event is handed over without being added to the
  // log, so a start that should count as evidence needs AddEvent.
  core::Status React(const store::RobotExecution& exec, const std::string& event_type,
                     const std::string& payload = "{}") {
    return service_->OnRobotExecutionChanged(core::Context::Background(), exec, event_type, *core::Parse(payload));
  }

  // Declaration order matters from here on: the store is opened with the clock, and the areas are
  // built on the store.
  core::FakeClock clock_{store::kT0};
  store::TestStore ts_ = store::OpenTestStore(clock_);
  TestStoreAreas areas_{*ts_};
  std::string project_;
  RecordingPublisher events_;
  ManualTaskRunner runner_;
  FakeRobotStopper stopper_;
  // Declared after everything it points to, so it is destroyed before its collaborators.
  std::unique_ptr<Service> service_;
  std::unique_ptr<ServiceTestAccess> access_;
};

}  // namespace talveron::workflow
