/*
 * Checks the debug service against a fake ability framework, real robot slots, memory or SQLite
 * stores and a clock that the tests move by hand. A test starts a run, waits until the monitor is
 * asleep, changes what the fake will answer, moves the clock on and compares the reported runs
 * with the stored one. Waiting for the sleep matters: it shows that the poll before it is
 * complete, which makes revisions and event counts exact. Tables of cases share one fake but give
 * each case its own store, slots and clock, so that a run left "interrupted" does not block the
 * next case.
 */
#include "internal/pilot/abilitydebug/debug_service.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pilot/ability/framework_client.h"
#include "internal/pilot/actions/runner.h"
#include "internal/pilot/bindings/catalog.h"
#include "internal/pilot/records/status.h"
#include "internal/pilot/store/database.h"
#include "internal/pilot/store/errors.h"
#include "internal/pilot/store/memory_stores.h"
#include "internal/pilot/store/sqlite_store.h"
#include "internal/pilot/ticker/ticker_testing.h"
#include "pkg/core/clock.h"
#include "pkg/core/json.h"
#include "testing/fake-ability-framework/fake_ability_framework_testing.h"

namespace talveron::pilot::abilitydebug {
namespace {

using fake_ability_framework::FakeAbilityFramework;
using ::testing::ElementsAre;

using namespace std::chrono_literals;

// The framework's content for each test: one running instance with a task to debug, plus the two
// tasks through which executions are queried and stopped. The task types must agree with the
// constants below and with the catalogue given to the client in SetUp.
constexpr const char* kScript = R"({
  "manifests": {"arm/1.0.0": {"tasks": [
    {"taskType": 1, "taskName": "Pick"},
    {"taskType": 90, "taskName": "GetExecution"},
    {"taskType": 91, "taskName": "StopExecution"}]}},
  "instances": [{"instance_id": "inst-1", "ability_name": "arm", "version": "1.0.0", "state": "running"}]
})";

// TaskStarts filters the fake's request log by these numbers.
constexpr int64_t kPickTaskType = 1;
constexpr int64_t kGetExecutionTaskType = 90;
constexpr int64_t kStopExecutionTaskType = 91;

// Gives the SQLite test a directory of its own and removes it with its contents afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "talveron-pilot-debug-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the string must be writable and holds the
    // real path after the call.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    // With an error code, a failed removal is ignored and not thrown out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Collects the reported runs; tests wait for them, never for a time.
class EventRecorder {
 public:
  // Start, Stop and Recover report on the test's thread and monitors on theirs, hence the lock.
  // The returned function keeps a pointer to the recorder, which must therefore outlive the
  // service's monitors.
  AbilityDebugEventSink Sink() {
    return [this](const records::AbilityDebugExecution& run) {
      std::lock_guard lock(mu_);
      events_.push_back(run);
      changed_.notify_all();
    };
  }
  // The events once there are at least n of them; fails the test when they
  // do not come.
  std::vector<records::AbilityDebugExecution> WaitFor(size_t n) {
    // The 20 s are an upper bound for a broken run; a passing test goes on as soon as the n-th
    // event is in.
    std::unique_lock lock(mu_);
    EXPECT_TRUE(changed_.wait_for(lock, 20s, [&] { return events_.size() >= n; }))
        << "only " << events_.size() << " of " << n << " events";
    // A copy of everything collected, which can be more than n; tests that need an exact count
    // check the size as well.
    return events_;
  }
  // Does not wait, so a count taken here is final only when no monitor can report any more, for
  // example after Close.
  std::vector<records::AbilityDebugExecution> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<records::AbilityDebugExecution> events_;
};

// A memory store whose saves fail from the save_fails_from-th on (counted
// from 1; 0: never).
class FlakyDebugStore final : public store::AbilityDebugStore {
 public:
  // Reads always go through, so that after a failed save a test can still see the last revision
  // that was stored.
  core::Result<records::AbilityDebugExecution> GetAbilityDebug(std::string_view id) override {
    return inner_.GetAbilityDebug(id);
  }
  core::Result<std::vector<records::AbilityDebugExecution>> ListActiveAbilityDebug() override {
    return inner_.ListActiveAbilityDebug();
  }
  core::Status SaveAbilityDebug(const records::AbilityDebugExecution& run) override {
    // Counts over the store's whole life and across services. With save_fails_from at 2, Start's
    // "starting" save succeeds and its "running" save fails.
    const int n = ++saves_;
    if (save_fails_from != 0 && n >= save_fails_from) return core::Fail("disk full");
    return inner_.SaveAbilityDebug(run);
  }

  // Atomic, like the counter below, because monitors save on their own threads.
  std::atomic<int> save_fails_from = 0;

 private:
  std::atomic<int> saves_ = 0;
  store::MemorySkillExecutionStore inner_;
};

