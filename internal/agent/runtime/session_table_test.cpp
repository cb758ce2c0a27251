// The session table's bounds: cached runtimes go when idle or beyond the
// limit, never while their conversation runs; locks live while used.
#include "internal/agent/runtime/session_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/core/clock_testing.h"

namespace talveron::agent::runtime {
namespace {

using Ids = std::vector<std::string>;
using std::chrono::minutes;
using std::chrono::seconds;

class SessionTableTest : public ::testing::Test {
 protected:
  std::shared_ptr<const SessionRuntime> Cache(const std::string& session_id) {
    auto runtime = std::make_shared<const SessionRuntime>();
    EXPECT_TRUE(table_.CacheIfCurrent(session_id, runtime, table_.Generation()));
    return runtime;
  }
  void Start(const std::string& session_id) {
    table_.Register(ActiveRun{
        "u1", "p1", session_id, "leader:" + session_id, "run-" + session_id, table_.Cached(session_id), [] {}, {}});
  }
  void End(const std::string& session_id) {
    table_.Unregister("leader:" + session_id, "run-" + session_id, session_id);
  }

  core::FakeClock clock_;
  SessionTable table_{clock_, RuntimeCacheLimits{3, minutes(10)}};
};

TEST_F(SessionTableTest, KeepsTheMostRecentlyUsedRuntimesWithinTheLimit) {
  const uint64_t generation = table_.Generation();
  auto a = Cache("a");
  Cache("b");
  Cache("c");
  EXPECT_EQ(table_.Cached("a"), a);  // a use moves a to the end
  Cache("d");
  EXPECT_EQ(table_.CachedSessions(), (Ids{"c", "a", "d"}));
  EXPECT_EQ(table_.Cached("b"), nullptr);
  // A message after the eviction builds and caches again; a dropped
  // runtime invalidates no build of another conversation.
  EXPECT_EQ(table_.Generation(), generation);
  Cache("b");
  EXPECT_EQ(table_.CachedSessions(), (Ids{"a", "d", "b"}));
}

TEST_F(SessionTableTest, DropsRuntimesIdleForTheIdleTime) {
  Cache("a");
  clock_.Advance(minutes(6));
  auto b = Cache("b");
  clock_.Advance(minutes(4) - seconds(1));
  EXPECT_EQ(table_.CachedSessions(), (Ids{"a", "b"}));
  EXPECT_NE(table_.Cached("a"), nullptr);  // just within its time: a use keeps it
  clock_.Advance(minutes(10));
  // Both idle: the next use of the table drops them, the asked one too.
  EXPECT_EQ(table_.Cached("b"), nullptr);
  EXPECT_TRUE(table_.CachedSessions().empty());

  // The end of a run counts as a use.
  Cache("c");
  Start("c");
  clock_.Advance(minutes(30));
  End("c");
  clock_.Advance(minutes(9));
  EXPECT_NE(table_.Cached("c"), nullptr);
}

TEST_F(SessionTableTest, NeverDropsTheRuntimeOfAConversationWithAnActiveRun) {
  auto a = Cache("a");
  Start("a");
  clock_.Advance(minutes(11));
  Cache("b");
  Cache("c");
  Cache("d");
  Cache("e");
  // a is idle and the least recently used, but answering: the others go.
  EXPECT_EQ(table_.CachedSessions(), (Ids{"a", "d", "e"}));
  clock_.Advance(minutes(11));
  EXPECT_EQ(table_.Cached("x"), nullptr);
  EXPECT_EQ(table_.CachedSessions(), (Ids{"a"}));
  EXPECT_TRUE(table_.Busy("a"));

  // The run ends: a is used last, then idle like any other.
  End("a");
  EXPECT_EQ(table_.Cached("a"), a);
  clock_.Advance(minutes(10));
  EXPECT_EQ(table_.Cached("a"), nullptr);

  // Every cached conversation answering: the limit holds by the one that
  // is not.
  for (const std::string id : {"p", "q", "r"}) {
    Cache(id);
    Start(id);
  }
  Cache("s");
  EXPECT_EQ(table_.CachedSessions(), (Ids{"p", "q", "r"}));
}

TEST_F(SessionTableTest, AStaleRuntimeGoesWhenItsRunEnds) {
  Cache("a");
  Cache("b");
  Start("a");
  table_.InvalidateAll();
  EXPECT_EQ(table_.CachedSessions(), (Ids{"a"}));
  End("a");
  EXPECT_TRUE(table_.CachedSessions().empty());
}

TEST_F(SessionTableTest, ALockLivesWhileItIsHeldAndOutlivesItsRuntime) {
  Cache("a");
  {
    auto held = table_.LockSession("a");
    EXPECT_EQ(table_.LockCount(), 1u);
    // The runtime goes while a message holds the lock; the lock stays.
    clock_.Advance(minutes(11));
    EXPECT_EQ(table_.Cached("a"), nullptr);
    EXPECT_FALSE(table_.TryLockSession("a"));
    EXPECT_TRUE(table_.TryLockSession("b"));
  }
  EXPECT_EQ(table_.LockCount(), 0u);
  auto again = table_.TryLockSession("a");
  EXPECT_TRUE(again);
}

TEST(SessionTable, TheDefaultLimitsHold) {
  core::FakeClock clock;
  SessionTable table(clock);
  for (size_t i = 0; i <= kCachedRuntimeLimit; ++i) {
    ASSERT_TRUE(
        table.CacheIfCurrent("cs-" + std::to_string(i), std::make_shared<const SessionRuntime>(), table.Generation()));
  }
  EXPECT_EQ(table.CachedSessions().size(), kCachedRuntimeLimit);
  EXPECT_EQ(table.Cached("cs-0"), nullptr);
  clock.Advance(kCachedRuntimeIdle - seconds(1));
  EXPECT_NE(table.Cached("cs-1"), nullptr);
  clock.Advance(seconds(1));
  EXPECT_NE(table.Cached("cs-1"), nullptr);
  EXPECT_EQ(table.CachedSessions(), (Ids{"cs-1"}));
}

}  // namespace
}  // namespace talveron::agent::runtime
