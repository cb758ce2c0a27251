// Pilot events about executions and skills, handled in-process: the status
// machine, the journal, the pilot marks, publication and the observers.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/robot/execution_status.h"
#include "internal/robot/robot_testing.h"
#include "internal/robot/service.h"
#include "internal/robot/store_areas_testing.h"
#include "internal/store/errors.h"
#include "internal/store/robot_executions.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/sql_testing.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::robot {
namespace {

// Runs a Service with pilot p1 connected for robot r1 over a test store, feeds it pilot events by
// direct call and compares what comes out: the stored execution, its journal, the event sink, the
// device subscription and the observers. A typical test writes an execution straight to the store,
// calls Forget to drop what the preparation caused, sends events and then reads those outputs.
// Availability calls arrive from background tasks and are not dropped by Forget, so tests that
// check them wait first and count from a baseline. The last test stands apart and checks the
// copying of JSON objects without the fixture.
core::Json J(const char* text) { return *core::Parse(text); }

// Members are built in the order they are declared and destroyed in reverse. The service is built
// from the areas, sink, clock and log capture, so these must stay above it; moving one below would
// hand the service something not yet constructed.
class ExecutionEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both kinds of observer are in place before the pilot connects, so the service never handles
    // a connection or an event here without them.
    svc_.SetExecutionObservers({&observer_});
    svc_.SetAvailabilityObserver(&availability_);
    auto reg = svc_.Connect(ReadyPilot("p1", "r1"));
    ASSERT_TRUE(reg) << reg.error().Message();
    reg_ = *reg;
    // Subscribes from the sequence reached after the connect, so the subscription is about what
    // the tests themselves cause.
    auto devices = svc_.SubscribeDevices(svc_.DeviceSequence());
    ASSERT_TRUE(devices);
    devices_ = *devices;
    // Work started by the connect must be over before a test takes its baseline of availability
    // calls, or a late call would be counted as the test's own.
    svc_.WaitBackgroundTasks();
  }
  void TearDown() override {
    svc_.WaitBackgroundTasks();
    // TearDown runs even when a failed assertion has left SetUp early; the subscription is then
    // still empty and has nothing to cancel.
    if (devices_.cancel) devices_.cancel();
  }

  // An execution of pilot, stored directly at revision 1.
  store::RobotExecution Execution(const std::string& id, const std::string& status, const std::string& pilot = "p1") {
    // Project and robot are fixed, so an execution given to another pilot still names robot r1 and
    // differs in its owner alone.
    store::RobotExecution exec = ExecutionUnderWay(id, status, "proj-1", "r1", pilot, clock_.Now());
    EXPECT_TRUE(store::RobotExecutions(*ts_).SaveRobotExecution(exec));
    return exec;
  }
  store::RobotExecution Stored(const std::string& id) {
    auto exec = store::RobotExecutions(*ts_).GetRobotExecution(id);
    EXPECT_TRUE(exec) << id;
    // ASSERT macros need a function that returns void, so a missing execution is reported by
    // EXPECT and an empty record is returned. The comparisons that follow then fail too instead of
    // dereferencing an error.
    return exec ? *exec : store::RobotExecution{};
  }
  std::vector<store::RobotExecutionEvent> Journal(const std::string& id) {
    auto events = store::RobotExecutions(*ts_).ListRobotExecutionEvents(id, 0, 1000);
    EXPECT_TRUE(events);
    return events ? *events : std::vector<store::RobotExecutionEvent>{};
  }
  store::RobotPilot Pilot() { return *store::RobotPilots(*ts_).GetRobotPilot("p1"); }
  // Makes the robot busy with the execution (empty: idle) and forgets the
  // events of doing so.
  void BusyWith(const std::string& execution_id) {
    // Starts from the pilot record as stored at this moment, so earlier changes to it are kept.
    svc_.SetPilotExecution(execution_id, Pilot());
    // Marking the robot can set off availability calls in the background; waiting keeps them out
    // of the baseline a test takes next.
    svc_.WaitBackgroundTasks();
    Forget();
  }
  // Leaves the availability calls and the captured log alone. A test that checks availability has
  // to remember the number of calls beforehand.
  void Forget() {
    sink_.Clear();
    observer_.Clear();
    (void)DeviceTypes();
  }
  // The device events since the last call.
  std::vector<std::string> DeviceTypes() {
    std::vector<std::string> out;
    while (auto event = devices_.events->TryReceive()) out.push_back(event->type);
    return out;
  }
  // Sends as p1 whatever the payload says, so an execution owned by p2 is foreign to the sender. A
  // sequence of zero or below means that the event has no number and the journal picks one.
  core::Status Send(const std::string& type, int64_t sequence, const core::Json& payload) {
    return svc_.HandlePilotEvent("p1", type, sequence, payload);
  }

  // No test here moves the clock, which is why stored times can be compared with Now() for
  // equality.
  core::FakeClock clock_;
  store::TestStore ts_ = store::OpenTestStore(clock_);
  RecordingEventSink sink_;
  RecordingExecutionObserver observer_;
  RecordingAvailabilityObserver availability_;
  TestStoreAreas areas_{*ts_};
  // Shared with the service's logger, so a test can search the records after the service has
  // written them.
  std::shared_ptr<store::CaptureWriter> capture_ = std::make_shared<store::CaptureWriter>();
  Service svc_{areas_.Areas(), sink_, clock_, log::Logger::New(log::Level::kInfo, capture_)};
  PilotRegistration reg_;
  DeviceSubscription devices_;
};

