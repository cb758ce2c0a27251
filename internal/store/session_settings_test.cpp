#include "internal/store/session_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/store/errors.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace talveron::store {
namespace {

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

SessionAgentModel Snapshot(const std::string& endpoint, const std::string& effort = "",
                           const std::string& source = "") {
  SessionAgentModel m;
  m.SessionID = "cs-1";
  m.AgentID = "leader";
  m.EndpointID = endpoint;
  m.ReasoningEffort = effort;
  m.Source = source;
  return m;
}

TEST(SessionAgentModels, FirstSnapshotWinsWithDefaults) {
  auto ts = OpenTestStore();
  auto first = ts->EnsureSessionAgentModel(Snapshot("ep-a"));
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_EQ(first->EndpointID, "ep-a");
  EXPECT_EQ(first->ReasoningEffort, "auto");
  EXPECT_EQ(first->Source, "system_default");
  EXPECT_FALSE(first->CreatedAt.IsZero());
  EXPECT_EQ(first->CreatedAt, first->UpdatedAt);

  auto second = ts->EnsureSessionAgentModel(Snapshot("ep-b", "high", "agent_profile"));
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_EQ(second->EndpointID, "ep-a");
  EXPECT_EQ(second->ReasoningEffort, "auto");
  EXPECT_EQ(second->Source, "system_default");
  EXPECT_EQ(second->CreatedAt, first->CreatedAt);
  EXPECT_EQ(second->UpdatedAt, first->UpdatedAt);
}

TEST(SessionAgentModels, OverrideKeepsCreationAndLaterEnsureKeepsOverride) {
  auto ts = OpenTestStore();
  auto first = ts->EnsureSessionAgentModel(Snapshot("ep-a", "low", "agent_profile"));
  ASSERT_TRUE(first);

  auto over = ts->SetSessionAgentModel("cs-1", "leader", "ep-b", "");
  ASSERT_TRUE(over) << over.error().what();
  EXPECT_EQ(over->EndpointID, "ep-b");
  EXPECT_EQ(over->ReasoningEffort, "auto");
  EXPECT_EQ(over->Source, "session_override");
  EXPECT_EQ(over->CreatedAt, first->CreatedAt);
  EXPECT_GE(over->UpdatedAt, first->UpdatedAt);

  auto again = ts->EnsureSessionAgentModel(Snapshot("ep-c"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->EndpointID, "ep-b");
  EXPECT_EQ(again->Source, "session_override");
  EXPECT_EQ(again->CreatedAt, first->CreatedAt);
}

TEST(SessionAgentModels, OverrideWithoutEarlierSnapshotCreatesOne) {
  auto ts = OpenTestStore();
  auto over = ts->SetSessionAgentModel("cs-1", "coder", "ep-b", "medium");
  ASSERT_TRUE(over) << over.error().what();
  EXPECT_EQ(over->ReasoningEffort, "medium");
  EXPECT_EQ(over->Source, "session_override");
  EXPECT_EQ(over->CreatedAt, over->UpdatedAt);
}

TEST(SessionAgentModels, MissingFieldsWriteNothing) {
  auto ts = OpenTestStore();
  struct Case {
    std::string session, agent, endpoint;
  };
  for (const auto& c : std::vector<Case>{{"", "a", "e"}, {"s", "", "e"}, {"s", "a", ""}}) {
    SessionAgentModel m;
    m.SessionID = c.session;
    m.AgentID = c.agent;
    m.EndpointID = c.endpoint;
    auto r = ts->EnsureSessionAgentModel(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "会话 Agent 模型快照缺少 session_id、agent_id 或 endpoint_id");
    auto o = ts->SetSessionAgentModel(c.session, c.agent, c.endpoint, "high");
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().Message(), "会话 Agent 模型覆盖缺少必要字段");
  }
  EXPECT_EQ(CountRows(ts, "session_agent_models"), 0);
}

TEST(SessionAgentModels, GetAndListBySession) {
  auto ts = OpenTestStore();
  auto missing = ts->GetSessionAgentModel("cs-1", "leader");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), ErrNotFound));
  auto empty = ts->ListSessionAgentModels("cs-1");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  for (const char* agent : {"zeta", "alpha", "mid"}) {
    SessionAgentModel m = Snapshot("ep");
    m.AgentID = agent;
    ASSERT_TRUE(ts->EnsureSessionAgentModel(m));
  }
  SessionAgentModel other = Snapshot("ep");
  other.SessionID = "cs-2";
  ASSERT_TRUE(ts->EnsureSessionAgentModel(other));

  auto list = ts->ListSessionAgentModels("cs-1");
  ASSERT_TRUE(list);
  std::vector<std::string> agents;
  for (const auto& m : *list) agents.push_back(m.AgentID);
  EXPECT_THAT(agents, ::testing::ElementsAre("alpha", "mid", "zeta"));

  auto got = ts->GetSessionAgentModel("cs-2", "leader");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SessionID, "cs-2");
}