// Gives texts such as "running@2", so that one comparison covers the order, status and revision of
// the events.
std::vector<std::string> Statuses(const std::vector<records::AbilityDebugExecution>& runs) {
  std::vector<std::string> out;
  for (const auto& run : runs) out.push_back(run.status + "@" + std::to_string(run.revision));
  return out;
}

// A request that passes Start's checks for robot-1; tests spoil or replace single fields. Start
// sets status and revision itself, but the recovery test saves such records directly and then
// depends on both.
records::AbilityDebugExecution Requested(std::string id = "debug-1") {
  records::AbilityDebugExecution run;
  run.id = std::move(id);
  run.robot_id = "robot-1";
  run.ability_instance_id = "inst-1";
  run.task_name = "Pick";
  run.status = "starting";
  run.input = core::Json::parse(R"({"target":"cup"})");
  run.revision = 1;
  return run;
}

class DebugServiceTest : public ::testing::Test {
 protected:
  // A new fake for each test, so its request log holds the calls of this test alone.
  void SetUp() override {
    auto fake = FakeAbilityFramework::Start(kScript);
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
    client_ = std::make_unique<ability::AbilityFrameworkClient>(
        fake_->endpoint(), std::vector<ability::AbilityTaskCatalog>{
                               {"inst-1", {{"Pick", kPickTaskType}, {"GetExecution", 90}, {"StopExecution", 91}}}});
  }

  // Services built here share slots_, clock_ and events_ within a test, so a second one sees the
  // robot as the first left it. The one clock both stamps the runs and paces the monitors.
  std::unique_ptr<AbilityDebugService> NewService(store::AbilityDebugStore& store, bool allowed = true,
                                                  RobotBusyFunc busy = nullptr) {
    AbilityDebugOptions options;
    options.robot_id = "robot-1";
    options.allowed = allowed;
    options.interval = 200ms;
    options.robot_busy = std::move(busy);
    auto service = std::make_unique<AbilityDebugService>(std::move(options), *client_, store, slots_, clock_, clock_);
    service->SetEvents(events_.Sink());
    return service;
  }

  void Script(const std::string& json) { ASSERT_TRUE(fake_->Script(json)) << json; }

  // The task starts that reached the fake, of the given task type.
  std::vector<core::Json> TaskStarts(int64_t task_type) {
    std::vector<core::Json> starts;
    auto log = fake_->Requests();
    EXPECT_TRUE(log) << log.error().Message();
    if (!log) return starts;
    for (const auto& r : *log) {
      // Starting, querying and stopping a task all go to the same path, so the task type in the
      // body is what tells them apart.
      if (r["path"].get<std::string>().ends_with("/api/task/start") && r["json"].is_object() &&
          r["json"].value("task_type", 0) == task_type)
        starts.push_back(r["json"]);
    }
    return starts;
  }

  // Moves the clock one interval on and waits until the monitor sleeps
  // for the sleep_count-th time.
  void Tick(int64_t sleep_count) {
    // The monitor must be asleep already. Sleeps are counted from the clock's creation, so the
    // first Tick after AwaitSleep(1) passes 2.
    clock_.Advance(200ms);
    ASSERT_TRUE(clock_.AwaitSleep(sleep_count)) << "the monitor did not come back to sleep";
  }

  core::Context ctx_ = core::Context::Background();
  std::unique_ptr<FakeAbilityFramework> fake_;
  // Tests keep their services as locals, so the services and their monitors are gone before the
  // client and the members below are destroyed.
  std::unique_ptr<ability::AbilityFrameworkClient> client_;
  store::MemorySkillExecutionStore store_;
  robotslots::RobotSlots slots_;
  ticker::testing::ManualClock clock_;
  EventRecorder events_;
};

// The last four words have no entry of their own and fall through; the service's own "interrupted"
// is one of them.
TEST(MapDebugStatusTest, Table) {
  const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"accepted", "accepted"},   {"running", "running"},         {"stopping", "stopping"},   {"stopped", "stopped"},
      {"cancelled", "stopped"},   {"completed", "succeeded"},     {"succeeded", "succeeded"}, {"failed", "failed"},
      {"unknown", "interrupted"}, {"interrupted", "interrupted"}, {"paused", "interrupted"},  {"", "interrupted"},
  };
  for (const auto& [ability, debug] : table) EXPECT_EQ(MapDebugStatus(ability), debug) << ability;
}

