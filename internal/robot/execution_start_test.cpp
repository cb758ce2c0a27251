// Starting a robot execution: the request digest, and Run against a pilot
// session driven by the test.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "internal/robot/errors.h"
#include "internal/robot/execution_start.h"
#include "internal/robot/robot_testing.h"
#include "internal/robot/service.h"
#include "internal/robot/store_areas_testing.h"
#include "internal/store/artifacts.h"
#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/projects.h"
#include "internal/store/robot_executions.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/runtime_instances.h"
#include "internal/store/store_testing.h"
#include "pkg/core/canonical_json.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::robot {
namespace {

// The digest is pinned to a literal because stored digests are compared across restarts: a change
// in field order or canonical form would make every repeated request look like a conflict. The
// four empty strings in the hashed text are workflow, task, subtask and run; the key "k1" does not
// appear in it.
TEST(RobotRequestDigest, IsTheSHA256OfTheCanonicalRequest) {
  RunRequest r;
  r.project_id = "proj-1";
  r.robot_id = "r1";
  r.skill_name = "s";
  r.skill_version = "1";
  r.request_key = "k1";
  r.input = core::Json{{"x", 1}};
  // sha256 of ["proj-1","","","","","r1","s","1",{"x":1}]
  EXPECT_EQ(RobotRequestDigest(r), "9bf0f2ae5fc3bb68c66d787737b01d7d8dffb15d4cdbd30bb264ee28d85ed5d8");
}

// Covers the parts of the canonical form where serializers tend to differ: key order, escaping and
// number notation, each of which would change the digest.
TEST(RobotRequestDigest, CanonicalTextOfAWorkflowRequest) {
  RunRequest r;
  r.project_id = "p";
  r.workflow_id = "wf";
  r.task_id = "t";
  r.subtask_id = "st";
  r.run_id = "run-9";  // left out: the request has a task
  r.agent_id = "agent";
  r.robot_id = "r";
  r.skill_name = "s";
  r.skill_version = "2";
  r.request_key = "key";
  r.artifact_refs = {"artifact://art-1"};
  auto input = core::Parse(R"({"z":null,"b<>&":"<\u2028","a":[1.5,1e21,1e-7,0.000001,100,-2]})");
  ASSERT_TRUE(input);
  r.input = *input;
  // Keys come out sorted, and <, > and & are escaped in names as well as values. U+2028, parsed
  // into one character, is written back as an escape. Numbers switch to an exponent only at the
  // extremes: 1e21 becomes 1e+21 and 1e-7 stays, while 0.000001 keeps its decimals.
  EXPECT_EQ(core::MarshalCanonical(*input),
            R"({"a":[1.5,1e+21,1e-7,0.000001,100,-2],"b\u003c\u003e\u0026":"\u003c\u2028","z":null})");
  EXPECT_EQ(RobotRequestDigest(r), "43adb76ee97d6df35e05eade73360ee2e7f7ea9662d521ce052d947026e019bf");
  // Agent, request key and artifact references are not part of it.
  RunRequest other = r;
  other.agent_id = "another";
  other.request_key = "k2";
  other.artifact_refs.clear();
  EXPECT_EQ(RobotRequestDigest(other), RobotRequestDigest(r));
  // The counterpart of the equality above: the input does count, so the digest is not merely
  // insensitive to changes.
  other.input = core::Json{{"a", 1}};
  EXPECT_NE(RobotRequestDigest(other), RobotRequestDigest(r));
}

// The stored execution starts without a digest, so content decides first: {"x":1} matches and
// {"x":2} does not. Its project is left unset and still matches, as the project is not among the
// fields compared that way.
TEST(SameRunRequest, ByDigestOrByContentWithoutOne) {
  RunRequest r;
  r.project_id = "p";
  r.robot_id = "r";
  r.skill_name = "s";
  r.skill_version = "1";
  r.input = core::Json{{"x", 1}};
  store::RobotExecution stored;
  stored.robot_id = "r";
  stored.skill_name = "s";
  stored.skill_version = "1";
  stored.input = core::Json{{"x", 1}};
  EXPECT_TRUE(SameRunRequest(stored, r));
  stored.input = core::Json{{"x", 2}};
  EXPECT_FALSE(SameRunRequest(stored, r));
  // The stored input is still {"x":2} here, so the match shows that a digest, once present,
  // decides alone.
  stored.request_digest = RobotRequestDigest(r);
  EXPECT_TRUE(SameRunRequest(stored, r));
  EXPECT_TRUE(StringAllowed({}, "a"));
  // Both sides are trimmed before comparing, but case still counts, as the next check shows.
  EXPECT_TRUE(StringAllowed({" a "}, "a "));
  EXPECT_FALSE(StringAllowed({"A"}, "a"));
}

// Records every project event and runs a hook of the test on each, outside
// any lock of the service.
class HookedEventSink final : public EventSink {
 public:
  void PublishRobotEvent(const std::string& project_id, const std::string& resource_type,
                         const std::string& resource_id, const std::string& event_type, int64_t revision,
                         const core::Json& payload) override {
    // Recording comes first, so a hook that reads Types() already finds the event it was called
    // for.
    recorded_.PublishRobotEvent(project_id, resource_type, resource_id, event_type, revision, payload);
    // The hook is optional; tests that leave it empty only record.
    if (on_publish) on_publish(event_type);
  }
  std::vector<std::string> Types() const { return recorded_.Types(); }

