/*
 * Runs the action runner against a scripted fake of the ability framework, reached through the
 * real framework client. The fixture puts a counting client between the two, so a test can check
 * both what the runner returned and how many calls it made. A typical test starts an action,
 * changes the invocation's state in the fake, and refreshes, because the runner learns of a change
 * only by asking. Slots and clock belong to the fixture; the journal is the runner's own memory
 * journal, a memory journal that fails on demand, or SQLite in a temporary directory. The request
 * normaliser, the status mapping and the no-op event sink are tested directly, without a runner.
 */
#include "internal/pilot/actions/runner.h"

#include <stdlib.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pilot/ability/framework_client.h"
#include "internal/pilot/actions/event_sink.h"
#include "internal/pilot/records/status.h"
#include "internal/pilot/store/database.h"
#include "internal/pilot/store/memory_stores.h"
#include "internal/pilot/store/sqlite_store.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"
#include "testing/fake-ability-framework/fake_ability_framework_testing.h"

namespace talveron::pilot::actions {
namespace {

using fake_ability_framework::FakeAbilityFramework;
using ::testing::ElementsAre;

using namespace std::chrono_literals;

// The task names, type numbers and instance id must agree with ArmCatalog and Profile.
// GetExecution and StopExecution are tasks like the others, so a state query or a stop reaches the
// fake as one more task start, of type 90 or 91.
constexpr const char* kScript = R"({
  "manifests": {"arm/1.0.0": {"tasks": [
    {"taskType": 1, "taskName": "Pick"},
    {"taskType": 2, "taskName": "Look"},
    {"taskType": 90, "taskName": "GetExecution"},
    {"taskType": 91, "taskName": "StopExecution"}]}},
  "instances": [{"instance_id": "inst-1", "ability_name": "arm", "version": "1.0.0", "state": "running"}]
})";

// The same number as "Pick" has in kScript and ArmCatalog; TaskStarts filters the request log by
// it.
constexpr int64_t kPickTaskType = 1;

// The client's own table from task name to task type for the one instance. A type changed here but
// not in kScript would make the client ask for a task the fake lists under another number.
ability::AbilityTaskCatalog ArmCatalog() {
  return {"inst-1", {{"Pick", 1}, {"Look", 2}, {"GetExecution", 90}, {"StopExecution", 91}}};
}

// The last field of a binding tells whether the action is physical: "pick" takes the robot's slot,
// "look" does not. Every profile points at the same instance, so two robots differ for the runner
// only in their slots.
bindings::RobotProfile Profile(std::string robot_id) {
  bindings::RobotProfile profile{std::move(robot_id), {}};
  profile.bindings["pick@1"] = {{"pick", 1}, "arm", "Pick", "inst-1", true};
  profile.bindings["look@1"] = {{"look", 1}, "arm", "Look", "inst-1", false};
  return profile;
}

// A directory that lives as long as the object. Declare it before the database opened inside it:
// locals are destroyed in reverse order, so the database closes before its files are removed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable string;
    // afterwards it holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "talveron-pilot-actions-XXXXXX").string();
    // A constructor cannot use ASSERT_*, which returns from the enclosing function with a value,
    // so a failure ends the process.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal instead of throwing, which a destructor
    // must not do; a leftover directory fails no test.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Passes every call on and counts them.
class CountingClient final : public ability::AbilityClient {
 public:
  explicit CountingClient(ability::AbilityClient& inner) : inner_(inner) {}
  core::Result<ability::AbilityTask> StartTask(const core::Context& ctx, std::string_view instance_id,
                                               std::string_view task_name, const core::Json& input) override {
    // Counted before the call goes on, so a call that fails counts as well. The tests that take
    // the framework away rely on this.
    ++calls;
    return inner_.StartTask(ctx, instance_id, task_name, input);
  }
  core::Result<ability::AbilityExecution> GetExecution(const core::Context& ctx, std::string_view instance_id,
                                                       std::string_view invocation_id,
                                                       int64_t after_sequence) override {
    ++calls;
    return inner_.GetExecution(ctx, instance_id, invocation_id, after_sequence);
  }
  core::Result<ability::AbilityExecution> StopExecution(const core::Context& ctx, std::string_view instance_id,
                                                        std::string_view invocation_id,
                                                        std::string_view reason) override {
    ++calls;
    return inner_.StopExecution(ctx, instance_id, invocation_id, reason);
  }

  // Atomic because two threads start actions through one client in the concurrent test.
  std::atomic<int> calls = 0;

 private:
  // Not owned: the wrapped client has to outlive this one.
  ability::AbilityClient& inner_;
};

// A memory journal whose saves fail while fail_saves is set.
class FlakyJournal final : public store::ActionJournal {
 public:
  core::Result<records::ActionExecution> GetAction(std::string_view skill_execution_id, std::string_view key) override {
    return inner_.GetAction(skill_execution_id, key);
  }
  core::Result<records::ActionExecution> GetActionByID(std::string_view id) override {
    // Only the lookup by id fails; GetAction and ListActiveActions still answer. The error is not
    // ErrJournalRecordNotFound, so Runner::Read takes the branch that wraps the journal's reason.
    if (fail_reads) return core::Fail("disk I/O error");
    return inner_.GetActionByID(id);
  }
  core::Result<std::vector<records::ActionExecution>> ListActiveActions() override {
    return inner_.ListActiveActions();
  }
  core::Status SaveAction(const records::ActionExecution& action) override {
    // Returns before the inner journal is touched, so a failed save leaves the earlier record, or
    // the absence of one, as it was.
    if (fail_saves) return core::Fail("disk full");
    return inner_.SaveAction(action);
  }

  std::atomic<bool> fail_saves = false;
  std::atomic<bool> fail_reads = false;

 private:
  store::MemoryActionJournal inner_;
};