// Holds the rules by which an event changes an execution. Where a case's payload says nothing of a
// field, the expected value is the one the stored execution began with: stage "grip", progress
// 0.2, result {"r":0} and error code E0.
TEST_F(ExecutionEvents, TheStatusMachineOfPilotEvents) {
  struct Case {
    const char* name;
    const char* from;
    const char* type;
    const char* payload;  // without "execution_id"
    const char* status;
    const char* stage;
    double progress;
    const char* result;
    const char* error;  // "null" when cleared
  };
  // A stopping execution is not put back to running or waiting, though its progress still moves.
  // An ended one is not revived, but a later end replaces it. Being completed forces progress to 1
  // and clears the error, even when the event itself brings no status, as in "agent requested
  // after the end". An empty skill_status gives way to status, while an empty stage is a value and
  // clears the stage. Fields of the wrong JSON type count as absent: progress "0.9" leaves 0.2. A
  // stop_outcome becomes the result for skill.stop.finalized, where it beats result, but not for
  // execution.terminal.
  const std::vector<Case> cases = {
      {"started", "queued", "skill.started", R"({"skill_status":"running"})", "running", "grip", 0.2, R"({"r":0})",
       R"({"code":"E0"})"},
      {"agent requested", "running", "agent.requested", "{}", "waiting_agent", "grip", 0.2, R"({"r":0})",
       R"({"code":"E0"})"},
      {"agent resolved", "waiting_agent", "agent.resolved", "{}", "running", "grip", 0.2, R"({"r":0})",
       R"({"code":"E0"})"},
      {"agent requested after the end", "completed", "agent.requested", "{}", "completed", "grip", 1, R"({"r":0})",
       "null"},
      {"running while stopping", "stopping", "execution.progress", R"({"skill_status":"running","progress":0.5})",
       "stopping", "grip", 0.5, R"({"r":0})", R"({"code":"E0"})"},
      {"agent requested while stopping", "stopping", "agent.requested", "{}", "stopping", "grip", 0.2, R"({"r":0})",
       R"({"code":"E0"})"},
      {"completed while stopping", "stopping", "execution.terminal", R"({"status":"completed","result":{"ok":true}})",
       "completed", "grip", 1, R"({"ok":true})", "null"},
      {"completed after an interruption", "interrupted", "execution.terminal", R"({"skill_status":"completed"})",
       "completed", "grip", 1, R"({"r":0})", "null"},
      {"an end replaces an end", "failed", "execution.terminal", R"({"status":"stopped"})", "stopped", "grip", 0.2,
       R"({"r":0})", R"({"code":"E0"})"},
      {"no revival", "interrupted", "skill.started", R"({"skill_status":"running"})", "interrupted", "grip", 0.2,
       R"({"r":0})", R"({"code":"E0"})"},
      {"lifecycle without status", "running", "execution.progress",
       R"({"stage":"","progress":0.7,"result":{"a":1},"error":{"code":"X"}})", "running", "", 0.7, R"({"a":1})",
       R"({"code":"X"})"},
      {"other events change stage and progress only", "running", "skill.log",
       R"({"stage":"lift","progress":1,"result":{"a":1},"error":{"code":"X"},"skill_status":"failed"})", "running",
       "lift", 1, R"({"r":0})", R"({"code":"E0"})"},
      {"empty skill_status", "running", "execution.terminal",
       R"({"skill_status":"","status":"failed","error":{"code":"F"}})", "failed", "grip", 0.2, R"({"r":0})",
       R"({"code":"F"})"},
      {"values of another type are absent", "running", "execution.terminal",
       R"({"skill_status":5,"status":"failed","stage":3,"progress":"0.9","result":[1],"error":"bad"})", "failed",
       "grip", 0.2, R"({"r":0})", R"({"code":"E0"})"},
      {"stop outcome", "stopping", "skill.stop.finalized",
       R"({"status":"stopped","result":{"a":1},"stop_outcome":{"held":true}})", "stopped", "grip", 0.2,
       R"({"held":true})", R"({"code":"E0"})"},
      {"stop outcome of another event", "stopping", "execution.terminal",
       R"({"status":"stopped","stop_outcome":{"held":true}})", "stopped", "grip", 0.2, R"({"r":0})",
       R"({"code":"E0"})"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case has an execution of its own, so its journal starts empty and its revision at 1.
    const std::string id = "e" + std::to_string(i);
    Execution(id, c.from);
    Forget();
    core::Json payload = J(c.payload);
    // Added here so that the table need not repeat it. The same payload object is later compared
    // with the journal entry.
    payload["execution_id"] = id;
    ASSERT_TRUE(Send(c.type, 0, payload));

    auto exec = Stored(id);
    EXPECT_EQ(exec.status, c.status);
    EXPECT_EQ(exec.stage, c.stage);
    EXPECT_EQ(exec.progress, std::optional<double>(c.progress));
    EXPECT_EQ(core::Marshal(exec.result), c.result);
    EXPECT_EQ(core::Marshal(exec.error), c.error);
    // One event is one save: the revision goes from 1 to 2 even where the event left the status as
    // it was.
    EXPECT_EQ(exec.revision, 2);
    EXPECT_EQ(exec.updated_at, clock_.Now());

    auto journal = Journal(id);
    // Fatal, because the lines below index the first entry.
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].sequence, 1);
    EXPECT_EQ(journal[0].type, c.type);
    // The journal keeps the payload as the pilot sent it; the position is stored beside it, not
    // inside.
    EXPECT_EQ(journal[0].payload, payload);

    // Subscribers and observers get a copy with the assigned position added. The event was sent
    // with 0 and took position 1 in an empty journal.
    core::Json published = payload;
    published["sequence"] = 1;
    ASSERT_EQ(sink_.Types(), std::vector<std::string>{c.type});
    const auto event = sink_.Events()[0];
    EXPECT_EQ(event.resource_type, "robot_execution");
    EXPECT_EQ(event.resource_id, id);
    EXPECT_EQ(event.revision, 2);
    // The event carries the execution as it stands after the save, so a subscriber needs no second
    // read.
    EXPECT_EQ(event.payload["execution"], store::ToJson(exec));
    EXPECT_EQ(event.payload["event"]["payload"], published);
    EXPECT_EQ(event.payload["event"]["sequence"], 1);
    // The robot is busy with nothing, so no pilot mark precedes it.
    EXPECT_EQ(DeviceTypes(), std::vector<std::string>{c.type});
    EXPECT_EQ(observer_.Calls(), std::vector<std::string>{id + " " + c.type + " " + core::Marshal(published)});
  }
}

