// Stops, stop confirmations, agent replies and direct runs, in-process: the
// stored execution, the pilot's commands, publication and the observer.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/robot/errors.h"
#include "internal/robot/execution_status.h"
#include "internal/robot/execution_stop.h"
#include "internal/robot/robot_testing.h"
#include "internal/robot/service.h"
#include "internal/robot/store_areas_testing.h"
#include "internal/store/errors.h"
#include "internal/store/projects.h"
#include "internal/store/robot_executions.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/runs.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"

namespace talveron::robot {
namespace {

// The parse result is dereferenced unchecked, so the text must be a valid JSON literal.
core::Json Obj(const char* text) { return *core::Parse(text); }

// What a confirmation expects of the execution.
store::RobotExecution Expected(const std::string& id, const std::string& project_id, const std::string& robot_id,
                               const std::string& run_id = "") {
  // Fields left unset here stay at their defaults. An empty run_id makes ConfirmOperatorStop
  // accept whatever run the stored execution has, while a blank id, project or robot makes it
  // refuse.
  store::RobotExecution exec;
  exec.id = id;
  exec.project_id = project_id;
  exec.robot_id = robot_id;
  exec.run_id = run_id;
  return exec;
}

// Fixture with two robots, one for each outcome of sending a command. Robot r1 has the connected
// pilot p1, whose command queue the tests read themselves through reg_; robot r2 has only a stored
// pilot record, so a command to p2 fails with ErrPilotOffline. Tests store executions directly,
// call the service, then compare the stored record, the queued commands, the published events and
// the observer's calls.
class ExecutionStops : public ::testing::Test {
 protected:
  void SetUp() override {
    auto project = store::Projects(*ts_).CreateProject("u1", "P");
    ASSERT_TRUE(project) << project.error().Message();
    project_id_ = project->id;
    svc_.SetExecutionObservers({&observer_});
    svc_.SetAvailabilityObserver(&availability_);
    auto reg = svc_.Connect(ReadyPilot("p1", "r1"));
    ASSERT_TRUE(reg) << reg.error().Message();
    reg_ = *reg;
    // Robot r2's pilot p2 is known but has no session.
    store::RobotPilot offline;
    offline.pilot_instance_id = "p2";
    offline.robot_id = "r2";
    offline.status = "offline";
    offline.robot_status = "idle";
    ASSERT_TRUE(store::RobotPilots(*ts_).SaveRobotPilot(offline));
    auto devices = svc_.SubscribeDevices(svc_.DeviceSequence());
    ASSERT_TRUE(devices);
    devices_ = *devices;
    // Connecting sets off work of its own. It has to be over before Forget empties the recorders,
    // or its events would turn up in the first counts of a test.
    svc_.WaitBackgroundTasks();
    Forget();
  }
  void TearDown() override {
    // Runs even when an ASSERT in SetUp has ended it early, in which case devices_ was never
    // filled and its cancel function is empty; hence the check below.
    svc_.WaitBackgroundTasks();
    if (devices_.cancel) devices_.cancel();
  }