// Two calls with equal arguments give requests that normalise to the same text, which makes the
// second a repeat and not a conflict. A test that wants a new action changes the execution or the
// key; one that wants a free robot changes the robot.
ActionRequest Request(std::string execution, std::string key, std::string type = "pick",
                      std::string robot = "robot-1") {
  ActionRequest request;
  request.skill_execution_id = std::move(execution);
  request.key = std::move(key);
  request.robot_id = std::move(robot);
  request.action = {std::move(type), 1};
  request.input = core::Json::parse(R"({"target":"cup"})");
  return request;
}

class RunnerTest : public ::testing::Test {
 protected:
  // Each test gets a new fake, so task numbers and the request log start afresh. Two robots are
  // bound so that one can stay held while the other is used.
  void SetUp() override {
    auto fake = FakeAbilityFramework::Start(kScript);
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
    framework_ = std::make_unique<ability::AbilityFrameworkClient>(fake_->endpoint(), std::vector{ArmCatalog()});
    client_ = std::make_unique<CountingClient>(*framework_);
    catalog_.Upsert(Profile("robot-1"));
    catalog_.Upsert(Profile("robot-2"));
  }

  // Without a journal the runner makes a memory journal that dies with it. The slots are the
  // fixture's, so they outlive the runner and a test can look at them or occupy them directly.
  std::unique_ptr<Runner> NewRunner(store::ActionJournal* journal = nullptr) {
    return std::make_unique<Runner>(catalog_, *client_, slots_, journal, clock_);
  }

  // A failed ASSERT leaves this helper only: the test is marked as failed but runs on. The same
  // holds for SetInvocation.
  void Script(const std::string& json) { ASSERT_TRUE(fake_->Script(json)) << json; }

  core::Json Requests() {
    auto log = fake_->Requests();
    // EXPECT and not ASSERT, since this function returns a value; an unreadable log then counts as
    // an empty one.
    EXPECT_TRUE(log) << log.error().Message();
    return log ? *log : core::Json::array();
  }

  // The task starts that reached the fake, of the given task type.
  std::vector<core::Json> TaskStarts(int64_t task_type) {
    std::vector<core::Json> starts;
    for (const auto& r : Requests()) {
      const std::string path = r["path"].get<std::string>();
      // The path is matched by its end because the instance id stands in front of it. The body
      // must be an object before value() may look into it, and a start without a type counts as 0,
      // which is no type in kScript.
      if (path.ends_with("/api/task/start") && r["json"].is_object() && r["json"].value("task_type", 0) == task_type)
        starts.push_back(r["json"]);
    }
    return starts;
  }

  // The invocation's state in the fake.
  void SetInvocation(const std::string& invocation_id, const std::string& fields) {
    ASSERT_TRUE(fake_->SetInvocation(invocation_id, fields)) << fields;
  }

  core::Context ctx_ = core::Context::Background();
  // The order of these members matters: they are destroyed from the last to the first, so the
  // counting client goes before the framework client it refers to, and that one before the fake.
  std::unique_ptr<FakeAbilityFramework> fake_;
  std::unique_ptr<ability::AbilityFrameworkClient> framework_;
  std::unique_ptr<CountingClient> client_;
  bindings::Catalog catalog_;
  robotslots::RobotSlots slots_;
  // Moves only when a test advances it, so time stamps can be compared exactly and throttle limits
  // tested to the millisecond.
  core::FakeClock clock_;
};

// StartAction compares this text with the stored one to tell a repeat from a conflict. Key order
// and the form of a number must therefore not show in it: an input sent once with 1.0 and once
// with 1 is the same request.
TEST(NormalizeActionRequestTest, Forms) {
  struct Case {
    const char* name;
    const char* input;  // nullptr: no input
    const char* want;   // nullptr: fails
  };
  const std::vector<Case> cases = {
      {"no input", nullptr, R"({"robot_id":"robot-1","action":{"type":"pick","schema_version":1},"input":null})"},
      {"keys sorted at every level", R"({"b":1,"a":{"z":true,"m":[{"y":1,"x":2}]}})",
       R"({"robot_id":"robot-1","action":{"type":"pick","schema_version":1},"input":{"a":{"m":[{"x":2,"y":1}],"z":true},"b":1}})"},
      {"numbers as one form", R"({"n":1.0,"m":2})",
       R"({"robot_id":"robot-1","action":{"type":"pick","schema_version":1},"input":{"m":2,"n":1}})"},
      {"html characters escaped", R"({"s":"<a&b>"})",
       R"({"robot_id":"robot-1","action":{"type":"pick","schema_version":1},"input":{"s":"\u003ca\u0026b\u003e"}})"},
      {"list input", "[1]", nullptr},
      {"text input", R"("cup")", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActionRequest request = Request("exec-1", "k1");
    // A default Json is null, which is accepted and written as null; it is not turned into an
    // empty object here.
    request.input = c.input == nullptr ? core::Json() : core::Json::parse(c.input);
    auto text = NormalizeActionRequest(request);
    if (c.want == nullptr) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().Message(), "action input must be a JSON object");
      continue;
    }
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, c.want);
  }

  // The execution, key, time-out, interval and stop flag take no part.
  ActionRequest a = Request("exec-1", "k1");
  ActionRequest b = Request("exec-2", "k2");
  b.timeout = 5s;
  b.feedback_interval = 1s;
  b.stop_action = true;
  EXPECT_EQ(*NormalizeActionRequest(a), *NormalizeActionRequest(b));
  // The robot is part of the content, so one key cannot be used again for another robot.
  b.robot_id = "robot-2";
  EXPECT_NE(*NormalizeActionRequest(a), *NormalizeActionRequest(b));
}

// A word the mapping does not know, the empty word and a word in other letter case all become
// "interrupted". That is the cautious side: "interrupted" keeps the robot's slot, while "stopped",
// "succeeded" and "failed" free it. "cancelled" counts as "stopped" and so frees it too.
TEST(MapAbilityStatusTest, Table) {
  const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"accepted", "accepted"},   {"running", "running"},         {"stopping", "stopping"},   {"stopped", "stopped"},
      {"cancelled", "stopped"},   {"completed", "succeeded"},     {"succeeded", "succeeded"}, {"failed", "failed"},
      {"unknown", "interrupted"}, {"interrupted", "interrupted"}, {"paused", "interrupted"},  {"", "interrupted"},
      {"Running", "interrupted"},
  };
  for (const auto& [ability, action] : table) EXPECT_EQ(MapAbilityStatus(ability), action) << ability;
}

