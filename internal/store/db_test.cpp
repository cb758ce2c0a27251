#include "internal/store/db.h"

#include <gtest/gtest.h>

#include "internal/store/step.h"
#include "internal/store/wal_sync_testing.h"

#include <atomic>
#include <filesystem>
#include <latch>
#include <thread>

#include "pkg/core/ids.h"
#include "pkg/core/json.h"

namespace talveron::store {
namespace {

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("db-test-" + core::NewUUID());
    std::filesystem::create_directories(dir_);
    ASSERT_TRUE(db_.Open((dir_ / "t.db").string()));
    auto s = db_.Acquire();
    ASSERT_TRUE(
        s.ExecScript("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, at TIMESTAMP, "
                     "flag INTEGER NOT NULL DEFAULT 0, body TEXT NOT NULL DEFAULT '{}')"));
  }
  void TearDown() override {
    ASSERT_TRUE(db_.Close());
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  Database db_;
};

TEST_F(DbTest, BindAndReadBackConventions) {
  core::Time t = core::Time::FromUnix(1797422400, 500000000);
  {
    auto s = db_.Acquire();
    ASSERT_EQ(s.Exec("INSERT INTO t (name, at, flag, body) VALUES (?, ?, ?, ?)",
                     {"a", t, true, core::RawJSON("{ \"k\": 1.0 }")})
                  .value(),
              1);
    ASSERT_TRUE(s.Exec("INSERT INTO t (name, at) VALUES ('b', CURRENT_TIMESTAMP)"));
  }
  auto s = db_.Acquire();
  std::string at_text, body;
  core::Time read_at;
  bool flag = false;
  auto found = s.QueryRow("SELECT at, flag, body FROM t WHERE name = ?", {"a"}, [&](const Row& r) {
    at_text = r.Text(0);
    read_at = r.Time(0);
    flag = r.Bool(1);
    body = core::Marshal(r.RawJson(2));
    return core::Ok();
  });
  ASSERT_TRUE(found.value());
  EXPECT_EQ(at_text, "2026-12-16 12:00:00.5 +0000 UTC");
  EXPECT_EQ(read_at, t);
  EXPECT_TRUE(flag);
  EXPECT_EQ(body, R"({"k":1.0})");
  core::Time now_ish;
  ASSERT_TRUE(s.QueryRow("SELECT at FROM t WHERE name = 'b'", {}, [&](const Row& r) {
                 now_ish = r.Time(0);
                 return core::Ok();
               }).value());
  EXPECT_LT(std::chrono::abs(core::Time::Now().Sub(now_ish)), std::chrono::minutes(1));
  EXPECT_FALSE(s.QueryRow("SELECT at FROM t WHERE name = 'zzz'", {}, [](const Row&) { return core::Ok(); }).value());
}

TEST_F(DbTest, ConstraintErrorsAreRecognisable) {
  auto s = db_.Acquire();
  ASSERT_TRUE(s.Exec("INSERT INTO t (name) VALUES (?)", {"x"}));
  auto dup = s.Exec("INSERT INTO t (name) VALUES (?)", {"x"});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsConstraintError(dup.error()));
  EXPECT_NE(dup.error().Message().find("UNIQUE constraint failed: t.name"), std::string::npos);
  auto bad = s.Exec("SELEC nothing");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(IsConstraintError(bad.error()));
  EXPECT_FALSE(s.Exec("INSERT INTO t (name) VALUES (?)", {}));  // wrong argument count
}

TEST_F(DbTest, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t (name) VALUES ('gone')"));
  }
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx->Exec("INSERT INTO t (name) VALUES ('kept')"));
    ASSERT_TRUE(tx->Commit());
    EXPECT_FALSE(tx->Commit());
  }
  auto s = db_.Acquire();
  std::vector<std::string> names;
  ASSERT_TRUE(s.Query("SELECT name FROM t ORDER BY name", {}, [&](const Row& r) {
    names.push_back(r.Text(0));
    return core::Ok();
  }));
  EXPECT_EQ(names, std::vector<std::string>{"kept"});
}

TEST_F(DbTest, ConcurrentWritersAllSucceed) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        auto tx = db_.Begin();
        if (!tx || !tx->Exec("INSERT INTO t (name) VALUES (?)", {std::to_string(i * 100 + k)}) || !tx->Commit())
          failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto s = db_.Acquire();
  int64_t n = 0;
  ASSERT_TRUE(s.QueryRow("SELECT count(*) FROM t", {}, [&](const Row& r) {
    n = r.Int(0);
    return core::Ok();
  }));
  EXPECT_EQ(n, 160);
}

std::vector<std::string> Names(Database& db) {
  auto s = db.Acquire();
  std::vector<std::string> names;
  EXPECT_TRUE(s.Query("SELECT name FROM t ORDER BY name", {}, [&](const Row& r) {
    names.push_back(r.Text(0));
    return core::Ok();
  }));
  return names;
}