TEST_F(ExecutionEvents, AnEndedExecutionFreesOrInterruptsOnlyTheRobotBusyWithIt) {
  struct Case {
    const char* name;
    const char* payload;
    const char* current;  // the robot's execution before the event
    const char* robot_status;
    const char* current_after;
    std::vector<std::string> device_types;
    std::vector<std::string> available;
  };
  // What happens to the robot depends on the execution's new status and on whether the robot is
  // busy with that very execution. Completed frees it, clears the current execution and reports r1
  // available. Interrupted keeps e1 on the robot and reports nothing. With e2 current, the end of
  // e1 leaves the robot alone. The last case shows that the status decides and not the event type:
  // execution.terminal with "running" frees nothing. Where the robot is marked, its device event
  // comes before the execution's.
  const std::vector<Case> cases = {
      {"completed", R"({"status":"completed"})", "e1", "idle", "", {"robot.idle", "execution.terminal"}, {"r1"}},
      {"interrupted",
       R"({"status":"interrupted"})",
       "e1",
       "interrupted",
       "e1",
       {"robot.interrupted", "execution.terminal"},
       {}},
      {"late end of an older execution", R"({"status":"failed"})", "e2", "busy", "e2", {"execution.terminal"}, {}},
      {"still running", R"({"status":"running"})", "e1", "busy", "e1", {"execution.terminal"}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts e1 back to running for each round, as the round before may have ended it.
    Execution("e1", "running");
    BusyWith(c.current);
    // Only the calls beyond this count belong to the event under test.
    const size_t notified = availability_.Robots().size();
    core::Json payload = J(c.payload);
    payload["execution_id"] = "e1";
    // The rounds share e1, so each event gets a fresh number; a reused one would be taken for a
    // repeat of the previous round's event and not applied.
    ASSERT_TRUE(Send("execution.terminal", ++n, payload));
    // The availability call is made in the background, and without the wait the comparison below
    // could run before it.
    svc_.WaitBackgroundTasks();
    auto pilot = Pilot();
    EXPECT_EQ(pilot.robot_status, c.robot_status);
    EXPECT_EQ(pilot.current_execution_id, c.current_after);
    EXPECT_EQ(DeviceTypes(), c.device_types);
    auto robots = availability_.Robots();
    EXPECT_EQ(std::vector<std::string>(robots.begin() + notified, robots.end()), c.available);
  }
}

TEST_F(ExecutionEvents, RefusedEventsLeaveNoTrace) {
  Execution("e1", "running");
  Execution("e2", "running", "p2");
  Forget();
  struct Case {
    const char* name;
    core::Json payload;
    const char* message;  // empty: the store's not-found error
  };
  // The first four cases have no usable execution_id and share one message that names the event
  // type. The case of the other pilot carries a status of "failed", so that a change made before
  // the ownership check would show in e2.
  const std::vector<Case> cases = {
      {"no payload", nullptr, "Pilot 事件 foo 缺少 execution_id"},
      {"no id", core::Json::object(), "Pilot 事件 foo 缺少 execution_id"},
      {"empty id", J(R"({"execution_id":""})"), "Pilot 事件 foo 缺少 execution_id"},
      {"id of another type", J(R"({"execution_id":1})"), "Pilot 事件 foo 缺少 execution_id"},
      {"another pilot's execution", J(R"({"execution_id":"e2","status":"failed"})"), "Execution 不属于当前 Pilot"},
      {"unknown execution", J(R"({"execution_id":"e9"})"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handled = Send("foo", 3, c.payload);
    ASSERT_FALSE(handled);
    // Tests the first character: an empty message means that the error is recognised by identity
    // instead of by its text.
    if (*c.message) {
      EXPECT_EQ(handled.error().Message(), c.message);
    } else {
      EXPECT_TRUE(core::Is(handled.error(), store::ErrNotFound)) << handled.error().Message();
    }
  }
  EXPECT_TRUE(Journal("e1").empty());
  EXPECT_TRUE(Journal("e2").empty());
  // Still the revision it was stored with, so the refused "failed" was not saved.
  EXPECT_EQ(Stored("e2").revision, 1);
  EXPECT_TRUE(sink_.Events().empty());
  EXPECT_TRUE(DeviceTypes().empty());
  EXPECT_TRUE(observer_.Calls().empty());
}

TEST_F(ExecutionEvents, UnnumberedEventsTakeTheNextJournalPositionAndTheirOwnTime) {
  Execution("e1", "running");
  Forget();
  // An offset time is stored in UTC: 08:00:00.25 at +02:00 becomes 06:00:00.25Z, with the fraction
  // kept.
  ASSERT_TRUE(Send("skill.log", 0, J(R"({"execution_id":"e1","occurred_at":"2026-12-16T08:00:00.25+02:00"})")));
  // A time that can't be parsed does not refuse the event; the clock's time is used instead.
  ASSERT_TRUE(Send("skill.log", 7, J(R"({"execution_id":"e1","occurred_at":"yesterday"})")));
  // A negative number counts as none. The next position follows the highest one in the journal, so
  // this third event gets 8 after 7, not 3.
  ASSERT_TRUE(Send("skill.log", -1, J(R"({"execution_id":"e1"})")));
  auto journal = Journal("e1");
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].sequence, 1);
  EXPECT_EQ(journal[0].created_at.FormatRFC3339Nano(), "2026-12-16T06:00:00.25Z");
  EXPECT_EQ(journal[1].sequence, 7);
  EXPECT_EQ(journal[1].created_at, clock_.Now());
  EXPECT_EQ(journal[2].sequence, 8);
  // Stored at 1 and raised once by each of the three events.
  EXPECT_EQ(Stored("e1").revision, 4);
  const auto events = sink_.Events();
  ASSERT_EQ(events.size(), 3u);
  // The position appears twice in what is published, beside the payload and within it, and both
  // must be the assigned 8 and not the -1 that was sent.
  EXPECT_EQ(events[2].payload["event"]["sequence"], 8);
  EXPECT_EQ(events[2].payload["event"]["payload"]["sequence"], 8);
}

TEST_F(ExecutionEvents, AnUnnumberedEventWhosePositionWasTakenMeanwhileTakesTheNext) {
  Execution("e1", "running");
  Forget();
  // Another writer of the journal takes position 1 between the look-up and
  // the insert, the first time only.
  store::sqltest::ExecSQL(
      ts_,
      "CREATE TRIGGER take_position BEFORE INSERT ON robot_execution_events "
      "WHEN NEW.sequence = 1 AND NOT EXISTS (SELECT 1 FROM robot_execution_events WHERE sequence = 1) BEGIN "
      "INSERT INTO robot_execution_events (execution_id, sequence, body) VALUES (NEW.execution_id, 1, "
      "CAST(json_object('execution_id', NEW.execution_id, 'sequence', 1, 'type', 'agent.decision_attempted', "
      "'payload', json_object('decision_attempts', 1), 'created_at', '2026-12-16T06:00:00Z') AS BLOB)); END");
  // Position 1 looks free but is taken at the moment of the insert, so the service must try again
  // with 2. The trigger's condition no longer matches then, and the second try goes through.
  ASSERT_TRUE(Send("agent.resolved", 0, J(R"({"execution_id":"e1"})")));
  auto journal = Journal("e1");
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].type, "agent.decision_attempted");
  EXPECT_EQ(journal[1].type, "agent.resolved");
  EXPECT_EQ(journal[1].sequence, 2);
  // Two journal entries but one save: the retry must not apply the event a second time, nor the
  // other writer's entry raise the revision.
  EXPECT_EQ(Stored("e1").revision, 2) << "the event is applied";
  const auto events = sink_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["event"]["sequence"], 2);
}