TEST(NopEventSinkTest, TakesEverything) {
  records::SkillExecution execution;
  NopEventSink().Log(execution, "info", "hello", core::Json::object());
  NopEventSink().Report(execution, "action.started", core::Json::object());
  // Each call gives the same object, so a reference to the sink may be kept.
  EXPECT_EQ(&NopEventSink(), &NopEventSink());
}

TEST_F(RunnerTest, StartIsIdempotentPerExecutionAndKey) {
  auto runner = NewRunner();
  ActionRequest request = Request("exec-1", "pick-1");
  // The ability learns the runner's invocation id and robot, whatever the
  // input said.
  request.input = core::Json::parse(R"({"target":"cup","robot_id":"robot-9","invocation_id":"mine"})");
  auto first = runner->StartAction(ctx_, request);
  ASSERT_FALSE(first.error) << first.error->Message();
  ASSERT_TRUE(first.action);
  const records::ActionExecution& action = *first.action;
  EXPECT_THAT(action.id, ::testing::StartsWith("action-"));
  EXPECT_THAT(action.invocation_id, ::testing::StartsWith("invocation-"));
  EXPECT_EQ(action.id.size(), std::string("action-").size() + 36);
  EXPECT_EQ(action.status, "running");
  // The first task of the fake that SetUp has just started.
  EXPECT_EQ(action.framework_task_id, "task-1");
  EXPECT_EQ(action.ability_name, "arm");
  EXPECT_EQ(action.task_name, "Pick");
  EXPECT_EQ(action.instance_id, "inst-1");
  EXPECT_TRUE(action.physical);
  EXPECT_EQ(action.started_at, clock_.Now());
  auto starts = TaskStarts(kPickTaskType);
  ASSERT_EQ(starts.size(), 1u);
  // The two ids are overwritten in place, so they keep their positions from the request:
  // "robot_id" stays before "invocation_id", although the runner sets them the other way round.
  // "robot-9" and "mine" are gone.
  EXPECT_EQ(core::Marshal(starts[0]["input"]),
            R"({"target":"cup","robot_id":"robot-1","invocation_id":")" + action.invocation_id + R"("})");

  // The same start again: the stored action, refreshed, and no second task.
  ASSERT_TRUE(fake_->ClearRequests());
  // The log was emptied just before, so the counts below cover the repeated start alone. It finds
  // the action by execution and key, sees an active status and goes on to Refresh.
  auto again = runner->StartAction(ctx_, request);
  ASSERT_FALSE(again.error) << again.error->Message();
  ASSERT_TRUE(again.action);
  EXPECT_EQ(again.action->id, action.id);
  EXPECT_EQ(again.action->status, "running");
  EXPECT_TRUE(TaskStarts(kPickTaskType).empty());
  EXPECT_EQ(TaskStarts(90).size(), 1u) << "the repeated start asked for the state";

  // Another input under the same key.
  ActionRequest changed = request;
  changed.input["target"] = "plate";
  auto conflict = runner->StartAction(ctx_, changed);
  // The conflict is found by comparing the normalised texts, before the catalog, the slots or the
  // ability are consulted.
  ASSERT_TRUE(conflict.error);
  EXPECT_FALSE(conflict.action);
  EXPECT_TRUE(core::Is(*conflict.error, ErrActionKeyConflict));
  EXPECT_EQ(conflict.error->Message(), "action key is already bound to different content");

  // A second physical action of the robot, under another key: refused and
  // nothing stored.
  auto busy = runner->StartAction(ctx_, Request("exec-1", "pick-2"));
  // The new key is not in the journal and the binding resolves, but the slot is still with the
  // first action, and it is asked for before the first save.
  ASSERT_TRUE(busy.error);
  EXPECT_FALSE(busy.action);
  EXPECT_TRUE(core::Is(*busy.error, ErrRobotBusy));
  EXPECT_EQ(busy.error->Message(), "robot already has a foreground physical action");
  EXPECT_TRUE(TaskStarts(kPickTaskType).empty());
  // Nothing is stored under the refused key: once the robot is free it
  // starts as a new action.
  SetInvocation(action.invocation_id, R"({"status": "completed"})");
  // The slot is freed by this refresh, not by the change in the fake: "completed" maps to
  // "succeeded", and taking that over releases the robot. Without the refresh the next start would
  // be refused.
  ASSERT_EQ(runner->Refresh(ctx_, action.id).action->status, "succeeded");
  auto later = runner->StartAction(ctx_, Request("exec-1", "pick-2"));
  ASSERT_FALSE(later.error) << later.error->Message();
  EXPECT_NE(later.action->id, action.id);

  // A non-physical action runs beside the physical one.
  auto look = runner->StartAction(ctx_, Request("exec-1", "look-1", "look"));
  // "pick-2" holds robot-1 at this point, so the start would fail if "look" asked for the slot.
  ASSERT_FALSE(look.error) << look.error->Message();
  EXPECT_FALSE(look.action->physical);
  EXPECT_EQ(look.action->status, "running");
}