// The calls of the step's thread join it: plain statements and their own
// transactions (as savepoints, undone alone) are committed once, and seen
// by another connection only then.
TEST_F(DbTest, StepCommitsTheStoreCallsOfItsThreadTogether) {
  Database other;
  ASSERT_TRUE(other.Open((dir_ / "t.db").string()));
  {
    Step step;
    {
      auto s = db_.Acquire();
      ASSERT_TRUE(s.Exec("INSERT INTO t (name) VALUES ('plain')"));
      // A failed statement undoes itself alone.
      EXPECT_FALSE(s.Exec("INSERT INTO t (name) VALUES ('plain')"));
    }
    {
      auto tx = db_.Begin();
      ASSERT_TRUE(tx);
      ASSERT_TRUE(tx->Exec("INSERT INTO t (name) VALUES ('part')"));
      ASSERT_TRUE(tx->Commit());
    }
    {
      auto tx = db_.Begin();
      ASSERT_TRUE(tx);
      ASSERT_TRUE(tx->Exec("INSERT INTO t (name) VALUES ('undone')"));
    }
    EXPECT_EQ(Names(db_), (std::vector<std::string>{"part", "plain"}));
    EXPECT_EQ(Names(other), std::vector<std::string>{});
    ASSERT_TRUE(step.Commit());
    EXPECT_FALSE(step.Commit());
  }
  EXPECT_EQ(Names(other), (std::vector<std::string>{"part", "plain"}));
  ASSERT_TRUE(other.Close());
}

TEST_F(DbTest, StepRollsBackUnlessCommittedAndEndsWithItsScope) {
  {
    Step step;
    auto tx = db_.Begin();
    ASSERT_TRUE(tx->Exec("INSERT INTO t (name) VALUES ('gone')"));
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(Names(db_), std::vector<std::string>{});
  {
    Step unused;  // no store call: nothing to commit
    EXPECT_TRUE(unused.Commit());
  }
  // Outside any step the connection is leased as before, from other
  // threads too.
  std::thread writer([&] {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t (name) VALUES ('later')"));
    ASSERT_TRUE(tx->Commit());
  });
  writer.join();
  EXPECT_EQ(Names(db_), std::vector<std::string>{"later"});
  // Once a step has ended, leasing the connection twice is the fault it was.
  EXPECT_DEATH(
      {
        {
          Step step;
          (void)db_.Acquire().Exec("INSERT INTO t (name) VALUES ('x')");
          (void)step.Commit();
        }
        auto tx = db_.Begin();
        auto again = db_.Acquire();
      },
      "already holds it");
  EXPECT_DEATH(
      {
        Step outer;
        Step inner;
      },
      "inside another step");
}

// Another thread's calls wait for the step's commit instead of joining it.
TEST_F(DbTest, OtherThreadsWaitForTheStep) {
  Step step;
  ASSERT_TRUE(db_.Acquire().Exec("INSERT INTO t (name) VALUES ('first')"));
  std::vector<std::string> seen;
  std::thread reader([&] { seen = Names(db_); });
  ASSERT_TRUE(db_.Acquire().Exec("INSERT INTO t (name) VALUES ('second')"));
  ASSERT_TRUE(step.Commit());
  reader.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
}

// A database in WAL mode whose commits are synced in groups, through a
// sync the test holds.
class GroupSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("db-group-sync-test-" + core::NewUUID());
    std::filesystem::create_directories(dir_);
    ASSERT_TRUE(db_.Open((dir_ / "t.db").string()));
    {
      auto s = db_.Acquire();
      ASSERT_TRUE(s.QueryRow("PRAGMA journal_mode = WAL", {}, [](const Row&) { return core::Ok(); }));
      ASSERT_TRUE(s.ExecScript("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE)"));
    }
    ASSERT_TRUE(db_.SyncCommitsInGroups());
  }
  void TearDown() override {
    held_.ReleaseAll();
    ASSERT_TRUE(db_.Close());
    std::filesystem::remove_all(dir_);
  }
  HeldSync held_;
  std::filesystem::path dir_;
  Database db_{[this](int) { return held_.Sync(); }};
};

TEST_F(GroupSyncTest, SQLiteNoLongerSyncsInsideTheCommit) {
  auto s = db_.Acquire();
  int64_t level = -1;
  ASSERT_TRUE(s.QueryRow("PRAGMA synchronous", {}, [&](const Row& r) {
    level = r.Int(0);
    return core::Ok();
  }));
  EXPECT_EQ(level, 1);  // NORMAL

  Database rollback_journal;
  ASSERT_TRUE(rollback_journal.Open((dir_ / "other.db").string()));
  EXPECT_FALSE(rollback_journal.SyncCommitsInGroups());
  ASSERT_TRUE(rollback_journal.Close());
}