  // Set before the service publishes.
  std::function<void(const std::string& event_type)> on_publish;

 private:
  RecordingEventSink recorded_;
};

// The test plays the pilot: it takes commands from the registration's queue and acknowledges them
// through the service. Run waits for the answer to its validation command, so a test that gets
// that far must answer from another thread or call Run on one.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The project belongs to user u1; the artifact test relies on another user's artifact being
    // refused for it.
    auto project = store::Projects(*ts_).CreateProject("u1", "P");
    ASSERT_TRUE(project) << project.error().Message();
    project_id_ = project->id;
  }

  // The pilot, robot and skill ids match those in Request, so a request with default fields finds
  // this robot. A failed registration marks the test failed and returns an empty registration,
  // whose command queue must not be used.
  PilotRegistration Register(const std::string& skill_status = "installed", bool enabled = true) {
    store::RobotPilot p;
    p.pilot_instance_id = "p1";
    p.robot_id = "r1";
    p.robot_status = "idle";
    store::RobotPilotSkill skill;
    skill.pilot_instance_id = "p1";
    skill.name = "s";
    skill.version = "1";
    skill.enabled = enabled;
    skill.status = skill_status;
    auto reg = svc_.ConnectWithSkillSnapshot(std::move(p), {skill});
    EXPECT_TRUE(reg) << reg.error().Message();
    return reg ? *reg : PilotRegistration{};
  }

  // Sets neither workflow nor run, which makes it a free request; tests add those fields when they
  // want the task or direct run checks.
  RunRequest Request(const std::string& key, core::Json input) {
    RunRequest r;
    r.project_id = project_id_;
    r.robot_id = "r1";
    r.skill_name = "s";
    r.skill_version = "1";
    r.request_key = key;
    r.input = std::move(input);
    return r;
  }

  // Answers the next command, which must be "skill.validate_input".
  void AnswerValidation(PilotRegistration& reg, bool ok, const core::Json& result) {
    // This waits without a deadline, so use the helper only where Run is expected to reach the
    // validation. An earlier refusal sends no command, and the thread would never finish.
    auto sent = reg.commands->Receive(core::Context::Background());
    ASSERT_TRUE(sent);
    // A wrong type does not end the helper: the answer is still sent, so Run is not left waiting
    // for it.
    EXPECT_EQ(sent->type, "skill.validate_input");
    EXPECT_TRUE(svc_.HandleCommandAckResult("p1", sent->command_id, ok, "", result));
  }

  void Exec(std::string_view sql, const std::vector<store::Arg>& args) {
    auto s = ts_.Raw();
    auto r = s.Exec(sql, args);
    // A fatal assertion leaves only this helper, not the calling test, which goes on with the row
    // missing.
    ASSERT_TRUE(r) << r.error().Message() << " in " << sql;
  }

  // Running workflow wf-1 of the project with the revisions and approved
  // scope given, its running robot task on robot and that task's running
  // step st-1 for skill (s, 1).
  void SeedTask(const std::string& task_id, const std::string& robot, int64_t revision = 2, int64_t confirmed = 2,
                const std::string& scope = "{}") {
    const core::Time t = clock_.Now();
    // Arguments bind by position: project, scope, revision, confirmed revision, then the three
    // times. The workflow counts as confirmed when both revisions are equal, hence the equal
    // defaults.
    Exec(
        "INSERT INTO workflows (id, project_id, conversation_id, goal, approved_scope_json, constraints_json, "
        "criteria_json, map_scope_json, status, reason, revision, confirmed_revision, created_at, started_at, "
        "updated_at) VALUES ('wf-1', ?, 'conv-1', 'goal', ?, '[]', '[]', '{}', 'running', '', ?, ?, ?, ?, ?)",
        {project_id_, scope, revision, confirmed, t, t, t});
    Exec(
        "INSERT INTO tasks (id, workflow_id, position, required_role, assigned_agent_id, assigned_robot_id, goal, "
        "status, waiting_reason, context_id, revision, created_at, updated_at) "
        "VALUES (?, 'wf-1', 1, 'robot', '', ?, 'goal', 'running', '', ?, 1, ?, ?)",
        {task_id, robot, "task:" + task_id, t, t});
    // The step's spec names the same skill and version as Request. The ids wf-1 and st-1 are
    // fixed, so ClearTasks must run before a second seeding in one test.
    Exec(
        "INSERT INTO subtasks (id, task_id, position, kind, goal, spec_json, execution_ref, status, "
        "waiting_reason, revision, created_at, updated_at) VALUES ('st-1', ?, 1, 'robot_skill', 'step', "
        "'{\"skill_name\":\"s\",\"skill_version\":\"1\"}', '', 'running', '', 1, ?, ?)",
        {task_id, t, t});
  }

  void ClearTasks() {
    // Children are deleted before their parents, so the order also holds where foreign keys are
    // enforced.
    for (const char* table : {"subtasks", "tasks", "workflows"}) Exec(std::string("DELETE FROM ") + table, {});
  }

  // The ids are those SeedTask writes when called with "task-1"; with another task id the request
  // would point at no stored task.
  RunRequest TaskRequest(const std::string& key) {
    RunRequest r = Request(key, core::Json::object());
    r.workflow_id = "wf-1";
    r.task_id = "task-1";
    r.subtask_id = "st-1";
    return r;
  }

  size_t Rows() {
    auto rows = store::RobotExecutions(*ts_).ListRobotExecutions(project_id_, "", 200);
    return rows ? rows->size() : 0;
  }

  // Declaration order matters: the store takes the clock, the areas take the store, and the
  // service takes areas, sink and clock. Destruction runs in reverse, so the service goes before
  // everything it refers to.
  core::FakeClock clock_;
  store::TestStore ts_ = store::OpenTestStore(clock_);
  HookedEventSink sink_;
  TestStoreAreas areas_{*ts_};
  Service svc_{areas_.Areas(), sink_, clock_};
  std::string project_id_;
};