TEST_F(RunnerTest, StartsThatStoreNothing) {
  FlakyJournal journal;
  auto runner = NewRunner(&journal);

  ActionRequest no_key = Request("exec-1", "");
  // An empty key or execution id is refused before the journal is read; neither could identify a
  // repeat.
  auto missing = runner->StartAction(ctx_, no_key);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->Message(), "skill execution id and action key are required");
  auto missing_execution = runner->StartAction(ctx_, Request("", "k"));
  ASSERT_TRUE(missing_execution.error);
  EXPECT_EQ(missing_execution.error->Message(), "skill execution id and action key are required");

  // Binding errors come back unchanged.
  auto unbound = runner->StartAction(ctx_, Request("exec-1", "k", "wave"));
  // The catalog is asked before the slot is taken, so there is nothing to give back here.
  ASSERT_TRUE(unbound.error);
  EXPECT_TRUE(core::Is(*unbound.error, bindings::ErrActionNotBound));
  auto unknown_robot = runner->StartAction(ctx_, Request("exec-1", "k", "pick", "robot-9"));
  ASSERT_TRUE(unknown_robot.error);
  EXPECT_TRUE(core::Is(*unknown_robot.error, bindings::ErrRobotNotFound));

  // A failed first save starts no task and gives the slot back.
  journal.fail_saves = true;
  // The slot is already taken when this save fails, so StartAction has to release it itself;
  // otherwise robot-1 would stay held by an action that no journal knows.
  auto unsaved = runner->StartAction(ctx_, Request("exec-1", "k"));
  ASSERT_TRUE(unsaved.error);
  EXPECT_EQ(unsaved.error->Message(), "disk full");
  EXPECT_FALSE(unsaved.action);
  EXPECT_FALSE(slots_.Holder("robot-1"));
  // The counter has run since the beginning of the test, so zero covers all five refused starts.
  EXPECT_EQ(client_->calls.load(), 0);
  auto active = journal.ListActiveActions();
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->empty());

  journal.fail_saves = false;
  // Key "k" was also used by the "wave" and "robot-9" attempts. Had either left a record, this
  // start would be a conflict, since their content differs.
  auto started = runner->StartAction(ctx_, Request("exec-1", "k"));
  ASSERT_FALSE(started.error) << started.error->Message();
  EXPECT_EQ(started.action->status, "running");
}

TEST_F(RunnerTest, TwoPhysicalStartsForOneRobotLetOneTaskThrough) {
  // On the pilot database, as in the program.
  TempDir dir;
  // Declared after the directory and before the journal and the runner, so destruction runs from
  // the runner through the journal to the database and then the files.
  auto db = store::Database::Open(dir.path() / store::kDatabaseFileName);
  ASSERT_TRUE(db) << db.error().Message();
  // A hundred rounds of a dozen commits: none waits for the disk, which is
  // not what the rounds are about.
  ASSERT_TRUE((*db)->Exec("PRAGMA synchronous = OFF"));
  auto journal = store::SQLiteStore::New(**db);
  ASSERT_TRUE(journal) << journal.error().Message();
  auto runner = NewRunner(journal->get());
  for (int round = 0; round < 100; ++round) {
    ASSERT_TRUE(fake_->ClearRequests());
    // Lets both threads go at the same moment, so that their starts overlap as closely as
    // possible.
    std::barrier start(2);
    // Each thread writes its own element and the main thread reads after the joins, so no lock is
    // needed.
    ActionOutcome outcomes[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        // Execution ids differ between the threads, so the journal cannot treat one start as a
        // repeat of the other: the slot alone decides who goes on.
        ActionRequest request = Request("exec-" + std::to_string(i), "round-" + std::to_string(round));
        start.arrive_and_wait();
        outcomes[i] = runner->StartAction(ctx_, request);
      });
    }
    // The joins come before the first ASSERT of the round's results: returning from the test with
    // a joinable thread would terminate the process.
    for (auto& t : threads) t.join();

    ASSERT_EQ(TaskStarts(kPickTaskType).size(), 1u) << "round " << round;
    int winners = 0;
    std::string winner;
    for (auto& outcome : outcomes) {
      if (!outcome.error) {
        ++winners;
        winner = outcome.action->id;
      } else {
        ASSERT_TRUE(core::Is(*outcome.error, ErrRobotBusy)) << outcome.error->Message();
      }
    }
    ASSERT_EQ(winners, 1) << "round " << round;
    // The winner ends, which frees the robot for the next round.
    auto stopped = runner->Stop(ctx_, winner, "next round");
    // Stop takes over "stopped", which frees the slot. Checking the holder in every round shows a
    // slot left behind in the round that caused it.
    ASSERT_FALSE(stopped.error) << stopped.error->Message();
    ASSERT_EQ(stopped.action->status, "stopped");
    ASSERT_FALSE(slots_.Holder("robot-1"));
  }
}