TEST_F(ExecutionEvents, AnEventJournalledBeforeIsTakenButAppliedOnce) {
  Execution("e1", "running");
  Forget();
  ASSERT_TRUE(Send("execution.progress", 5, J(R"({"execution_id":"e1","progress":0.5})")));
  // Same number and type with another progress. The call succeeds, so the pilot can treat the
  // event as delivered, but the first payload stands and 0.9 is dropped.
  ASSERT_TRUE(Send("execution.progress", 5, J(R"({"execution_id":"e1","progress":0.9})")));
  auto journal = Journal("e1");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].payload["progress"], 0.5);
  auto exec = Stored("e1");
  EXPECT_EQ(exec.revision, 2);
  EXPECT_EQ(exec.progress, std::optional<double>(0.5));
  EXPECT_EQ(sink_.Types(), std::vector<std::string>{"execution.progress"});
  EXPECT_EQ(DeviceTypes(), std::vector<std::string>{"execution.progress"});
  // A repeat must not reach the observers again, since they act on each change they are told of.
  EXPECT_EQ(observer_.Calls().size(), 1u);
}

TEST_F(ExecutionEvents, APilotNumberedEventTakesItsPlaceFromARecordTheServerWrote) {
  Execution("e1", "running");
  Forget();
  // The workflow wrote a decision attempt at the position the pilot numbers
  // its next event with; the pilot's event is no repeat of it.
  ASSERT_TRUE(store::RobotExecutions(*ts_).AppendRobotExecutionEvent(
      {"e1", 1, "agent.decision_attempted", J(R"({"decision_attempts":1})"), store::kT0}));
  // The number is taken, but by a record of another type, so this is a new event. It gets position
  // 1 and the server's record moves out of its way, and the same happens again for number 2. The
  // journal ends as 0.5 at 1, 0.7 at 2 and the decision attempt at 3.
  ASSERT_TRUE(Send("execution.progress", 1, J(R"({"execution_id":"e1","progress":0.5})")));
  ASSERT_TRUE(Send("execution.progress", 2, J(R"({"execution_id":"e1","progress":0.7})")));
  // A real repeat of the pilot's event stays a repeat.
  ASSERT_TRUE(Send("execution.progress", 2, J(R"({"execution_id":"e1","progress":0.9})")));
  auto journal = Journal("e1");
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].type, "execution.progress");
  EXPECT_EQ(journal[0].payload["progress"], 0.5);
  EXPECT_EQ(journal[1].payload["progress"], 0.7);
  EXPECT_EQ(journal[2].type, "agent.decision_attempted");
  EXPECT_EQ(journal[2].sequence, 3);
  // The displaced record changes its position only; its payload survives the moves.
  EXPECT_EQ(journal[2].payload["decision_attempts"], 1);
  EXPECT_EQ(Stored("e1").progress, std::optional<double>(0.7));
  // Three events were sent and two applied; the repeat with 0.9 told the observer nothing.
  EXPECT_EQ(observer_.Calls().size(), 2u);
}

