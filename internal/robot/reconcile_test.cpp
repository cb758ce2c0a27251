// Reconciliation after a pilot reconnects, in-process: the journal, the
// pilot's report, missing executions and the robot's mark.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/robot/robot_testing.h"
#include "internal/robot/service.h"
#include "internal/robot/store_areas_testing.h"
#include "internal/store/errors.h"
#include "internal/store/robot_executions.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::robot {
namespace {

// The text must be valid JSON, since the result is dereferenced unchecked.
core::Json Parsed(const char* text) { return *core::Parse(text); }

// Compared as text with what core::Marshal gives, so the key order and the missing spaces count as
// much as the words.
constexpr const char* kMissingExecutionError =
    R"({"code":"PILOT_EXECUTION_MISSING","message":"Pilot 重连后没有该活动 Execution"})";

// Runs a real Service over a test store, with a fake clock and recorders for the events and the
// observer calls. Tests write executions and journal entries straight into the store, call
// Reconcile for pilot "p1" of robot "r1", then read back the store, the events and the calls.
class Reconciliation : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_.SetExecutionObservers({&observer_});
    auto reg = svc_.Connect(ReadyPilot("p1", "r1"));
    ASSERT_TRUE(reg) << reg.error().Message();
    reg_ = *reg;
    // Wait here, so that nothing started by the registration runs into the test's own steps.
    svc_.WaitBackgroundTasks();
  }
  // Runs before the members are destroyed, so background work ends while the store, the sink and
  // the clock still exist.
  void TearDown() override { svc_.WaitBackgroundTasks(); }

  // An execution stored at revision 1, updated a second after the one
  // stored before it.
  store::RobotExecution Execution(const std::string& id, const std::string& status, const std::string& robot = "r1",
                                  const std::string& pilot = "p1") {
    // The step gives each execution its own update time, which fixes the order of the walk: the
    // one stored last is examined first.
    clock_.Advance(std::chrono::seconds(1));
    store::RobotExecution exec =
        ExecutionUnderWay(id, status, robot == "r1" ? "proj-1" : "proj-2", robot, pilot, clock_.Now());
    EXPECT_TRUE(store::RobotExecutions(*ts_).SaveRobotExecution(exec));
    return exec;
  }
  // A failed ASSERT leaves this helper alone; the calling test is marked failed but goes on.
  void Journal(const std::string& id, int64_t sequence, const std::string& type, const char* payload) {
    ASSERT_TRUE(
        store::RobotExecutions(*ts_).AppendRobotExecutionEvent({id, sequence, type, Parsed(payload), clock_.Now()}));
  }
  // A missing execution fails the test and yields an empty one, so the checks that follow fail too
  // instead of dereferencing an error.
  store::RobotExecution Stored(const std::string& id) {
    auto exec = store::RobotExecutions(*ts_).GetRobotExecution(id);
    EXPECT_TRUE(exec) << id;
    return exec ? *exec : store::RobotExecution{};
  }
  // Reads the store on each call, so a test sees the mark as it stands now and BusyWith passes on
  // a current copy.
  store::RobotPilot Pilot() { return *store::RobotPilots(*ts_).GetRobotPilot("p1"); }
  // Marks the robot as working on the execution, then drops what that recorded, so that a test
  // sees the traces of Reconcile alone.
  void BusyWith(const std::string& execution_id) {
    svc_.SetPilotExecution(execution_id, Pilot());
    svc_.WaitBackgroundTasks();
    Forget();
  }
  void Forget() {
    sink_.Clear();
    observer_.Clear();
  }
  // The execution events published, as "<id> <type>".
  std::vector<std::string> ExecutionEvents() {
    std::vector<std::string> out;
    for (const auto& event : sink_.Events()) {
      if (event.resource_type == "robot_execution") out.push_back(event.resource_id + " " + event.type);
    }
    return out;
  }
  core::Result<core::Json> Reconcile(const char* report) { return svc_.Reconcile("p1", Parsed(report)); }

  // The order of the members matters: the service is built from the areas, the sink and the clock
  // and so comes after them, and as members are destroyed in reverse it goes before them.
  core::FakeClock clock_;
  store::TestStore ts_ = store::OpenTestStore(clock_);
  RecordingEventSink sink_;
  RecordingExecutionObserver observer_;
  TestStoreAreas areas_{*ts_};
  Service svc_{areas_.Areas(), sink_, clock_};
  PilotRegistration reg_;
};