TEST_F(RunnerTest, FailedStarts) {
  struct Case {
    const char* name;
    std::string script;  // what the framework does with the action's start and the follow-up query
    std::string status;
    std::string code;  // "" when the runner writes no error object of its own
    std::string error_prefix;
    // True exactly for the rows that end "interrupted": there nothing shows whether the robot
    // moves.
    bool slot_held;
  };
  // A piece of an object without its outer braces, so that rows can add "tasks" beside it.
  // "times": 1 matters because the follow-up query is posted to the same path: the 500 hits the
  // start, and the query gets through to the fake.
  const std::string answer_500 =
      R"("routes": {"POST /api/ability/{id}/api/task/start": {"status": 500, "body_text": "boom", "times": 1}})";
  // A refusal, by status 400 or in the payload, proves that nothing runs: "failed", slot freed.
  // After another failure the runner asks once. "completed" is a finished state and is taken over;
  // "running" is not, so the action ends "interrupted" even though the ability answered. A start
  // task that fails with "arm jammed" is no refusal either, because the task had been accepted.
  const std::vector<Case> cases = {
      {"refused with 400",
       R"({"routes": {"POST /api/ability/{id}/api/task/start": {"status": 400, "body_text": " too far ", "times": 1}}})",
       "failed", "ABILITY_START_REJECTED", "AbilityFramework HTTP 400: too far", false},
      {"refused in the payload",
       R"({"tasks": [{"task_name": "Pick", "times": 1, "statuses": [{"status": "completed", "payload": {"request_rejected": {"message": "no cup"}}}]}]})",
       "failed", "ABILITY_START_REJECTED", "AbilityFramework HTTP 422: no cup", false},
      {"500, and the query says completed",
       "{" + answer_500 +
           R"(, "tasks": [{"task_name": "GetExecution", "times": 1, "statuses": [{"status": "completed", "payload": {"execution": {"status": "completed", "result": {"held": "cup"}}}}]}]})",
       "succeeded", "", "AbilityFramework HTTP 500: boom", false},
      {"500, and the query says running",
       "{" + answer_500 +
           R"(, "tasks": [{"task_name": "GetExecution", "times": 1, "statuses": [{"status": "completed", "payload": {"execution": {"status": "running"}}}]}]})",
       "interrupted", "ABILITY_START_UNCONFIRMED", "AbilityFramework HTTP 500: boom", true},
      {"500, and the query fails", "{" + answer_500 + "}", "interrupted", "ABILITY_START_UNCONFIRMED",
       "AbilityFramework HTTP 500: boom", true},
      {"the start task fails",
       R"({"tasks": [{"task_name": "Pick", "times": 1, "statuses": [{"status": "failed", "message": "arm jammed"}]}]})",
       "interrupted", "ABILITY_START_UNCONFIRMED", "arm jammed", true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The request log is emptied as well, so that the count at the end of the loop belongs to this
    // row.
    ASSERT_TRUE(fake_->Reset());
    ASSERT_TRUE(fake_->ClearRequests());
    // Loaded again after the reset and before the row's script, which names no manifests or
    // instances and relies on these.
    Script(kScript);
    Script(c.script);
    // Each row needs its own journal and slots: they share the key "pick", and an interrupted row
    // leaves robot-1 held.
    store::MemoryActionJournal journal;
    robotslots::RobotSlots slots;
    Runner runner(catalog_, *client_, slots, &journal, clock_);

    auto outcome = runner.StartAction(ctx_, Request("exec-1", "pick"));
    ASSERT_TRUE(outcome.error);
    EXPECT_THAT(outcome.error->Message(), ::testing::StartsWith(c.error_prefix));
    ASSERT_TRUE(outcome.action);
    // Record and error come back together, also in the row where the action "succeeded" although
    // its start call failed.
    EXPECT_EQ(outcome.action->status, c.status);
    EXPECT_TRUE(outcome.action->framework_task_id.empty());
    // Here the record is the ability's report as it stands, so the start error appears in the
    // outcome but not in the record.
    if (c.code.empty()) {
      EXPECT_EQ(core::Marshal(outcome.action->result), R"({"held":"cup"})");
      EXPECT_TRUE(outcome.action->error.is_null());
    } else {
      EXPECT_EQ(core::Marshal(outcome.action->error),
                core::Marshal(core::Json{{"code", c.code}, {"message", outcome.error->Message()}}));
    }
    // StartAction ignores the result of its last save, so the journal is read to see that the
    // final status arrived there.
    auto stored = journal.GetActionByID(outcome.action->id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, c.status);
    EXPECT_EQ(slots.Holder("robot-1").has_value(), c.slot_held);

    // The key never starts a second task; an interrupted one is no replay.
    auto again = runner.StartAction(ctx_, Request("exec-1", "pick"));
    // The repeat is answered from the journal. For "failed" and "succeeded" the start error is not
    // given a second time; the record holds what is known.
    ASSERT_TRUE(again.action);
    EXPECT_EQ(again.action->id, outcome.action->id);
    if (c.status == "interrupted") {
      ASSERT_TRUE(again.error);
      EXPECT_TRUE(core::Is(*again.error, ErrReplayForbidden));
      EXPECT_EQ(again.error->Message(), "interrupted physical action cannot be replayed");
    } else {
      EXPECT_FALSE(again.error);
    }
    // Two calls of StartAction have been made by now, but one start was sent.
    EXPECT_EQ(TaskStarts(kPickTaskType).size(), 1u);
  }
}

TEST_F(RunnerTest, AFailedQueryInterruptsAtOnceAndIsNeverRetried) {
  auto runner = NewRunner();
  auto started = runner->StartAction(ctx_, Request("exec-1", "pick"));
  ASSERT_FALSE(started.error) << started.error->Message();
  const std::string id = started.action->id;

  fake_.reset();  // the framework is gone
  // Taken after the fake has gone, so the next query fails but still adds one to the count.
  const int calls_before = client_->calls.load();
  auto refreshed = runner->Refresh(ctx_, id);
  ASSERT_TRUE(refreshed.error);
  ASSERT_TRUE(refreshed.action);
  EXPECT_EQ(refreshed.action->status, "interrupted");
  EXPECT_EQ(refreshed.action->error["code"], "ABILITY_UNAVAILABLE");
  EXPECT_EQ(refreshed.action->error["message"], refreshed.error->Message());
  EXPECT_EQ(client_->calls.load(), calls_before + 1);

  // Nothing is sent again, and the robot stays refused.
  auto second = runner->Refresh(ctx_, id);
  // "interrupted" is terminal, so Refresh returns the stored record before it reaches the client.
  // The query error was returned once; from now on the cause can be read in the record.
  EXPECT_FALSE(second.error);
  ASSERT_TRUE(second.action);
  EXPECT_EQ(second.action->status, "interrupted");
  EXPECT_EQ(second.action->error["code"], "ABILITY_UNAVAILABLE");
  auto feedback = runner->Feedback(ctx_, id, 0);
  EXPECT_FALSE(feedback.error);
  EXPECT_TRUE(feedback.terminal);
  auto stop = runner->Stop(ctx_, id, "operator");
  EXPECT_FALSE(stop.error);
  EXPECT_EQ(stop.action->status, "interrupted");
  EXPECT_EQ(client_->calls.load(), calls_before + 1);
  auto busy = runner->StartAction(ctx_, Request("exec-1", "pick-2"));
  ASSERT_TRUE(busy.error);
  EXPECT_TRUE(core::Is(*busy.error, ErrRobotBusy));

  // A person confirms the robot: the slot is free again.
  auto confirmed = runner->ConfirmInterrupted(id);
  // Only the slot changes. The action stays "interrupted", so its own key still cannot be
  // replayed; a new key can use the robot.
  ASSERT_TRUE(confirmed) << confirmed.error().Message();
  EXPECT_EQ(confirmed->status, "interrupted");
  EXPECT_FALSE(slots_.Holder("robot-1"));
}

TEST_F(RunnerTest, StateOfTheAbilityIsTakenOver) {
  auto runner = NewRunner();
  auto started = runner->StartAction(ctx_, Request("exec-1", "pick"));
  ASSERT_FALSE(started.error) << started.error->Message();
  const records::ActionExecution action = *started.action;

  // "accepted" is an active status, so the action may still change and the slot stays with it.
  SetInvocation(action.invocation_id,
                R"({"status": "accepted", "observations": [{"kind": "image"}], "result": {"partial": true}})");
  auto back = runner->Refresh(ctx_, action.id);
  ASSERT_FALSE(back.error);
  EXPECT_EQ(back.action->status, "accepted") << "an active status follows the ability, also backwards";
  EXPECT_EQ(core::Marshal(back.action->observations), R"([{"kind":"image"}])");
  EXPECT_EQ(core::Marshal(back.action->result), R"({"partial":true})");
  EXPECT_EQ(slots_.Holder("robot-1")->id, action.id);

  // A result that is gone in the next report does not survive.
  SetInvocation(action.invocation_id, R"({"status": "failed", "result": null, "error": {"reason": "dropped"}})");
  auto failed = runner->Result(ctx_, action.id);
  ASSERT_FALSE(failed.error);
  EXPECT_EQ(failed.action->status, "failed");
  // Result, observations and error are replaced by each report, not merged: {"partial":true} came
  // with the earlier report and is not in this one.
  EXPECT_TRUE(failed.action->result.is_null());
  EXPECT_EQ(core::Marshal(failed.action->error), R"({"reason":"dropped"})");
  EXPECT_FALSE(slots_.Holder("robot-1"));

  // Ended: the stored record, without asking the ability.
  const int calls = client_->calls.load();
  // Both ways to an ended action, by id and by repeated start, answer from the journal; the
  // unchanged call count below covers the two.
  auto ended = runner->Refresh(ctx_, action.id);
  EXPECT_FALSE(ended.error);
  EXPECT_EQ(ended.action->status, "failed");
  auto repeated = runner->StartAction(ctx_, Request("exec-1", "pick"));
  EXPECT_FALSE(repeated.error);
  EXPECT_EQ(repeated.action->status, "failed");
  EXPECT_EQ(client_->calls.load(), calls);

  auto unknown = runner->Refresh(ctx_, "action-none");
  ASSERT_TRUE(unknown.error);
  EXPECT_FALSE(unknown.action);
  EXPECT_TRUE(core::Is(*unknown.error, ErrExecutionNotFound));
  // A plain absence gives the runner's error alone. When the journal itself fails, its reason
  // follows after a colon.
  EXPECT_EQ(unknown.error->Message(), "pilot execution not found");
}

TEST_F(RunnerTest, Stop) {
  auto runner = NewRunner();
  auto started = runner->StartAction(ctx_, Request("exec-1", "pick"));
  ASSERT_FALSE(started.error) << started.error->Message();
  const std::string id = started.action->id;

  auto stopped = runner->Stop(ctx_, id, "operator");
  ASSERT_FALSE(stopped.error) << stopped.error->Message();
  EXPECT_EQ(stopped.action->status, "stopped");
  EXPECT_FALSE(slots_.Holder("robot-1"));
  // A stop is sent as a task start of type 91, so the same log filter finds it.
  auto stops = TaskStarts(91);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(core::Marshal(stops[0]["input"]),
            R"({"invocation_id":")" + started.action->invocation_id + R"(","reason":"operator"})");

  // A finished action changes nothing.
  auto again = runner->Stop(ctx_, id, "operator");
  EXPECT_FALSE(again.error);
  EXPECT_EQ(again.action->status, "stopped");
  EXPECT_EQ(TaskStarts(91).size(), 1u);

  // A stop call that fails leaves the action interrupted and the robot held.
  auto second = runner->StartAction(ctx_, Request("exec-1", "pick-2"));
  ASSERT_FALSE(second.error) << second.error->Message();
  // Set after the second start, so that start gets through. The next request on the path is the
  // stop, which takes the single 503.
  Script(R"({"routes": {"POST /api/ability/{id}/api/task/start": {"status": 503, "body_text": "busy", "times": 1}}})");
  auto unconfirmed = runner->Stop(ctx_, second.action->id, "operator");
  ASSERT_TRUE(unconfirmed.error);
  EXPECT_EQ(unconfirmed.error->Message(), "AbilityFramework HTTP 503: busy");
  EXPECT_EQ(unconfirmed.action->status, "interrupted");
  EXPECT_EQ(core::Marshal(unconfirmed.action->error),
            R"({"code":"STOP_UNCONFIRMED","message":"AbilityFramework HTTP 503: busy"})");
  EXPECT_EQ(slots_.Holder("robot-1")->id, second.action->id);

  // Only an interrupted action can be confirmed.
  auto not_interrupted = runner->ConfirmInterrupted(id);
  // The first action ended "stopped" and released its slot then; there is nothing left to confirm.
  ASSERT_FALSE(not_interrupted);
  EXPECT_TRUE(core::Is(not_interrupted.error(), ErrManualCheckRequired));
  EXPECT_EQ(not_interrupted.error().Message(), "physical state requires manual confirmation");
  auto unknown = runner->ConfirmInterrupted("action-none");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(core::Is(unknown.error(), ErrExecutionNotFound));
  auto unknown_stop = runner->Stop(ctx_, "action-none", "operator");
  ASSERT_TRUE(unknown_stop.error);
  EXPECT_TRUE(core::Is(*unknown_stop.error, ErrExecutionNotFound));
}

TEST_F(RunnerTest, StopSaveFailureAsksNothing) {
  FlakyJournal journal;
  auto runner = NewRunner(&journal);
  auto started = runner->StartAction(ctx_, Request("exec-1", "pick"));
  ASSERT_FALSE(started.error) << started.error->Message();
  // Set after the start, so that the record exists and the save of "stopping" is the one that
  // fails.
  journal.fail_saves = true;
  const int calls = client_->calls.load();
  auto stop = runner->Stop(ctx_, started.action->id, "operator");
  ASSERT_TRUE(stop.error);
  EXPECT_EQ(stop.error->Message(), "disk full");
  // Without a saved "stopping" the ability is not asked to stop, and the journal still has the
  // action as "running".
  EXPECT_FALSE(stop.action);
  EXPECT_EQ(client_->calls.load(), calls);
}

TEST_F(RunnerTest, UnreadableJournalGivesExecutionNotFound) {
  FlakyJournal journal;
  auto runner = NewRunner(&journal);
  auto started = runner->StartAction(ctx_, Request("exec-1", "pick"));
  ASSERT_FALSE(started.error) << started.error->Message();
  const std::string id = started.action->id;
  // The start above needed GetActionByID for nothing, so the flag matters only from here on, where
  // each operation begins with that lookup.
  journal.fail_reads = true;
  const int calls = client_->calls.load();

  // The runner's error value, found through the wrap, with the journal's
  // reason kept beside it.
  auto refreshed = runner->Refresh(ctx_, id);
  ASSERT_TRUE(refreshed.error);
  EXPECT_FALSE(refreshed.action);
  EXPECT_TRUE(core::Is(*refreshed.error, ErrExecutionNotFound));
  EXPECT_EQ(refreshed.error->Message(), "pilot execution not found: disk I/O error");
  auto wrapped = core::Error::Wrap("refresh action", *refreshed.error);
  EXPECT_TRUE(core::Is(wrapped, ErrExecutionNotFound));
  auto feedback = runner->Feedback(ctx_, id, 0);
  ASSERT_TRUE(feedback.error);
  EXPECT_TRUE(core::Is(*feedback.error, ErrExecutionNotFound));
  EXPECT_TRUE(feedback.items.empty());
  // An action that cannot be read is not reported as ended, so a caller that polls does not stop
  // because of a journal failure.
  EXPECT_FALSE(feedback.terminal);
  auto stop = runner->Stop(ctx_, id, "operator");
  ASSERT_TRUE(stop.error);
  EXPECT_TRUE(core::Is(*stop.error, ErrExecutionNotFound));
  auto confirm = runner->ConfirmInterrupted(id);
  ASSERT_FALSE(confirm);
  EXPECT_TRUE(core::Is(confirm.error(), ErrExecutionNotFound));
  EXPECT_EQ(client_->calls.load(), calls) << "the ability is not asked about an action the runner cannot read";
  EXPECT_EQ(slots_.Holder("robot-1")->id, id);
}

TEST_F(RunnerTest, FeedbackIsThinnedOut) {
  auto runner = NewRunner();
  ActionRequest request = Request("exec-1", "pick");
  // With 1 s, an item of unchanged status and phase is recorded at the earliest 1000 ms after the
  // last recorded one.
  request.feedback_interval = 1s;
  auto started = runner->StartAction(ctx_, request);
  ASSERT_FALSE(started.error) << started.error->Message();
  const std::string id = started.action->id;
  const std::string invocation = started.action->invocation_id;
  auto sequences = [](const records::ActionExecution& action) {
    std::vector<int64_t> out;
    for (const auto& item : action.feedback) out.push_back(item.sequence);
    return out;
  };

  // The first item is always recorded.
  SetInvocation(invocation, R"({"feedback": [{"status": "running", "phase": "reach", "progress": 0.1}]})");
  // The fake numbers the items on through the whole test: 1 here, then 2 to 4, 5 and 6, 7 and 8.
  auto first = runner->Refresh(ctx_, id);
  EXPECT_THAT(sequences(*first.action), ElementsAre(1));

  // Three items of the same status and phase, 100 ms later, in one update:
  // only the newest is held back.
  clock_.Advance(100ms);
  SetInvocation(invocation, R"({"feedback": [
      {"status": "running", "phase": "reach", "progress": 0.2},
      {"status": "running", "phase": "reach", "progress": 0.3, "message": "closer"},
      {"status": "running", "phase": "reach", "progress": 0.4}]})");
  auto held = runner->Refresh(ctx_, id);
  EXPECT_THAT(sequences(*held.action), ElementsAre(1));
  // The cursor moves past items that were not recorded. The ability will not send 2 to 4 again, so
  // 2 and 3 are gone and 4 lives on in the throttle.
  EXPECT_EQ(held.action->feedback_cursor, 4);

  // Recorded by the first update at least 1 s after the last recorded item.
  clock_.Advance(899ms);
  // 100 ms and 899 ms make 999 ms, one short of the interval.
  EXPECT_THAT(sequences(*runner->Refresh(ctx_, id).action), ElementsAre(1));
  // That query asked only for items after the cursor.
  auto queries = TaskStarts(90);
  ASSERT_FALSE(queries.empty());
  EXPECT_EQ(queries.back()["input"]["after_feedback_sequence"], 4);
  // Now exactly 1000 ms: the limit is inclusive. The ability has sent nothing new, so item 4 comes
  // from the throttle.
  clock_.Advance(1ms);
  auto late = runner->Refresh(ctx_, id);
  EXPECT_THAT(sequences(*late.action), ElementsAre(1, 4));
  EXPECT_DOUBLE_EQ(late.action->feedback.back().progress, 0.4);

  // An error item, and a new phase, are recorded at once.
  clock_.Advance(10ms);
  // Item 5 repeats status and phase 10 ms after the last record and is held back; item 6 is an
  // error and is recorded at once. Item 5 does not come back later, as the final list shows.
  SetInvocation(invocation, R"({"feedback": [
      {"status": "running", "phase": "reach", "progress": 0.5},
      {"status": "running", "phase": "reach", "severity": "error", "message": "slipping"}]})");
  EXPECT_THAT(sequences(*runner->Refresh(ctx_, id).action), ElementsAre(1, 4, 6));
  clock_.Advance(10ms);
  // Item 7 brings a new phase and is recorded; item 8 repeats it and waits.
  SetInvocation(invocation, R"({"feedback": [{"status": "running", "phase": "grasp"},
                                             {"status": "running", "phase": "grasp"}]})");
  EXPECT_THAT(sequences(*runner->Refresh(ctx_, id).action), ElementsAre(1, 4, 6, 7));

  // The held-back item is recorded when the action ends.
  SetInvocation(invocation, R"({"status": "completed"})");
  // "completed" arrives without new feedback, so the refresh inside Feedback adds only the waiting
  // item 8. The recorded list is then 1, 4, 6, 7, 8, and above sequence 4 that leaves 6, 7, 8.
  auto ended = runner->Feedback(ctx_, id, 4);
  EXPECT_FALSE(ended.error);
  EXPECT_TRUE(ended.terminal);
  std::vector<int64_t> after;
  for (const auto& item : ended.items) after.push_back(item.sequence);
  EXPECT_THAT(after, ElementsAre(6, 7, 8));
}