// Follows one request from validation through storage to dispatch, then sends variants of it to
// separate a repeat, a conflict and a busy robot.
TEST_F(RunTest, AValidatedStartIsQueuedOnceAndDispatched) {
  auto reg = Register();
  RunRequest request = Request("k1", core::Json{{"x", 1}});
  // Subscribing from the current sequence, after Register, keeps the registration's own events out
  // of the list compared below.
  auto devices = svc_.SubscribeDevices(svc_.DeviceSequence());
  ASSERT_TRUE(devices);
  RunResult run;
  {
    // The pilot must answer while Run waits, hence the thread; the enclosing block joins it before
    // the results are checked. Its answer carries a changed input, with x as 1.0 and an added y.
    std::jthread pilot(
        [&] { AnswerValidation(reg, true, core::Json{{"valid", true}, {"input", {{"x", 1.0}, {"y", 2}}}}); });
    run = svc_.Run(core::Context::Background(), request);
  }
  ASSERT_FALSE(run.error) << run.error->Message();
  EXPECT_TRUE(run.execution.id.starts_with("rex-"));
  EXPECT_EQ(run.execution.status, "queued");
  EXPECT_EQ(run.execution.revision, 1);
  EXPECT_EQ(run.execution.pilot_instance_id, "p1");
  // The digest comes from the request as sent, not from the input the pilot returned. Otherwise
  // the repeat further down, which again sends only x, would be taken for a conflict.
  EXPECT_EQ(run.execution.request_digest, RobotRequestDigest(request));
  // The stored input is the pilot's version: y is added, and 1.0 is written as 1.
  EXPECT_EQ(core::Marshal(run.execution.input), R"({"x":1,"y":2})");

  // TryReceive does not wait, so this also checks that the start command is already queued when
  // Run returns.
  auto start = reg.commands->TryReceive();
  ASSERT_TRUE(start);
  EXPECT_EQ(start->type, "execution.start");
  EXPECT_EQ(start->payload["execution"]["id"], run.execution.id);
  EXPECT_EQ(start->payload["execution"]["status"], "queued");
  EXPECT_EQ(core::Marshal(start->payload["artifact_downloads"]), "[]");
  std::vector<std::string> device_types;
  while (auto e = devices->events->TryReceive()) device_types.push_back(e->type);
  // The order is part of the check: the robot is reported busy before the execution is reported
  // queued.
  EXPECT_EQ(device_types, (std::vector<std::string>{"robot.busy", "robot.execution.queued"}));
  EXPECT_EQ(store::RobotPilots(*ts_).GetRobotPilot("p1")->current_execution_id, run.execution.id);

  // The same request again: the same execution, nothing sent.
  RunResult again = svc_.Run(core::Context::Background(), request);
  // No pilot thread runs for this call, so the stored execution has to be found by its key before
  // any validation is sent.
  EXPECT_FALSE(again.error);
  EXPECT_EQ(again.execution.id, run.execution.id);
  EXPECT_FALSE(reg.commands->TryReceive());
  // Another input under the key: a conflict, no new row.
  RunResult conflict = svc_.Run(core::Context::Background(), Request("k1", core::Json{{"x", 2}}));
  ASSERT_TRUE(conflict.error);
  EXPECT_TRUE(core::Is(*conflict.error, ErrRequestConflict));
  // The conflict still hands back the stored execution, so the caller can see which one holds the
  // key.
  EXPECT_EQ(conflict.execution.id, run.execution.id);
  EXPECT_EQ(Rows(), 1u);
  // The robot is busy with it now.
  RunResult busy_run = svc_.Run(core::Context::Background(), Request("k3", core::Json{{"x", 1}}));
  // The input equals the first one, but the key is new. It is therefore a new start and not a
  // repeat, and the robot's current execution blocks it.
  ASSERT_TRUE(busy_run.error);
  EXPECT_TRUE(core::Is(*busy_run.error, ErrRobotBusy)) << busy_run.error->Message();
}

