/*
 * Checks the stores at two levels. The StoreContract tests run once against SQLiteStore and once
 * against the memory stores, reaching both through the same interface pointers, so a difference in
 * behaviour shows up as a failure of one parameter. The PilotDatabase tests then work on the
 * pilot.db file itself, using raw SQL to look at tables, stored bodies and broken rows. Each test
 * gets its own temporary directory, and small builder functions supply records that differ only in
 * id, key and status.
 */
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pilot/records/status.h"
#include "internal/pilot/store/database.h"
#include "internal/pilot/store/errors.h"
#include "internal/pilot/store/memory_stores.h"
#include "internal/pilot/store/sqlite_store.h"
#include "pkg/core/json.h"

namespace talveron::pilot::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// A fresh directory that is removed with everything in it when the object goes out of scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so the pattern must be a writable string, and
    // it holds the real path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "talveron-pilot-store-XXXXXX").string();
    // GoogleTest's ASSERT macros return from the function and cannot be used in a constructor, so
    // a failure ends the process.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Leaves checkpoint and stop_outcome at their defaults; tests set them to tell one save from
// another. The quarter second in created_at makes a lost fraction visible when the record is read
// back.
records::SkillExecution Execution(std::string id, std::string_view status) {
  records::SkillExecution e;
  e.id = std::move(id);
  e.robot_id = "robot-1";
  e.skill_name = "pick";
  e.skill_version = "1.0.0";
  e.status = std::string(status);
  e.input = core::Json::parse(R"({"target":"cup"})");
  e.created_at = *core::Time::ParseRFC3339("2026-03-01T10:00:00.25Z");
  e.updated_at = e.created_at;
  return e;
}

// Every action built here belongs to "exec-1", so two different ids need two different keys or
// their pairs collide. framework_task_id stays empty for tests that use it as a marker.
records::ActionExecution Action(std::string id, std::string key, std::string_view status) {
  records::ActionExecution a;
  a.id = std::move(id);
  a.skill_execution_id = "exec-1";
  a.key = std::move(key);
  a.robot_id = "robot-1";
  a.action = {"move", 1};
  a.task_name = "Move";
  a.instance_id = "inst-1";
  a.invocation_id = "invocation-1";
  a.physical = true;
  a.status = std::string(status);
  return a;
}

// The id serves as the invocation id too. It is copied into run.id first and moved afterwards; the
// other order would leave run.id with a moved-from string.
records::AbilityDebugExecution DebugRun(std::string id, std::string_view status) {
  records::AbilityDebugExecution run;
  run.id = id;
  run.invocation_id = std::move(id);
  run.robot_id = "robot-1";
  run.ability_instance_id = "inst-1";
  run.task_name = "Wave";
  run.status = std::string(status);
  run.revision = 1;
  return run;
}

// The error of a result, if any.
template <typename T>
std::optional<core::Error> ErrorOf(const core::Result<T>& result) {
  // Dropping the value type lets reads of different records share one std::function signature in
  // the case tables.
  if (result) return std::nullopt;
  return result.error();
}

// Keeps the order of the list. The stores' list queries have no ORDER BY, so tests compare the
// result without regard to order.
std::vector<std::string> Ids(const auto& list) {
  std::vector<std::string> ids;
  for (const auto& rec : list) ids.push_back(rec.id);
  return ids;
}

// ---- the contract both implementations keep ----

struct StoreSet {
  // Plain pointers into objects that the fixture owns. Two or three of them may point to the same
  // object, since one store can implement several interfaces.
  ActionJournal* journal = nullptr;
  SkillExecutionStore* executions = nullptr;
  AbilityDebugStore* debug = nullptr;
  // Needed where the two implementations report the same refusal with different errors.
  bool sqlite = false;
};

class StoreContract : public ::testing::TestWithParam<const char*> {
 protected:
  // A failed ASSERT in SetUp makes GoogleTest skip the test body, so tests can use the pointers in
  // set_ without checking them.
  void SetUp() override {
    if (std::string_view(GetParam()) == "sqlite") {
      auto db = Database::Open(dir_.path() / kDatabaseFileName);
      ASSERT_TRUE(db) << db.error().Message();
      db_ = std::move(*db);
      auto store = SQLiteStore::New(*db_);
      ASSERT_TRUE(store) << store.error().Message();
      sqlite_ = std::move(*store);
      // One SQLiteStore stands behind all three interfaces, while the memory side keeps its
      // journal in a separate object.
      set_ = {sqlite_.get(), sqlite_.get(), sqlite_.get(), true};
    } else {
      set_ = {&memory_journal_, &memory_executions_, &memory_executions_, false};
    }
  }