  // An execution stored directly at revision 1; robot r2 belongs to p2.
  store::RobotExecution Execution(const std::string& id, const std::string& status, const std::string& robot = "r1",
                                  const std::string& run_id = "") {
    store::RobotExecution exec;
    exec.id = id;
    exec.project_id = project_id_;
    exec.robot_id = robot;
    // Every robot other than "r1" is given to p2, so a test that names a third robot would still
    // get the pilot without a session.
    exec.pilot_instance_id = robot == "r1" ? "p1" : "p2";
    exec.run_id = run_id;
    exec.request_key = id;
    exec.status = status;
    // Expected revisions in the tests count saves from here: 2 after one guarded save, 3 after
    // two. A value still at 1 shows that no guarded change was written.
    exec.revision = 1;
    exec.created_at = exec.updated_at = clock_.Now();
    EXPECT_TRUE(store::RobotExecutions(*ts_).SaveRobotExecution(exec));
    return exec;
  }
  store::RobotExecution Stored(const std::string& id) {
    auto exec = store::RobotExecutions(*ts_).GetRobotExecution(id);
    EXPECT_TRUE(exec) << id;
    return exec ? *exec : store::RobotExecution{};
  }
  // The read is dereferenced unchecked, so the id must be that of a pilot already stored: p1 by
  // Connect, p2 by SetUp.
  store::RobotPilot Pilot(const std::string& id = "p1") { return *store::RobotPilots(*ts_).GetRobotPilot(id); }
  // Makes the pilot's robot busy with (or interrupted by) the execution.
  void BusyWith(const std::string& execution_id, const std::string& pilot = "p1", bool interrupted = false) {
    if (interrupted) {
      svc_.SetPilotInterrupted(execution_id, Pilot(pilot));
    } else {
      svc_.SetPilotExecution(execution_id, Pilot(pilot));
    }
    // The pilot change is preparation, not part of what a test measures, so its background work is
    // awaited and its traces dropped. Call this before the action under test, since it also
    // discards commands and events recorded earlier.
    svc_.WaitBackgroundTasks();
    Forget();
  }
  // Empties the event sink, the execution observer, the device events and p1's command queue. The
  // availability observer is not cleared, so a test that looks at it has to compare with a count
  // taken beforehand.
  void Forget() {
    sink_.Clear();
    observer_.Clear();
    (void)DeviceTypes();
    while (reg_.commands->TryReceive()) {
    }
  }
  // Reading consumes the events, so a second call returns just those that arrived since the first.
  std::vector<std::string> DeviceTypes() {
    std::vector<std::string> out;
    while (auto event = devices_.events->TryReceive()) out.push_back(event->type);
    return out;
  }
  // The commands queued for p1 since the last call, as "<type> <payload>".
  std::vector<std::string> Commands() {
    std::vector<std::string> out;
    while (auto c = reg_.commands->TryReceive()) out.push_back(c->type + " " + core::Marshal(c->payload));
    return out;
  }
  // Delivers the event on the calling thread as p1's. That lets the save hooks use it to slip a
  // change between another writer's read and its save.
  core::Status Send(const std::string& type, int64_t sequence, const core::Json& payload) {
    return svc_.HandlePilotEvent("p1", type, sequence, payload);
  }
  // Whether the robot's admission lock is free again.
  bool AdmissionFree(const std::string& robot = "r1") {
    // Stop holds this lock until it returns, so a failed TryLock after a stop would mean that some
    // return path kept it. The probe unlocks again, leaving the robot available to the next stop
    // in the same test.
    core::Mutex& admission = svc_.RobotAdmission(robot);
    if (!admission.TryLock()) return false;
    admission.Unlock();
    return true;
  }
  // Written with raw SQL so that a run can start in whatever status a test needs, ended ones
  // included. An empty robot_id gives a run without a robot. The conversation and the agent_id are
  // the same for each seeded run, even when robot_id is r2.
  void SeedRun(const std::string& id, const std::string& status, const std::string& robot_id = "r1") {
    auto s = ts_.Raw();
    auto r = s.Exec(
        "INSERT INTO run_sessions (id, project_id, chat_session_id, context_id, agent_id, status, revision, "
        "started_at, updated_at, task_id, workflow_id, kind, robot_id) "
        "VALUES (?, ?, 'conv-1', 'leader:conv-1', 'robot:r1', ?, 1, ?, ?, '', '', 'conversation', ?)",
        {id, project_id_, status, clock_.Now(), clock_.Now(), robot_id});
    ASSERT_TRUE(r) << r.error().Message();
  }
  std::string RunStatus(const std::string& id) {
    auto run = store::Runs(*ts_).GetRunSession(id);
    EXPECT_TRUE(run);
    return run ? run->status : "";
  }