TEST_F(ExecutionEvents, AnEventRacingAnotherSaveKeepsBothChanges) {
  Execution("e1", "running");
  Forget();
  // A stop saves the execution between the event's read and its save.
  int saves = 0;
  svc_.SetBeforeEventSaveForTesting([&](const std::string& id) {
    // Disturbs the first attempt only, so that the second can win.
    if (++saves > 1) return;
    auto exec = Stored(id);
    exec.status = "stopping";
    // The store now holds revision 2 while the event still works from revision 1, so the event's
    // save is refused as a conflict and has to be redone on a fresh read.
    exec.revision++;
    ASSERT_TRUE(store::RobotExecutions(*ts_).SaveRobotExecution(exec));
  });
  ASSERT_TRUE(Send("execution.progress", 1, J(R"({"execution_id":"e1","skill_status":"running","progress":0.5})")));
  // One lost attempt and one that won.
  EXPECT_EQ(saves, 2);
  auto exec = Stored("e1");
  // The event said "running", but the retry applies it to the stopping execution it has just read,
  // so the stop stands and only the progress is taken. Repeating the first computed result instead
  // would have undone the stop.
  EXPECT_EQ(exec.status, "stopping");
  EXPECT_EQ(exec.progress, std::optional<double>(0.5));
  // 1 as stored, 2 by the stop, 3 by the event.
  EXPECT_EQ(exec.revision, 3);
  ASSERT_EQ(sink_.Events().size(), 1u);
  EXPECT_EQ(sink_.Events()[0].revision, 3);
  EXPECT_EQ(sink_.Events()[0].payload["execution"]["status"], "stopping");
  // The lost attempt must stay unseen: one change is reported, with the revision that was really
  // saved.
  ASSERT_EQ(observer_.Changes().size(), 1u);
  EXPECT_EQ(observer_.Changes()[0].execution.revision, 3);

  // A save that never wins gives up with the conflict; the journal entry
  // stays and nothing is published.
  svc_.SetBeforeEventSaveForTesting([&](const std::string& id) {
    // Raises the revision before every attempt, so each save of the event meets a newer record and
    // the retries have to end by themselves.
    auto other = Stored(id);
    other.revision++;
    ASSERT_TRUE(store::RobotExecutions(*ts_).SaveRobotExecution(other));
  });
  Forget();
  auto lost = Send("execution.progress", 2, J(R"({"execution_id":"e1","progress":0.6})"));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(core::Is(lost.error(), store::ErrRevisionConflict)) << lost.error().Message();
  // One entry from the first event and one from the lost one, which was journalled before its save
  // was tried.
  EXPECT_EQ(Journal("e1").size(), 2u);
  EXPECT_EQ(Stored("e1").progress, std::optional<double>(0.5));
  EXPECT_TRUE(sink_.Events().empty());
  EXPECT_TRUE(observer_.Calls().empty());
}