TEST_F(RunTest, ASecondStartDuringTheValidationIsRefusedAndACancelledOneStoresNothing) {
  auto reg = Register();
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  RunResult first;
  // The context is copied into the thread's closure, while cancel stays with the test. The result
  // is written through a reference and may be read only after the join.
  std::jthread runner([&, ctx = ctx] { first = svc_.Run(ctx, Request("k1", core::Json::object())); });
  // Receiving the command proves that the first Run has passed its checks and now waits for the
  // pilot, so the second call meets a known state without any sleeping.
  auto sent = reg.commands->Receive(core::Context::Background());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->type, "skill.validate_input");
  RunResult second = svc_.Run(core::Context::Background(), Request("k2", core::Json::object()));
  ASSERT_TRUE(second.error);
  // No execution is stored yet, so the refusal cannot come from a stored row. The message
  // accordingly names no holder, unlike the ones in RobotsHeldElsewhereAreRefused.
  EXPECT_EQ(second.error->Message(), "Robot 已有活动 Execution");
  cancel();
  // Joining makes the first result complete before it is read.
  runner.join();
  ASSERT_TRUE(first.error);
  EXPECT_TRUE(first.execution.id.empty());
  EXPECT_EQ(Rows(), 0u);
  // Cancelling also removes the command that was waiting for its acknowledgement.
  EXPECT_EQ(svc_.PendingCommands(), 0u);
}