  // The order of these members matters: they are built from top to bottom and destroyed in
  // reverse. The store needs the clock, the areas need the store, and the service refers to the
  // areas, the sink and the clock, so it must come after them. The observers stand before it too
  // and thus outlive it.
  core::FakeClock clock_;
  store::TestStore ts_ = store::OpenTestStore(clock_);
  RecordingEventSink sink_;
  RecordingExecutionObserver observer_;
  RecordingAvailabilityObserver availability_;
  TestStoreAreas areas_{*ts_};
  Service svc_{areas_.Areas(), sink_, clock_};
  PilotRegistration reg_;
  DeviceSubscription devices_;
  std::string project_id_;
};

// With the pilot online a stop is one guarded save, revision 1 to 2, followed by one command and
// one publication. The execution observer hears nothing, because Stop notifies it only when the
// command could not be sent.
TEST_F(ExecutionStops, AStopMarksTheExecutionStoppingAndAsksItsPilot) {
  Execution("e1", "running");
  BusyWith("e1");
  ExecutionResult stopped = svc_.Stop(core::Context::Background(), project_id_, "e1", "enough");
  ASSERT_FALSE(stopped.error) << stopped.error->Message();
  EXPECT_EQ(stopped.execution.status, "stopping");
  EXPECT_EQ(stopped.execution.revision, 2);
  EXPECT_EQ(Stored("e1").status, "stopping");
  EXPECT_EQ(Commands(), std::vector<std::string>{R"(execution.stop {"execution_id":"e1","reason":"enough"})"});
  ASSERT_EQ(sink_.Types(), std::vector<std::string>{"robot.execution.stopping"});
  EXPECT_EQ(core::Marshal(sink_.Events()[0].payload["event"]["payload"]), R"({"reason":"enough","status":"stopping"})");
  EXPECT_TRUE(observer_.Calls().empty());
  EXPECT_TRUE(AdmissionFree());

  // An interrupted execution still run by its online pilot is stopped again.
  Execution("e2", "interrupted");
  BusyWith("e2", "p1", /*interrupted=*/true);
  // An empty project id skips the project check. The stop is allowed because p1 is online and its
  // record names e2 as the current execution; StopRefusal demands both of an interrupted
  // execution.
  stopped = svc_.Stop(core::Context::Background(), "", "e2", "again");
  ASSERT_FALSE(stopped.error) << stopped.error->Message();
  EXPECT_EQ(Stored("e2").status, "stopping");
  EXPECT_EQ(Commands().size(), 1u);
}

TEST_F(ExecutionStops, AStopThatCannotReachThePilotInterruptsTheExecution) {
  Execution("e1", "running", "r2");
  ExecutionResult stopped = svc_.Stop(core::Context::Background(), project_id_, "e1", "enough");
  ASSERT_TRUE(stopped.error);
  EXPECT_TRUE(core::Is(*stopped.error, ErrPilotOffline)) << stopped.error->Message();
  auto stored = Stored("e1");
  EXPECT_EQ(stored.status, "interrupted");
  // Two saves: revision 2 records "stopping" before the command is tried, and revision 3 records
  // "interrupted" after sending has failed.
  EXPECT_EQ(stored.revision, 3);
  EXPECT_EQ(core::Marshal(stored.error), R"({"code":"PILOT_OFFLINE","message":"Pilot 当前不在线"})");
  EXPECT_EQ(stopped.execution.status, "interrupted");
  ASSERT_EQ(sink_.Types(), std::vector<std::string>{"robot.execution.stopping"});
  // The event type still says stopping, but its payload carries the status after the second save,
  // since Stop publishes only when the outcome of the command is known.
  EXPECT_EQ(sink_.Events()[0].payload["event"]["payload"]["status"], "interrupted");
  EXPECT_EQ(observer_.Calls(), std::vector<std::string>{R"(e1 robot.execution.interrupted {"reason":"enough"})"});
  EXPECT_EQ(Pilot("p2").current_execution_id, "");  // the pilot record is left alone
  EXPECT_TRUE(AdmissionFree("r2"));
}

TEST_F(ExecutionStops, RefusedStopsChangeNothing) {
  Execution("done", "completed");
  Execution("lost", "interrupted");           // p1 is not busy with it
  Execution("offline", "interrupted", "r2");  // p2 is, but has no session
  Execution("foreign", "running");
  // Makes p2's record name this execution, so the refusal comes from the online check. Without it
  // the case would end one step earlier with ErrExecutionNotActive, as "lost" does.
  BusyWith("offline", "p2", /*interrupted=*/true);
  struct Case {
    const char* name;
    std::string project_id;
    std::string id;
    const core::Error& want;
    // Refusals decided after the second read under the admission lock return the execution with
    // the error. An unknown id or a foreign project is refused before that, and the returned id is
    // empty.
    bool returns_execution;
  } cases[] = {
      {"completed", project_id_, "done", ErrExecutionNotActive, true},
      {"interrupted, not the pilot's work", project_id_, "lost", ErrExecutionNotActive, true},
      {"interrupted, pilot offline", project_id_, "offline", ErrPilotOffline, true},
      {"another project", "proj-other", "foreign", store::ErrNotFound, false},
      {"unknown", "", "nope", store::ErrNotFound, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecutionResult stopped = svc_.Stop(core::Context::Background(), c.project_id, c.id, "r");
    ASSERT_TRUE(stopped.error);
    EXPECT_TRUE(core::Is(*stopped.error, c.want)) << stopped.error->Message();
    EXPECT_EQ(stopped.execution.id, c.returns_execution ? c.id : "");
    // "nope" has no record, and Stored would itself report a failure for it.
    if (c.id != "nope") {
      EXPECT_EQ(Stored(c.id).revision, 1);
    }
  }
  EXPECT_EQ(ErrExecutionNotActive.Message(), "Robot Execution 当前不可停止");
  EXPECT_TRUE(Commands().empty());
  EXPECT_TRUE(sink_.Events().empty());
  EXPECT_TRUE(observer_.Calls().empty());
  EXPECT_TRUE(AdmissionFree("r1"));
  EXPECT_TRUE(AdmissionFree("r2"));
}

TEST_F(ExecutionStops, AStopRacingAPilotEventKeepsBothChanges) {
  // The pilot's event is saved between the stop's read and its save.
  Execution("e1", "running");
  int saves = 0;
  // The hook runs before each save attempt, so the counter lets the event in on the first one
  // only. The stop read revision 1 and the event stores 2, so the stop's save conflicts; it reads
  // again, keeps the progress of 0.5 and stores 3. An event on each attempt would conflict until
  // the attempts ran out. A failed ASSERT in here leaves the lambda, not the test.
  svc_.SetBeforeStopSaveForTesting([&](const std::string& id) {
    if (++saves == 1) {
      ASSERT_TRUE(Send("execution.progress", 1, Obj(R"({"execution_id":"e1","progress":0.5})"))) << id;
    }
  });
  ExecutionResult stopped = svc_.Stop(core::Context::Background(), "", "e1", "r");
  ASSERT_FALSE(stopped.error) << stopped.error->Message();
  EXPECT_EQ(saves, 2);
  auto exec = Stored("e1");
  EXPECT_EQ(exec.status, "stopping");
  EXPECT_EQ(exec.progress, std::optional<double>(0.5));
  EXPECT_EQ(exec.revision, 3);

  // The stop is saved between an event's read and its save.
  Execution("e2", "running");
  saves = 0;
  svc_.SetBeforeStopSaveForTesting(nullptr);
  svc_.SetBeforeEventSaveForTesting([&](const std::string& id) {
    if (++saves == 1) {
      ASSERT_FALSE(svc_.Stop(core::Context::Background(), "", id, "r").error);
    }
  });
  // The reverse order: the event is decided on revision 1, the stop stores 2, and the event is
  // applied anew and stored as 3. Its "running" must not undo the stop, so the status stays
  // "stopping" while the progress of 0.7 is still taken over.
  ASSERT_TRUE(Send("execution.progress", 1, Obj(R"({"execution_id":"e2","skill_status":"running","progress":0.7})")));
  exec = Stored("e2");
  EXPECT_EQ(exec.status, "stopping");
  EXPECT_EQ(exec.progress, std::optional<double>(0.7));
  EXPECT_EQ(exec.revision, 3);

  // An event that ends the execution first turns the stop into a refusal
  // that changes nothing more.
  Execution("e3", "running");
  svc_.SetBeforeEventSaveForTesting(nullptr);
  saves = 0;
  // The first attempt passes StopRefusal because e3 is still running, then loses to the terminal
  // event. The second attempt reads "completed" and refuses, so revision 2 is the event's save and
  // no command goes out.
  svc_.SetBeforeStopSaveForTesting([&](const std::string&) {
    if (++saves == 1) {
      ASSERT_TRUE(Send("execution.terminal", 1, Obj(R"({"execution_id":"e3","status":"completed"})")));
    }
  });
  // Drops the commands and events of e1 and e2; otherwise the checks below that no command was
  // sent for e3 and that only its terminal event was published could not hold.
  Forget();
  stopped = svc_.Stop(core::Context::Background(), "", "e3", "r");
  ASSERT_TRUE(stopped.error);
  EXPECT_TRUE(core::Is(*stopped.error, ErrExecutionNotActive));
  EXPECT_EQ(stopped.execution.status, "completed");
  EXPECT_EQ(Stored("e3").revision, 2);
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(sink_.Types(), std::vector<std::string>{"execution.terminal"});
  EXPECT_TRUE(AdmissionFree());
}

TEST_F(ExecutionStops, StopAndWaitWaitsForTheEndAndItsEvidence) {
  struct Case {
    const char* name;
    const char* terminal;
    // Null means that the wait ends without an error. Only "stopped" without evidence and
    // "interrupted" are turned into errors, so "failed" passes as an ordinary end. The text "yes"
    // is no evidence, because SafelyStopped accepts only the boolean true.
    const core::Error* want;
  } cases[] = {
      {"stopped safely", R"({"execution_id":"e","status":"stopped","result":{"safe":true}})", nullptr},
      {"stopped without evidence", R"({"execution_id":"e","status":"stopped","result":{"safe":"yes"}})",
       &ErrNoSafeStopEvidence},
      {"interrupted", R"({"execution_id":"e","status":"interrupted"})", &ErrPhysicalStateUnknown},
      {"failed", R"({"execution_id":"e","status":"failed"})", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "e" + std::to_string(++n);
    Execution(id, "running");
    core::Json terminal = Obj(c.terminal);
    // The "e" in the case text is a placeholder; each case runs on an execution of its own, e1 to
    // e4.
    terminal["execution_id"] = id;
    ExecutionResult waited;
    // StopAndWait blocks until the execution ends, so it needs its own thread while this one plays
    // the pilot. The result may be read only after the join.
    std::thread waiter([&] { waited = svc_.StopAndWait(core::Context::Background(), project_id_, id, "r"); });
    // The stop command is queued once the execution is "stopping".
    auto command = reg_.commands->Receive(core::Context::Background());
    ASSERT_TRUE(command);
    EXPECT_EQ(command->type, "execution.stop");
    // The event may arrive before the waiter has begun to wait. AwaitExecution notes the change
    // count before it reads, so it either reads the ended status or is woken by the change.
    ASSERT_TRUE(Send("execution.terminal", 1, terminal));
    waiter.join();
    EXPECT_EQ(waited.execution.status, terminal["status"].get<std::string>());
    if (c.want == nullptr) {
      EXPECT_FALSE(waited.error) << waited.error->Message();
    } else {
      ASSERT_TRUE(waited.error);
      EXPECT_TRUE(core::Is(*waited.error, *c.want)) << waited.error->Message();
    }
  }
  EXPECT_EQ(ErrNoSafeStopEvidence.Message(), "Robot Execution 没有安全停止证据");
  EXPECT_EQ(ErrPhysicalStateUnknown.Message(), "Robot Execution 物理状态未知");

  // Already ended: no error, no wait.
  Execution("done", "completed");
  // Stop refuses this one with ErrExecutionNotActive. StopAndWait turns that into success because
  // the execution was read and its status is not "interrupted", whose physical state would still
  // be open.
  ExecutionResult done = svc_.StopAndWait(core::Context::Background(), "", "done", "r");
  EXPECT_FALSE(done.error);
  EXPECT_EQ(done.execution.status, "completed");

  // The caller giving up ends the wait with its error.
  Execution("slow", "running");
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  ExecutionResult abandoned;
  // The init-capture gives the lambda a context of its own, since C++17 does not let a lambda
  // capture a structured binding.
  std::thread waiter([&, ctx = ctx] { abandoned = svc_.StopAndWait(ctx, "", "slow", "r"); });
  ASSERT_TRUE(reg_.commands->Receive(core::Context::Background()));
  // Cancelled only after the stop command has been received, so the stop is already stored and the
  // execution last read must be "stopping".
  cancel();
  waiter.join();
  ASSERT_TRUE(abandoned.error);
  EXPECT_TRUE(core::Is(*abandoned.error, core::ErrCanceled)) << abandoned.error->Message();
  EXPECT_EQ(abandoned.execution.status, "stopping");
}

TEST_F(ExecutionStops, AnOperatorConfirmsAStopOnce) {
  auto exec = Execution("e1", "interrupted");
  exec.error = Obj(R"({"code":"PILOT_OFFLINE","message":"gone"})");
  // A plain save at the same revision 1, only to add the error that should come back as
  // "pre_stop_error". The confirmation is therefore still the save that gives revision 2.
  ASSERT_TRUE(store::RobotExecutions(*ts_).SaveRobotExecution(exec));
  BusyWith("e1", "p1", /*interrupted=*/true);
  // The blanks around the id, the user and the reason check the trimming: the execution is found
  // as "e1", and the evidence holds "u1" and "safe now".
  store::RobotExecution expected = Expected(" e1 ", project_id_, "r1");
  ExecutionResult confirmed = svc_.ConfirmOperatorStop(core::Context::Background(), expected, " u1 ", " safe now ");
  ASSERT_FALSE(confirmed.error) << confirmed.error->Message();
  auto stored = Stored("e1");
  EXPECT_EQ(stored.status, "stopped");
  EXPECT_EQ(stored.revision, 2);
  EXPECT_TRUE(stored.error.is_null() || stored.error.empty());
  const std::string confirmed_at = clock_.Now().FormatRFC3339Nano();
  // The text is compared whole, so the order of the keys counts too: it is the order in which the
  // evidence is built, with "pre_stop_error" added last. The time matches only as long as the fake
  // clock has not moved since the call.
  EXPECT_EQ(
      core::Marshal(stored.result),
      R"({"safe":true,"hold_confirmed":true,"confirmation_source":"operator","confirmed_by":"u1","confirmed_at":")" +
          confirmed_at +
          R"(","confirmation_reason":"safe now","pre_stop_error":{"code":"PILOT_OFFLINE","message":"gone"}})");
  EXPECT_TRUE(SafelyStopped(stored));
  EXPECT_EQ(Pilot().current_execution_id, "");
  EXPECT_EQ(Pilot().robot_status, "idle");
  ASSERT_EQ(observer_.Changes().size(), 1u);
  EXPECT_EQ(observer_.Changes()[0].event_type, "robot.execution.stop_confirmed_by_operator");
  auto types = sink_.Types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "robot.execution.stop_confirmed_by_operator"), 1);

