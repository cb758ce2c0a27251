/*
 * Checks the event journal by storing events through Events and comparing what the replay listings
 * return with what the tables hold. The fixture supplies one conversation tied to a project, a
 * builder for a plain event, and a raw connection for what the listings hide, namely the stored
 * counters and the payload column. The tests follow one rule from several sides: a position is
 * used up only when its row is stored, whether the write is single, batched, failing or
 * concurrent. The rest cover which rows a listing returns, in what order, and how cursors and
 * limits at the edges are treated.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/event_payloads.h"
#include "internal/store/events.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"

namespace talveron::store {
namespace {

// Store with the conversation cs-1 in project proj-a. The row is inserted with plain SQL, and it
// is what lets an event without a project find one through its conversation.
class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ts_.Raw();
    auto r = s.Exec(
        "INSERT INTO chat_sessions (id, user_id, project_id, created_at, updated_at) VALUES ('cs-1', 'u', "
        "'proj-a', ?, ?)",
        {kT0, kT0});
    ASSERT_TRUE(r) << r.error().Message();
  }

  // With sequence left at 0 the event asks for the next position, unless its channel is trace. The
  // "{}" texts are valid JSON that names no run, and the empty resource type keeps the payload
  // uncompressed, so a test sets only the field it is about.
  static Event NewEvent(std::string id, std::string project = "proj-a", std::string channel = "dialogue") {
    Event e;
    e.id = std::move(id);
    e.project_id = std::move(project);
    e.session_id = "cs-1";
    e.channel = std::move(channel);
    e.type = "agent.message";
    e.importance = "normal";
    e.parent = "{}";
    e.payload = "{}";
    e.ts = kT0;
    return e;
  }

  // A failed write marks the test as failed but lets it go on with an empty Event, whose sequence
  // is 0. Writes that are meant to fail therefore call InsertProjectEvent directly.
  Event Insert(Event e) {
    auto r = Events(*ts_).InsertProjectEvent(std::move(e));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Event{};
  }

  // next_sequence of the project; 0 when it has no counter row.
  int64_t Counter(const std::string& project) {
    // Stays 0 when the callback never runs. That cannot be confused with a counter the journal
    // wrote: Save writes only counters that moved, and these start at 1, so the smallest stored
    // value is 2.
    int64_t next = 0;
    auto s = ts_.Raw();
    auto r = s.QueryRow("SELECT next_sequence FROM project_event_sequences WHERE project_id = ?", {project},
                        [&](const Row& row) {
                          next = row.Int(0);
                          return core::Ok();
                        });
    // The result is true when the query ran, even if it found no row, so a project without a
    // counter does not fail here.
    EXPECT_TRUE(r);
    return next;
  }

  static std::vector<std::string> IDs(const std::vector<Event>& events) {
    std::vector<std::string> ids;
    for (const auto& e : events) ids.push_back(e.id);
    return ids;
  }

  // gtest builds a new fixture object for each test, so OpenTestStore runs once per test and ids
  // such as ev-1 can be used again in the next one.
  TestStore ts_ = OpenTestStore();
};

// ---- writing ----

TEST_F(EventsTest, PositionsCountWithoutGaps) {
  // The counter holds the position to hand out next, not the last one used. Without a row the
  // first event gets 1 and the row is created with 2; after three events it stands at 4.
  EXPECT_EQ(Counter("proj-a"), 0);
  EXPECT_EQ(Insert(NewEvent("ev-1")).sequence, 1);
  EXPECT_EQ(Counter("proj-a"), 2);
  EXPECT_EQ(Insert(NewEvent("ev-2")).sequence, 2);
  // Channels share one numbering per project; only trace is left out of it, so an alert takes 3
  // right after two dialogue events.
  EXPECT_EQ(Insert(NewEvent("ev-3", "proj-a", "alert")).sequence, 3);
  EXPECT_EQ(Counter("proj-a"), 4);
  // Another project counts on its own.
  EXPECT_EQ(Insert(NewEvent("ev-4", "proj-b")).sequence, 1);
  EXPECT_EQ(Counter("proj-a"), 4);
  // Read from the highest position among the stored rows, not from the counter, hence 3 here while
  // the counter is 4.
  auto latest = Events(*ts_).LatestProjectEventSequence("proj-a");
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, 3);
}

TEST_F(EventsTest, TraceEventsGetNoPositionAndAreNeverListed) {
  Insert(NewEvent("ev-1"));
  Event trace = NewEvent("ev-2", "proj-a", "trace");
  // The payload names run-1 so that the run listing below would return this row if its channel
  // filter were missing.
  trace.payload = R"({"run_id":"run-1"})";
  EXPECT_EQ(Insert(trace).sequence, 0);
  EXPECT_EQ(Counter("proj-a"), 2);
  // The trace event between the two took nothing, so this one follows ev-1 directly.
  EXPECT_EQ(Insert(NewEvent("ev-3")).sequence, 2);

  auto project = Events(*ts_).ListProjectEventsAfter("proj-a", 0, 0);
  ASSERT_TRUE(project);
  EXPECT_EQ(IDs(*project), (std::vector<std::string>{"ev-1", "ev-3"}));
  auto conversation = Events(*ts_).ListEventsAfter("cs-1", "", 0);
  ASSERT_TRUE(conversation);
  EXPECT_EQ(IDs(*conversation), (std::vector<std::string>{"ev-1", "ev-3"}));
  auto run = Events(*ts_).ListRunEventsAfter("proj-a", "run-1", 0, 10);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->empty());

  // A trace event keeps a position its writer gave it.
  Event numbered = NewEvent("ev-4", "proj-a", "trace");
  numbered.sequence = 40;
  EXPECT_EQ(Insert(numbered).sequence, 40);
  // The positions 1 and 2 went to ev-1 and ev-3. A position set by the writer is stored without
  // asking the counter, so 40 does not move it.
  EXPECT_EQ(Counter("proj-a"), 3);
}

TEST_F(EventsTest, ProjectComesFromTheConversation) {
  // Only the conversation named: its project and next position.
  Event e = NewEvent("ev-1", "");
  // The project has to be filled in before the position is chosen, because an event whose project
  // is still empty is not sequenced.
  Event stored = Insert(e);
  EXPECT_EQ(stored.project_id, "proj-a");
  EXPECT_EQ(stored.sequence, 1);

  // An unknown conversation, and no conversation at all: stored without
  // project and position.
  Event unknown = NewEvent("ev-2", "");
  // The lookup finds no row and leaves the project empty, which is not an error. The event without
  // a conversation skips the lookup altogether; both then count as having no project to number
  // them in.
  unknown.session_id = "cs-missing";
  Event none = NewEvent("ev-3", "");
  none.session_id = "";
  for (const Event& in : {unknown, none}) {
    Event out = Insert(in);
    EXPECT_EQ(out.project_id, "") << in.id;
    EXPECT_EQ(out.sequence, 0) << in.id;
  }
  EXPECT_EQ(Counter(""), 0);
  EXPECT_EQ(Counter("proj-a"), 2);
}

TEST_F(EventsTest, FailedInsertDoesNotAdvanceTheCounter) {
  Insert(NewEvent("ev-1"));
  // This attempt is given position 2, but the insert fails before the position is marked as taken
  // and the transaction ends without a commit. The counter stays at 2 and the next event gets that
  // same position.
  auto dup = Events(*ts_).InsertProjectEvent(NewEvent("ev-1"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "写入会话 \"cs-1\" 的事件 \"ev-1\" 失败: UNIQUE constraint failed: events.id");
  EXPECT_TRUE(IsConstraintError(dup.error()));
  EXPECT_EQ(Counter("proj-a"), 2);
  EXPECT_EQ(Insert(NewEvent("ev-2")).sequence, 2);

  // A position given by the writer is kept and leaves the counter alone; a
  // position already taken fails.
  Event given = NewEvent("ev-3");
  given.sequence = 7;
  EXPECT_EQ(Insert(given).sequence, 7);
  EXPECT_EQ(Counter("proj-a"), 3);
  Event taken = NewEvent("ev-4");
  // The id is new, so the constraint that refuses this row is the one on the position: 2 already
  // belongs to ev-2.
  taken.sequence = 2;
  auto r = Events(*ts_).InsertProjectEvent(taken);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsConstraintError(r.error()));
  EXPECT_EQ(Counter("proj-a"), 3);

  // InsertEvent stores the same way.
  ASSERT_TRUE(Events(*ts_).InsertEvent(NewEvent("ev-5")));
  // ev-5 takes 3, the counter's value, although ev-3 already sits at 7: the counter is not derived
  // from the rows.
  EXPECT_EQ(Counter("proj-a"), 4);
  EXPECT_FALSE(Events(*ts_).InsertEvent(NewEvent("ev-5")));
}

TEST_F(EventsTest, AllColumnsRoundTrip) {
  Event e = NewEvent("ev-1");
  e.resource_type = "workflow";
  e.resource_id = "wf-1";
  e.revision = 12;
  e.importance = "high";
  e.agent_id = "agent-x";
  e.agent_role = "leader";
  e.parent = R"({"run_id":"run-1","trace_id":"tr-1"})";
  // Non-ASCII text and a bare angle bracket must come back byte for byte. The resource type is one
  // that gets compressed, but this payload is far below the size from which that happens.
  e.payload = R"({"text":"你好 <b>"})";
  e.ts = At(1797422400, 123456789);
  Event stored = Insert(e);

  auto list = Events(*ts_).ListProjectEventsAfter("proj-a", 0, 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const Event& got = (*list)[0];
  EXPECT_EQ(got.id, "ev-1");
  EXPECT_EQ(got.project_id, "proj-a");
  EXPECT_EQ(got.session_id, "cs-1");
  EXPECT_EQ(got.resource_type, "workflow");
  EXPECT_EQ(got.resource_id, "wf-1");
  EXPECT_EQ(got.revision, 12);
  EXPECT_EQ(got.sequence, 1);
  EXPECT_EQ(got.channel, "dialogue");
  EXPECT_EQ(got.type, "agent.message");
  EXPECT_EQ(got.importance, "high");
  EXPECT_EQ(got.agent_id, "agent-x");
  EXPECT_EQ(got.agent_role, "leader");
  EXPECT_EQ(got.parent, e.parent);
  EXPECT_EQ(got.payload, e.payload);
  EXPECT_EQ(got.ts, e.ts);

  // The conversation replay reads ten columns only.
  auto conv = Events(*ts_).ListEventsAfter("cs-1", "", 0);
  ASSERT_TRUE(conv);
  ASSERT_EQ(conv->size(), 1u);
  const Event& c = (*conv)[0];
  // The row does hold values for these five columns, as the project listing above showed. The
  // conversation listing selects NULL in their place, so its callers must not take a position or a
  // project from the result.
  EXPECT_EQ(c.project_id, "");
  EXPECT_EQ(c.resource_type, "");
  EXPECT_EQ(c.resource_id, "");
  EXPECT_EQ(c.revision, 0);
  EXPECT_EQ(c.sequence, 0);
  EXPECT_EQ(c.agent_role, "leader");
  EXPECT_EQ(c.payload, e.payload);
  EXPECT_EQ(c.ts, e.ts);
}

// ---- replay ----

TEST_F(EventsTest, ProjectReplayAndGaps) {
  auto latest = Events(*ts_).LatestProjectEventSequence("proj-a");
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, 0);
  // A cursor equal to the latest position means the client is up to date, even at 0 for a project
  // without events. Anything above it, such as 1 here, is a gap.
  auto empty = Events(*ts_).ListProjectEventsAfter("proj-a", 0, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto gap = Events(*ts_).ListProjectEventsAfter("proj-a", 1, 0);
  ASSERT_FALSE(gap);
  EXPECT_TRUE(gap.error().SameIdentity(ErrEventGap));

  for (int i = 1; i <= 5; ++i) Insert(NewEvent(fmt::format("ev-{}", i)));
  auto after5 = Events(*ts_).ListProjectEventsAfter("proj-a", 5, 0);
  ASSERT_TRUE(after5);
  EXPECT_TRUE(after5->empty());
  auto after6 = Events(*ts_).ListProjectEventsAfter("proj-a", 6, 0);
  ASSERT_FALSE(after6);
  EXPECT_EQ(after6.error().Message(), "事件增量存在缺口");
  EXPECT_TRUE(core::Is(after6.error(), ErrEventGap));

  // The cursor is exclusive: after 2 with a limit of 2 gives the positions 3 and 4.
  auto page = Events(*ts_).ListProjectEventsAfter("proj-a", 2, 2);
  ASSERT_TRUE(page);
  EXPECT_EQ(IDs(*page), (std::vector<std::string>{"ev-3", "ev-4"}));
  EXPECT_EQ((*page)[0].sequence, 3);
  // A negative cursor is accepted here and lies below every position, so all five events return; a
  // limit of 0 sets no cap. The run listing refuses both values.
  auto negative = Events(*ts_).ListProjectEventsAfter("proj-a", -3, 0);
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->size(), 5u);
}

TEST_F(EventsTest, ConversationReplayFollowsTheIdCursor) {
  // Stored out of id order, so ev-003 has position 1. The expected lists show that this replay
  // sorts by id. Ids compare as text, where ev-10 would come before ev-2, hence the equal widths.
  for (const char* id : {"ev-003", "ev-001", "ev-002"}) Insert(NewEvent(id));
  // Its id sorts before the others, so it would lead the list if the conversation filter were
  // missing. Its project is set, so cs-2 needs no row of its own.
  Event other = NewEvent("ev-000");
  other.session_id = "cs-2";
  Insert(other);

  auto all = Events(*ts_).ListEventsAfter("cs-1", "", 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(IDs(*all), (std::vector<std::string>{"ev-001", "ev-002", "ev-003"}));
  auto after = Events(*ts_).ListEventsAfter("cs-1", "ev-001", 0);
  ASSERT_TRUE(after);
  EXPECT_EQ(IDs(*after), (std::vector<std::string>{"ev-002", "ev-003"}));
  auto limited = Events(*ts_).ListEventsAfter("cs-1", "", 1);
  ASSERT_TRUE(limited);
  EXPECT_EQ(IDs(*limited), (std::vector<std::string>{"ev-001"}));
  auto none = Events(*ts_).ListEventsAfter("cs-unknown", "", 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(EventsTest, RunReplayRefusesBadArguments) {
  // Each case breaks one condition and keeps the others valid, so a refusal points to that
  // condition. 502 is the first limit above kMaxRunEventsLimit; 501 is accepted further down.
  struct Case {
    const char* name;
    std::string project, run;
    int64_t after, limit;
  };
  for (const auto& c : std::vector<Case>{{"limit 0", "proj-a", "run-1", 0, 0},
                                         {"limit 502", "proj-a", "run-1", 0, 502},
                                         {"after -1", "proj-a", "run-1", -1, 10},
                                         {"empty run", "proj-a", "", 0, 10},
                                         {"empty project", "", "run-1", 0, 10}}) {
    auto r = Events(*ts_).ListRunEventsAfter(c.project, c.run, c.after, c.limit);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().SameIdentity(ErrInvalidState)) << c.name;
  }
  auto max = Events(*ts_).ListRunEventsAfter("proj-a", "run-1", 0, 501);
  ASSERT_TRUE(max) << max.error().Message();
  EXPECT_TRUE(max->empty());
}

TEST_F(EventsTest, RunReplayKeepsEventsOfTheRunOnly) {
  struct Stored {
    const char* id;
    const char* payload;
    const char* parent;
  };
  // The texts that are not JSON matter most: json_extract raises an error on malformed input, so
  // without the json_valid guard in the query one such row would fail the whole listing instead of
  // being judged by its other column.
  const std::vector<Stored> rows = {
      {"ev-1", R"({"run_id":"run-a"})", "{}"},                     // A by payload
      {"ev-2", "{}", R"({"run_id":"run-a","trace_id":"t"})"},      // A by parent
      {"ev-3", R"({"run_id":"run-a"})", R"({"run_id":"run-b"})"},  // both named: neither
      {"ev-4", "not json", R"({"run_id":"run-a"})"},               // invalid payload, parent A
      {"ev-5", R"({"run_id":"run-a"})", R"({"run_id":""})"},       // empty member names none
      {"ev-6", R"({"run_id":"run-b"})", "{}"},                     // B
      {"ev-7", R"({"run_id":"run-a"})", R"({"run_id":"run-a"})"},  // A twice
      {"ev-8", "{}", "{}"},                                        // nobody
      {"ev-9", R"({"run_id":"run-a"})", "broken"},                 // invalid parent, payload A
      {"ev-10", R"({"run_id":null})", R"({"run_id":"run-a"})"},    // null names none
  };
  // Stored in order, so ev-N gets position N. The cursor used further down relies on this.
  for (const auto& r : rows) {
    Event e = NewEvent(r.id);
    e.payload = r.payload;
    e.parent = r.parent;
    Insert(e);
  }

  auto a = Events(*ts_).ListRunEventsAfter("proj-a", "run-a", 0, 501);
  ASSERT_TRUE(a) << a.error().Message();
  // ev-10 comes last because the order is by position; sorted by id it would follow ev-1.
  EXPECT_EQ(IDs(*a), (std::vector<std::string>{"ev-1", "ev-2", "ev-4", "ev-5", "ev-7", "ev-9", "ev-10"}));
  auto b = Events(*ts_).ListRunEventsAfter("proj-a", "run-b", 0, 501);
  ASSERT_TRUE(b);
  EXPECT_EQ(IDs(*b), (std::vector<std::string>{"ev-6"}));

  // After a position, with a limit, and in another project.
  auto page = Events(*ts_).ListRunEventsAfter("proj-a", "run-a", 2, 2);
  ASSERT_TRUE(page);
  // Above position 2, ev-3 is dropped for naming two runs. The limit counts only rows that passed
  // the filter, so the page still holds two events.
  EXPECT_EQ(IDs(*page), (std::vector<std::string>{"ev-4", "ev-5"}));
  auto other = Events(*ts_).ListRunEventsAfter("proj-b", "run-a", 0, 501);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

// The large payloads of workflow events are kept compressed; every listing
// gives back the text as written, and the run listing still reads the rows
// around them.
TEST_F(EventsTest, LargeWorkflowPayloadsReadBackAsWritten) {
  std::string view = R"({"workflow":{"id":"wf-1"},"tasks":[)";
  for (int i = 0; i < 400; ++i) {
    if (i > 0) view += ",";
    view += fmt::format(R"({{"id":"task-{}","goal":"整理模块 {} \u003c","status":"pending"}})", i, i);
  }
  view += "]}";
  // Guards the test's own setup: 400 rows of more than 60 bytes each are well above the 8192 from
  // which payloads are compressed. With a shorter view nothing would be packed.
  ASSERT_GE(view.size(), kPackedPayloadFrom);
  struct Case {
    const char* id;
    const char* resource_type;
    std::string payload;
    bool packed;
  };
  const std::vector<Case> cases = {
      {"ev-1", "workflow", view, true},
      {"ev-2", "workflow", R"({"workflow":{"id":"wf-1"}})", false},  // small
      {"ev-3", "chat_message", view, false},                         // not a workflow event
  };
  std::vector<Event> batch;
  for (const auto& c : cases) {
    Event e = NewEvent(c.id);
    e.resource_type = c.resource_type;
    e.payload = c.payload;
    batch.push_back(e);
  }
  // One alone, the others in a batch.
  Insert(batch[0]);
  // Neither of these two is compressed, so the packed payload in this test goes through the single
  // write and the batch carries plain text.
  auto results = Events(*ts_).InsertProjectEvents({batch[1], batch[2]});
  ASSERT_TRUE(results);
  Event run_event = NewEvent("ev-4");
  run_event.payload = R"({"run_id":"run-a"})";
  Insert(run_event);

  for (const auto& c : cases) {
    // Reads the column directly, because every listing unpacks the payload while scanning and
    // would hide the form in which it is kept.
    auto s = ts_.Raw();
    std::string stored;
    ASSERT_TRUE(s.QueryRow("SELECT payload FROM events WHERE id = ?", {c.id}, [&](const Row& r) {
      stored = r.Text(0);
      return core::Ok();
    }));
    EXPECT_EQ(stored == c.payload, !c.packed) << c.id;
    if (c.packed) {
      EXPECT_LT(stored.size(), c.payload.size() / 4) << c.id;
    }
  }
  auto project = Events(*ts_).ListProjectEventsAfter("proj-a", 0, 0);
  ASSERT_TRUE(project);
  auto conversation = Events(*ts_).ListEventsAfter("cs-1", "", 0);
  ASSERT_TRUE(conversation);
  for (const auto* list : {&*project, &*conversation}) {
    ASSERT_EQ(list->size(), 4u);
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ((*list)[i].payload, cases[i].payload) << cases[i].id;
  }
  // The query looks for run ids before any payload is unpacked, so it meets the compressed bytes
  // of ev-1. They must count as naming no run and must not make the query fail.
  auto run = Events(*ts_).ListRunEventsAfter("proj-a", "run-a", 0, 501);
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(IDs(*run), (std::vector<std::string>{"ev-4"}));
}

// ---- batches ----

TEST_F(EventsTest, BatchStoresEachEventWithOneCommitAndKeepsTheOthersWhenOneFails) {
  Insert(NewEvent("ev-0"));  // sequence 1
  std::vector<Event> batch;
  batch.push_back(NewEvent("ev-1"));
  Event through_conversation = NewEvent("ev-2", "");
  batch.push_back(through_conversation);
  // Tried at position 4, after ev-1 got 2 and ev-2 got 3. Its savepoint is rolled back and the
  // position is not marked as taken, so ev-3 receives 4.
  batch.push_back(NewEvent("ev-0"));  // the id is taken: this one fails
  batch.push_back(NewEvent("ev-t", "proj-a", "trace"));
  batch.push_back(NewEvent("ev-3"));

  auto results = Events(*ts_).InsertProjectEvents(batch);
  ASSERT_TRUE(results) << results.error().Message();
  // One result for each event in the order given, failures included, so a caller can match them by
  // index.
  ASSERT_EQ(results->size(), 5u);
  ASSERT_TRUE((*results)[0]);
  EXPECT_EQ((*results)[0]->sequence, 2);
  ASSERT_TRUE((*results)[1]);
  EXPECT_EQ((*results)[1]->project_id, "proj-a");
  EXPECT_EQ((*results)[1]->sequence, 3);
  ASSERT_FALSE((*results)[2]);
  EXPECT_NE((*results)[2].error().Message().find("写入会话 \"cs-1\" 的事件 \"ev-0\" 失败"), std::string::npos)
      << (*results)[2].error().Message();
  ASSERT_TRUE((*results)[3]);
  EXPECT_EQ((*results)[3]->sequence, 0);
  ASSERT_TRUE((*results)[4]);
  EXPECT_EQ((*results)[4]->sequence, 4);  // the failed row gave its position back

  auto list = Events(*ts_).ListProjectEventsAfter("proj-a", 0, 0);
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& e : *list) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"ev-0", "ev-1", "ev-2", "ev-3"}));
  EXPECT_EQ(Counter("proj-a"), 5);
}

TEST_F(EventsTest, BatchCountsEachProjectApartAndMovesNoCounterWhenItCannotStoreThem) {
  Insert(NewEvent("ev-0"));  // proj-a: 1
  std::vector<Event> batch;
  batch.push_back(NewEvent("ev-1", ""));        // proj-a through the conversation
  batch.push_back(NewEvent("ev-2", "proj-b"));  // a project without a counter yet
  // The id is unique across projects, so proj-b does not help. It was offered position 2 of
  // proj-b, which then goes to ev-4.
  batch.push_back(NewEvent("ev-0", "proj-b"));  // the id is taken: fails, gives its position back
  batch.push_back(NewEvent("ev-3", ""));
  batch.push_back(NewEvent("ev-4", "proj-b"));
  auto results = Events(*ts_).InsertProjectEvents(batch);
  ASSERT_TRUE(results) << results.error().Message();
  std::vector<int64_t> sequences;
  // -1 stands for a failed event, as no stored event here has that position.
  for (const auto& r : *results) sequences.push_back(r ? r->sequence : -1);
  EXPECT_EQ(sequences, (std::vector<int64_t>{2, 1, -1, 3, 2}));
  EXPECT_EQ(Counter("proj-a"), 4);
  EXPECT_EQ(Counter("proj-b"), 3);

  // The counters are written after the rows: when that fails, the whole
  // batch fails and neither a row nor a counter moves.
  {
    auto s = ts_.Raw();
    // The trigger stops only updates. Both projects have a counter row by now, so saving must
    // update them; a project's first counter is an insert and would pass.
    ASSERT_TRUE(
        s.Exec("CREATE TRIGGER hold_counters BEFORE UPDATE ON project_event_sequences "
               "BEGIN SELECT RAISE(ABORT, 'counters held'); END"));
  }
  // Both rows go in without trouble, and the failure comes when the counters are saved. It is
  // therefore the outer error instead of one per event, and returning before the commit undoes the
  // rows as well.
  auto held = Events(*ts_).InsertProjectEvents({NewEvent("ev-5"), NewEvent("ev-6", "proj-b")});
  ASSERT_FALSE(held);
  EXPECT_NE(held.error().Message().find("counters held"), std::string::npos) << held.error().Message();
  auto a = Events(*ts_).ListProjectEventsAfter("proj-a", 0, 0);
  auto b = Events(*ts_).ListProjectEventsAfter("proj-b", 0, 0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(IDs(*a), (std::vector<std::string>{"ev-0", "ev-1", "ev-3"}));
  EXPECT_EQ(IDs(*b), (std::vector<std::string>{"ev-2", "ev-4"}));
  EXPECT_EQ(Counter("proj-a"), 4);
  EXPECT_EQ(Counter("proj-b"), 3);
}

TEST_F(EventsTest, UnscopedListingReturnsOnlyEventsWithNeitherConversationNorProject) {
  // Has both a conversation and a project, while the next has only a project. ev-3 and ev-5 have
  // neither, and ev-4 differs from them only by its channel.
  Event conversation = NewEvent("ev-1");
  Event project_only = NewEvent("ev-2");
  project_only.session_id = "";
  Event unscoped = NewEvent("ev-3", "");
  unscoped.session_id = "";
  Event unscoped_trace = NewEvent("ev-4", "", "trace");
  unscoped_trace.session_id = "";
  Event later = NewEvent("ev-5", "");
  later.session_id = "";
  for (auto& e : {conversation, project_only, unscoped, unscoped_trace, later}) Insert(e);

  auto all = Events(*ts_).ListUnscopedEventsAfter("", 0);
  ASSERT_TRUE(all) << all.error().Message();
  std::vector<std::string> ids;
  for (const auto& e : *all) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"ev-3", "ev-5"}));

  auto after = Events(*ts_).ListUnscopedEventsAfter("ev-3", 0);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].id, "ev-5");
  EXPECT_EQ((*after)[0].project_id, "");  // not read, as in the conversation listing
}

// ---- concurrency ----

TEST_F(EventsTest, ConcurrentWritersGetEveryPositionOnce) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  {
    // A jthread joins when it is destroyed, so the end of this block waits for all writers and the
    // listing below sees their finished work.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, t] {
        for (int i = 0; i < kPerThread; ++i) {
          Event e = NewEvent(fmt::format("ev-{}-{}", t, i));
          // Eight of each thread's forty events look up their project first. That happens before
          // the write transaction opens, and they must still share one numbering with the events
          // that name proj-a themselves.
          if (i % 5 == 0) e.project_id = "";  // through the conversation
          auto r = Events(*ts_).InsertProjectEvent(e);
          EXPECT_TRUE(r) << r.error().Message();
        }
      });
    }
  }
  constexpr int64_t kTotal = kThreads * kPerThread;
  auto list = Events(*ts_).ListProjectEventsAfter("proj-a", 0, 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(static_cast<int64_t>(list->size()), kTotal);
  // The list is sorted by position and has 320 entries, so finding i + 1 at each index i rules out
  // both a gap and a position given twice. The counter then stands at 321.
  for (int64_t i = 0; i < kTotal; ++i) EXPECT_EQ((*list)[static_cast<size_t>(i)].sequence, i + 1);
  EXPECT_EQ(Counter("proj-a"), kTotal + 1);
}

}  // namespace
}  // namespace talveron::store