// Each refusal is told apart by its error, and the row count at the end covers them all. The key
// "k1" can be reused throughout because a refused request stores nothing under it.
TEST_F(RunTest, RefusalsBeforeTheExecutionIsStored) {
  {
    auto reg = Register();
    RunResult invalid;
    {
      // The command itself succeeds; it is the "valid" field of its result that refuses the input.
      std::jthread pilot([&] { AnswerValidation(reg, true, core::Json{{"valid", false}}); });
      invalid = svc_.Run(core::Context::Background(), Request("k1", core::Json::object()));
    }
    ASSERT_TRUE(invalid.error);
    EXPECT_EQ(invalid.error->Message(), "Robot Skill 输入不满足声明模型: ");
    EXPECT_TRUE(core::Is(*invalid.error, ErrSkillInputInvalid));
    // The session is ended so that the next block can register the same pilot with another skill
    // status.
    reg.disconnect();
  }
  {
    // The status is compared with its case, so "Installed" does not count as installed. The
    // refusal comes before the validation, which is why no thread answers here.
    auto reg = Register("Installed");
    RunResult unavailable = svc_.Run(core::Context::Background(), Request("k1", core::Json::object()));
    ASSERT_TRUE(unavailable.error);
    EXPECT_TRUE(core::Is(*unavailable.error, ErrSkillUnavailable));
    reg.disconnect();
  }
  // The pilot was registered before but both of its sessions have ended, so it is known and
  // offline.
  RunResult offline = svc_.Run(core::Context::Background(), Request("k1", core::Json::object()));
  ASSERT_TRUE(offline.error);
  EXPECT_TRUE(core::Is(*offline.error, ErrPilotOffline)) << offline.error->Message();
  // The pilot is still offline, yet the error is about the required fields: they are checked
  // first.
  RunResult missing = svc_.Run(core::Context::Background(), Request("", core::Json::object()));
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->Message(), "project_id、robot_id、skill_name、skill_version 和 request_key 必填");
  RunRequest workflow = Request("k1", core::Json::object());
  // A workflow without task and subtask is no complete task scope. The error shows that the scope
  // is checked before the pilot's session, which is still offline.
  workflow.workflow_id = "wf-1";
  RunResult outside = svc_.Run(core::Context::Background(), workflow);
  ASSERT_TRUE(outside.error);
  EXPECT_TRUE(core::Is(*outside.error, ErrSkillOutsideTask));
  RunRequest direct = Request("k1", core::Json::object());
  direct.run_id = "run-1";
  // The agent fits the robot, so what refuses this request is that no run "run-1" is stored.
  direct.agent_id = "robot:r1";
  RunResult scope = svc_.Run(core::Context::Background(), direct);
  ASSERT_TRUE(scope.error);
  EXPECT_TRUE(core::Is(*scope.error, ErrDirectRunScope));
  EXPECT_EQ(Rows(), 0u);
}

