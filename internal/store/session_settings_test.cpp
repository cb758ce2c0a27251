/*
 * Checks the settings stored per session: the model snapshot of each agent, which is written once
 * and then changed only by an override, and the execution policy, which is replaced as a whole.
 * The database tests each open their own store and make a temporary SessionSettings for every
 * call, so state passes from call to call through the store, not through the object. Row counts
 * read straight from the tables then show that refused writes left nothing behind and that
 * repeated or competing writes share one row.
 */
#include "internal/store/session_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/store/conversations.h"
#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"

namespace talveron::store {
namespace {

// The count starts at -1, so a failed query cannot pass for an empty table. The table name is
// joined into the SQL because a bound parameter cannot stand for an identifier; callers pass
// literals.
int64_t CountRows(const TestStore& ts, const std::string& table) {
  auto s = ts.Raw();
  int64_t n = -1;
  auto r = s.QueryRow("SELECT COUNT(*) FROM " + table, {}, [&](const Row& row) {
    n = row.Int(0);
    return core::Ok();
  });
  EXPECT_TRUE(r && *r);
  return n;
}

// The session and agent are fixed, so calls with different endpoints compete for the same row. An
// effort or source left empty is for the store to fill in.
SessionAgentModel Snapshot(const std::string& endpoint, const std::string& effort = "",
                           const std::string& source = "") {
  SessionAgentModel m;
  m.session_id = "cs-1";
  m.agent_id = "leader";
  m.endpoint_id = endpoint;
  m.reasoning_effort = effort;
  m.source = source;
  return m;
}

TEST(SessionAgentModels, FirstSnapshotWinsWithDefaults) {
  auto ts = OpenTestStore();
  auto first = SessionSettings(*ts).EnsureSessionAgentModel(Snapshot("ep-a"));
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_EQ(first->endpoint_id, "ep-a");
  EXPECT_EQ(first->reasoning_effort, "auto");
  EXPECT_EQ(first->source, "system_default");
  EXPECT_FALSE(first->created_at.IsZero());
  EXPECT_EQ(first->created_at, first->updated_at);

  // Endpoint, effort and source all differ from the stored row, so overwriting any one of them
  // would show below.
  auto second = SessionSettings(*ts).EnsureSessionAgentModel(Snapshot("ep-b", "high", "agent_profile"));
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_EQ(second->endpoint_id, "ep-a");
  EXPECT_EQ(second->reasoning_effort, "auto");
  EXPECT_EQ(second->source, "system_default");
  EXPECT_EQ(second->created_at, first->created_at);
  EXPECT_EQ(second->updated_at, first->updated_at);
}

TEST(SessionAgentModels, OverrideKeepsCreationAndLaterEnsureKeepsOverride) {
  auto ts = OpenTestStore();
  auto first = SessionSettings(*ts).EnsureSessionAgentModel(Snapshot("ep-a", "low", "agent_profile"));
  ASSERT_TRUE(first);

  // The empty effort becomes "auto"; the "low" of the earlier snapshot is not carried over.
  auto over = SessionSettings(*ts).SetSessionAgentModel("cs-1", "leader", "ep-b", "");
  ASSERT_TRUE(over) << over.error().what();
  EXPECT_EQ(over->endpoint_id, "ep-b");
  EXPECT_EQ(over->reasoning_effort, "auto");
  EXPECT_EQ(over->source, "session_override");
  EXPECT_EQ(over->created_at, first->created_at);
  // Not strictly greater, since both writes may get the same clock reading.
  EXPECT_GE(over->updated_at, first->updated_at);

  // An ensure after an override returns the overridden row: "ep-c" is dropped and "ep-b" stays.
  auto again = SessionSettings(*ts).EnsureSessionAgentModel(Snapshot("ep-c"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->endpoint_id, "ep-b");
  EXPECT_EQ(again->source, "session_override");
  EXPECT_EQ(again->created_at, first->created_at);
}

TEST(SessionAgentModels, OverrideWithoutEarlierSnapshotCreatesOne) {
  auto ts = OpenTestStore();
  // No row exists for "coder", so the override has to insert one, with both times equal as after a
  // first ensure.
  auto over = SessionSettings(*ts).SetSessionAgentModel("cs-1", "coder", "ep-b", "medium");
  ASSERT_TRUE(over) << over.error().what();
  EXPECT_EQ(over->reasoning_effort, "medium");
  EXPECT_EQ(over->source, "session_override");
  EXPECT_EQ(over->created_at, over->updated_at);
}

TEST(SessionAgentModels, MissingFieldsWriteNothing) {
  auto ts = OpenTestStore();
  struct Case {
    std::string session, agent, endpoint;
  };
  // Each case blanks exactly one of the three required fields, which shows that each is checked by
  // itself.
  for (const auto& c : std::vector<Case>{{"", "a", "e"}, {"s", "", "e"}, {"s", "a", ""}}) {
    SessionAgentModel m;
    m.session_id = c.session;
    m.agent_id = c.agent;
    m.endpoint_id = c.endpoint;
    auto r = SessionSettings(*ts).EnsureSessionAgentModel(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "会话 Agent 模型快照缺少 session_id、agent_id 或 endpoint_id");
    // The effort is filled in, so only the blank field can cause the refusal. The override has its
    // own message, different from that of the ensure.
    auto o = SessionSettings(*ts).SetSessionAgentModel(c.session, c.agent, c.endpoint, "high");
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().Message(), "会话 Agent 模型覆盖缺少必要字段");
  }
  // Covers all six refused calls, two for each of the three cases.
  EXPECT_EQ(CountRows(ts, "session_agent_models"), 0);
}

TEST(SessionAgentModels, GetAndListBySession) {
  auto ts = OpenTestStore();
  auto missing = SessionSettings(*ts).GetSessionAgentModel("cs-1", "leader");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), ErrNotFound));
  // Listing a session without rows succeeds with an empty list, whereas getting a single missing
  // row fails with ErrNotFound.
  auto empty = SessionSettings(*ts).ListSessionAgentModels("cs-1");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // The insertion order is neither ascending nor descending, so the expected alpha, mid, zeta can
  // only come from sorting by agent.
  for (const char* agent : {"zeta", "alpha", "mid"}) {
    SessionAgentModel m = Snapshot("ep");
    m.agent_id = agent;
    ASSERT_TRUE(SessionSettings(*ts).EnsureSessionAgentModel(m));
  }
  // A row of a second session; ElementsAre wants an exact match, so the list for "cs-1" would fail
  // if this row leaked into it.
  SessionAgentModel other = Snapshot("ep");
  other.session_id = "cs-2";
  ASSERT_TRUE(SessionSettings(*ts).EnsureSessionAgentModel(other));

  auto list = SessionSettings(*ts).ListSessionAgentModels("cs-1");
  ASSERT_TRUE(list);
  std::vector<std::string> agents;
  for (const auto& m : *list) agents.push_back(m.agent_id);
  EXPECT_THAT(agents, ::testing::ElementsAre("alpha", "mid", "zeta"));

  auto got = SessionSettings(*ts).GetSessionAgentModel("cs-2", "leader");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->session_id, "cs-2");
}