  // Again: nothing is written or told.
  Forget();
  // A different user and reason show that the first evidence wins. A stop already confirmed by an
  // operator is kept as it is and reported as success, before anything is published or notified.
  confirmed = svc_.ConfirmOperatorStop(core::Context::Background(), expected, "u2", "again");
  ASSERT_FALSE(confirmed.error);
  EXPECT_EQ(confirmed.execution.revision, 2);
  EXPECT_EQ(Stored("e1").result["confirmed_by"], "u1");
  EXPECT_TRUE(sink_.Events().empty());
  EXPECT_TRUE(observer_.Calls().empty());
}

TEST_F(ExecutionStops, AnOperatorConfirmsAnExecutionTheStoreDoesNotKnow) {
  store::RobotExecution expected = Expected("e9", project_id_, "r1");
  expected.pilot_instance_id = "p1";
  expected.skill_name = "s";
  // No record is found, so the expected execution itself is stored as the confirmed stop. It
  // starts at revision 1, takes its request key from the prefix and the id, and keeps given fields
  // such as the skill name. It had no error, hence no "pre_stop_error".
  ExecutionResult confirmed = svc_.ConfirmOperatorStop(core::Context::Background(), expected, "u1", "checked");
  ASSERT_FALSE(confirmed.error) << confirmed.error->Message();
  auto stored = Stored("e9");
  EXPECT_EQ(stored.status, "stopped");
  EXPECT_EQ(stored.request_key, "operator-confirm-stop:e9");
  EXPECT_EQ(stored.revision, 1);
  EXPECT_EQ(stored.skill_name, "s");
  EXPECT_FALSE(stored.result.contains("pre_stop_error"));
  // Exactly one event: p1 is not busy with e9, so ReleaseRobotOf returns without touching the
  // pilot.
  EXPECT_EQ(sink_.Types(), std::vector<std::string>{"robot.execution.stop_confirmed_by_operator"});
}