TEST_F(RunTest, RobotsHeldElsewhereAreRefused) {
  auto reg = Register();
  // Another active execution of the robot holds it.
  store::RobotExecution other;
  other.id = "rex-9";
  other.project_id = project_id_;
  other.robot_id = "r1";
  other.pilot_instance_id = "p1";
  other.request_key = "other";
  other.status = "running";
  other.revision = 1;
  // Saved directly in the store, so the service's memory knows nothing of it and only the store's
  // reservation check can find it.
  ASSERT_TRUE(store::RobotExecutions(*ts_).SaveRobotExecution(other));
  RunResult held = svc_.Run(core::Context::Background(), Request("k1", core::Json::object()));
  ASSERT_TRUE(held.error);
  // The message is a chain: the service's busy error, then the store's reservation error naming
  // the holder. Both remain testable with Is, as the next two checks show.
  EXPECT_EQ(held.error->Message(), "Robot 已有活动 Execution: Robot 已被其他工作占用: Execution rex-9");
  EXPECT_TRUE(core::Is(*held.error, ErrRobotBusy));
  EXPECT_TRUE(core::Is(*held.error, store::ErrRobotReserved));

  // The robot's newest runtime instance belongs to another project.
  robotruntime::RuntimeInstance instance;
  instance.instance_id = "runtime-1";
  instance.pilot_instance_id = "p1";
  instance.robot_id = "r1";
  instance.project_id = "proj-other";
  instance.created_at = instance.updated_at = clock_.Now();
  ASSERT_TRUE(store::RuntimeInstances(*ts_).SaveRuntimeInstance(core::Context::Background(), instance));
  RunResult elsewhere = svc_.Run(core::Context::Background(), Request("k2", core::Json::object()));
  ASSERT_TRUE(elsewhere.error);
  // The execution rex-9 still holds the robot, so this error shows that the project of the runtime
  // instance is checked before the reservation. It applies to a request without a run as well.
  EXPECT_TRUE(core::Is(*elsewhere.error, ErrDirectRunScope));
  EXPECT_EQ(svc_.PendingCommands(), 0u);
}

// Once the execution is stored, a failure must be recorded in it rather than only returned.
// Artifact errors end it as "failed" and free the robot; a command that cannot be sent ends it as
// "interrupted" and marks the robot so.
TEST_F(RunTest, FailuresAfterTheExecutionIsStored) {
  auto reg = Register();
  // Owned by u2 while the project belongs to u1: the reference is well formed and the artifact
  // exists, so only the ownership is wrong.
  auto foreign = store::Artifacts(*ts_).PutUserArtifact("u2", "text/plain", "s", "{}", "x");
  ASSERT_TRUE(foreign);
  struct Case {
    const char* key;
    std::string ref;
    std::string message;
  } cases[] = {
      {"k1", "art-x", "非法 ArtifactRef art-x"},
      {"k2", "artifact://" + foreign->id, "Artifact " + foreign->id + " 不属于项目所有者"},
  };
  // Every case needs its own key, since the failed execution stays stored under the old one. Both
  // use the same robot, which works only because the failure releases it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    RunRequest request = Request(c.key, core::Json::object());
    request.artifact_refs = {c.ref};
    RunResult run;
    {
      std::jthread pilot([&] { AnswerValidation(reg, true, core::Json{{"valid", true}}); });
      run = svc_.Run(core::Context::Background(), request);
    }
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->Message(), c.message);
    auto stored = store::RobotExecutions(*ts_).GetRobotExecution(run.execution.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, "failed");
    // Revision 1 is the queued execution and 2 the recorded failure.
    EXPECT_EQ(stored->revision, 2);
    EXPECT_EQ(core::Marshal(stored->error),
              core::Marshal(core::Json{{"code", "ARTIFACT_DOWNLOAD_FAILED"}, {"message", c.message}}));
    // An empty id means that the robot is free for the next start.
    EXPECT_EQ(store::RobotPilots(*ts_).GetRobotPilot("p1")->current_execution_id, "");
  }

  // The start command cannot be queued: the queue filled while the pilot
  // validated.
  RunResult run;
  {
    std::jthread pilot([&] {
      auto sent = reg.commands->Receive(core::Context::Background());
      ASSERT_TRUE(sent);
      // Fills the queue until a send is refused. The validation command has already been taken
      // out, so the start command is the one that finds no room.
      while (svc_.SendCommand("p1", "noop", core::Json::object())) {
      }
      // The answer must come after the filling: Run waits for it, and with an earlier answer it
      // could queue the start command first.
      EXPECT_TRUE(svc_.HandleCommandAckResult("p1", sent->command_id, true, "", core::Json{{"valid", true}}));
    });
    run = svc_.Run(core::Context::Background(), Request("k3", core::Json::object()));
  }
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->Message(), "Pilot 命令队列已满");
  auto stored = store::RobotExecutions(*ts_).GetRobotExecution(run.execution.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "interrupted");
  EXPECT_EQ(stored->revision, 2);
  EXPECT_EQ(core::Marshal(stored->error), R"({"code":"PILOT_COMMAND_FAILED","message":"Pilot 命令队列已满"})");
  // Unlike after an artifact failure, the robot itself carries the interruption.
  EXPECT_EQ(store::RobotPilots(*ts_).GetRobotPilot("p1")->robot_status, "interrupted");
  EXPECT_EQ(sink_.Types().back(), "robot.execution.interrupted");
}

