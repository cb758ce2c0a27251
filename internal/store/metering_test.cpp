/*
 * Runs the metering log against a real SQLite store and compares rows, order, totals and exact
 * error texts. Call builds a metering row, Filter and Page build the query arguments, and IDs
 * reduces a result to the part that shows which rows came back and in what order. The database
 * tests open a store of their own, so literal ids such as 1 and 501 hold in a fresh metering
 * table. Rows go in through InsertMetering or, where the log has no writer for them or volume
 * matters, through the span store or plain SQL.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/store/metering.h"
#include "internal/store/spans.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"

namespace talveron::store {
namespace {

// Derives the token split and the cost from total, so a test can predict them all from one number.
// Integer division rounds the completion part down and the prompt part takes the rest, so the two
// add up to total: 50 gives 12 completion and 38 prompt tokens, at a cost of 0.05.
Metering Call(const std::string& trace, const std::string& model, const std::string& agent, const std::string& purpose,
              int64_t total, core::Time at) {
  Metering m;
  m.trace_id = trace;
  m.agent = agent;
  m.role = "worker";
  m.model = model;
  m.purpose = purpose;
  m.prompt_tokens = total - total / 4;
  m.completion_tokens = total / 4;
  m.total_tokens = total;
  m.cost_estimate = static_cast<double>(total) / 1000.0;
  m.created_at = at;
  return m;
}

// A filter of every field (aggregate order: trace, model, agent, since,
// until, limit, offset).
MeteringFilter Filter(std::string trace, std::string model, std::string agent, core::Time since = {},
                      core::Time until = {}, int64_t limit = 0, int64_t offset = 0) {
  // The braces fill the struct by position. Model and agent are both strings, so swapping them
  // here or in the struct would still compile and would quietly filter on the wrong column.
  return MeteringFilter{std::move(trace), std::move(model), std::move(agent), since, until, limit, offset};
}
// Sets no condition at all, so the resulting query pages through the whole table.
MeteringFilter Page(int64_t limit, int64_t offset = 0) { return Filter("", "", "", {}, {}, limit, offset); }

std::vector<int64_t> IDs(const std::vector<Metering>& rows) {
  std::vector<int64_t> ids;
  for (const auto& m : rows) ids.push_back(m.id);
  return ids;
}

TEST(MeteringWhereTest, ConditionsInFieldOrder) {
  // With nothing set the clause must be the empty string, not a bare WHERE, because it is appended
  // to a complete statement.
  EXPECT_EQ(meteringWhere({}).sql, "");
  EXPECT_TRUE(meteringWhere(Page(10, 5)).args.empty());

  // The limit and offset are set here too, yet the expected clause has five conditions and five
  // arguments. The upper bound of 200 seconds and 500000000 nanoseconds must be bound as
  // 00:03:20.5.
  MeteringFilter all = Filter("tr-1", "m", "a", At(100), At(200, 500000000), 3, 1);
  auto w = meteringWhere(all);
  EXPECT_EQ(w.sql, " WHERE trace_id = ? AND model = ? AND agent = ? AND created_at >= ? AND created_at <= ?");
  ASSERT_EQ(w.args.size(), 5u);
  EXPECT_EQ(w.args[0].text_value(), "tr-1");
  EXPECT_EQ(w.args[1].text_value(), "m");
  EXPECT_EQ(w.args[2].text_value(), "a");
  EXPECT_EQ(w.args[3].text_value(), At(100).FormatDB());
  EXPECT_EQ(w.args[4].text_value(), "1970-01-01 00:03:20.5 +0000 UTC");

  // Leaves gaps between the set fields, which shows that AND joins the conditions present and
  // leaves no stray one for those skipped.
  auto agent_until = meteringWhere(Filter("", "", "a", {}, At(5)));
  EXPECT_EQ(agent_until.sql, " WHERE agent = ? AND created_at <= ?");
}

TEST(MeteringTest, InsertAndReadBack) {
  auto ts = OpenTestStore();
  // The quarter second in the time must survive storage, since the row is compared with the same
  // value after reading back.
  Metering m = Call("tr-1", "gpt-x", "leader", "chat", 1200, At(1797422400, 250000000));
  m.id = 77;  // ignored
  auto id1 = MeteringLog(*ts).InsertMetering(m);
  ASSERT_TRUE(id1) << id1.error().Message();
  auto id2 = MeteringLog(*ts).InsertMetering(Call("tr-1", "gpt-x", "leader", "chat", 10, At(1797422401)));
  ASSERT_TRUE(id2);
  EXPECT_GT(*id2, *id1);

  // A default filter matches both rows and returns the lowest id first, so index 0 is the row of
  // 1200 tokens: 300 completion, 900 prompt and a cost of 1.2.
  auto rows = MeteringLog(*ts).QueryMetering({});
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  const Metering& got = (*rows)[0];
  EXPECT_EQ(got.id, *id1);
  EXPECT_EQ(got.trace_id, "tr-1");
  EXPECT_EQ(got.agent, "leader");
  EXPECT_EQ(got.role, "worker");
  EXPECT_EQ(got.model, "gpt-x");
  EXPECT_EQ(got.purpose, "chat");
  EXPECT_EQ(got.prompt_tokens, 900);
  EXPECT_EQ(got.completion_tokens, 300);
  EXPECT_EQ(got.total_tokens, 1200);
  EXPECT_DOUBLE_EQ(got.cost_estimate, 1.2);
  EXPECT_EQ(got.created_at, At(1797422400, 250000000));
}

TEST(MeteringTest, InsertFailureNamesTheModel) {
  auto ts = OpenTestStore();
  {
    // The inner block ends the raw handle's lifetime before the log uses the store.
    auto s = ts.Raw();
    ASSERT_TRUE(s.Exec("DROP TABLE metering"));
  }
  auto id = MeteringLog(*ts).InsertMetering(Call("tr-1", "gpt-x", "a", "p", 1, At(1)));
  ASSERT_FALSE(id);
  // The text is the log's own prefix followed by SQLite's message. The insert names the model of
  // the failed call, while the query below has no single model to name.
  EXPECT_EQ(id.error().Message(), "写入计量记录（model=gpt-x）失败: no such table: metering");
  auto rows = MeteringLog(*ts).QueryMetering({});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Message(), "查询计量记录失败: no such table: metering");
}

TEST(MeteringTest, DefaultLimitAndOffsets) {
  auto ts = OpenTestStore();
  {
    // One row more than kDefaultMeteringLimit, so a default page must leave exactly one out. A
    // single transaction spares 501 separate commits, and it has to be committed before the log
    // reads the rows.
    auto tx = ts->db().Begin();
    ASSERT_TRUE(tx);
    for (int i = 0; i < 501; ++i) {
      // Agent, role and purpose are left out and take the empty defaults of their columns.
      ASSERT_TRUE(tx->Exec(
          "INSERT INTO metering (trace_id, model, prompt_tokens, completion_tokens, total_tokens, cost_estimate, "
          "created_at) VALUES ('tr', 'm', 1, 1, 2, 0.5, ?)",
          {At(1000 + i)}));
    }
    ASSERT_TRUE(tx->Commit());
  }
  // Zero and negative limits both fall back to 500. A negative one must not reach SQLite, where it
  // would mean no limit and return 501 rows.
  for (int64_t limit : {0, -3}) {
    auto rows = MeteringLog(*ts).QueryMetering(Page(limit));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 500u) << "limit " << limit;
    for (size_t i = 1; i < rows->size(); ++i) ASSERT_LT((*rows)[i - 1].id, (*rows)[i].id);
    EXPECT_EQ(rows->front().id, 1);
  }
  for (int64_t offset : {0, -1}) {
    auto rows = MeteringLog(*ts).QueryMetering(Page(2, offset));
    ASSERT_TRUE(rows);
    EXPECT_EQ(IDs(*rows), (std::vector<int64_t>{1, 2})) << "offset " << offset;
  }
  // Skipping 499 rows leaves ids 500 and 501, a full page at the very end of the table.
  auto paged = MeteringLog(*ts).QueryMetering(Page(2, 499));
  ASSERT_TRUE(paged);
  EXPECT_EQ(IDs(*paged), (std::vector<int64_t>{500, 501}));

  // The limit of 10 and offset of 3 must not shrink the count.
  auto count = MeteringLog(*ts).CountMetering(Page(10, 3));
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 501);
}

TEST(MeteringTest, FiltersWithInclusiveTimeBounds) {
  auto ts = OpenTestStore();
  // The nanosecond parts make the bounds sharp: the first row lies in the same second as since but
  // before it, and the last row is one nanosecond past until.
  const core::Time since = At(2000, 123456789);
  const core::Time until = At(3000, 5);
  std::vector<int64_t> ids;
  for (const auto& m : {Call("tr-1", "m1", "a1", "p", 1, At(2000)),        // before since
                        Call("tr-1", "m1", "a1", "p", 1, since),           // exactly since
                        Call("tr-2", "m1", "a2", "p", 1, At(2500)),        // inside, other trace and agent
                        Call("tr-1", "m2", "a1", "p", 1, At(2600)),        // inside, other model
                        Call("tr-1", "m1", "a1", "p", 1, until),           // exactly until
                        Call("tr-1", "m1", "a1", "p", 1, At(3000, 6))}) {  // after until
    auto id = MeteringLog(*ts).InsertMetering(m);
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  struct Case {
    const char* name;
    MeteringFilter filter;
    std::vector<int64_t> want;
  };
  // The ids are indexed by insertion order, which is also the ascending order the query returns,
  // so the lists can be compared directly. A filter without matches must succeed with an empty
  // list.
  const std::vector<Case> cases = {
      {"window", Filter("", "", "", since, until), {ids[1], ids[2], ids[3], ids[4]}},
      {"since only", Filter("", "", "", since), {ids[1], ids[2], ids[3], ids[4], ids[5]}},
      {"until only", Filter("", "", "", {}, until), {ids[0], ids[1], ids[2], ids[3], ids[4]}},
      {"trace", Filter("tr-2", "", ""), {ids[2]}},
      {"model", Filter("", "m2", ""), {ids[3]}},
      {"agent and window", Filter("", "", "a1", since, until), {ids[1], ids[3], ids[4]}},
      {"model, agent, trace", Filter("tr-1", "m1", "a1"), {ids[0], ids[1], ids[4], ids[5]}},
      {"nothing matches", Filter("", "none", ""), {}},
  };
  for (const auto& c : cases) {
    auto rows = MeteringLog(*ts).QueryMetering(c.filter);
    ASSERT_TRUE(rows) << c.name;
    EXPECT_EQ(IDs(*rows), c.want) << c.name;
    // Checks the count against the same expectation as the rows, so the two methods cannot drift
    // apart in how they read a filter.
    auto count = MeteringLog(*ts).CountMetering(c.filter);
    ASSERT_TRUE(count) << c.name;
    EXPECT_EQ(*count, static_cast<int64_t>(c.want.size())) << c.name;
  }
}

TEST(MeteringTest, SummaryGroupsAndOrder) {
  auto ts = OpenTestStore();
  // Seven rows form six groups. Four of these groups total 150 tokens, so their order is decided
  // by model, then agent, then purpose.
  for (const auto& m : {
           Call("t", "m-b", "agent", "chat", 100, At(10)),
           Call("t", "m-b", "agent", "chat", 50, At(20)),   // same group: 150 in all
           Call("t", "m-b", "agent", "plan", 150, At(30)),  // differs only in purpose
           Call("t", "m-a", "zeta", "chat", 150, At(40)),   // same sum, model sorts first
           Call("t", "m-a", "alpha", "chat", 150, At(50)),  // same sum and model, agent sorts first
           Call("t", "m-c", "agent", "chat", 900, At(60)),  // largest
           Call("t", "m-d", "agent", "chat", 1, At(5)),     // before the since time below
       }) {
    ASSERT_TRUE(MeteringLog(*ts).InsertMetering(m));
  }
  auto all = MeteringLog(*ts).SummarizeMetering(core::Time());
  ASSERT_TRUE(all) << all.error().Message();
  std::vector<std::string> keys;
  for (const auto& s : *all) keys.push_back(s.model + "/" + s.agent + "/" + s.purpose);
  EXPECT_EQ(keys, (std::vector<std::string>{"m-c/agent/chat", "m-a/alpha/chat", "m-a/zeta/chat", "m-b/agent/chat",
                                            "m-b/agent/plan", "m-d/agent/chat"}));
  const MeteringSummary& b_chat = (*all)[3];
  EXPECT_EQ(b_chat.calls, 2);
  EXPECT_EQ(b_chat.total_tokens, 150);
  // Sums of the split made by Call: 100 gives 75 and 25, 50 gives 38 and 12, so 113 and 37 add up
  // to 150.
  EXPECT_EQ(b_chat.prompt_tokens, 75 + 38);
  EXPECT_EQ(b_chat.completion_tokens, 25 + 12);
  EXPECT_DOUBLE_EQ(b_chat.cost_estimate, 0.15);

  // The bound is inclusive: the row at 10 stays and the one at 5 goes. That removes the m-d group,
  // leaving five with m-b and plan last.
  auto since = MeteringLog(*ts).SummarizeMetering(At(10));
  ASSERT_TRUE(since);
  ASSERT_EQ(since->size(), 5u);
  EXPECT_EQ(since->back().model, "m-b");
  EXPECT_EQ(since->back().purpose, "plan");
}

TEST(MeteringTest, SpanKindsCountUncompletedSpans) {
  auto ts = OpenTestStore();
  // ASSERT_TRUE returns from the function it stands in, so this lambda has to return void, and a
  // failed insert leaves the lambda but not the test.
  auto span = [&](const std::string& kind, int64_t duration) {
    Span sp;
    sp.trace_id = "tr";
    sp.name = "s";
    sp.kind = kind;
    sp.started_at = At(100);
    sp.duration_ms = duration;
    ASSERT_TRUE(Spans(*ts).InsertSpan(sp));
  };
  // Spans of zero duration must still be counted. The sums also tie twice, at 42 for agent and
  // model and at 0 for tool and zero, so the kind decides both orders.
  span("tool", 0);
  span("tool", 0);
  span("model", 40);
  span("model", 2);
  span("agent", 42);
  span("zero", 0);
  auto stats = MeteringLog(*ts).SummarizeSpanKinds();
  ASSERT_TRUE(stats) << stats.error().Message();
  ASSERT_EQ(stats->size(), 4u);
  EXPECT_EQ((*stats)[0].kind, "agent");
  EXPECT_EQ((*stats)[0].spans, 1);
  EXPECT_EQ((*stats)[0].duration_ms, 42);
  EXPECT_EQ((*stats)[1].kind, "model");
  EXPECT_EQ((*stats)[1].spans, 2);
  EXPECT_EQ((*stats)[1].duration_ms, 42);
  EXPECT_EQ((*stats)[2].kind, "tool");
  EXPECT_EQ((*stats)[2].spans, 2);
  EXPECT_EQ((*stats)[2].duration_ms, 0);
  EXPECT_EQ((*stats)[3].kind, "zero");
}

TEST(PerfDataWindowTest, EmptyDatabaseGivesZeros) {
  auto ts = OpenTestStore();
  // With no rows there is no earliest or latest time to read. That must come back as unset times
  // in a successful result, not as an error.
  auto w = MeteringLog(*ts).PerfDataWindow();
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_TRUE(w->trace_earliest.IsZero());
  EXPECT_TRUE(w->trace_latest.IsZero());
  EXPECT_TRUE(w->metering_earliest.IsZero());
  EXPECT_TRUE(w->metering_latest.IsZero());
  EXPECT_EQ(w->traces, 0);
  EXPECT_EQ(w->spans, 0);
  EXPECT_EQ(w->metering_calls, 0);
  EXPECT_EQ(w->runs, 0);
}

TEST(PerfDataWindowTest, CountsAndBounds) {
  auto ts = OpenTestStore();
  // The starts are out of time order and tr-1 appears twice, so the bounds cannot be taken from
  // the first and last row, and three spans must count as two traces.
  for (auto [trace, start] :
       std::vector<std::pair<std::string, core::Time>>{{"tr-1", At(500, 5)}, {"tr-1", At(100)}, {"tr-2", At(900, 1)}}) {
    Span sp;
    sp.trace_id = trace;
    sp.name = "s";
    sp.kind = "k";
    sp.started_at = start;
    ASSERT_TRUE(Spans(*ts).InsertSpan(sp));
  }
  ASSERT_TRUE(MeteringLog(*ts).InsertMetering(Call("tr-1", "m", "a", "p", 1, At(300))));
  ASSERT_TRUE(MeteringLog(*ts).InsertMetering(Call("tr-1", "m", "a", "p", 1, At(200, 7))));
  {
    auto s = ts.Raw();
    ASSERT_TRUE(
        s.Exec("INSERT INTO run_sessions (id, chat_session_id, status, started_at, updated_at) "
               "VALUES ('run-1', 'cs-1', 'running', ?, ?)",
               {At(1), At(1)}));
  }
  auto w = MeteringLog(*ts).PerfDataWindow();
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(w->traces, 2);
  EXPECT_EQ(w->spans, 3);
  EXPECT_EQ(w->trace_earliest, At(100));
  EXPECT_EQ(w->trace_latest, At(900, 1));
  EXPECT_EQ(w->metering_calls, 2);
  EXPECT_EQ(w->metering_earliest, At(200, 7));
  EXPECT_EQ(w->metering_latest, At(300));
  EXPECT_EQ(w->runs, 1);
}

TEST(PerfDataWindowTest, FirstFailureEndsWithUnsetWindow) {
  auto ts = OpenTestStore();
  {
    auto s = ts.Raw();
    // The span and metering tables still exist, but one failed read makes the whole call fail
    // instead of returning a partly filled window.
    ASSERT_TRUE(s.Exec("DROP TABLE run_sessions"));
  }
  auto w = MeteringLog(*ts).PerfDataWindow();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "统计 run 数失败: no such table: run_sessions");
}

}  // namespace
}  // namespace talveron::store