TEST_F(Reconciliation, ActiveExecutionsThePilotLostAreInterrupted) {
  Execution("old", "running");  // pushed out of the newest 100 below
  Execution("mine", "running");
  Execution("earlier-pilot", "stopping", "r1", "p0");
  Execution("other-robot", "running", "r2", "p2");
  // Robot "r1" now has 101 executions: "old", "mine", "earlier-pilot" and these 98. The walk
  // examines 100, so "old" is the one left out; "other-robot" belongs to "r2" and takes no place.
  for (int i = 0; i < 98; ++i) Execution("done-" + std::to_string(i), "completed");
  BusyWith("mine");

  auto reply = Reconcile("[]");
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(core::Marshal(*reply), "[]");

  for (const char* id : {"mine", "earlier-pilot"}) {
    SCOPED_TRACE(id);
    auto exec = Stored(id);
    EXPECT_EQ(exec.status, "interrupted");
    EXPECT_EQ(core::Marshal(exec.error), kMissingExecutionError);
    EXPECT_EQ(exec.revision, 2);
    // The clock stood still since the last execution was stored, 100 seconds after "mine" and 99
    // after "earlier-pilot", so an equal time shows that the interruption set it.
    EXPECT_EQ(exec.updated_at, clock_.Now());
  }
  // Still running although the empty report lacks it too: beyond the newest 100 nothing is judged.
  EXPECT_EQ(Stored("old").status, "running");
  EXPECT_EQ(Stored("other-robot").status, "running");
  EXPECT_EQ(Stored("done-0").revision, 1);
  // Newest first.
  EXPECT_EQ(ExecutionEvents(), (std::vector<std::string>{"earlier-pilot robot.execution.interrupted",
                                                         "mine robot.execution.interrupted"}));
  // Index 0 holds the execution's event because the walk publishes it before it marks the pilot.
  EXPECT_EQ(sink_.Events()[0].payload["event"]["payload"], Parsed(kMissingExecutionError));
  EXPECT_EQ(observer_.Calls(), (std::vector<std::string>{
                                   std::string("earlier-pilot robot.execution.interrupted ") + kMissingExecutionError,
                                   std::string("mine robot.execution.interrupted ") + kMissingExecutionError}));
  // The robot ends interrupted with the last one found missing.
  EXPECT_EQ(Pilot().robot_status, "interrupted");
  EXPECT_EQ(Pilot().current_execution_id, "mine");
}