TEST_F(RunTest, TheTaskScopeOfAWorkflowRequest) {
  struct Case {
    const char* name;
    int64_t revision;
    // Approval holds only for the revision it was given to: 2 against 2 passes, 3 against 2 fails
    // even with an empty scope.
    int64_t confirmed;
    // An empty object restricts nothing. Listed robots are compared trimmed, so " r1 " allows r1,
    // while a list with only r2 shuts it out.
    std::string scope;
    bool in_scope;
  } cases[] = {
      {"confirmed, no scope", 2, 2, "{}", true},
      {"confirmed, robot and skill allowed", 2, 2, R"({"robot_ids":[" r1 "],"allowed_skills":["s"]})", true},
      {"revised after confirmation", 3, 2, "{}", false},
      {"robot not allowed", 2, 2, R"({"robot_ids":["r2"]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeedTask("task-1", "r1", c.revision, c.confirmed, c.scope);
    // Called directly and with no pilot registered, so the result depends on the stored task rows
    // alone.
    auto ok = svc_.ValidateTaskSkillScope(TaskRequest("k1"));
    EXPECT_EQ(ok.has_value(), c.in_scope);
    // The error may be read only when there is one; if the case wrongly passes, the check above
    // has already reported it.
    if (!c.in_scope && !ok) {
      EXPECT_TRUE(core::Is(ok.error(), ErrSkillOutsideTask)) << ok.error().Message();
    }
    ClearTasks();
  }

  // Run refuses the unconfirmed workflow before it asks the pilot.
  auto reg = Register();
  // Robot and skill are available now, which leaves the workflow's revision as the reason for the
  // refusal.
  SeedTask("task-1", "r1", 3, 2);
  RunResult outside = svc_.Run(core::Context::Background(), TaskRequest("k1"));
  ASSERT_TRUE(outside.error);
  EXPECT_TRUE(core::Is(*outside.error, ErrSkillOutsideTask)) << outside.error->Message();
  EXPECT_FALSE(reg.commands->TryReceive());
  EXPECT_EQ(Rows(), 0u);
}

TEST_F(RunTest, TheScopeOfADirectRun) {
  // A running conversation of the agent "robot:r1", without task or workflow, is the one stored
  // run the cases are measured against.
  Exec(
      "INSERT INTO run_sessions (id, project_id, chat_session_id, context_id, agent_id, status, revision, "
      "started_at, updated_at, task_id, workflow_id, kind, robot_id) "
      "VALUES ('run-1', ?, 'conv-1', 'leader:conv-1', 'robot:r1', 'running', 1, ?, ?, '', '', 'conversation', '')",
      {project_id_, clock_.Now(), clock_.Now()});
  // The cases vary project, agent and robot around the stored run. In "another robot" agent and
  // robot agree with each other, but the run belongs to robot:r1, so a consistent pair is not
  // enough.
  struct Case {
    const char* name;
    std::string project_id;
    std::string agent_id;
    std::string robot_id;
    bool in_scope;
  } cases[] = {
      {"the robot agent's run", project_id_, "robot:r1", "r1", true},
      {"another robot", project_id_, "robot:r2", "r2", false},
      {"agent of another robot", project_id_, "robot:r2", "r1", false},
      {"another project", "proj-other", "robot:r1", "r1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = svc_.ValidateDirectRunScope(c.project_id, "run-1", c.agent_id, c.robot_id);
    EXPECT_EQ(ok.has_value(), c.in_scope);
    if (!c.in_scope && !ok) {
      EXPECT_TRUE(core::Is(ok.error(), ErrDirectRunScope)) << ok.error().Message();
    }
  }
}

TEST_F(RunTest, ARobotAssignedToAnotherTaskIsRefused) {
  auto reg = Register();
  // The task holds r1 although it has no execution yet; the request names no task, so it counts as
  // other work.
  SeedTask("task-9", "r1");
  RunResult held = svc_.Run(core::Context::Background(), Request("k1", core::Json::object()));
  ASSERT_TRUE(held.error);
  // The same chain as for a stored execution, but here the holder named is a task.
  EXPECT_EQ(held.error->Message(), "Robot 已有活动 Execution: Robot 已被其他工作占用: Task task-9");
  EXPECT_TRUE(core::Is(*held.error, ErrRobotBusy));
  EXPECT_TRUE(core::Is(*held.error, store::ErrRobotReserved));
  EXPECT_FALSE(reg.commands->TryReceive());
  EXPECT_EQ(Rows(), 0u);
}

TEST_F(RunTest, ASessionEndingBeforeTheDispatchInterruptsTheExecution) {
  auto reg = Register();
  // The session ends once the execution is queued, before its start command.
  int64_t offline_revision = 0;
  // The hook reaches the moment between storing and dispatching, which no outside thread could hit
  // reliably. It may call back into the service because events are published outside its locks.
  sink_.on_publish = [&](const std::string& type) {
    if (type != "robot.execution.queued") return;
    reg.disconnect();
    auto offline = store::RobotPilots(*ts_).GetRobotPilot("p1");
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->status, "offline");
    offline_revision = offline->revision;
  };
  RunResult run;
  {
    std::jthread pilot([&] { AnswerValidation(reg, true, core::Json{{"valid", true}}); });
    run = svc_.Run(core::Context::Background(), Request("k1", core::Json::object()));
  }
  ASSERT_TRUE(run.error);
  EXPECT_TRUE(core::Is(*run.error, ErrPilotOffline)) << run.error->Message();
  // The returned execution shows the final state too, not the queued one it passed through.
  EXPECT_EQ(run.execution.status, "interrupted");
  auto stored = store::RobotExecutions(*ts_).GetRobotExecution(run.execution.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "interrupted");
  EXPECT_EQ(stored->revision, 2);
  EXPECT_EQ(core::Marshal(stored->error), R"({"code":"PILOT_COMMAND_FAILED","message":"Pilot 当前不在线"})");
  auto pilot = store::RobotPilots(*ts_).GetRobotPilot("p1");
  ASSERT_TRUE(pilot);
  EXPECT_EQ(pilot->robot_status, "interrupted");
  // The pilot keeps the id of the interrupted execution, whereas a failed artifact download clears
  // it.
  EXPECT_EQ(pilot->current_execution_id, run.execution.id);
  // The mark goes onto the offline record, not back to the online one.
  EXPECT_EQ(pilot->status, "offline");
  // A higher revision than the one read in the hook shows that the interruption was written after
  // the disconnect, on top of its record.
  EXPECT_GT(pilot->revision, offline_revision);
  EXPECT_FALSE(reg.commands->TryReceive());
  EXPECT_EQ(svc_.PendingCommands(), 0u);
  EXPECT_EQ(sink_.Types().back(), "robot.execution.interrupted");
  // The hook refers to locals of this test, while the sink lives until the fixture is destroyed,
  // so it is removed before they go.
  sink_.on_publish = nullptr;
}

}  // namespace
}  // namespace talveron::robot