TEST_F(ExecutionEvents, AnObserverErrorIsReturnedAfterTheChangeIsSavedAndPublished) {
  Execution("e1", "running");
  Forget();
  observer_.SetError("workflow down");
  // An error from this call does not mean that nothing happened. The caller gets the observer's
  // error while the new status is already stored and published.
  auto handled = Send("execution.terminal", 1, J(R"({"execution_id":"e1","status":"failed"})"));
  ASSERT_FALSE(handled);
  EXPECT_EQ(handled.error().Message(), "workflow down");
  EXPECT_EQ(Stored("e1").status, "failed");
  EXPECT_EQ(sink_.Types(), std::vector<std::string>{"execution.terminal"});
}

// Records its calls in a list shared with other observers and answers with
// the error it was given.
class OrderedObserver final : public app::RobotExecutionObserver {
 public:
  OrderedObserver(std::vector<std::string>& calls, std::string name, std::string error = "")
      : calls_(calls), name_(std::move(name)), error_(std::move(error)) {}
  core::Status OnRobotExecutionChanged(const core::Context&, const store::RobotExecution& execution,
                                       const std::string& event_type, const core::Json& payload) override {
    // Recorded before the error is returned, so failing observers show up in the list as well.
    calls_.push_back(name_ + " " + execution.id + " " + event_type + " " + core::Marshal(payload));
    if (!error_.empty()) return core::Fail(error_);
    return core::Ok();
  }