  // Members are destroyed in reverse order: the store goes before the database it refers to, and
  // the database before the directory that holds its file. Keep this order when adding members.
  TempDir dir_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<SQLiteStore> sqlite_;
  // The memory stores are built for both parameters and stay unused in the SQLite run.
  MemoryActionJournal memory_journal_;
  MemorySkillExecutionStore memory_executions_;
  StoreSet set_;
};

// Saves each execution twice under one id and checks which status survives. "interrupted" followed
// by "stopped" matters as much as a reopening: one terminal status may not replace another either.
TEST_P(StoreContract, SkillExecutionTerminalStatusIsOnlyRewrittenWithItself) {
  struct Case {
    std::string stored;
    std::string saved;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"stopped", "running", "stopped"},       {"stopped", "stopped", "stopped"},
      {"completed", "failed", "completed"},    {"interrupted", "stopped", "interrupted"},
      {"failed", "running", "failed"},         {"running", "completed", "completed"},
      {"waiting_agent", "running", "running"}, {"starting", "interrupted", "interrupted"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + " then " + c.saved);
    // A new id for each case keeps the rows of earlier cases out of the way.
    std::string id = "exec-" + std::to_string(++n);
    ASSERT_TRUE(set_.executions->SaveSkillExecution(Execution(id, c.stored)));
    auto second = Execution(id, c.saved);
    // Only the second save carries a checkpoint, so its presence shows whether that save was
    // applied, even where both statuses are equal.
    second.checkpoint = core::Json::parse(R"({"stage":"second"})");
    // A refused save reports success as well; the caller learns of the refusal only by reading the
    // record.
    ASSERT_TRUE(set_.executions->SaveSkillExecution(second));
    auto got = set_.executions->GetSkillExecution(id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, c.want);
    // A refused save leaves the whole record as it was; an accepted one
    // replaces it.
    EXPECT_EQ(got->checkpoint.is_null(), c.want != c.saved);
  }
}

// The same rule for actions. The SQLite store takes the stored status from the JSON body here, so
// this test also exercises the json_extract guard.
TEST_P(StoreContract, ActionTerminalStatusIsOnlyRewrittenWithItself) {
  struct Case {
    std::string stored;
    std::string saved;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"succeeded", "running", "succeeded"},
      {"succeeded", "succeeded", "succeeded"},
      {"failed", "stopping", "failed"},
      {"stopped", "running", "stopped"},
      {"interrupted", "succeeded", "interrupted"},
      {"accepted", "running", "running"},
      {"running", "succeeded", "succeeded"},
      {"stopping", "interrupted", "interrupted"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + " then " + c.saved);
    std::string id = "action-" + std::to_string(++n);
    // All actions share one skill execution id, so a repeated key would fail as a conflict before
    // the status rule came into play.
    std::string key = "move@" + std::to_string(n);
    ASSERT_TRUE(set_.journal->SaveAction(Action(id, key, c.stored)));
    auto second = Action(id, key, c.saved);
    second.framework_task_id = "task-2";
    ASSERT_TRUE(set_.journal->SaveAction(second));
    auto got = set_.journal->GetActionByID(id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, c.want);
    // The task id comes from the second save alone: "task-2" means it was applied, an empty string
    // that it was refused.
    EXPECT_EQ(got->framework_task_id, c.want == c.saved ? "task-2" : "");
  }
}