TEST_F(RunnerTest, PollInterval) {
  auto runner = NewRunner();
  EXPECT_EQ(runner->ActionPollInterval("action-unknown"), 200ms);
  // The larger of the interval and 200 ms: 50 ms gives 200 ms, 1 s stays 1 s.
  const std::vector<std::pair<core::Duration, core::Duration>> table = {
      {0ms, 200ms}, {50ms, 200ms}, {200ms, 200ms}, {1s, 1s}};
  int n = 0;
  for (const auto& [interval, want] : table) {
    // "look" takes no slot, so all four actions can run on one robot. The keys must differ, since
    // a repeated key gives the stored action, whose throttle keeps its first interval.
    ActionRequest request = Request("exec-1", "look-" + std::to_string(n++), "look");
    request.feedback_interval = interval;
    auto started = runner->StartAction(ctx_, request);
    ASSERT_FALSE(started.error) << started.error->Message();
    EXPECT_EQ(runner->ActionPollInterval(started.action->id), want) << core::FormatDuration(interval);
  }
}

TEST_F(RunnerTest, ReopenedDatabaseKeepsActiveSlotsAndFreesInterruptedOnes) {
  TempDir dir;
  const auto path = dir.path() / store::kDatabaseFileName;
  std::string running_id;
  {
    // This block plays the first run of the pilot. At its end the runner, slots, journal and
    // database are destroyed, so that only the file carries over.
    auto db = store::Database::Open(path);
    ASSERT_TRUE(db) << db.error().Message();
    auto journal = store::SQLiteStore::New(**db);
    ASSERT_TRUE(journal) << journal.error().Message();
    robotslots::RobotSlots slots;
    Runner runner(catalog_, *client_, slots, journal->get(), clock_);
    auto running = runner.StartAction(ctx_, Request("exec-1", "pick"));
    ASSERT_FALSE(running.error) << running.error->Message();
    running_id = running.action->id;
    auto interrupted = runner.StartAction(ctx_, Request("exec-2", "pick", "pick", "robot-2"));
    ASSERT_FALSE(interrupted.error) << interrupted.error->Message();
    // "unknown" maps to "interrupted" although the query itself succeeds, so Refresh returns no
    // error but the slot of robot-2 stays held.
    SetInvocation(interrupted.action->invocation_id, R"({"status": "unknown"})");
    ASSERT_EQ(runner.Refresh(ctx_, interrupted.action->id).action->status, "interrupted");
    auto busy = runner.StartAction(ctx_, Request("exec-2", "pick-2", "pick", "robot-2"));
    ASSERT_TRUE(busy.error) << "an interrupted action keeps its robot in this process";
    EXPECT_TRUE(core::Is(*busy.error, ErrRobotBusy));
  }

  auto db = store::Database::Open(path);
  ASSERT_TRUE(db) << db.error().Message();
  auto journal = store::SQLiteStore::New(**db);
  ASSERT_TRUE(journal) << journal.error().Message();
  // Empty until the runner's constructor takes slots again for the active physical actions in the
  // journal. The running action of robot-1 is among them; the interrupted one of robot-2 has ended
  // and is not.
  robotslots::RobotSlots slots;
  Runner runner(catalog_, *client_, slots, journal->get(), clock_);
  auto busy = runner.StartAction(ctx_, Request("exec-3", "pick", "pick", "robot-1"));
  ASSERT_TRUE(busy.error);
  EXPECT_TRUE(core::Is(*busy.error, ErrRobotBusy));
  EXPECT_EQ(slots.Holder("robot-1")->id, running_id);
  auto free = runner.StartAction(ctx_, Request("exec-3", "pick-2", "pick", "robot-2"));
  // No one confirmed robot-2: the restart alone freed it, because slots are kept in memory only.
  ASSERT_FALSE(free.error) << free.error->Message();
  EXPECT_EQ(free.action->status, "running");
  // The repeated start of the still active action follows the ability on.
  auto resumed = runner.StartAction(ctx_, Request("exec-1", "pick"));
  // The key is looked up before the slot, so the held robot does not stand in the way of its own
  // action. The stored request text survived in the database and still matches.
  ASSERT_FALSE(resumed.error) << resumed.error->Message();
  EXPECT_EQ(resumed.action->id, running_id);
}

TEST_F(RunnerTest, SharedSlotsRefuseAnotherHolder) {
  auto runner = NewRunner();
  // Taken directly in the shared slots under the debug kind, without the runner: what counts is
  // that robot-1 has a holder, whoever it is.
  ASSERT_TRUE(slots_.Take("robot-1", {std::string(robotslots::kHolderAbilityDebug), "debug-1"}));
  auto busy = runner->StartAction(ctx_, Request("exec-1", "pick"));
  ASSERT_TRUE(busy.error);
  EXPECT_TRUE(core::Is(*busy.error, ErrRobotBusy));
  // The refusal comes before the task start, so the fake sees no "Pick".
  EXPECT_TRUE(TaskStarts(kPickTaskType).empty());
  auto look = runner->StartAction(ctx_, Request("exec-1", "look", "look"));
  EXPECT_FALSE(look.error);
}

}  // namespace
}  // namespace talveron::pilot::actions