TEST(ApplyDebugStateTest, ReplacesWhatTheAbilityReports) {
  records::AbilityDebugExecution run = Requested();
  // The old result and error are there to be cleared: the ability's state below carries neither,
  // and absent values must replace and not merge.
  run.result = core::Json::parse(R"({"old":true})");
  run.error = core::Json::parse(R"({"code":"X","message":"y"})");
  run.framework_task_id = "task-7";
  ability::AbilityExecution state;
  state.status = "completed";
  records::AbilityFeedback item;
  item.sequence = 3;
  item.status = "running";
  state.feedback = {item};
  state.observations = core::Json::parse(R"([{"kind":"image"}])");
  run = ApplyDebugState(std::move(run), state);
  EXPECT_EQ(run.status, "succeeded");
  ASSERT_EQ(run.feedback.size(), 1u);
  EXPECT_EQ(run.feedback[0].sequence, 3);
  EXPECT_EQ(core::Marshal(run.observations), R"([{"kind":"image"}])");
  EXPECT_TRUE(run.result.is_null());
  EXPECT_TRUE(run.error.is_null());
  // The task id and run id stand for the fields that the ability's state must not touch.
  EXPECT_EQ(run.framework_task_id, "task-7");
  EXPECT_EQ(run.id, "debug-1");
}