TEST_F(ExecutionStops, RefusedOperatorConfirmationsChangeNothing) {
  Execution("running", "running");
  Execution("completed", "completed");
  // "failed" is a status an operator may confirm, so the refusals for this execution come from the
  // arguments alone: blank ones give ErrInvalidState before the store is read, and a robot or run
  // that differs from the stored one gives ErrNotFound.
  Execution("mine", "failed");
  struct Case {
    const char* name;
    store::RobotExecution expected;
    std::string user;
    const core::Error& want;
  } cases[] = {
      {"running", Expected("running", project_id_, "r1"), "u1", store::ErrInvalidState},
      {"completed", Expected("completed", project_id_, "r1"), "u1", store::ErrInvalidState},
      {"blank user", Expected("mine", project_id_, "r1"), " ", store::ErrInvalidState},
      {"blank robot", Expected("mine", project_id_, ""), "u1", store::ErrInvalidState},
      {"another robot", Expected("mine", project_id_, "r2"), "u1", store::ErrNotFound},
      {"another run", Expected("mine", project_id_, "r1", "run-x"), "u1", store::ErrNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecutionResult confirmed = svc_.ConfirmOperatorStop(core::Context::Background(), c.expected, c.user, "why");
    ASSERT_TRUE(confirmed.error);
    EXPECT_TRUE(core::Is(*confirmed.error, c.want)) << confirmed.error->Message();
  }
  for (const char* id : {"running", "completed", "mine"}) EXPECT_EQ(Stored(id).revision, 1) << id;
  EXPECT_TRUE(sink_.Events().empty());
}

TEST_F(ExecutionStops, ConfirmationErrorsOfTheObserverComeAfterTheChange) {
  Execution("e1", "stopping");
  Execution("e2", "running");
  // Both confirmations save and publish before they notify, so the observer's error is returned
  // although the stop stands. A caller must not take this error to mean that nothing changed.
  observer_.SetError("observer down");
  store::RobotExecution expected = Expected("e1", project_id_, "r1");
  ExecutionResult confirmed = svc_.ConfirmOperatorStop(core::Context::Background(), expected, "u1", "ok");
  ASSERT_TRUE(confirmed.error);
  EXPECT_EQ(confirmed.error->Message(), "observer down");
  EXPECT_EQ(confirmed.execution.status, "stopped");
  EXPECT_EQ(Stored("e1").status, "stopped");
  // e2 is still running, a status that ConfirmOperatorStop would refuse; the simulation hold
  // accepts active executions as well as interrupted ones.
  auto held = svc_.ConfirmManagedSimulationHold(core::Context::Background(), project_id_, "r1", "e2", "scene");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().Message(), "observer down");
  EXPECT_EQ(Stored("e2").status, "stopped");
}