TEST(SessionAgentModels, ConcurrentEnsuresReturnTheOneRow) {
  auto ts = OpenTestStore();
  constexpr int kThreads = 8;
  std::vector<SessionAgentModel> results(kThreads);
  // Not vector<bool>, which packs its elements into shared bits: threads writing neighbouring
  // flags would then race.
  std::vector<char> ok(kThreads, 0);
  {
    // The jthread destructors join at the end of the enclosing block, so every result is written
    // before the checks read it.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // i is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, i] {
        auto r = SessionSettings(*ts).EnsureSessionAgentModel(Snapshot("ep-" + std::to_string(i)));
        ok[i] = r.has_value();
        if (r) results[i] = *r;
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(ok[i]);
    // Which thread wins is left open, so the results are compared with each other and not with a
    // fixed endpoint. ok[0] is asserted in the first round, before results[0] serves as the
    // reference for the others.
    EXPECT_EQ(results[i].endpoint_id, results[0].endpoint_id);
    EXPECT_EQ(results[i].created_at, results[0].created_at);
  }
  EXPECT_EQ(CountRows(ts, "session_agent_models"), 1);
}

TEST(SessionAgentModels, JsonForm) {
  SessionAgentModel m = Snapshot("ep-a", "auto", "system_default");
  // 1700000000 s is 22:13:20 UTC, and 500000000 ns gives the ".5". The update time has no
  // fraction, so its text has no decimal part.
  m.created_at = core::Time::FromUnix(1700000000, 500000000);
  m.updated_at = core::Time::FromUnix(1700000001);
  EXPECT_EQ(core::Marshal(ToJson(m)),
            R"({"session_id":"cs-1","agent_id":"leader","endpoint_id":"ep-a","reasoning_effort":"auto",)"
            R"("source":"system_default","created_at":"2023-11-14T22:13:20.5Z","updated_at":"2023-11-14T22:13:21Z"})");
}