TEST(SessionAgentModels, ConcurrentEnsuresReturnTheOneRow) {
  auto ts = OpenTestStore();
  constexpr int kThreads = 8;
  std::vector<SessionAgentModel> results(kThreads);
  std::vector<char> ok(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto r = ts->EnsureSessionAgentModel(Snapshot("ep-" + std::to_string(i)));
        ok[i] = r.has_value();
        if (r) results[i] = *r;
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(ok[i]);
    EXPECT_EQ(results[i].EndpointID, results[0].EndpointID);
    EXPECT_EQ(results[i].CreatedAt, results[0].CreatedAt);
  }
  EXPECT_EQ(CountRows(ts, "session_agent_models"), 1);
}

TEST(SessionAgentModels, JsonForm) {
  SessionAgentModel m = Snapshot("ep-a", "auto", "system_default");
  m.CreatedAt = core::Time::FromUnix(1700000000, 500000000);
  m.UpdatedAt = core::Time::FromUnix(1700000001);
  EXPECT_EQ(core::Marshal(ToJson(m)),
            R"({"session_id":"cs-1","agent_id":"leader","endpoint_id":"ep-a","reasoning_effort":"auto",)"
            R"("source":"system_default","created_at":"2023-11-14T22:13:20.5Z","updated_at":"2023-11-14T22:13:21Z"})");
}

TEST(SessionExecutionPolicies, DefaultWhenNeverStored) {
  auto ts = OpenTestStore();
  auto p = ts->GetSessionExecutionPolicy("cs-1");
  ASSERT_TRUE(p) << p.error().what();
  EXPECT_EQ(p->SessionID, "cs-1");
  EXPECT_EQ(p->Mode, "ask");
  EXPECT_FALSE(p->HostExecutionEnabled);
  EXPECT_TRUE(p->UpdatedAt.IsZero());
  EXPECT_EQ(core::Marshal(ToJson(*p)),
            R"({"session_id":"cs-1","mode":"ask","host_execution_enabled":false,"updated_at":"0001-01-01T00:00:00Z"})");
}

TEST(SessionExecutionPolicies, StoreReplacesWholePolicy) {
  auto ts = OpenTestStore();
  SessionExecutionPolicy p;
  p.SessionID = "cs-1";
  p.Mode = "full";
  p.HostExecutionEnabled = true;
  auto stored = ts->SetSessionExecutionPolicy(p);
  ASSERT_TRUE(stored) << stored.error().what();
  EXPECT_FALSE(stored->UpdatedAt.IsZero());

  auto read = ts->GetSessionExecutionPolicy("cs-1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Mode, "full");
  EXPECT_TRUE(read->HostExecutionEnabled);
  EXPECT_EQ(read->UpdatedAt, stored->UpdatedAt);

  p.Mode = "auto";
  p.HostExecutionEnabled = false;
  ASSERT_TRUE(ts->SetSessionExecutionPolicy(p));
  read = ts->GetSessionExecutionPolicy("cs-1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Mode, "auto");
  EXPECT_FALSE(read->HostExecutionEnabled);
  EXPECT_EQ(CountRows(ts, "session_execution_policies"), 1);
}

TEST(SessionExecutionPolicies, AnyNonZeroFlagReadsAsOn) {
  auto ts = OpenTestStore();
  {
    auto s = ts.Raw();
    ASSERT_TRUE(s.Exec("INSERT INTO session_execution_policies (session_id, mode, host_execution_enabled, updated_at) "
                       "VALUES ('cs-1', 'auto', 7, ?)",
                       {core::Time::Now()}));
  }
  auto read = ts->GetSessionExecutionPolicy("cs-1");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->HostExecutionEnabled);
}

TEST(SessionExecutionPolicies, RefusedPoliciesWriteNothing) {
  auto ts = OpenTestStore();
  struct Case {
    std::string session, mode, message;
  };
  for (const auto& c : std::vector<Case>{{"cs-1", "ASK", "执行模式仅支持 ask/auto/full"},
                                         {"cs-1", "manual", "执行模式仅支持 ask/auto/full"},
                                         {"cs-1", "", "执行模式仅支持 ask/auto/full"},
                                         {"", "ask", "session_id 不能为空"}}) {
    SessionExecutionPolicy p;
    p.SessionID = c.session;
    p.Mode = c.mode;
    auto r = ts->SetSessionExecutionPolicy(p);
    ASSERT_FALSE(r) << c.mode;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  EXPECT_EQ(CountRows(ts, "session_execution_policies"), 0);
}

TEST(SessionSettings, DeletingTheConversationDeletesBoth) {
  auto ts = OpenTestStore();
  ASSERT_TRUE(ts->EnsureSessionAgentModel(Snapshot("ep-a")));
  SessionExecutionPolicy p;
  p.SessionID = "cs-1";
  p.Mode = "auto";
  ASSERT_TRUE(ts->SetSessionExecutionPolicy(p));
  ASSERT_TRUE(ts->DeleteChatSession("cs-1"));
  EXPECT_EQ(CountRows(ts, "session_agent_models"), 0);
  EXPECT_EQ(CountRows(ts, "session_execution_policies"), 0);
}

}  // namespace
}  // namespace talveron::store