 private:
  // Belongs to the test, which must keep it alive as long as the observer is called. Sharing one
  // list is what makes the order between observers visible.
  std::vector<std::string>& calls_;
  std::string name_, error_;
};

TEST_F(ExecutionEvents, EveryObserverIsToldOfEveryChangeInOrder) {
  Execution("e1", "running");
  Forget();
  std::vector<std::string> calls;
  OrderedObserver map(calls, "map"), workflow(calls, "workflow");
  // The null entry in the middle must be skipped without stopping the round.
  svc_.SetExecutionObservers({&map, nullptr, &workflow});
  ASSERT_TRUE(Send("execution.terminal", 3, J(R"({"execution_id":"e1","status":"completed"})")));
  // The payload holds the position 3 at its end, and both observers get the same text.
  const std::string told = R"( e1 execution.terminal {"execution_id":"e1","status":"completed","sequence":3})";
  EXPECT_EQ(calls, (std::vector<std::string>{"map" + told, "workflow" + told}));
  EXPECT_TRUE(capture_->Records("Execution 观察者处理失败").empty());
}

TEST_F(ExecutionEvents, AFailingObserverKeepsNoLaterOneFromTheChange) {
  Execution("e1", "running");
  Forget();
  std::vector<std::string> calls;
  OrderedObserver map(calls, "map", "仿真 Runtime 不可用"), workflow(calls, "workflow", "workflow down"),
      last(calls, "last");
  svc_.SetExecutionObservers({&map, &workflow, &last});
  auto handled = Send("execution.terminal", 1, J(R"({"execution_id":"e1","status":"completed"})"));
  ASSERT_FALSE(handled);
  EXPECT_EQ(handled.error().Message(), "仿真 Runtime 不可用");  // the first error
  // All three were called, although the first two failed.
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(Stored("e1").status, "completed");
  auto warned = capture_->Records("Execution 观察者处理失败");
  // One warning for each failing observer, in call order. The first error is logged too, although
  // it is also returned.
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(warned[0]["execution_id"], "e1");
  EXPECT_EQ(warned[0]["event_type"], "execution.terminal");
  EXPECT_EQ(warned[0]["error"], "仿真 Runtime 不可用");
  EXPECT_EQ(warned[1]["error"], "workflow down");
}