TEST(SessionExecutionPolicies, DefaultWhenNeverStored) {
  auto ts = OpenTestStore();
  auto p = SessionSettings(*ts).GetSessionExecutionPolicy("cs-1");
  ASSERT_TRUE(p) << p.error().what();
  EXPECT_EQ(p->session_id, "cs-1");
  EXPECT_EQ(p->mode, "ask");
  EXPECT_FALSE(p->host_execution_enabled);
  // The zero time tells a default from a stored policy; in JSON it appears as year 1.
  EXPECT_TRUE(p->updated_at.IsZero());
  EXPECT_EQ(core::Marshal(ToJson(*p)),
            R"({"session_id":"cs-1","mode":"ask","host_execution_enabled":false,"updated_at":"0001-01-01T00:00:00Z"})");
}

TEST(SessionExecutionPolicies, StoreReplacesWholePolicy) {
  auto ts = OpenTestStore();
  SessionExecutionPolicy p;
  p.session_id = "cs-1";
  p.mode = "full";
  p.host_execution_enabled = true;
  auto stored = SessionSettings(*ts).SetSessionExecutionPolicy(p);
  ASSERT_TRUE(stored) << stored.error().what();
  EXPECT_FALSE(stored->updated_at.IsZero());

  auto read = SessionSettings(*ts).GetSessionExecutionPolicy("cs-1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->mode, "full");
  EXPECT_TRUE(read->host_execution_enabled);
  // The time must come back from the database exactly as the write returned it, without loss of
  // precision.
  EXPECT_EQ(read->updated_at, stored->updated_at);

  // Going from true to false shows that false is really written and not taken for "not set".
  p.mode = "auto";
  p.host_execution_enabled = false;
  ASSERT_TRUE(SessionSettings(*ts).SetSessionExecutionPolicy(p));
  read = SessionSettings(*ts).GetSessionExecutionPolicy("cs-1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->mode, "auto");
  EXPECT_FALSE(read->host_execution_enabled);
  EXPECT_EQ(CountRows(ts, "session_execution_policies"), 1);
}

TEST(SessionExecutionPolicies, AnyNonZeroFlagReadsAsOn) {
  auto ts = OpenTestStore();
  {
    auto s = ts.Raw();
    // Written with raw SQL because the policy's on/off field cannot carry a 7.
    ASSERT_TRUE(
        s.Exec("INSERT INTO session_execution_policies (session_id, mode, host_execution_enabled, updated_at) "
               "VALUES ('cs-1', 'auto', 7, ?)",
               {core::Time::Now()}));
  }
  auto read = SessionSettings(*ts).GetSessionExecutionPolicy("cs-1");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->host_execution_enabled);
}

TEST(SessionExecutionPolicies, RefusedPoliciesWriteNothing) {
  auto ts = OpenTestStore();
  struct Case {
    std::string session, mode, message;
  };
  // Modes are matched case-sensitively, and an empty mode is refused even though reading a session
  // without a policy yields "ask". The last case has a valid mode, so its message must come from
  // the session check.
  for (const auto& c : std::vector<Case>{{"cs-1", "ASK", "执行模式仅支持 ask/auto/full"},
                                         {"cs-1", "manual", "执行模式仅支持 ask/auto/full"},
                                         {"cs-1", "", "执行模式仅支持 ask/auto/full"},
                                         {"", "ask", "session_id 不能为空"}}) {
    SessionExecutionPolicy p;
    p.session_id = c.session;
    p.mode = c.mode;
    auto r = SessionSettings(*ts).SetSessionExecutionPolicy(p);
    ASSERT_FALSE(r) << c.mode;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  EXPECT_EQ(CountRows(ts, "session_execution_policies"), 0);
}

TEST(SessionSettings, DeletingTheConversationDeletesBoth) {
  auto ts = OpenTestStore();
  // The test itself creates no conversation for "cs-1"; the delete has to clear both tables by the
  // session id.
  ASSERT_TRUE(SessionSettings(*ts).EnsureSessionAgentModel(Snapshot("ep-a")));
  SessionExecutionPolicy p;
  p.session_id = "cs-1";
  p.mode = "auto";
  ASSERT_TRUE(SessionSettings(*ts).SetSessionExecutionPolicy(p));
  ASSERT_TRUE(Conversations(*ts).DeleteChatSession("cs-1"));
  EXPECT_EQ(CountRows(ts, "session_agent_models"), 0);
  EXPECT_EQ(CountRows(ts, "session_execution_policies"), 0);
}

}  // namespace
}  // namespace talveron::store