// A writer returns only once the sync covering its commit is done; the
// connection is free meanwhile, and the commits made during one sync share
// the next.
TEST_F(GroupSyncTest, WritersReturnAfterTheSyncThatCoversThemAndShareIt) {
  std::atomic<bool> first_returned{false};
  std::thread first([&] {
    ASSERT_TRUE(db_.Acquire().Exec("INSERT INTO t (name) VALUES ('first')"));
    first_returned = true;
  });
  held_.AwaitStarted(1);
  // Each writer says when it has committed, before its scope waits for the
  // disk.
  std::latch committed(6);
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 6; ++i) {
    writers.emplace_back([&, i] {
      const std::string name = "w" + std::to_string(i);
      DeferredSync synced(db_);
      if (i % 3 == 0) {
        Step step;
        if (!db_.Acquire().Exec("INSERT INTO t (name) VALUES (?)", {name}) || !step.Commit()) ++failures;
      } else if (i % 3 == 1) {
        auto tx = db_.Begin();
        if (!tx || !tx->Exec("INSERT INTO t (name) VALUES (?)", {name}) || !tx->Commit()) ++failures;
      } else {
        if (!db_.Acquire().Exec("INSERT INTO t (name) VALUES (?)", {name})) ++failures;
      }
      committed.count_down();
    });
  }
  committed.wait();
  {
    // Read while the first sync is held: the rows are committed; the read
    // waits for their sync once the scope ends.
    DeferredSync later(db_);
    EXPECT_EQ(Names(db_).size(), 7u);
    EXPECT_FALSE(first_returned.load());
    held_.Release();
    first.join();
    held_.AwaitStarted(2);
    held_.ReleaseAll();
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(held_.started(), 2);
}

// A failed statement of one writer leaves the others' commits and their
// shared sync alone.
TEST_F(GroupSyncTest, AFailingWriterTakesNoOtherDown) {
  held_.ReleaseAll();
  ASSERT_TRUE(db_.Acquire().Exec("INSERT INTO t (name) VALUES ('taken')"));
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      Step step;
      const std::string name = i == 3 ? "taken" : "n" + std::to_string(i);
      if (!db_.Acquire().Exec("INSERT INTO t (name) VALUES (?)", {name}) || !step.Commit()) ++failures;
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 1);
  EXPECT_EQ(Names(db_).size(), 8u);
}

// A database whose durability does not matter syncs nothing any more:
// neither SQLite inside the commit nor the group syncs after it.
TEST_F(GroupSyncTest, SyncCommitsNeverEndsEverySync) {
  held_.ReleaseAll();
  ASSERT_TRUE(db_.Acquire().Exec("INSERT INTO t (name) VALUES ('synced')"));
  const int before = held_.started();
  EXPECT_GE(before, 1);

  ASSERT_TRUE(db_.SyncCommitsNever());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(db_.Acquire().Exec("INSERT INTO t (name) VALUES (?)", {"n" + std::to_string(i)}));
  }
  EXPECT_EQ(held_.started(), before);
  int64_t level = -1;
  ASSERT_TRUE(db_.Acquire().QueryRow("PRAGMA synchronous", {}, [&](const Row& r) {
    level = r.Int(0);
    return core::Ok();
  }));
  EXPECT_EQ(level, 0);  // OFF
  EXPECT_EQ(Names(db_).size(), 4u);
}

// A scope made without a database is for the database of its first lease:
// the leases within it wait for no sync, the scope waits once when it ends,
// and a scope within which no lease ended waits for nothing.
TEST_F(GroupSyncTest, AScopeWithoutADatabaseWaitsOnceForTheLeasesWithinIt) {
  held_.ReleaseAll();
  ASSERT_TRUE(db_.Acquire().Exec("INSERT INTO t (name) VALUES ('before')"));
  const int before = held_.started();
  {
    DeferredSync idle;
  }
  EXPECT_EQ(held_.started(), before);
  {
    DeferredSync synced_at_end;
    {
      Step step;
      ASSERT_TRUE(db_.Acquire().Exec("INSERT INTO t (name) VALUES ('step')"));
      ASSERT_TRUE(step.Commit());
    }
    ASSERT_TRUE(db_.Acquire().Exec("INSERT INTO t (name) VALUES ('plain')"));
    {
      DeferredSync inner(db_);
      auto tx = db_.Begin();
      ASSERT_TRUE(tx && tx->Exec("INSERT INTO t (name) VALUES ('tx')") && tx->Commit());
    }
    EXPECT_EQ(Names(db_).size(), 4u);
    EXPECT_EQ(held_.started(), before);
  }
  EXPECT_EQ(held_.started(), before + 1);
  EXPECT_EQ(db_.GroupSyncs(), static_cast<uint64_t>(held_.started()));
}

TEST_F(DbTest, ReacquiringOnTheHoldingThreadAbortsInsteadOfHanging) {
  EXPECT_DEATH(
      {
        auto tx = db_.Begin();
        auto again = db_.Acquire();
      },
      "already holds it");
}

}  // namespace
}  // namespace talveron::store