TEST_F(Reconciliation, TheJournalEndsWhatTheServerMissed) {
  struct Entry {
    int64_t sequence;
    const char* type;
    const char* payload;
  };
  struct Case {
    const char* name;
    const char* from;
    std::vector<Entry> journal;
    int64_t filler;  // progress entries before the journal's own, from sequence 1
    const char* status;
    std::optional<double> progress;
    // Where no entry is applied, 0.2 and E0 are what the execution was stored with. Completion
    // sets the progress to 1 and clears the error; another ended status leaves the progress and
    // takes the error from the payload, if it has one.
    const char* error;
    int64_t decisive;  // the applied entry's sequence, 0 when none
  };
  const char* completed = R"({"status":"completed","stage":"done","result":{"ok":true}})";
  // No case starts from an active status, so the empty report cannot interrupt anything and a
  // change can come from the journal alone. In the last case the search passes sequence 3 for its
  // type and 2 for its active status, then takes "stopped" from 1; had "status" gone first there,
  // it would equal the stored "failed" and change nothing.
  const std::vector<Case> cases = {
      {"completed after an interruption",
       "interrupted",
       {{1, "execution.terminal", completed}},
       0,
       "completed",
       1,
       "null",
       1},
      {"behind 1500 older entries",
       "interrupted",
       {{1501, "execution.terminal", completed}},
       1500,
       "completed",
       1,
       "null",
       1501},
      {"a completed execution stays",
       "completed",
       {{1, "execution.terminal", R"({"status":"failed"})"}},
       0,
       "completed",
       0.2,
       R"({"code":"E0"})",
       0},
      {"the newest equal status stops the search",
       "interrupted",
       {{1, "execution.terminal", completed}, {2, "execution.terminal", R"({"status":"interrupted"})"}},
       0,
       "interrupted",
       0.2,
       R"({"code":"E0"})",
       0},
      {"skill_status first, active and other entries skipped",
       "failed",
       {{1, "execution.terminal", R"({"skill_status":"stopped","status":"failed","error":{"code":"S"}})"},
        {2, "execution.terminal", R"({"status":"running"})"},
        {3, "skill.log", R"({"status":"failed"})"}},
       0,
       "stopped",
       0.2,
       R"({"code":"S"})",
       1},
  };
  // 1,500 journal entries, one commit each.
  store::CommitWithoutSync(ts_);
  // The cases share one store, so each Reconcile walks the earlier executions again. They must
  // stay silent: a completed one is not looked up, and one that already has the journal's status
  // is left alone.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = "j" + std::to_string(i);
    Execution(id, c.from);
    // With 1500 fillers the decisive entry is number 1501, out of reach of a search that took the
    // oldest 1000 first.
    for (int64_t seq = 1; seq <= c.filler; ++seq) Journal(id, seq, "execution.progress", R"({"progress":0.5})");
    for (const Entry& e : c.journal) Journal(id, e.sequence, e.type, e.payload);
    Forget();

    ASSERT_TRUE(Reconcile("[]"));
    auto exec = Stored(id);
    EXPECT_EQ(exec.status, c.status);
    EXPECT_EQ(exec.progress, c.progress);
    EXPECT_EQ(core::Marshal(exec.error), c.error);
    if (c.decisive == 0) {
      EXPECT_EQ(exec.revision, 1);
      EXPECT_EQ(ExecutionEvents(), std::vector<std::string>{});
      EXPECT_EQ(observer_.Calls(), std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(exec.revision, 2);
    ASSERT_EQ(ExecutionEvents(), std::vector<std::string>{id + " robot.execution.reconciled"});
    const core::Json payload = sink_.Events()[0].payload["event"]["payload"];
    // The journal payloads here hold no sequence; recovery adds it from the entry it applied.
    EXPECT_EQ(payload["sequence"], c.decisive);
    EXPECT_EQ(sink_.Events()[0].payload["event"]["sequence"], c.decisive);
    ASSERT_EQ(observer_.Changes().size(), 1u);
    // The two channels name the same change differently: the event is
    // "robot.execution.reconciled", while the observer hears of a terminal execution.
    EXPECT_EQ(observer_.Changes()[0].event_type, "execution.terminal");
    EXPECT_EQ(observer_.Changes()[0].payload, payload);
    EXPECT_EQ(observer_.Changes()[0].execution.status, c.status);
  }
  auto recovered = Stored("j0");
  EXPECT_EQ(recovered.stage, "done");
  EXPECT_EQ(core::Marshal(recovered.result), R"({"ok":true})");
}

// The report calls the execution running in both cases, yet the journal wins because it is read
// first: once it has ended the execution, the report entry is not consulted. A completed one frees
// the robot after the walk, an interrupted one marks it during the walk.
TEST_F(Reconciliation, TheJournalEndsTheRobotsWork) {
  struct Case {
    const char* name;
    const char* journal_status;
    const char* robot_status;
    const char* current;
  };
  const std::vector<Case> cases = {
      {"completed frees the robot", "completed", "idle", ""},
      {"interrupted keeps it interrupted", "interrupted", "interrupted", "w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A freed robot has no current execution to expect, so that case needs an id of its own.
    const std::string id = c.current[0] != 0 ? c.current : "w-done";
    Execution(id, "running");
    Journal(id, 1, "execution.terminal", (std::string(R"({"status":")") + c.journal_status + "\"}").c_str());
    BusyWith(id);
    ASSERT_TRUE(Reconcile((R"([{"execution_id":")" + id + R"(","status":"running"}])").c_str()));
    EXPECT_EQ(Stored(id).status, c.journal_status);
    EXPECT_EQ(Pilot().robot_status, c.robot_status);
    EXPECT_EQ(Pilot().current_execution_id, c.current);
  }
}

TEST_F(Reconciliation, ReportedStatuses) {
  Execution("stopping", "stopping");
  Execution("same", "running");
  Execution("silent", "waiting_agent");
  Execution("ended", "running");
  BusyWith("ended");

  // "ended" comes twice and the later entry counts, so it is completed. The empty status of
  // "silent" says nothing about its state but still shows that the pilot knows it, which keeps it
  // from being interrupted as missing.
  auto reply = Reconcile(R"([
      {"execution_id":"stopping","status":"running","checkpoint":{"a":1}},
      {"execution_id":"same","status":"running"},
      {"execution_id":"silent","status":""},
      {"execution_id":"ended","status":"running"},
      {"execution_id":"ended","status":"completed","feedback_cursors":{"x":2}}])");
  ASSERT_TRUE(reply) << reply.error().Message();

  // An active report replaces the stored status without an event.
  auto stopping = Stored("stopping");
  EXPECT_EQ(stopping.status, "running");
  EXPECT_EQ(stopping.revision, 2);
  EXPECT_EQ(Stored("same").revision, 1);
  EXPECT_EQ(Stored("silent").status, "waiting_agent");
  // The reply lists what is still active, newest first, as stored after the change: "stopping"
  // appears as running at revision 2, and "ended" is left out.
  EXPECT_EQ(*reply, core::Json::array(
                        {store::ToJson(Stored("silent")), store::ToJson(Stored("same")), store::ToJson(stopping)}));

  // An ended report ends the execution as the journal would.
  auto ended = Stored("ended");
  EXPECT_EQ(ended.status, "completed");
  EXPECT_EQ(ended.progress, std::optional<double>(1));
  EXPECT_TRUE(ended.error.is_null());
  EXPECT_EQ(ended.revision, 2);
  // The payload is the whole report entry, cursors included, and has no sequence because no
  // journal entry stands behind it.
  const char* entry = R"({"execution_id":"ended","status":"completed","feedback_cursors":{"x":2}})";
  EXPECT_EQ(ExecutionEvents(), std::vector<std::string>{"ended robot.execution.reconciled"});
  EXPECT_EQ(observer_.Calls(), std::vector<std::string>{std::string("ended execution.terminal ") + entry});
  EXPECT_EQ(Pilot().robot_status, "idle");
  EXPECT_EQ(Pilot().current_execution_id, "");
}

// Interrupted counts as ended, so the reply leaves it out, but the robot keeps its mark instead of
// going idle. The event is the reconciled one, since the pilot named the execution rather than
// lost it.
TEST_F(Reconciliation, AnExecutionReportedInterruptedInterruptsTheRobot) {
  Execution("x", "running");
  BusyWith("x");
  auto reply = Reconcile(R"([{"execution_id":"x","status":"interrupted"}])");
  ASSERT_TRUE(reply);
  EXPECT_EQ(core::Marshal(*reply), "[]");
  EXPECT_EQ(Stored("x").status, "interrupted");
  EXPECT_EQ(ExecutionEvents(), std::vector<std::string>{"x robot.execution.reconciled"});
  EXPECT_EQ(Pilot().robot_status, "interrupted");
  EXPECT_EQ(Pilot().current_execution_id, "x");
}

TEST_F(Reconciliation, MalformedEntriesAndOtherRobotsAreIgnored) {
  Execution("a", "running");
  Execution("theirs", "running", "r2", "p2");
  // The first seven entries are dropped for not being an object or for lacking a non-empty string
  // id or a string status. The last is well formed, but the walk goes over the executions of "r1"
  // and never looks it up.
  auto reply = Reconcile(R"([
      7, "a", {"status":"running"}, {"execution_id":"","status":"running"},
      {"execution_id":"a"}, {"execution_id":"a","status":3}, {"execution_id":5,"status":"running"},
      {"execution_id":"theirs","status":"completed"}])");
  ASSERT_TRUE(reply);
  EXPECT_EQ(core::Marshal(*reply), "[]");
  EXPECT_EQ(Stored("a").status, "interrupted");  // none of the entries counts
  auto theirs = Stored("theirs");
  EXPECT_EQ(theirs.status, "running");
  EXPECT_EQ(theirs.revision, 1);

  Execution("b", "running");
  // A report that is no array counts as an empty one, so active work is interrupted rather than
  // the call refused.
  auto null_report = svc_.Reconcile("p1", core::Json());
  ASSERT_TRUE(null_report);
  EXPECT_EQ(core::Marshal(*null_report), "[]");
  EXPECT_EQ(Stored("b").status, "interrupted");
}

TEST_F(Reconciliation, FailuresStopTheWalkAndKeepWhatWasDone) {
  // An unknown pilot fails at the first read, before any execution is listed.
  EXPECT_TRUE(core::Is(svc_.Reconcile("p9", core::Json::array()).error(), store::ErrNotFound));

  Execution("older", "running");
  Execution("newer", "running");
  Forget();
  observer_.SetError("observer down");
  // The walk saves and publishes before it tells the observer, so "newer" stays interrupted with
  // its event out when the observer fails. The error then ends the walk before "older" is reached.
  auto reply = Reconcile("[]");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Message(), "observer down");
  EXPECT_EQ(Stored("newer").status, "interrupted");
  EXPECT_EQ(Stored("older").status, "running");
  EXPECT_EQ(ExecutionEvents(), std::vector<std::string>{"newer robot.execution.interrupted"});
}

}  // namespace
}  // namespace talveron::robot