TEST_F(ExecutionEvents, ASkillReportIsStoredAndRaisesTheSkillCatalogRevision) {
  const auto before = Pilot();
  const size_t notified = availability_.Robots().size();
  Forget();
  // The payload names p9 as its pilot, yet the skill is looked up under p1 below: the connection
  // decides whose skill it is.
  ASSERT_TRUE(svc_.HandlePilotEvent("p1", "skill.status", 0,
                                    J(R"({"name":"pick","version":"1.2","enabled":true,"status":"installed",)"
                                      R"("pilot_instance_id":"p9"})")));
  svc_.WaitBackgroundTasks();
  auto skill = store::RobotPilots(*ts_).GetRobotPilotSkill("p1", "pick", "1.2");
  ASSERT_TRUE(skill);
  EXPECT_TRUE(skill->enabled);
  EXPECT_EQ(skill->status, "installed");
  EXPECT_EQ(skill->updated_at, clock_.Now());
  auto pilot = Pilot();
  // The report raises two counters by one, the catalog revision and the pilot record's own.
  EXPECT_EQ(pilot.skill_catalog_revision, before.skill_catalog_revision + 1);
  EXPECT_EQ(pilot.revision, before.revision + 1);
  EXPECT_EQ(DeviceTypes(), std::vector<std::string>{"skill.enabled"});
  EXPECT_EQ(availability_.Robots().size(), notified + 1);
  EXPECT_EQ(availability_.Robots().back(), "r1");
  EXPECT_TRUE(sink_.Events().empty());

  // The session holds the new record: a heartbeat keeps its revision.
  ASSERT_TRUE(svc_.HandlePilotEvent("p1", "heartbeat", 0, J(R"({"robot_status":"idle"})")));
  EXPECT_EQ(Pilot().skill_catalog_revision, before.skill_catalog_revision + 1);

  ASSERT_TRUE(svc_.HandlePilotEvent("p1", "skill.status", 0,
                                    J(R"({"name":"pick","version":"1.2","status":"failed","error":"disk"})")));
  svc_.WaitBackgroundTasks();
  EXPECT_EQ(store::RobotPilots(*ts_).GetRobotPilotSkill("p1", "pick", "1.2")->error, "disk");
  EXPECT_EQ(Pilot().skill_catalog_revision, before.skill_catalog_revision + 2);
  EXPECT_EQ(DeviceTypes(), std::vector<std::string>{"skill.failed"});
  // The failed report raises the catalog revision again but makes no robot available, so the count
  // stays at the one call of the first report.
  EXPECT_EQ(availability_.Robots().size(), notified + 1);
}

TEST_F(ExecutionEvents, ASkillReportWithoutNameAndVersionStoresNothing) {
  const auto before = Pilot();
  Forget();
  // Covers null, an empty object, either field alone and a name made of blanks, which counts as
  // missing.
  for (const char* payload : {"null", "{}", R"({"name":"pick"})", R"({"version":"1"})",
                              R"({"name":" ","version":"1","status":"installed"})"}) {
    SCOPED_TRACE(payload);
    auto handled = svc_.HandlePilotEvent("p1", "skill.status", 0, J(payload));
    ASSERT_FALSE(handled);
    EXPECT_EQ(handled.error().Message(), "Pilot 事件 skill.status 缺少 name 或 version");
  }
  EXPECT_FALSE(svc_.HandlePilotEvent("p1", "skill.status", 0, J(R"({"name":1,"version":"1"})")));
  EXPECT_TRUE(store::RobotPilots(*ts_).ListRobotPilotSkills("p1")->empty());
  // A refused report must not raise the pilot's revision either.
  EXPECT_EQ(Pilot().revision, before.revision);
  EXPECT_TRUE(DeviceTypes().empty());
}

TEST(ExecutionStatus, CloneMapCopiesObjectsOnly) {
  core::Json nested = J(R"({"a":{"b":[1,2]},"n":3})");
  core::Json copy = CloneMap(nested);
  // Changes an array two levels down; a shallow copy would let the 3 show up in the original.
  copy["a"]["b"].push_back(3);
  EXPECT_EQ(core::Marshal(nested), R"({"a":{"b":[1,2]},"n":3})");
  // Null and arrays become an empty object, so the caller can add keys to the result without
  // checking its type.
  EXPECT_EQ(core::Marshal(CloneMap(nullptr)), "{}");
  EXPECT_EQ(core::Marshal(CloneMap(J("[1]"))), "{}");
}

}  // namespace
}  // namespace talveron::robot