// One thread saves "running" 200 times while another saves "succeeded" once. Any "running" that
// lands before the finish is overwritten and any that lands after it is refused, so the result is
// the same for every interleaving. A guard made of a separate read and write could fail here.
TEST_P(StoreContract, RacingSavesNeverReopenAFinishedAction) {
  ASSERT_TRUE(set_.journal->SaveAction(Action("action-1", "move@1", records::kActionRunning)));
  std::thread refresher([&] {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(set_.journal->SaveAction(Action("action-1", "move@1", "running")));
  });
  std::thread finisher([&] { ASSERT_TRUE(set_.journal->SaveAction(Action("action-1", "move@1", "succeeded"))); });
  // Both threads must be done before the read, or a late save could still be under way.
  refresher.join();
  finisher.join();
  auto got = set_.journal->GetActionByID("action-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, "succeeded");
}

// The execution is already "stopped" when its outcome is updated, which shows that the terminal
// rule for whole records does not apply to this one field.
TEST_P(StoreContract, StopOutcomeReplacesOnlyTheOutcomeEvenWhenTerminal) {
  auto stored = Execution("exec-1", records::kSkillStopped);
  // The "old" key must be gone afterwards, which tells replacing the outcome from merging into it.
  stored.stop_outcome = core::Json::parse(R"({"safe":false,"old":1})");
  ASSERT_TRUE(set_.executions->SaveSkillExecution(stored));
  ASSERT_TRUE(set_.executions->UpdateSkillStopOutcome("exec-1", core::Json::parse(R"({"safe":true,"held":"yes"})")));
  auto got = set_.executions->GetSkillExecution("exec-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(core::Marshal(got->stop_outcome), R"({"safe":true,"held":"yes"})");
  // With the new outcome copied into the expected record, comparing the full JSON proves that no
  // other field changed.
  stored.stop_outcome = got->stop_outcome;
  EXPECT_EQ(core::Marshal(records::ToJson(*got)), core::Marshal(records::ToJson(stored)));

  // An unknown id is an error and not a silent no-op, since an update has no record to create.
  auto missing = set_.executions->UpdateSkillStopOutcome("nobody", core::Json::parse(R"({"safe":true})"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), ErrExecutionNotFound));
  EXPECT_EQ(missing.error().Message(), "pilot execution not found");
}

// Saves one record for each status and expects the lists to hold exactly the unfinished ones.
TEST_P(StoreContract, ListsHoldWhatIsStillOpen) {
  for (const char* status : {"starting", "running", "waiting_agent", "stopping", "paused", "completed", "failed",
                             "stopped", "interrupted"}) {
    ASSERT_TRUE(set_.executions->SaveSkillExecution(Execution(std::string("exec-") + status, status)));
  }
  // "paused" counts as recoverable. The four left out are "completed", "failed", "stopped" and
  // "interrupted".
  auto recoverable = set_.executions->ListRecoverableSkillExecutions();
  ASSERT_TRUE(recoverable);
  EXPECT_THAT(Ids(*recoverable), UnorderedElementsAre("exec-starting", "exec-running", "exec-waiting_agent",
                                                      "exec-stopping", "exec-paused"));

  int n = 0;
  for (const char* status : {"accepted", "running", "stopping", "succeeded", "failed", "stopped", "interrupted"}) {
    // The counter gives k@1, k@2 and so on, because the actions share an execution id and need
    // distinct keys.
    ASSERT_TRUE(set_.journal->SaveAction(Action(std::string("action-") + status, "k@" + std::to_string(++n), status)));
  }
  auto active = set_.journal->ListActiveActions();
  ASSERT_TRUE(active);
  EXPECT_THAT(Ids(*active), UnorderedElementsAre("action-accepted", "action-running", "action-stopping"));

  for (const char* status :
       {"starting", "accepted", "running", "stopping", "interrupted", "succeeded", "failed", "stopped"}) {
    ASSERT_TRUE(set_.debug->SaveAbilityDebug(DebugRun(std::string("debug-") + status, status)));
  }
  // "interrupted" is still active for a debug run, although it is terminal for executions and
  // actions. Treating the status sets as one would break this expectation.
  auto debug = set_.debug->ListActiveAbilityDebug();
  ASSERT_TRUE(debug);
  EXPECT_THAT(Ids(*debug), UnorderedElementsAre("debug-starting", "debug-accepted", "debug-running", "debug-stopping",
                                                "debug-interrupted"));
}

// Reads from empty stores. The journal has its own not-found error, while executions, agent
// requests and debug runs share the other.
TEST_P(StoreContract, MissingRecordsAndTheirErrors) {
  struct Case {
    const char* name;
    std::function<std::optional<core::Error>()> read;
    // Points to the shared error constant, so core::Is compares against that object and not a
    // copy.
    const core::Error* want;
  };
  const std::vector<Case> cases = {
      {"action by pair", [&] { return ErrorOf(set_.journal->GetAction("exec-1", "move@1")); },
       &ErrJournalRecordNotFound},
      {"action by id", [&] { return ErrorOf(set_.journal->GetActionByID("a")); }, &ErrJournalRecordNotFound},
      {"execution", [&] { return ErrorOf(set_.executions->GetSkillExecution("e")); }, &ErrExecutionNotFound},
      {"agent request", [&] { return ErrorOf(set_.executions->GetAgentRequest("e", "k")); }, &ErrExecutionNotFound},
      {"debug run", [&] { return ErrorOf(set_.debug->GetAbilityDebug("d")); }, &ErrExecutionNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.read();
    ASSERT_TRUE(got);
    EXPECT_TRUE(core::Is(*got, *c.want)) << got->Message();
  }
  EXPECT_EQ(ErrJournalRecordNotFound.Message(), "pilot journal record not found");
}

// The second action is new by id but asks for the pair that "action-1" holds, and it has to fail
// in both stores.
TEST_P(StoreContract, ANewActionCannotTakeAnotherActionsKey) {
  ASSERT_TRUE(set_.journal->SaveAction(Action("action-1", "move@1", "running")));
  auto taken = set_.journal->SaveAction(Action("action-2", "move@1", "accepted"));
  ASSERT_FALSE(taken);
  // SQLite reports its own UNIQUE constraint failure, while the memory journal detects the clash
  // itself and returns a named error.
  if (set_.sqlite) {
    EXPECT_TRUE(IsConstraintError(taken.error())) << taken.error().Message();
  } else {
    EXPECT_TRUE(core::Is(taken.error(), ErrActionKeyConflict));
    EXPECT_EQ(taken.error().Message(), "action key is already bound to different content");
  }
  // Saving the holder of the pair again is no conflict. The reads that follow show that the
  // refused save neither took over the key nor left a record under its own id.
  EXPECT_TRUE(set_.journal->SaveAction(Action("action-1", "move@1", "running")));
  auto by_key = set_.journal->GetAction("exec-1", "move@1");
  ASSERT_TRUE(by_key);
  EXPECT_EQ(by_key->id, "action-1");
  EXPECT_FALSE(set_.journal->GetActionByID("action-2"));
}

// Fills nested values such as cursors, feedback, observations and request context, so that a field
// lost in either direction shows up as a difference.
TEST_P(StoreContract, RecordsReadBackAsSaved) {
  auto execution = Execution("exec-1", "running");
  // The key contains an "@", as action keys do in these tests, and must come back unchanged as a
  // JSON object key.
  execution.feedback_cursors["move@1"] = 12;
  ASSERT_TRUE(set_.executions->SaveSkillExecution(execution));
  auto bare = Execution("exec-2", "starting");
  ASSERT_TRUE(set_.executions->SaveSkillExecution(bare));

  auto action = Action("action-1", "move@1", "running");
  records::AbilityFeedback item;
  item.sequence = 3;
  item.status = "running";
  // 0.75 is exact in binary, so the comparison does not depend on how floating-point numbers are
  // rounded when printed.
  item.progress = 0.75;
  item.measurements = core::Json::parse(R"({"force":2})");
  action.feedback.push_back(item);
  action.observations = core::Json::parse(R"([{"camera":"head"}])");
  ASSERT_TRUE(set_.journal->SaveAction(action));

  records::AgentRequest request;
  request.execution_id = "exec-1";
  request.decision_key = "grasp";
  request.decision_revision = 1;
  request.context = core::Json::parse(R"({"options":[1,2]})");
  ASSERT_TRUE(set_.executions->SaveAgentRequest(request));
  // The same pair is saved a second time with a response. The read below must return this version,
  // which proves that the second save replaced the first.
  request.response = core::Json::parse(R"({"choice":2})");
  request.resolved_at = *core::Time::ParseRFC3339("2026-03-01T10:00:01Z");
  ASSERT_TRUE(set_.executions->SaveAgentRequest(request));

  auto run = DebugRun("debug-1", "running");
  run.framework_task_id = "task-9";
  ASSERT_TRUE(set_.debug->SaveAbilityDebug(run));
  // A debug run is saved again under its id with a new status and revision, and the later version
  // is the one expected.
  run.status = "succeeded";
  run.revision = 2;
  ASSERT_TRUE(set_.debug->SaveAbilityDebug(run));

  // Compares the serialized form, so each field that ToJson writes takes part without a list of
  // fields here.
  auto same = [](const auto& a, const auto& b) {
    return core::Marshal(records::ToJson(a)) == core::Marshal(records::ToJson(b));
  };
  auto got_execution = set_.executions->GetSkillExecution("exec-1");
  ASSERT_TRUE(got_execution);
  EXPECT_TRUE(same(*got_execution, execution));
  auto got_bare = set_.executions->GetSkillExecution("exec-2");
  ASSERT_TRUE(got_bare);
  // An empty cursor map must be written as {} and not as null.
  EXPECT_THAT(core::Marshal(records::ToJson(*got_bare)), HasSubstr(R"("FeedbackCursors":{})"));
  auto got_action = set_.journal->GetAction("exec-1", "move@1");
  ASSERT_TRUE(got_action);
  EXPECT_TRUE(same(*got_action, action));
  auto got_request = set_.executions->GetAgentRequest("exec-1", "grasp");
  ASSERT_TRUE(got_request);
  EXPECT_TRUE(same(*got_request, request));
  auto got_run = set_.debug->GetAbilityDebug("debug-1");
  ASSERT_TRUE(got_run);
  EXPECT_TRUE(same(*got_run, run));
}

// Changes a returned record and reads it again. This matters most for the memory stores, where a
// result that shared storage with the map would carry the change back.
TEST_P(StoreContract, CopiesHandedOutNeverChangeTheStore) {
  ASSERT_TRUE(set_.executions->SaveSkillExecution(Execution("exec-1", "running")));
  auto first = set_.executions->GetSkillExecution("exec-1");
  ASSERT_TRUE(first);
  // One change goes into nested JSON and one into a map, so a shallow copy of either would be
  // noticed.
  first->input["target"] = "plate";
  first->feedback_cursors["k@1"] = 5;
  auto again = set_.executions->GetSkillExecution("exec-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->input["target"], "cup");
  EXPECT_TRUE(again->feedback_cursors.empty());
}

// The generator names the runs after the parameter, giving test names that end in /sqlite or
// /memory.
INSTANTIATE_TEST_SUITE_P(PilotStores, StoreContract, ::testing::Values("sqlite", "memory"),
                         [](const auto& info) { return std::string(info.param); });

// ---- pilot.db itself ----

class PilotDatabase : public ::testing::Test {
 protected:
  std::filesystem::path Path() const { return dir_.path() / kDatabaseFileName; }

  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
  std::unique_ptr<Database> OpenDb() {
    auto db = Database::Open(Path());
    EXPECT_TRUE(db) << db.error().Message();
    return db ? std::move(*db) : nullptr;
  }

  // Returns the first column of each row as text, with SQL NULL shown as the word NULL.
  std::vector<std::string> Column(Database& db, std::string_view sql) {
    std::vector<std::string> out;
    auto rows = db.Query(sql);
    EXPECT_TRUE(rows) << rows.error().Message();
    if (rows) {
      for (const auto& row : *rows) out.push_back(row[0].value_or("NULL"));
    }
    return out;
  }

  // Outlives the databases opened inside a test body, since locals are destroyed before the
  // fixture.
  TempDir dir_;
};

TEST_F(PilotDatabase, AFreshFileHoldsExactlyTheFourTablesAndRowsSurviveAReopen) {
  {
    // This block ends the first connection and its store, so the reads further down can only be
    // served from the file.
    auto db = OpenDb();
    auto store = SQLiteStore::New(*db);
    ASSERT_TRUE(store);
    // The name filter hides SQLite's internal objects, such as the automatic indexes behind the
    // primary and unique keys. Sorting by name allows an exact ordered match.
    EXPECT_THAT(Column(*db,
                       "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                       "ORDER BY name"),
                ElementsAre("table pilot_ability_debug", "table pilot_action_journal", "table pilot_agent_requests",
                            "table pilot_skill_executions"));
    ASSERT_TRUE((*store)->SaveSkillExecution(Execution("exec-1", "running")));
    ASSERT_TRUE((*store)->SaveAction(Action("action-1", "move@1", "running")));
    ASSERT_TRUE((*store)->SaveAbilityDebug(DebugRun("debug-1", "running")));
    records::AgentRequest request;
    request.execution_id = "exec-1";
    request.decision_key = "k";
    ASSERT_TRUE((*store)->SaveAgentRequest(request));
    // The explicit close lets the test check that closing succeeds.
    ASSERT_TRUE(db->Close());
  }
  // The sqlite3 shell, where the machine has it, sees the same tables.
  if (std::FILE* shell = ::popen(("sqlite3 '" + Path().string() + "' .tables 2>/dev/null").c_str(), "r")) {
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, shell)) out += buf;
    // A non-zero exit, as when the machine has no sqlite3 program, skips this check without
    // failing the test.
    if (::pclose(shell) == 0) {
      // The shell prints table names in padded columns, so the output is split at whitespace and
      // sorted before comparing.
      std::vector<std::string> words;
      std::istringstream in(out);
      for (std::string w; in >> w;) words.push_back(w);
      std::sort(words.begin(), words.end());
      EXPECT_THAT(words, ElementsAre("pilot_ability_debug", "pilot_action_journal", "pilot_agent_requests",
                                     "pilot_skill_executions"));
    }
  }
  auto db = OpenDb();
  // Building a store on a file that already has the tables must leave the rows in place.
  auto store = SQLiteStore::New(*db);
  ASSERT_TRUE(store);
  EXPECT_TRUE((*store)->GetSkillExecution("exec-1"));
  EXPECT_TRUE((*store)->GetAction("exec-1", "move@1"));
  EXPECT_TRUE((*store)->GetAbilityDebug("debug-1"));
  EXPECT_TRUE((*store)->GetAgentRequest("exec-1", "k"));
}

// Pins the stored format through raw SQL, since files written earlier must stay readable and the
// SQL itself reaches into bodies by key.
TEST_F(PilotDatabase, BodiesAreTextWithTheRecordsKeysInOrder) {
  auto db = OpenDb();
  auto store = SQLiteStore::New(*db);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->SaveSkillExecution(Execution("exec-1", "running")));
  ASSERT_TRUE((*store)->SaveAction(Action("action-1", "move@1", "running")));
  ASSERT_TRUE((*store)->SaveAbilityDebug(DebugRun("debug-1", "running")));
  auto body = Column(*db, "SELECT body FROM pilot_skill_executions");
  ASSERT_EQ(body.size(), 1u);
  EXPECT_THAT(body[0], StartsWith(R"({"ID":"exec-1","ProjectID":"",)"));
  EXPECT_THAT(body[0], HasSubstr(R"("FeedbackCursors":{},)"));
  // A BLOB column does not convert what is bound to it, so typeof shows whether the body was bound
  // as text or as a blob.
  EXPECT_THAT(Column(*db,
                     "SELECT typeof(body) FROM pilot_skill_executions UNION ALL "
                     "SELECT typeof(body) FROM pilot_action_journal UNION ALL "
                     "SELECT typeof(body) FROM pilot_ability_debug"),
              ElementsAre("text", "text", "text"));
  EXPECT_THAT(Column(*db, "SELECT body FROM pilot_action_journal")[0], StartsWith(R"({"ID":"action-1",)"));
  // Debug runs use lower-case keys, unlike executions and actions, whose bodies begin with "ID".
  EXPECT_THAT(Column(*db, "SELECT body FROM pilot_ability_debug")[0],
              StartsWith(R"({"id":"debug-1","robot_id":"robot-1",)"));
  // The lookup columns must agree with the record that was saved, because GetAction searches by
  // them and not by the body.
  EXPECT_THAT(Column(*db, "SELECT id || ' ' || skill_execution_id || ' ' || action_key FROM pilot_action_journal"),
              ElementsAre("action-1 exec-1 move@1"));
  EXPECT_THAT(Column(*db, "SELECT status FROM pilot_skill_executions"), ElementsAre("running"));
}

// Plants rows with raw SQL that the store itself would not write, then checks the start of each
// error.
TEST_F(PilotDatabase, ACorruptRowFailsTheReadsThatMeetItNamingTableAndId) {
  auto db = OpenDb();
  auto store = SQLiteStore::New(*db);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->SaveSkillExecution(Execution("exec-ok", "running")));
  // Each broken row fails differently: this one is cut-off JSON, the action is an array instead of
  // an object, the debug run has a string as its revision, and the agent request is not JSON.
  ASSERT_TRUE(db->Exec("INSERT INTO pilot_skill_executions VALUES ('skill-1', 'running', '{\"ID\":')"));
  ASSERT_TRUE(db->Exec("INSERT INTO pilot_action_journal VALUES ('action-1', 'exec-1', 'move@1', '[1]')"));
  ASSERT_TRUE(db->Exec("INSERT INTO pilot_ability_debug VALUES ('debug-1', 'running', '{\"revision\":\"x\"}')"));
  ASSERT_TRUE(db->Exec("INSERT INTO pilot_agent_requests VALUES ('exec-1', 'k', 'not json')"));
  struct Case {
    const char* name;
    std::function<std::optional<core::Error>()> read;
    std::string prefix;
  };
  // The recoverable list fails as a whole although "exec-ok" is readable. An action looked up by
  // its pair is still named by its id, while an agent request has no id and is named by both parts
  // of its key.
  const std::vector<Case> cases = {
      {"recoverable list", [&] { return ErrorOf((*store)->ListRecoverableSkillExecutions()); },
       "pilot_skill_executions skill-1: "},
      {"execution read", [&] { return ErrorOf((*store)->GetSkillExecution("skill-1")); },
       "pilot_skill_executions skill-1: "},
      {"active actions", [&] { return ErrorOf((*store)->ListActiveActions()); }, "pilot_action_journal action-1: "},
      {"action by pair", [&] { return ErrorOf((*store)->GetAction("exec-1", "move@1")); },
       "pilot_action_journal action-1: "},
      {"active debug runs", [&] { return ErrorOf((*store)->ListActiveAbilityDebug()); },
       "pilot_ability_debug debug-1: "},
      {"agent request", [&] { return ErrorOf((*store)->GetAgentRequest("exec-1", "k")); },
       "pilot_agent_requests exec-1 k: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.read();
    ASSERT_TRUE(got);
    EXPECT_THAT(got->Message(), StartsWith(c.prefix));
  }
  // The readable row is still there, and a save repairs the broken one.
  EXPECT_TRUE((*store)->GetSkillExecution("exec-ok"));
  // The stored body [1] is valid JSON without a Status, so the guard sees an empty status, which
  // is not terminal, and lets the save replace it.
  ASSERT_TRUE((*store)->SaveAction(Action("action-1", "move@1", "running")));
  EXPECT_TRUE((*store)->ListActiveActions());
}

// Both halves end with no row for "exec-1": an update does not create one, and a record that fails
// to encode is turned away before any SQL runs.
TEST_F(PilotDatabase, UnknownStopOutcomeIdIsNotFoundAndUnencodableRecordsAreNotWritten) {
  auto db = OpenDb();
  auto store = SQLiteStore::New(*db);
  ASSERT_TRUE(store);
  auto missing = (*store)->UpdateSkillStopOutcome("exec-1", core::Json::parse(R"({"safe":true})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "pilot execution not found");

  auto bad = Execution("exec-1", "running");
  // JSON has no form for NaN, so the checked encoding must report it and not write null in its
  // place.
  bad.input = core::Json::object({{"x", std::numeric_limits<double>::quiet_NaN()}});
  auto saved = (*store)->SaveSkillExecution(bad);
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().Message(), HasSubstr("NaN"));
  EXPECT_FALSE((*store)->GetSkillExecution("exec-1"));
}

TEST_F(PilotDatabase, TableCreationFailureIsWrapped) {
  auto db = OpenDb();
  // With query_only on, SQLite refuses changes to the database, so the first CREATE TABLE fails.
  ASSERT_TRUE(db->Exec("PRAGMA query_only = ON"));
  auto store = SQLiteStore::New(*db);
  ASSERT_FALSE(store);
  EXPECT_THAT(store.error().Message(), StartsWith("initialize pilot store: "));
}

TEST_F(PilotDatabase, AFileThatIsNoDatabaseFailsToOpen) {
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the database opens it.
  std::ofstream(Path()) << "this is not a database file, only text that is long enough to be read as a header";
  // SQLite by itself reads a file's header only on first use, so an error at this point shows that
  // Open already touches the content.
  auto db = Database::Open(Path());
  ASSERT_FALSE(db);
  EXPECT_THAT(db.error().Message(), HasSubstr("not a database"));
}

}  // namespace
}  // namespace talveron::pilot::store