TEST_F(ExecutionStops, AManagedSimulationHoldEndsAnActiveExecution) {
  auto exec = Execution("e1", "running");
  exec.error = Obj(R"({"code":"E"})");
  ASSERT_TRUE(store::RobotExecutions(*ts_).SaveRobotExecution(exec));
  BusyWith("e1");
  ASSERT_TRUE(svc_.ConfirmManagedSimulationHold(core::Context::Background(), project_id_, "r1", "e1", "scene stop"));
  auto stored = Stored("e1");
  EXPECT_EQ(stored.status, "stopped");
  EXPECT_EQ(stored.revision, 2);
  EXPECT_EQ(core::Marshal(stored.result),
            R"({"safe":true,"hold_confirmed":true,"managed_simulation":true,"reason":"scene stop",)"
            R"("pre_stop_error":{"code":"E"}})");
  EXPECT_EQ(Pilot().current_execution_id, "");
  EXPECT_EQ(observer_.Calls().size(), 1u);
  EXPECT_EQ(sink_.Types().back(), "robot.execution.stopped");

  // Nothing to do, or not this robot's.
  Execution("done", "completed");
  Forget();
  EXPECT_TRUE(svc_.ConfirmManagedSimulationHold(core::Context::Background(), project_id_, "r1", "  ", "x"));
  EXPECT_TRUE(svc_.ConfirmManagedSimulationHold(core::Context::Background(), project_id_, "r1", "done", "x"));
  // The project and robot are compared before the status. The same ended execution is therefore a
  // silent success for r1 and ErrNotFound for r2.
  auto foreign = svc_.ConfirmManagedSimulationHold(core::Context::Background(), project_id_, "r2", "done", "x");
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(core::Is(foreign.error(), store::ErrNotFound));
  EXPECT_EQ(Stored("done").revision, 1);
  EXPECT_TRUE(sink_.Events().empty());
}

