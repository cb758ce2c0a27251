/*
 * Tests the robot areas of the store: executions with their events and artifact mappings, pilots
 * with their skills, and published skill packages. Tests that need a database open a store of
 * their own, write through the area's methods and read back through them, or through a raw
 * connection when a column or the stored body itself matters. Small builders supply complete
 * records, so a test sets just the fields it is about. The JSON tests compare exact text, which
 * fixes key order and omissions as part of the contract.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/robot_executions.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/robot_skill_packages.h"
#include "internal/store/robots.h"
#include "internal/store/sql_testing.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "pkg/core/json.h"

namespace talveron::store {
namespace {

// The request key is derived from the id, so several executions can share a project without
// breaking the rule that a request key is unique within it. Optional fields stay empty or absent,
// which the omission tests rely on.
RobotExecution MakeExecution(const std::string& id, const std::string& project = "proj-1",
                             const std::string& robot = "robot-1") {
  RobotExecution e;
  e.id = id;
  e.project_id = project;
  e.robot_id = robot;
  e.pilot_instance_id = "pilot-1";
  e.skill_name = "pick";
  e.skill_version = "1.0.0";
  e.request_key = "req-" + id;
  e.status = "queued";
  e.input = core::Json{{"target", "cup"}};
  e.revision = 1;
  e.created_at = At(1800000000);
  e.updated_at = At(1800000000);
  return e;
}

// The default pilot is the one MakeExecution uses. That match matters: a mapping is attached to an
// execution when both the execution id and the pilot agree.
RobotArtifactMapping MakeMapping(const std::string& local, const std::string& execution, const std::string& status,
                                 const std::string& server = "", const std::string& pilot = "pilot-1") {
  RobotArtifactMapping m;
  m.pilot_instance_id = pilot;
  m.local_artifact_id = local;
  m.server_artifact_id = server;
  m.execution_id = execution;
  m.media_type = "image/png";
  m.summary = "photo";
  m.size_bytes = 42;
  m.status = status;
  m.updated_at = At(1800000100);
  return m;
}

// Returns the first column of the row that sql selects by its single placeholder, so it serves for
// plain columns as well as the body. A missing row is reported and gives an empty string; EXPECT
// is used because ASSERT cannot return from a function that has a value to return.
std::string BodyOf(const TestStore& ts, const std::string& sql, const std::string& key) {
  auto s = ts.Raw();
  std::string body;
  auto found = s.QueryRow(sql, {key}, [&](const Row& r) {
    body = r.Text(0);
    return core::Ok();
  });
  EXPECT_TRUE(found && *found) << sql;
  return body;
}

// ---- executions ----

TEST(RobotExecutionsTest, ProgressZeroIsKeptAndAbsentProgressOmitted) {
  // Zero is a real progress value and must not be taken for an absent one. The optional keeps the
  // two apart, where a plain number that is left out when empty would lose the zero.
  auto ts = OpenTestStore();
  auto zero = MakeExecution("rex-0");
  zero.progress = 0.0;
  ASSERT_TRUE(RobotExecutions(*ts).SaveRobotExecution(zero));
  auto none = MakeExecution("rex-none");
  ASSERT_TRUE(RobotExecutions(*ts).SaveRobotExecution(none));

  auto got = RobotExecutions(*ts).GetRobotExecution("rex-0");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->progress.has_value());
  EXPECT_EQ(*got->progress, 0.0);
  std::string text = core::Marshal(ToJson(*got));
  // The comma after the zero is part of the search, so a longer number such as 0.5 would not
  // match.
  EXPECT_NE(text.find(R"("progress":0,)"), std::string::npos) << text;

  auto got_none = RobotExecutions(*ts).GetRobotExecution("rex-none");
  ASSERT_TRUE(got_none);
  EXPECT_FALSE(got_none->progress.has_value());
  EXPECT_EQ(core::Marshal(ToJson(*got_none)).find("progress"), std::string::npos);
  // The stored body is checked too, since a null written there would read back as absent and go
  // unnoticed.
  EXPECT_EQ(BodyOf(ts, "SELECT body FROM robot_executions WHERE id = ?", "rex-none").find("progress"),
            std::string::npos);
}

TEST(RobotExecutionsTest, JsonFormKeysAndOmissions) {
  auto e = MakeExecution("rex-1");
  // The second argument of At is nanoseconds: 500000000 is half a second and is written as .5,
  // while the whole second below has no fraction at all.
  e.created_at = At(1800000000, 500000000);
  e.updated_at = At(1800000001);
  // The empty workflow, task, subtask and run ids leave no key, but artifact_refs is written as
  // null, because its table entry does not omit it when absent.
  EXPECT_EQ(core::Marshal(ToJson(e)),
            R"({"id":"rex-1","project_id":"proj-1","robot_id":"robot-1","pilot_instance_id":"pilot-1",)"
            R"("skill_name":"pick","skill_version":"1.0.0","request_key":"req-rex-1","status":"queued",)"
            R"("input":{"target":"cup"},"artifact_refs":null,"revision":1,)"
            R"("created_at":"2027-01-15T08:00:00.5Z","updated_at":"2027-01-15T08:00:01Z"})");
}

// A second save of the same id leaves project_id, robot_id and request_key as first inserted.
// Status, revision, updated_at, subtask_id and the body follow the new record.
TEST(RobotExecutionsTest, SaveStoresBodyAsTextAndUpdatesOnlyItsColumns) {
  auto ts = OpenTestStore();
  auto e = MakeExecution("rex-1");
  e.subtask_id = "subtask-1";
  ASSERT_TRUE(RobotExecutions(*ts).SaveRobotExecution(e));

  auto changed = e;
  changed.project_id = "proj-2";
  changed.robot_id = "robot-2";
  changed.request_key = "other";
  changed.status = "running";
  changed.revision = 5;
  changed.updated_at = At(1800000050);
  changed.subtask_id = "subtask-2";
  changed.stage = "grasp";
  ASSERT_TRUE(RobotExecutions(*ts).SaveRobotExecution(changed));

  auto s = ts.Raw();
  // QueryRow also succeeds when no row matches, and then the callback does not run. Without this
  // flag the checks inside it could be skipped and the test would still pass.
  bool seen = false;
  auto found = s.QueryRow(
      "SELECT project_id, robot_id, request_key, status, revision, updated_at, subtask_id, typeof(body), "
      "json_extract(body, '$.stage') FROM robot_executions WHERE id = 'rex-1'",
      {}, [&](const Row& r) {
        seen = true;
        EXPECT_EQ(r.Text(0), "proj-1");
        EXPECT_EQ(r.Text(1), "robot-1");
        EXPECT_EQ(r.Text(2), "req-rex-1");
        EXPECT_EQ(r.Text(3), "running");
        EXPECT_EQ(r.Int(4), 5);
        EXPECT_EQ(r.Time(5), At(1800000050));
        EXPECT_EQ(r.Text(6), "subtask-2");
        // The body has to be bound as text, not as a blob; json_extract in the query reads the new
        // stage out of it.
        EXPECT_EQ(r.Text(7), "text");
        EXPECT_EQ(r.Text(8), "grasp");
        return core::Ok();
      });
  ASSERT_TRUE(found);
  EXPECT_TRUE(seen);
}

// Optimistic locking: the caller names the revision it read, and the write takes effect when the
// stored row still has it. The record itself already carries the next revision.
TEST(RobotExecutionsTest, SaveAtRevisionReplacesOnlyTheRevisionItWasReadAt) {
  auto ts = OpenTestStore();
  RobotExecutions executions(*ts);
  auto e = MakeExecution("rex-1");
  ASSERT_TRUE(executions.SaveRobotExecution(e));

  auto first = e;
  first.status = "running";
  first.revision = 2;
  ASSERT_TRUE(executions.SaveRobotExecutionAtRevision(first, 1));
  // Built from the same first read as the update before it. The row has moved from revision 1 to 2
  // by now, so expecting 1 must fail, or the running status would be overwritten by a writer that
  // had not seen it.
  auto stale = e;
  stale.status = "completed";
  stale.revision = 2;
  EXPECT_TRUE(core::Is(executions.SaveRobotExecutionAtRevision(stale, 1).error(), ErrRevisionConflict));
  auto stored = executions.GetRobotExecution("rex-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "running");
  EXPECT_EQ(stored->revision, 2);
  // The status column is read directly as well, since GetRobotExecution takes its answer from the
  // body and would not show a column changed by the refused write.
  EXPECT_EQ(BodyOf(ts, "SELECT status FROM robot_executions WHERE id = ?", "rex-1"), "running");

  // A row that does not exist is also a conflict, and the call must not fall back to inserting it.
  auto missing = MakeExecution("rex-2");
  EXPECT_TRUE(core::Is(executions.SaveRobotExecutionAtRevision(missing, 0).error(), ErrRevisionConflict));
  EXPECT_TRUE(core::Is(executions.GetRobotExecution("rex-2").error(), ErrNotFound));
}

// The same key is accepted in proj-1 and proj-2 but refused for a second execution in proj-1. A
// clash on the key is a constraint error, not an update of the execution that already owns it.
TEST(RobotExecutionsTest, RequestKeyIsUniquePerProject) {
  auto ts = OpenTestStore();
  auto a = MakeExecution("rex-a");
  a.request_key = "k";
  ASSERT_TRUE(RobotExecutions(*ts).SaveRobotExecution(a));
  auto b = MakeExecution("rex-b", "proj-2");
  b.request_key = "k";
  EXPECT_TRUE(RobotExecutions(*ts).SaveRobotExecution(b));
  auto c = MakeExecution("rex-c");
  c.request_key = "k";
  auto r = RobotExecutions(*ts).SaveRobotExecution(c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsConstraintError(r.error())) << r.error().Message();

  auto by_req = RobotExecutions(*ts).GetRobotExecutionByRequest("proj-2", "k");
  ASSERT_TRUE(by_req);
  EXPECT_EQ(by_req->id, "rex-b");
  // An unused project shows that the look-up needs both parts of the key, as the same request key
  // exists in two other projects.
  EXPECT_TRUE(core::Is(RobotExecutions(*ts).GetRobotExecutionByRequest("proj-3", "k").error(), ErrNotFound));
  EXPECT_TRUE(core::Is(RobotExecutions(*ts).GetRobotExecution("rex-c").error(), ErrNotFound));
}

// JSON has no form for NaN, so encoding fails and the row count stays at zero. The message is the
// encoder's own, passed on unchanged.
TEST(RobotExecutionsTest, NonFiniteProgressFailsBeforeWriting) {
  auto ts = OpenTestStore();
  auto e = MakeExecution("rex-nan");
  e.progress = std::nan("");
  auto r = RobotExecutions(*ts).SaveRobotExecution(e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cannot write NaN as JSON");
  EXPECT_EQ(sqltest::QueryInt(ts, "SELECT COUNT(*) FROM robot_executions"), 0);
}

// Reading an execution joins its mappings to it: artifact_sync is rebuilt from the mapping table,
// and synced artifacts missing from the stored references are appended to them.
TEST(RobotExecutionsTest, ArtifactsAttachedOnRead) {
  auto ts = OpenTestStore();
  auto e = MakeExecution("rex-1");
  e.artifact_refs = std::vector<std::string>{"artifact://art-stored", "artifact://art-1"};
  // Whatever the body carries as artifact_sync is replaced on read.
  e.artifact_sync.push_back(MakeMapping("stale", "rex-1", "synced", "art-stale"));
  ASSERT_TRUE(RobotExecutions(*ts).SaveRobotExecution(e));

  ASSERT_TRUE(
      RobotExecutions(*ts).SaveRobotArtifactMapping(MakeMapping("l1", "rex-1", "synced", "art-1")));  // already listed
  ASSERT_TRUE(RobotExecutions(*ts).SaveRobotArtifactMapping(MakeMapping("l2", "rex-1", "pending")));  // no reference
  ASSERT_TRUE(RobotExecutions(*ts).SaveRobotArtifactMapping(MakeMapping("l3", "rex-1", "synced", "art-3")));  // added
  ASSERT_TRUE(RobotExecutions(*ts).SaveRobotArtifactMapping(
      MakeMapping("l4", "rex-1", "synced", "art-4", "pilot-2")));  // other pilot
  ASSERT_TRUE(
      RobotExecutions(*ts).SaveRobotArtifactMapping(MakeMapping("l5", "rex-2", "synced", "art-5")));  // other execution
  ASSERT_TRUE(RobotExecutions(*ts).SaveRobotArtifactMapping(
      MakeMapping("l6", "rex-1", "synced", "art-3")));  // same server id again

  auto got = RobotExecutions(*ts).GetRobotExecution("rex-1");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->artifact_refs.has_value());
  // Stored references come first and in their order. From the mappings, art-1 is already listed,
  // l2 has no server id, l3 adds art-3, and l6 names art-3 again and adds nothing, which leaves
  // three.
  EXPECT_EQ(*got->artifact_refs,
            (std::vector<std::string>{"artifact://art-stored", "artifact://art-1", "artifact://art-3"}));
  std::vector<std::string> locals;
  for (const auto& m : got->artifact_sync) locals.push_back(m.local_artifact_id);
  // Pending and repeated artifacts do appear here, since this list shows the state of each
  // mapping. The mapping of the other pilot, that of the other execution and the stale entry from
  // the body do not.
  EXPECT_EQ(locals, (std::vector<std::string>{"l1", "l2", "l3", "l6"}));

  // The same attachment on every read path.
  auto by_req = RobotExecutions(*ts).GetRobotExecutionByRequest("proj-1", "req-rex-1");
  ASSERT_TRUE(by_req);
  EXPECT_EQ(by_req->artifact_refs, got->artifact_refs);
  auto list = RobotExecutions(*ts).ListRobotExecutions("", "", 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].artifact_sync.size(), 4u);
}

// An execution saved without references reads back with the list absent, not empty. The list comes
// into being with the first synced mapping, and a mapping that goes from pending to synced is
// still one entry.
TEST(RobotExecutionsTest, SyncedMappingAddsReferenceOnceToAbsentList) {
  auto ts = OpenTestStore();
  auto e = MakeExecution("rex-1");
  ASSERT_TRUE(RobotExecutions(*ts).SaveRobotExecution(e));
  auto plain = RobotExecutions(*ts).GetRobotExecution("rex-1");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->artifact_refs.has_value());

  ASSERT_TRUE(RobotExecutions(*ts).SaveRobotArtifactMapping(MakeMapping("l1", "rex-1", "pending")));
  auto m = MakeMapping("l1", "rex-1", "synced", "art-9");
  ASSERT_TRUE(RobotExecutions(*ts).SaveRobotArtifactMapping(m));  // upsert of the same mapping
  auto got = RobotExecutions(*ts).GetRobotExecution("rex-1");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->artifact_refs.has_value());
  EXPECT_EQ(*got->artifact_refs, std::vector<std::string>{"artifact://art-9"});
  ASSERT_EQ(got->artifact_sync.size(), 1u);
  EXPECT_EQ(got->artifact_sync[0].status, "synced");
}

TEST(RobotExecutionsTest, ListLimitsAndFilters) {
  auto ts = OpenTestStore();
  {
    // Rows are inserted directly and inside one transaction, which spares a commit for each of the
    // 205. The block ends the use of this connection before the store is read.
    auto s = ts.Raw();
    ASSERT_TRUE(s.Exec("BEGIN"));
    for (int i = 0; i < 205; ++i) {
      // Odd numbers go to proj-odd and multiples of 3 to robot-b, so the two filters cut across
      // each other. The update time grows with the number, which makes rex-204 the newest.
      auto e =
          MakeExecution("rex-" + std::to_string(i), i % 2 ? "proj-odd" : "proj-even", i % 3 ? "robot-a" : "robot-b");
      e.updated_at = At(1800000000 + i);
      ASSERT_TRUE(
          s.Exec("INSERT INTO robot_executions (id, project_id, robot_id, request_key, status, revision, "
                 "updated_at, body, subtask_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, '')",
                 {e.id, e.project_id, e.robot_id, e.request_key, e.status, e.revision, e.updated_at,
                  core::Marshal(ToJson(e))}));
    }
    ASSERT_TRUE(s.Exec("COMMIT"));
  }
  // A limit of 200 is honoured while 201 gives the default of 100, as zero and negative limits do:
  // a limit that is too large is not cut down to 200. The 205 rows are enough to tell these cases
  // apart.
  struct Case {
    int limit;
    size_t want;
  } cases[] = {{0, 100}, {-1, 100}, {500, 100}, {201, 100}, {200, 200}, {1, 1}, {7, 7}};
  for (const auto& c : cases) {
    auto list = RobotExecutions(*ts).ListRobotExecutions("", "", c.limit);
    ASSERT_TRUE(list) << list.error().Message();
    EXPECT_EQ(list->size(), c.want) << "limit " << c.limit;
  }
  auto newest = RobotExecutions(*ts).ListRobotExecutions("", "", 3);
  ASSERT_TRUE(newest);
  // Order is by update time, newest first, so a limit of 3 gives 204, 203 and 202.
  EXPECT_EQ((*newest)[0].id, "rex-204");
  EXPECT_EQ((*newest)[2].id, "rex-202");

  auto filtered = RobotExecutions(*ts).ListRobotExecutions("proj-odd", "robot-b", 200);
  ASSERT_TRUE(filtered);
  ASSERT_FALSE(filtered->empty());
  for (const auto& e : *filtered) {
    EXPECT_EQ(e.project_id, "proj-odd");
    EXPECT_EQ(e.robot_id, "robot-b");
  }
  // The numbers are 3, 9, 15 and so on up to 201, in steps of 6: (201 - 3) / 6 + 1 = 34. The limit
  // of 200 does not cut them.
  EXPECT_EQ(filtered->size(), 34u);  // odd multiples of 3 below 205
}

TEST(RobotExecutionsTest, BySubTaskReturnsUpdatedLastAndIgnoresEmptySubtask) {
  auto ts = OpenTestStore();
  auto older = MakeExecution("rex-old");
  older.subtask_id = "subtask-1";
  older.updated_at = At(1800000010);
  auto newer = MakeExecution("rex-new");
  newer.subtask_id = "subtask-1";
  newer.updated_at = At(1800000020);
  auto direct = MakeExecution("rex-direct");
  // The newer one is saved first, so picking the row written last would give the wrong answer.
  ASSERT_TRUE(RobotExecutions(*ts).SaveRobotExecution(newer));
  ASSERT_TRUE(RobotExecutions(*ts).SaveRobotExecution(older));
  ASSERT_TRUE(RobotExecutions(*ts).SaveRobotExecution(direct));

  auto got = RobotExecutions(*ts).GetRobotExecutionBySubTask("subtask-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "rex-new");
  // The direct execution has an empty subtask_id, so a plain comparison would find it. An empty id
  // means no subtask and must match nothing.
  EXPECT_TRUE(core::Is(RobotExecutions(*ts).GetRobotExecutionBySubTask("").error(), ErrNotFound));
  EXPECT_TRUE(core::Is(RobotExecutions(*ts).GetRobotExecutionBySubTask("subtask-x").error(), ErrNotFound));
}

// A body that cannot be decoded is reported, not skipped. One such row fails the whole list, while
// a good row can still be read by its id.
TEST(RobotExecutionsTest, UndecodableBodyIsAnError) {
  auto ts = OpenTestStore();
  ASSERT_TRUE(RobotExecutions(*ts).SaveRobotExecution(MakeExecution("rex-good")));
  {
    auto s = ts.Raw();
    // Written past the store, whose own save could not produce this body: progress is a number in
    // the record and a string here. The error has to name the field.
    ASSERT_TRUE(
        s.Exec("INSERT INTO robot_executions (id, project_id, robot_id, request_key, status, revision, "
               "updated_at, body) VALUES ('rex-bad', 'proj-1', 'robot-1', 'k', 'queued', 1, ?, ?)",
               {At(1800000100), std::string(R"({"id":"rex-bad","progress":"half"})")}));
  }
  auto one = RobotExecutions(*ts).GetRobotExecution("rex-bad");
  ASSERT_FALSE(one);
  EXPECT_NE(one.error().Message().find("progress"), std::string::npos) << one.error().Message();
  EXPECT_FALSE(RobotExecutions(*ts).ListRobotExecutions("", "", 10));
  EXPECT_TRUE(RobotExecutions(*ts).GetRobotExecution("rex-good"));
}

// ---- execution events ----

TEST(RobotExecutionEventsTest, AppendKeepsFirstOfASequenceAndNextCounts) {
  auto ts = OpenTestStore();
  auto next = RobotExecutions(*ts).NextRobotExecutionEventSequence("rex-1");
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 1);

  RobotExecutionEvent ev{"rex-1", 1, "skill.started", core::Json{{"n", 1}}, At(1800000000)};
  ASSERT_TRUE(RobotExecutions(*ts).AppendRobotExecutionEvent(ev));
  auto again = ev;
  again.type = "other";
  again.payload = core::Json{{"n", 2}};
  ASSERT_TRUE(RobotExecutions(*ts).AppendRobotExecutionEvent(again));
  // Sequence 2 is left out on purpose: gaps are accepted, and later reads show 1 and 3 as they
  // are.
  ASSERT_TRUE(RobotExecutions(*ts).AppendRobotExecutionEvent({"rex-1", 3, "skill.progress", nullptr, At(1800000002)}));
  // A high sequence in another execution must affect neither the list nor the next number of
  // rex-1.
  ASSERT_TRUE(RobotExecutions(*ts).AppendRobotExecutionEvent({"rex-2", 9, "x", nullptr, At(1800000002)}));

  // The second argument is the sequence to start after and the third the limit, where zero selects
  // the default.
  auto events = RobotExecutions(*ts).ListRobotExecutionEvents("rex-1", 0, 0);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].type, "skill.started");
  EXPECT_EQ(core::Marshal((*events)[0].payload), R"({"n":1})");
  EXPECT_EQ((*events)[1].sequence, 3);
  EXPECT_TRUE((*events)[1].payload.is_null());
  EXPECT_EQ(core::Marshal(ToJson((*events)[1])),
            R"({"execution_id":"rex-1","sequence":3,"type":"skill.progress","payload":null,)"
            R"("created_at":"2027-01-15T08:00:02Z"})");

  auto after = RobotExecutions(*ts).ListRobotExecutionEvents("rex-1", 1, 10);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].sequence, 3);
  // The next number is one past the highest stored, 3 + 1 = 4. Counting the two rows would give 3,
  // which is taken.
  EXPECT_EQ(*RobotExecutions(*ts).NextRobotExecutionEventSequence("rex-1"), 4);
}

// Unlike a plain append, journaling returns whether the row was inserted. A repeat is a success
// holding false, so callers must look at the value and not just at the result.
TEST(RobotExecutionEventsTest, JournalTellsWhetherTheEventWasNew) {
  auto ts = OpenTestStore();
  RobotExecutions executions(*ts);
  RobotExecutionEvent ev{"rex-1", 5, "skill.started", core::Json{{"n", 1}}, At(1800000000)};
  auto first = executions.JournalRobotExecutionEvent(ev);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  ev.payload = core::Json{{"n", 2}};
  auto again = executions.JournalRobotExecutionEvent(ev);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto events = executions.ListRobotExecutionEvents("rex-1", 0, 10);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(core::Marshal((*events)[0].payload), R"({"n":1})");
}

TEST(RobotExecutionEventsTest, NewestEventsComeNewestFirst) {
  auto ts = OpenTestStore();
  RobotExecutions executions(*ts);
  // The events go in out of order and with equal times, so the sequence alone can produce 4, 3, 2,
  // 1; reversing the insertion order would give 4, 3, 1, 2.
  for (int64_t seq : {2, 1, 3, 4}) {
    ASSERT_TRUE(executions.AppendRobotExecutionEvent({"rex-1", seq, "e", nullptr, At(1800000000)}));
  }
  ASSERT_TRUE(executions.AppendRobotExecutionEvent({"rex-2", 9, "e", nullptr, At(1800000000)}));
  // Gathers just the sequence numbers. A failed read is reported and gives an empty list, so the
  // result is not dereferenced.
  auto sequences = [&](int limit) {
    std::vector<int64_t> out;
    auto events = executions.ListNewestRobotExecutionEvents("rex-1", limit);
    EXPECT_TRUE(events);
    if (events) {
      for (const auto& ev : *events) out.push_back(ev.sequence);
    }
    return out;
  };
  EXPECT_EQ(sequences(2), (std::vector<int64_t>{4, 3}));
  EXPECT_EQ(sequences(0), (std::vector<int64_t>{4, 3, 2, 1}));
  EXPECT_TRUE(executions.ListNewestRobotExecutionEvents("rex-9", 10)->empty());
}

TEST(RobotExecutionEventsTest, ListLimits) {
  auto ts = OpenTestStore();
  {
    auto s = ts.Raw();
    ASSERT_TRUE(s.Exec("BEGIN"));
    // One row more than the largest limit tried, so a limit of 1000 really has something to cut
    // off.
    for (int i = 1; i <= 1001; ++i) {
      RobotExecutionEvent ev{"rex-1", i, "tick", core::Json::object(), At(1800000000 + i)};
      ASSERT_TRUE(s.Exec("INSERT INTO robot_execution_events (execution_id, sequence, body) VALUES (?, ?, ?)",
                         {ev.execution_id, ev.sequence, core::Marshal(ToJson(ev))}));
    }
    ASSERT_TRUE(s.Exec("COMMIT"));
  }
  // The pattern is that of the execution list with other numbers: 1000 is honoured, while 5000,
  // zero and a negative limit give 500. The first event is number 1 each time, so it is the later
  // events that are cut.
  struct Case {
    int limit;
    size_t want;
  } cases[] = {{0, 500}, {5000, 500}, {-3, 500}, {1000, 1000}, {2, 2}};
  for (const auto& c : cases) {
    auto list = RobotExecutions(*ts).ListRobotExecutionEvents("rex-1", 0, c.limit);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), c.want) << "limit " << c.limit;
    EXPECT_EQ(list->front().sequence, 1);
  }
}

// ---- pilots and their skills ----

RobotPilot MakePilot(const std::string& id, const std::string& robot, core::Time seen, const std::string& status) {
  RobotPilot p;
  p.pilot_instance_id = id;
  p.robot_id = robot;
  p.robot_model = "arm-x";
  p.backend = "sim";
  p.pilot_version = "0.1.0";
  p.status = status;
  p.robot_status = "idle";
  p.ability_framework_status = "ready";
  p.revision = 1;
  p.last_seen_at = seen;
  return p;
}

// Status plays no part in the choice: pilot-a is offline but was seen 100 seconds after pilot-b,
// so it wins for robot-1. The even later pilot-c belongs to another robot.
TEST(RobotPilotsTest, ActivePilotIsTheLatestSeenEvenOffline) {
  auto ts = OpenTestStore();
  ASSERT_TRUE(RobotPilots(*ts).SaveRobotPilot(MakePilot("pilot-b", "robot-1", At(1800000000), "online")));
  ASSERT_TRUE(RobotPilots(*ts).SaveRobotPilot(MakePilot("pilot-a", "robot-1", At(1800000100), "offline")));
  ASSERT_TRUE(RobotPilots(*ts).SaveRobotPilot(MakePilot("pilot-c", "robot-0", At(1800000200), "online")));

  auto active = RobotPilots(*ts).GetActiveRobotPilot("robot-1");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->pilot_instance_id, "pilot-a");
  EXPECT_TRUE(core::Is(RobotPilots(*ts).GetActiveRobotPilot("robot-9").error(), ErrNotFound));

  auto all = RobotPilots(*ts).ListRobotPilots();
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const auto& p : *all) ids.push_back(p.pilot_instance_id);
  // Sorted by robot first, which puts pilot-c of robot-0 ahead, then by pilot id, which puts
  // pilot-a before pilot-b although it was saved later.
  EXPECT_EQ(ids, (std::vector<std::string>{"pilot-c", "pilot-a", "pilot-b"}));

  // A later save moves the pilot to another robot and updates its key columns.
  ASSERT_TRUE(RobotPilots(*ts).SaveRobotPilot(MakePilot("pilot-b", "robot-0", At(1800000300), "offline")));
  // Seen at second 300, the moved pilot-b passes pilot-c at 200. If its robot_id column had not
  // been updated, robot-1 would now report it too.
  EXPECT_EQ(RobotPilots(*ts).GetActiveRobotPilot("robot-0")->pilot_instance_id, "pilot-b");
  EXPECT_EQ(RobotPilots(*ts).GetActiveRobotPilot("robot-1")->pilot_instance_id, "pilot-a");
}

TEST(RobotPilotsTest, BodyRoundTripsNestedRecords) {
  auto ts = OpenTestStore();
  // The 123 nanoseconds check that the time keeps its full precision through the stored text.
  auto p = MakePilot("pilot-1", "robot-1", At(1800000000, 123), "online");
  p.display_name = "Arm";
  p.current_execution_id = "rex-1";
  p.abilities = core::Json::array({core::Json{{"name", "grasp"}}});
  p.configuration = core::Json{{"speed", 0.5}};
  p.desired_skills.push_back({"robot-1", "pick", "1.0.0", true, At(1800000000)});
  robotruntime::RuntimeInstance inst;
  inst.instance_id = "runtime-1";
  inst.robot_id = "robot-1";
  inst.status = robotruntime::kStateReady;
  inst.ability_framework_port = 18100;
  p.runtime_instance = inst;
  ASSERT_TRUE(RobotPilots(*ts).SaveRobotPilot(p));

  auto got = RobotPilots(*ts).GetRobotPilot("pilot-1");
  ASSERT_TRUE(got) << got.error().Message();
  // Comparing the JSON text covers the whole record at once, nested lists, objects and the runtime
  // instance included.
  EXPECT_EQ(core::Marshal(ToJson(*got)), core::Marshal(ToJson(p)));
  ASSERT_TRUE(got->runtime_instance.has_value());
  EXPECT_EQ(got->runtime_instance->ability_framework_port, 18100);
  EXPECT_EQ(got->last_seen_at, At(1800000000, 123));

  auto bare = MakePilot("pilot-2", "robot-2", At(1800000000), "online");
  std::string text = core::Marshal(ToJson(bare));
  // A plain text search suffices here, as none of these names is part of a key that is written;
  // ability_framework_status does not contain abilities.
  for (const char* omitted : {"display_name", "current_execution_id", "abilities", "sensors", "configuration",
                              "desired_skills", "runtime_instance"}) {
    EXPECT_EQ(text.find(omitted), std::string::npos) << omitted;
  }
  // The bare pilot was turned into JSON but not saved, so it must not be found.
  EXPECT_TRUE(core::Is(RobotPilots(*ts).GetRobotPilot("pilot-2").error(), ErrNotFound));
}

// Checks the key order in two pieces, around the optional keys. Abilities is left empty, so
// sensors directly follows current_execution_id.
TEST(RobotPilotsTest, JsonFormKeyOrder) {
  auto p = MakePilot("pilot-1", "robot-1", At(1800000000), "online");
  p.display_name = "Arm";
  p.current_execution_id = "rex-1";
  p.sensors = core::Json::array({core::Json{{"name", "cam"}}});
  p.configuration = core::Json{{"speed", 1}};
  p.desired_skills.push_back({"robot-1", "pick", "1.0.0", true, At(1800000000)});
  std::string text = core::Marshal(ToJson(p));
  EXPECT_EQ(text.substr(0, text.find(R"("robot_model")")),
            R"({"pilot_instance_id":"pilot-1","robot_id":"robot-1","display_name":"Arm",)");
  EXPECT_NE(text.find(R"("ability_catalog_revision":0,"current_execution_id":"rex-1","sensors":[{"name":"cam"}],)"
                      R"("configuration":{"speed":1},"desired_skills":[{"robot_id":"robot-1","name":"pick",)"
                      R"("version":"1.0.0","enabled":true,"updated_at":"2027-01-15T08:00:00Z"}],"revision":1,)"
                      R"("last_seen_at":"2027-01-15T08:00:00Z"})"),
            std::string::npos)
      << text;

  RobotPilot back;
  ASSERT_TRUE(FromJson(core::Json::parse(text), back));
  // Writing the parsed record again must give the same text, so nothing is lost or reordered on
  // the way.
  EXPECT_EQ(core::Marshal(ToJson(back)), text);
  // An array where an object is required fails, and the message names both record and field. The
  // keys missing from this input are not what the error is about.
  auto bad = FromJson(core::Json{{"configuration", core::Json::array()}}, back);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("RobotPilot.configuration"), std::string::npos) << bad.error().Message();
}

// The pilot id is a placeholder: ReplaceRobotPilotSkills puts its own argument in its place. A
// test that saves a single skill has to set it.
RobotPilotSkill Skill(const std::string& name, const std::string& version, bool enabled = true) {
  return RobotPilotSkill{"ignored", name, version, enabled, "installed", "", At(1800000000)};
}

TEST(RobotPilotSkillsTest, ReplaceIsAllOrNothing) {
  auto ts = OpenTestStore();
  ASSERT_TRUE(RobotPilots(*ts).ReplaceRobotPilotSkills("pilot-1", {Skill("b", "1"), Skill("a", "2"), Skill("a", "1")}));
  auto list = RobotPilots(*ts).ListRobotPilotSkills("pilot-1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // The input order b1, a2, a1 comes back as a1, a2, b1, sorted by name and then version.
  EXPECT_EQ((*list)[0].name + (*list)[0].version, "a1");
  EXPECT_EQ((*list)[2].name, "b");
  for (const auto& s : *list) EXPECT_EQ(s.pilot_instance_id, "pilot-1");

  // The second c breaks the unique key after the old skills were removed and the first c was
  // written. Both steps must be rolled back, which leaves the three earlier skills.
  auto dup = RobotPilots(*ts).ReplaceRobotPilotSkills("pilot-1", {Skill("c", "1"), Skill("c", "1")});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsConstraintError(dup.error()));
  auto kept = RobotPilots(*ts).ListRobotPilotSkills("pilot-1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 3u);

  // An empty list is a valid replacement and clears the pilot's skills.
  ASSERT_TRUE(RobotPilots(*ts).ReplaceRobotPilotSkills("pilot-1", {}));
  EXPECT_TRUE(RobotPilots(*ts).ListRobotPilotSkills("pilot-1")->empty());
}

TEST(RobotPilotSkillsTest, SaveUpsertsEnabledAndBody) {
  auto ts = OpenTestStore();
  auto s = Skill("pick", "1");
  s.pilot_instance_id = "pilot-1";
  ASSERT_TRUE(RobotPilots(*ts).SaveRobotPilotSkill(s));
  s.enabled = false;
  s.error = "broken";
  ASSERT_TRUE(RobotPilots(*ts).SaveRobotPilotSkill(s));
  auto got = RobotPilots(*ts).GetRobotPilotSkill("pilot-1", "pick", "1");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->enabled);
  EXPECT_EQ(got->error, "broken");
  // Counts on the column, not the body: one row shows both that enabled was updated there and that
  // the second save did not add a row.
  EXPECT_EQ(sqltest::QueryInt(ts, "SELECT COUNT(*) FROM robot_pilot_skills WHERE enabled = 0"), 1);
  EXPECT_TRUE(core::Is(RobotPilots(*ts).GetRobotPilotSkill("pilot-1", "pick", "2").error(), ErrNotFound));
}

// ---- skill packages ----

TEST(RobotSkillPackagesTest, SaveGetListDelete) {
  auto ts = OpenTestStore();
  // The values follow the member order of the struct, so a new member in the middle would shift
  // them. The empty braces are applicable_models and the two nulls are the action lists.
  RobotSkillPackage p{"pick", "1.0.0", "picks", "robot_skill", "/x/pick/1.0.0/package.zip",
                      {},     nullptr, nullptr, At(1800000000)};
  // An empty applicable_models leaves no key, while the absent action lists are written as null;
  // their table entries differ in just that.
  EXPECT_EQ(core::Marshal(ToJson(p)),
            R"({"name":"pick","version":"1.0.0","description":"picks","category":"robot_skill",)"
            R"("package_path":"/x/pick/1.0.0/package.zip","required_actions":null,"stop_actions":null,)"
            R"("published_at":"2027-01-15T08:00:00Z"})");
  ASSERT_TRUE(RobotSkillPackages(*ts).SaveRobotSkillPackage(p));
  // Saving under the same name and version replaces the package, and the read below must show the
  // new description and actions.
  p.description = "picks better";
  p.applicable_models = {"arm-x"};
  p.required_actions = core::Json::array({core::Json{{"type", "move"}}});
  ASSERT_TRUE(RobotSkillPackages(*ts).SaveRobotSkillPackage(p));
  auto other = p;
  other.name = "place";
  ASSERT_TRUE(RobotSkillPackages(*ts).SaveRobotSkillPackage(other));
  auto older = p;
  older.version = "0.9.0";
  ASSERT_TRUE(RobotSkillPackages(*ts).SaveRobotSkillPackage(older));

  auto got = RobotSkillPackages(*ts).GetRobotSkillPackage("pick", "1.0.0");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->description, "picks better");
  EXPECT_EQ(core::Marshal(got->required_actions), R"([{"type":"move"}])");
  auto list = RobotSkillPackages(*ts).ListRobotSkillPackages();
  ASSERT_TRUE(list);
  std::vector<std::string> keys;
  for (const auto& x : *list) keys.push_back(x.name + "@" + x.version);
  // Three rows remain from four saves, as the second one replaced the first. Version 0.9.0 was
  // saved last but is listed first.
  EXPECT_EQ(keys, (std::vector<std::string>{"pick@0.9.0", "pick@1.0.0", "place@1.0.0"}));

  ASSERT_TRUE(RobotSkillPackages(*ts).DeleteRobotSkillPackage("pick", "1.0.0"));
  // Deleting again is an error, not a silent success, so a caller can tell that nothing was there.
  EXPECT_TRUE(core::Is(RobotSkillPackages(*ts).DeleteRobotSkillPackage("pick", "1.0.0").error(), ErrNotFound));
  EXPECT_TRUE(core::Is(RobotSkillPackages(*ts).GetRobotSkillPackage("pick", "1.0.0").error(), ErrNotFound));
}

TEST(RobotSkillPackagesTest, PackageDirIsBesideTheDatabase) {
  auto ts = OpenTestStore();
  EXPECT_EQ(RobotSkillPackages(*ts).RobotSkillPackageDir(), (ts.dir.path() / "robot-skills" / "packages").string());
}

// ---- artifact mappings ----

TEST(RobotArtifactMappingsTest, UpsertKeepsInsertionOrder) {
  auto ts = OpenTestStore();
  EXPECT_TRUE(RobotExecutions(*ts).ListRobotArtifactMappings("rex-1")->empty());
  ASSERT_TRUE(RobotExecutions(*ts).SaveRobotArtifactMapping(MakeMapping("z", "rex-1", "pending")));
  ASSERT_TRUE(RobotExecutions(*ts).SaveRobotArtifactMapping(MakeMapping("a", "rex-1", "pending")));
  ASSERT_TRUE(RobotExecutions(*ts).SaveRobotArtifactMapping(MakeMapping("z", "rex-1", "synced", "art-z")));

  auto list = RobotExecutions(*ts).ListRobotArtifactMappings("rex-1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].local_artifact_id, "z");
  EXPECT_EQ((*list)[0].server_artifact_id, "art-z");
  EXPECT_EQ((*list)[1].local_artifact_id, "a");

  auto got = RobotExecutions(*ts).GetRobotArtifactMapping("pilot-1", "z");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, "synced");
  // The server id must reach its own column on update too, since the first save of z left it
  // empty.
  EXPECT_EQ(sqltest::QueryInt(ts, "SELECT COUNT(*) FROM robot_artifact_mappings WHERE server_artifact_id = 'art-z'"),
            1);
  // The local id is unique just within one pilot, so the same id under another pilot is a
  // different, absent mapping.
  EXPECT_TRUE(core::Is(RobotExecutions(*ts).GetRobotArtifactMapping("pilot-2", "z").error(), ErrNotFound));
}

}  // namespace
}  // namespace talveron::store