TEST_F(DebugServiceTest, RefusedStartsStoreNothing) {
  {
    // A service of its own, because the permission is fixed at construction.
    auto service = NewService(store_, /*allowed=*/false);
    auto refused = service->Start(ctx_, Requested());
    ASSERT_TRUE(refused.error);
    EXPECT_FALSE(refused.run);
    EXPECT_EQ(refused.error->Message(), "RobotDeployment 未允许 Ability 调试");
  }
  auto service = NewService(store_);
  struct Case {
    const char* name;
    // Applied to a valid request, so that the one changed field is the sole cause of the refusal.
    std::function<void(records::AbilityDebugExecution&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no id", [](auto& run) { run.id.clear(); }, "Ability debug id、instance 和 task 必填"},
      {"no instance", [](auto& run) { run.ability_instance_id.clear(); }, "Ability debug id、instance 和 task 必填"},
      {"no task", [](auto& run) { run.task_name.clear(); }, "Ability debug id、instance 和 task 必填"},
      {"another robot", [](auto& run) { run.robot_id = "robot-2"; }, "robot profile not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    records::AbilityDebugExecution run = Requested();
    c.change(run);
    auto refused = service->Start(ctx_, run);
    ASSERT_TRUE(refused.error);
    EXPECT_FALSE(refused.run);
    EXPECT_EQ(refused.error->Message(), c.error);
  }
  // The table compares texts; this checks the identity of the error, which callers can test with
  // core::Is.
  auto other_robot = Requested();
  other_robot.robot_id = "robot-2";
  EXPECT_TRUE(core::Is(*service->Start(ctx_, other_robot).error, bindings::ErrRobotNotFound));

  // The refusals must leave no trace anywhere: no record, no event, no held slot and no call to
  // the framework.
  EXPECT_FALSE(store_.GetAbilityDebug("debug-1"));
  EXPECT_TRUE(store_.ListActiveAbilityDebug()->empty());
  EXPECT_TRUE(events_.Events().empty());
  EXPECT_FALSE(slots_.Holder("robot-1"));
  EXPECT_TRUE(fake_->Requests()->empty());
}

TEST_F(DebugServiceTest, StartThenOneRevisionAndOneEventPerTick) {
  auto service = NewService(store_);
  records::AbilityDebugExecution requested = Requested();
  // The ability always learns the run id and the pilot's robot.
  requested.robot_id.clear();
  // Both ids in the input are wrong on purpose and must be overwritten, while "target" must pass
  // through unchanged.
  requested.input = core::Json::parse(R"({"target":"cup","invocation_id":"other","robot_id":"robot-9"})");
  auto started = service->Start(ctx_, requested);
  ASSERT_FALSE(started.error) << started.error->Message();
  ASSERT_TRUE(started.run);
  EXPECT_EQ(started.run->status, "running");
  EXPECT_EQ(started.run->revision, 2);
  EXPECT_EQ(started.run->robot_id, "robot-1");
  EXPECT_EQ(started.run->invocation_id, "debug-1");
  EXPECT_EQ(started.run->framework_task_id, "task-1");
  // Holds exactly because the clock has not been moved since Start read it.
  EXPECT_EQ(started.run->started_at, clock_.Now());
  auto picks = TaskStarts(kPickTaskType);
  ASSERT_EQ(picks.size(), 1u);
  // Comparing the whole text also shows that each id appears once, with its new value in the old
  // place.
  EXPECT_EQ(core::Marshal(picks[0]["input"]), R"({"target":"cup","invocation_id":"debug-1","robot_id":"robot-1"})");
  EXPECT_EQ(slots_.Holder("robot-1")->kind, robotslots::kHolderAbilityDebug);

  // The monitor polls at once, then once per tick: one query, one saved
  // revision and one event each time.
  ASSERT_TRUE(clock_.AwaitSleep(1));
  // The first two come from Start and the third from the monitor's first poll, which is saved and
  // reported although the status did not change.
  EXPECT_THAT(Statuses(events_.WaitFor(3)), ElementsAre("starting@1", "running@2", "running@3"));
  EXPECT_EQ(TaskStarts(kGetExecutionTaskType).size(), 1u);
  for (int64_t tick = 1; tick <= 3; ++tick) {
    // In round 1 the monitor falls asleep for the 2nd time, after 2 queries and at revision 4; in
    // round 3 that is the 4th sleep, 4 queries and revision 6.
    Tick(tick + 1);
    EXPECT_EQ(events_.WaitFor(3 + tick).size(), static_cast<size_t>(3 + tick));
    EXPECT_EQ(TaskStarts(kGetExecutionTaskType).size(), static_cast<size_t>(1 + tick));
    EXPECT_EQ(store_.GetAbilityDebug("debug-1")->revision, 3 + tick);
  }
  // Still 0 after several polls, since each answer replaces the whole feedback list.
  EXPECT_EQ(TaskStarts(kGetExecutionTaskType).back()["input"]["after_feedback_sequence"], 0);

  // A repeated command starts nothing, whatever the run's status.
  auto again = service->Start(ctx_, Requested());
  EXPECT_FALSE(again.error);
  // Two revisions from Start and four from the polls: the stored run comes back, not the request
  // with its revision 1.
  EXPECT_EQ(again.run->revision, 6);
  EXPECT_EQ(TaskStarts(kPickTaskType).size(), 1u);
  // Another run is refused while this one is active.
  auto second = service->Start(ctx_, Requested("debug-2"));
  ASSERT_TRUE(second.error);
  EXPECT_TRUE(core::Is(*second.error, robotslots::ErrRobotBusy));
  EXPECT_FALSE(store_.GetAbilityDebug("debug-2"));
}

TEST_F(DebugServiceTest, MonitorEndsWithTheAbility) {
  struct Case {
    const char* ability_status;
    const char* want;
    bool slot_held;
  };
  // The first three words end in a finished status and free the robot; "paused" is unknown,
  // becomes "interrupted" and keeps it.
  const std::vector<Case> cases = {
      {"cancelled", "stopped", false},
      {"completed", "succeeded", false},
      {"failed", "failed", false},
      {"paused", "interrupted", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ability_status);
    // Fresh parts for each case, so that the counts of events and sleeps start at zero.
    store::MemorySkillExecutionStore store;
    robotslots::RobotSlots slots;
    EventRecorder events;
    ticker::testing::ManualClock clock;
    AbilityDebugOptions options{"robot-1", true, 200ms, nullptr};
    AbilityDebugService service(options, *client_, store, slots, clock, clock);
    service.SetEvents(events.Sink());
    // The fake is shared by the cases, so each run needs an id that it has not seen.
    const std::string id = "debug-" + std::to_string(++n);
    ASSERT_FALSE(service.Start(ctx_, Requested(id)).error);
    ASSERT_TRUE(clock.AwaitSleep(1));
    // Set while the monitor sleeps, after revisions 1 and 2 from Start and 3 from the first poll;
    // the second poll then meets the new status and makes revision 4.
    ASSERT_TRUE(
        fake_->SetInvocation(id, std::string(R"({"status": ")") + c.ability_status + R"(", "result": {"n": 1}})"));
    clock.Advance(200ms);
    auto seen = events.WaitFor(4);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen.back().status, c.want);
    EXPECT_EQ(seen.back().revision, 4);
    EXPECT_EQ(store.GetAbilityDebug(id)->status, c.want);
    EXPECT_EQ(slots.Holder("robot-1").has_value(), c.slot_held);
    // Close joins the monitor, so the two counts below can no longer change. The one sleep lies
    // between the first and the second poll.
    service.Close();
    EXPECT_EQ(clock.Sleeps(), 1) << "the monitor ended with the run";
    EXPECT_EQ(events.Events().size(), 4u);
  }
}

TEST_F(DebugServiceTest, UnreachableAbilityInterruptsTheRun) {
  auto service = NewService(store_);
  ASSERT_FALSE(service->Start(ctx_, Requested()).error);
  ASSERT_TRUE(clock_.AwaitSleep(1));
  // Takes the framework away while the monitor sleeps, so that the next query itself fails instead
  // of bringing back a status.
  fake_.reset();
  clock_.Advance(200ms);
  auto seen = events_.WaitFor(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.back().status, "interrupted");
  EXPECT_EQ(seen.back().error["code"], "ABILITY_UNAVAILABLE");
  EXPECT_EQ(store_.GetAbilityDebug("debug-1")->status, "interrupted");
  // A failed query does not show whether the task has ended, so the robot stays taken.
  EXPECT_TRUE(slots_.Holder("robot-1"));
}

TEST_F(DebugServiceTest, Stop) {
  auto service = NewService(store_);
  ASSERT_FALSE(service->Start(ctx_, Requested()).error);
  // With the monitor asleep at revision 3 no poll can slip in, so Stop must produce exactly
  // revisions 4 and 5.
  ASSERT_TRUE(clock_.AwaitSleep(1));
  events_.WaitFor(3);

  auto stopped = service->Stop(ctx_, "debug-1", "");
  ASSERT_FALSE(stopped.error) << stopped.error->Message();
  EXPECT_EQ(stopped.run->status, "stopped");
  EXPECT_EQ(stopped.run->revision, 5);
  EXPECT_THAT(Statuses(events_.WaitFor(5)),
              ElementsAre("starting@1", "running@2", "running@3", "stopping@4", "stopped@5"));
  EXPECT_FALSE(slots_.Holder("robot-1"));
  auto stops = TaskStarts(kStopExecutionTaskType);
  ASSERT_EQ(stops.size(), 1u);
  // An empty reason is still sent, and the run is addressed by its invocation id.
  EXPECT_EQ(core::Marshal(stops[0]["input"]), R"({"invocation_id":"debug-1","reason":""})");
  // Returns once the monitor has ended, so a late report would show up in the count.
  service->Close();
  EXPECT_EQ(events_.Events().size(), 5u) << "the stop ended the monitor";

  // A finished run comes back unchanged.
  auto again = NewService(store_)->Stop(ctx_, "debug-1", "");
  EXPECT_FALSE(again.error);
  EXPECT_EQ(again.run->revision, 5);
  EXPECT_EQ(TaskStarts(kStopExecutionTaskType).size(), 1u);

  // An id that was never stored is an error, unlike a run that has already ended.
  auto unknown = NewService(store_)->Stop(ctx_, "debug-none", "");
  ASSERT_TRUE(unknown.error);
  EXPECT_TRUE(core::Is(*unknown.error, store::ErrExecutionNotFound));
}

TEST_F(DebugServiceTest, UnconfirmedStops) {
  struct Case {
    const char* name;
    std::string script;
    std::string error;  // of the call; "" for none
    std::string message;
  };
  // In the scripted answers the outer "completed" belongs to the stop task itself, while the inner
  // execution status is the one Stop judges. So "completed" inside is no proof of a stop either.
  // The third case fails the next task start on the route, which is the stop call.
  const std::vector<Case> cases = {
      {"answered running",
       R"({"tasks": [{"task_name": "StopExecution", "times": 1, "statuses": [{"status": "completed", "payload": {"execution": {"status": "running"}}}]}]})",
       "", "Ability 未返回 stopped 证据"},
      {"answered completed",
       R"({"tasks": [{"task_name": "StopExecution", "times": 1, "statuses": [{"status": "completed", "payload": {"execution": {"status": "completed"}}}]}]})",
       "", "Ability 未返回 stopped 证据"},
      {"call failed",
       R"({"routes": {"POST /api/ability/{id}/api/task/start": {"status": 500, "body_text": "boom", "times": 1}}})",
       "AbilityFramework HTTP 500: boom", "AbilityFramework HTTP 500: boom"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case leaves an interrupted run behind, which would refuse the next case's Start if
    // store and slots were shared.
    store::MemorySkillExecutionStore store;
    robotslots::RobotSlots slots;
    ticker::testing::ManualClock clock;
    AbilityDebugService service({"robot-1", true, 200ms, nullptr}, *client_, store, slots, clock, clock);
    const std::string id = "debug-" + std::to_string(++n);
    ASSERT_FALSE(service.Start(ctx_, Requested(id)).error);
    ASSERT_TRUE(clock.AwaitSleep(1));  // the monitor sleeps: it takes none of the scripted answers
    Script(c.script);

    auto stopped = service.Stop(ctx_, id, "");
    // An answer other than "stopped" interrupts the run without an error of the call; the error
    // appears only when the call itself failed.
    EXPECT_EQ(stopped.error.has_value(), !c.error.empty());
    if (stopped.error) {
      EXPECT_EQ(stopped.error->Message(), c.error);
    }
    ASSERT_TRUE(stopped.run);
    EXPECT_EQ(stopped.run->status, "interrupted");
    EXPECT_EQ(core::Marshal(stopped.run->error),
              core::Marshal(core::Json{{"code", "STOP_UNCONFIRMED"}, {"message", c.message}}));
    // Revision 3 from the first poll, 4 for "stopping" and 5 for the outcome.
    EXPECT_EQ(stopped.run->revision, 5);
    EXPECT_EQ(store.GetAbilityDebug(id)->status, "interrupted");
    EXPECT_TRUE(slots.Holder("robot-1"));

    // Interrupted stays so: no further stop call, every later start refused.
    const size_t stop_calls = TaskStarts(kStopExecutionTaskType).size();
    auto again = service.Stop(ctx_, id, "");
    EXPECT_FALSE(again.error);
    EXPECT_EQ(again.run->revision, 5);
    // Compared with the count from before the second Stop, because the shared fake's log still
    // holds the stops of earlier cases.
    EXPECT_EQ(TaskStarts(kStopExecutionTaskType).size(), stop_calls);
    // A new id is needed here: the old one would bring back the stored run instead of the refusal.
    auto later = service.Start(ctx_, Requested(id + "-later"));
    ASSERT_TRUE(later.error);
    EXPECT_TRUE(core::Is(*later.error, robotslots::ErrRobotBusy));
  }
}

TEST_F(DebugServiceTest, FailedStarts) {
  struct Case {
    const char* name;
    std::string script;
    std::string status;
    std::string code;  // "" when the service writes no error object of its own
    std::string error;
    bool slot_held;
  };
  // Queries use the same route as the start, so "times": 1 limits the 500 to the start call and
  // lets the follow-up query reach its own answer. The last case scripts no such answer.
  const std::string answer_500 =
      R"("routes": {"POST /api/ability/{id}/api/task/start": {"status": 500, "body_text": "boom", "times": 1}})";
  // The 422 counts as a rejection and settles the run without a query. After a 500 the query
  // decides: a finished status is taken over and frees the robot, while "running" or no usable
  // answer leaves the run interrupted and the robot held.
  const std::vector<Case> cases = {
      {"refused",
       R"({"routes": {"POST /api/ability/{id}/api/task/start": {"status": 422, "body_text": "bad input", "times": 1}}})",
       "failed", "ABILITY_START_REJECTED", "AbilityFramework HTTP 422: bad input", false},
      {"500, and the query says cancelled",
       "{" + answer_500 +
           R"(, "tasks": [{"task_name": "GetExecution", "times": 1, "statuses": [{"status": "completed", "payload": {"execution": {"status": "cancelled"}}}]}]})",
       "stopped", "", "AbilityFramework HTTP 500: boom", false},
      {"500, and the query says running",
       "{" + answer_500 +
           R"(, "tasks": [{"task_name": "GetExecution", "times": 1, "statuses": [{"status": "completed", "payload": {"execution": {"status": "running"}}}]}]})",
       "interrupted", "ABILITY_START_UNCONFIRMED", "AbilityFramework HTTP 500: boom", true},
      {"500, and the query fails", "{" + answer_500 + "}", "interrupted", "ABILITY_START_UNCONFIRMED",
       "AbilityFramework HTTP 500: boom", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.script);
    store::MemorySkillExecutionStore store;
    robotslots::RobotSlots slots;
    EventRecorder events;
    ticker::testing::ManualClock clock;
    AbilityDebugService service({"robot-1", true, 200ms, nullptr}, *client_, store, slots, clock, clock);
    service.SetEvents(events.Sink());
    const std::string id = "debug-" + std::to_string(++n);
    auto started = service.Start(ctx_, Requested(id));
    ASSERT_TRUE(started.error);
    // The caller gets the start error in each case, also where the query found the run properly
    // stopped.
    EXPECT_EQ(started.error->Message(), c.error);
    ASSERT_TRUE(started.run);
    EXPECT_EQ(started.run->status, c.status);
    // One save before the task start and one commit after it, whatever the outcome.
    EXPECT_EQ(started.run->revision, 2);
    if (c.code.empty()) {
      // The state came from the ability without an error, so copying it leaves the run's error
      // null although the start call failed.
      EXPECT_TRUE(started.run->error.is_null());
    } else {
      EXPECT_EQ(core::Marshal(started.run->error), core::Marshal(core::Json{{"code", c.code}, {"message", c.error}}));
    }
    auto stored = store.GetAbilityDebug(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, c.status);
    EXPECT_EQ(stored->revision, 2);
    // The recorder is read without waiting, because a failed start reports everything on the
    // test's thread.
    EXPECT_THAT(Statuses(events.Events()), ElementsAre("starting@1", c.status + "@2"));
    EXPECT_EQ(slots.Holder("robot-1").has_value(), c.slot_held);
    service.Close();
    EXPECT_EQ(clock.Sleeps(), 0) << "no monitor after a failed start";
  }
}

TEST_F(DebugServiceTest, OneForegroundPhysicalActionPerRobot) {
  // The skill side: the runner on the same slots, with a physical and a
  // non-physical action bound.
  bindings::Catalog catalog;
  bindings::RobotProfile profile{"robot-1", {}};
  // Both actions lead to the same ability task; the last field makes the first one physical and
  // the second not.
  profile.bindings["pick@1"] = {{"pick", 1}, "arm", "Pick", "inst-1", true};
  profile.bindings["look@1"] = {{"look", 1}, "arm", "Pick", "inst-1", false};
  catalog.Upsert(profile);
  store::MemoryActionJournal journal;
  // Must be given slots_, the object the debug service also uses; with slots of its own the runner
  // would not see the debug run, nor the service the action.
  actions::Runner runner(catalog, *client_, slots_, &journal, core::SystemClock());
  auto action = [](std::string key, std::string type) {
    actions::ActionRequest request;
    request.skill_execution_id = "exec-1";
    request.key = std::move(key);
    request.robot_id = "robot-1";
    request.action = {std::move(type), 1};
    return request;
  };

  // A skill execution claims the robot: no debug run.
  bool skill_claims = true;
  // Reads skill_claims by reference, so the test can drop the claim later without building another
  // service.
  auto service =
      NewService(store_, true, [&](std::string_view robot_id) { return skill_claims && robot_id == "robot-1"; });
  auto claimed = service->Start(ctx_, Requested());
  ASSERT_TRUE(claimed.error);
  EXPECT_TRUE(core::Is(*claimed.error, actions::ErrRobotBusy));
  EXPECT_EQ(claimed.error->Message(), "robot already has a foreground physical action");
  EXPECT_FALSE(store_.GetAbilityDebug("debug-1"));

  // A physical action holds the robot: no debug run either.
  skill_claims = false;
  auto physical = runner.StartAction(ctx_, action("pick-1", "pick"));
  ASSERT_FALSE(physical.error) << physical.error->Message();
  // The skill claim is gone and no debug run is stored, so this refusal comes from the slot that
  // the runner took.
  auto held = service->Start(ctx_, Requested());
  ASSERT_TRUE(held.error);
  EXPECT_EQ(held.error->Message(), "robot already has a foreground physical action");
  EXPECT_FALSE(store_.GetAbilityDebug("debug-1"));
  // The action has to give the robot back before the debug run further down can take it.
  ASSERT_EQ(runner.Stop(ctx_, physical.action->id, "done").action->status, "stopped");

  // A debug run holds the robot: no physical action, but a non-physical one.
  ASSERT_FALSE(service->Start(ctx_, Requested()).error);
  auto refused = runner.StartAction(ctx_, action("pick-2", "pick"));
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(core::Is(*refused.error, actions::ErrRobotBusy));
  EXPECT_EQ(refused.error->Message(), "robot already has a foreground physical action");
  // The refused action was not journaled, and the same key is used again below once the robot is
  // free.
  EXPECT_FALSE(journal.GetAction("exec-1", "pick-2"));
  // Passes while the debug run still holds the slot, which shows that non-physical actions do not
  // need it.
  EXPECT_FALSE(runner.StartAction(ctx_, action("look-1", "look")).error);

  // Once the run has stopped, the robot moves for the skill again.
  ASSERT_EQ(service->Stop(ctx_, "debug-1", "").run->status, "stopped");
  auto after = runner.StartAction(ctx_, action("pick-2", "pick"));
  EXPECT_FALSE(after.error) << after.error->Message();
}

TEST_F(DebugServiceTest, RecoverAfterRestart) {
  TempDir dir;
  const auto path = dir.path() / store::kDatabaseFileName;
  {
    // The first database is closed at the end of this block and opened again below, as after a
    // restart. The records are saved directly, without a service, so that each has exactly the
    // status and revision wanted.
    auto db = store::Database::Open(path);
    ASSERT_TRUE(db) << db.error().Message();
    auto store = store::SQLiteStore::New(**db);
    ASSERT_TRUE(store) << store.error().Message();
    records::AbilityDebugExecution interrupted = Requested("debug-old");
    interrupted.invocation_id = interrupted.id;
    interrupted.status = "interrupted";
    interrupted.error = core::Json::parse(R"({"code":"STOP_UNCONFIRMED","message":"Ability 未返回 stopped 证据"})");
    interrupted.revision = 5;
    ASSERT_TRUE((*store)->SaveAbilityDebug(interrupted));
    records::AbilityDebugExecution running = Requested("debug-running");
    running.robot_id = "robot-2";  // another robot's run, so both may stand side by side here
    running.invocation_id = running.id;
    running.status = "running";
    running.revision = 2;
    ASSERT_TRUE((*store)->SaveAbilityDebug(running));
    // This run never went through a start on the fake, which therefore has to be told about it
    // before the monitor asks.
    ASSERT_TRUE(fake_->SetInvocation("debug-running", R"({"status": "running"})"));
  }

  auto db = store::Database::Open(path);
  ASSERT_TRUE(db) << db.error().Message();
  auto store = store::SQLiteStore::New(**db);
  ASSERT_TRUE(store) << store.error().Message();
  // The service belongs to robot-1, but Recover takes the slot of the robot named in each run, so
  // robot-2 is held as well.
  auto service = NewService(**store);
  ASSERT_TRUE(service->Recover());
  // Both are reported; only the open one is watched.
  ASSERT_TRUE(clock_.AwaitSleep(1));
  auto seen = events_.WaitFor(3);
  // The monitor reports from its own thread and may do so before Recover has finished, so the
  // order of the events is left open.
  std::vector<std::string> ids;
  for (const auto& run : seen) ids.push_back(run.id + ":" + run.status + "@" + std::to_string(run.revision));
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("debug-old:interrupted@5", "debug-running:running@2",
                                                   "debug-running:running@3"));
  EXPECT_EQ(TaskStarts(kGetExecutionTaskType).size(), 1u);
  // The interrupted run gets its slot back too, although nobody watches it.
  EXPECT_EQ(slots_.Holder("robot-1")->id, "debug-old");
  EXPECT_EQ(slots_.Holder("robot-2")->id, "debug-running");

  // The interrupted run blocks later runs and stays as it is.
  auto later = service->Start(ctx_, Requested("debug-new"));
  ASSERT_TRUE(later.error);
  EXPECT_TRUE(core::Is(*later.error, robotslots::ErrRobotBusy));
  auto stop = service->Stop(ctx_, "debug-old", "talveron-pilot shutdown");
  EXPECT_FALSE(stop.error);
  // Stop returns an ended run before it changes or calls anything, so the revision stays at 5 and
  // the reason is not sent.
  EXPECT_EQ(stop.run->revision, 5);
  EXPECT_TRUE(TaskStarts(kStopExecutionTaskType).empty());

  // After a registration every active run is reported again.
  ASSERT_TRUE(service->ReportCurrent());
  // Three events up to the first poll, plus one for each of the two active runs; the monitor is
  // asleep and adds none.
  EXPECT_EQ(events_.Events().size(), 5u);
}

TEST_F(DebugServiceTest, FailedSaves) {
  {
    // The first save fails: nothing is started, reported or held.
    FlakyDebugStore store;
    // Hits the save of "starting", the last step before the first report and the task start.
    store.save_fails_from = 1;
    auto service = NewService(store);
    auto started = service->Start(ctx_, Requested());
    ASSERT_TRUE(started.error);
    EXPECT_EQ(started.error->Message(), "disk full");
    EXPECT_FALSE(started.run);
    // Start takes the slot before it saves, so a free slot here shows that it was given back.
    EXPECT_FALSE(slots_.Holder("robot-1"));
    EXPECT_TRUE(events_.Events().empty());
    EXPECT_TRUE(fake_->Requests()->empty());
  }

  // The save of "running" fails: the task runs, nothing further is reported
  // and no monitor starts; the run stays stored as "starting" and holds the
  // robot, and the next Recover watches it.
  FlakyDebugStore store;
  store.save_fails_from = 2;
  {
    auto service = NewService(store);
    auto started = service->Start(ctx_, Requested());
    ASSERT_TRUE(started.error);
    EXPECT_EQ(started.error->Message(), "disk full");
    EXPECT_FALSE(started.run);
    // The task start had already gone out when the second save failed, which is why the robot must
    // stay held.
    EXPECT_EQ(TaskStarts(kPickTaskType).size(), 1u);
    EXPECT_THAT(Statuses(events_.Events()), ElementsAre("starting@1"));
    EXPECT_EQ(store.GetAbilityDebug("debug-1")->status, "starting");
    EXPECT_EQ(slots_.Holder("robot-1")->id, "debug-1");
    service->Close();
    // The clock counts no sleep, so no monitor ever got as far as waiting.
    EXPECT_EQ(clock_.Sleeps(), 0);
  }
  // Saves work again, and the store still holds the "starting" run from above.
  store.save_fails_from = 0;
  // New slots and a new clock play the restarted pilot, where Recover has to claim the robot
  // again.
  robotslots::RobotSlots slots;
  ticker::testing::ManualClock clock;
  AbilityDebugOptions options{"robot-1", true, core::Duration::zero(), nullptr};  // zero: the 200 ms default
  AbilityDebugService service(options, *client_, store, slots, clock, clock);
  service.SetEvents(events_.Sink());
  ASSERT_TRUE(service.Recover());
  auto first_sleep = clock.AwaitSleep(1);
  ASSERT_TRUE(first_sleep);
  // The first sleep ends 200 ms after the unmoved clock, so the zero interval was replaced by the
  // default.
  EXPECT_EQ(first_sleep->Sub(clock.Now()), 200ms);
  // The recorder is the same as before: one "starting@1" comes from the first service, the other
  // from Recover. The poll then makes revision 2, because the revision 2 that Start tried to save
  // was never stored.
  EXPECT_THAT(Statuses(events_.WaitFor(3)), ElementsAre("starting@1", "starting@1", "running@2"));
  EXPECT_EQ(store.GetAbilityDebug("debug-1")->status, "running");
}

TEST_F(DebugServiceTest, NothingIsReportedWithoutEvents) {
  auto service = NewService(store_);
  // Takes away the function that NewService attached.
  service->SetEvents(nullptr);
  auto started = service->Start(ctx_, Requested());
  ASSERT_FALSE(started.error);
  ASSERT_TRUE(clock_.AwaitSleep(1));
  EXPECT_TRUE(events_.Events().empty());
  // Revision 3 shows that the monitor polled and saved as usual; only the reports are missing.
  EXPECT_EQ(store_.GetAbilityDebug("debug-1")->revision, 3);
}

}  // namespace
}  // namespace talveron::pilot::abilitydebug