TEST_F(ExecutionStops, AnAgentReplyGoesToThePilotUnchanged) {
  Execution("e1", "waiting_agent");
  Execution("e2", "waiting_agent", "r2");
  ASSERT_TRUE(svc_.ReplyAgentRequest("e1", Obj(R"({"decision":"go","n":[1]})")));
  // The payload is forwarded as given, without an execution id being added. The stored execution
  // serves only to find the pilot, so its revision stays at 1.
  EXPECT_EQ(Commands(), std::vector<std::string>{R"(agent.reply {"decision":"go","n":[1]})"});
  auto offline = svc_.ReplyAgentRequest("e2", Obj("{}"));
  ASSERT_FALSE(offline);
  EXPECT_TRUE(core::Is(offline.error(), ErrPilotOffline));
  auto unknown = svc_.ReplyAgentRequest("nope", Obj("{}"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(core::Is(unknown.error(), store::ErrNotFound));
  EXPECT_EQ(Stored("e1").revision, 1);
}

TEST_F(ExecutionStops, WaitingForADirectExecution) {
  SeedRun("run-1", "running");
  auto exec = Execution("e1", "running", "r1", "run-1");
  // It returns once the skill waits for its agent.
  ExecutionResult waited;
  std::thread waiter([&] { waited = svc_.WaitDirectExecution(core::Context::Background(), exec); });
  ASSERT_TRUE(Send("agent.requested", 1, Obj(R"({"execution_id":"e1"})")));
  waiter.join();
  ASSERT_FALSE(waited.error);
  EXPECT_EQ(waited.execution.status, "waiting_agent");

  // Its caller giving up stops the execution and cancels the run.
  ASSERT_TRUE(Send("agent.resolved", 2, Obj(R"({"execution_id":"e1"})")));
  Forget();
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // Cancelled before the call, so the wait gives up at once and needs no second thread. The
  // resolved event above has set the execution back to "running", which leaves something to stop.
  cancel();
  waited = svc_.WaitDirectExecution(ctx, exec);
  ASSERT_TRUE(waited.error);
  EXPECT_TRUE(core::Is(*waited.error, core::ErrCanceled));
  EXPECT_EQ(Stored("e1").status, "stopping");
  EXPECT_EQ(Commands(),
            std::vector<std::string>{R"(execution.stop {"execution_id":"e1","reason":"conversation_run_ended"})"});
  EXPECT_EQ(RunStatus("run-1"), "cancelling");
}

TEST_F(ExecutionStops, FinishingADirectRun) {
  SeedRun("run-live", "running");
  Execution("live", "running", "r1", "run-live");
  // The run is still running, so finishing it is refused and its execution goes on without a stop
  // command.
  auto refused = svc_.FinishDirectRun(core::Context::Background(), "run-live");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::Is(refused.error(), store::ErrInvalidState));
  EXPECT_EQ(Stored("live").status, "running");
  EXPECT_TRUE(Commands().empty());

  // Ended executions only: the robot is announced and nothing stopped.
  SeedRun("run-done", "completed");
  Execution("ended", "completed", "r1", "run-done");
  // Forget leaves the availability notices in place, so the one expected below is counted from
  // here.
  const size_t notices = availability_.Robots().size();
  ASSERT_TRUE(svc_.FinishDirectRun(core::Context::Background(), "run-done"));
  svc_.WaitBackgroundTasks();
  EXPECT_EQ(DeviceTypes(), std::vector<std::string>{"robot.run.finished"});
  ASSERT_EQ(availability_.Robots().size(), notices + 1);
  EXPECT_EQ(availability_.Robots().back(), "r1");
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(RunStatus("run-done"), "completed");

  // A run without a robot needs nothing.
  SeedRun("run-empty", "failed", "");
  ASSERT_TRUE(svc_.FinishDirectRun(core::Context::Background(), "run-empty"));
  EXPECT_TRUE(DeviceTypes().empty());
}

TEST_F(ExecutionStops, AFinishedRunsExecutionsAreStoppedAndEveryFailureKept) {
  SeedRun("run-1", "cancelled", "r2");
  Execution("a", "running", "r2", "run-1");
  Execution("b", "interrupted", "r2", "run-1");
  Execution("c", "completed", "r2", "run-1");
  // Without this the refusal for "b" would be ErrExecutionNotActive, because p2's record would not
  // name it.
  BusyWith("b", "p2", /*interrupted=*/true);
  auto finished = svc_.FinishDirectRun(core::Context::Background(), "run-1");
  ASSERT_FALSE(finished);
  EXPECT_TRUE(core::Is(finished.error(), ErrPilotOffline));
  // One line for each failed stop. "a" is active, so its stop is recorded and then ends as
  // "interrupted" when p2 cannot be told; "b" is refused before any save and keeps revision 1. "c"
  // had completed and adds no error.
  EXPECT_EQ(finished.error().Message(), "Pilot 当前不在线\nPilot 当前不在线");
  EXPECT_EQ(Stored("a").status, "interrupted");  // the stop could not reach p2
  EXPECT_EQ(Stored("b").revision, 1);
  EXPECT_EQ(Stored("c").revision, 1);
  EXPECT_TRUE(AdmissionFree("r2"));

  // StopDirectRun of a running run stops its execution with the run's
  // reason and cancels the run; ended executions are left alone.
  SeedRun("run-2", "running");
  Execution("d", "starting", "r1", "run-2");
  Execution("e", "failed", "r1", "run-2");
  ASSERT_TRUE(svc_.StopDirectRun(core::Context::Background(), "run-2"));
  EXPECT_EQ(RunStatus("run-2"), "cancelling");
  EXPECT_EQ(Stored("d").status, "stopping");
  EXPECT_EQ(Stored("e").revision, 1);
  EXPECT_EQ(Commands(),
            std::vector<std::string>{R"(execution.stop {"execution_id":"d","reason":"conversation_run_ended"})"});
}

}  // namespace
}  // namespace talveron::robot
