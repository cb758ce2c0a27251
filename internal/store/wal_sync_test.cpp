/*
 * Checks how waiters share syncs, when no sync is made, and what an interrupted or failed sync
 * does. Each test hands WalSync its own sync function, so syncs can be counted, held or failed
 * without relying on the disk. Commits are only counted through Committed(); SQLite takes no part.
 */
#include "internal/store/wal_sync.h"

#include <gtest/gtest.h>

#include "internal/store/wal_sync_testing.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "pkg/core/ids.h"

namespace talveron::store {
namespace {

class WalSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("wal-sync-test-" + core::NewUUID());
    std::filesystem::create_directories(dir_);
    // Open does not create the file, so it must exist; its content is never read.
    std::ofstream(dir_ / "t.db-wal") << "frames";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Wal() const { return (dir_ / "t.db-wal").string(); }
  std::filesystem::path dir_;
};

// The commits counted while a sync is under way wait for the next one,
// which covers them all: two syncs for five commits.
TEST_F(WalSyncTest, CommitsMadeDuringASyncShareTheNextOne) {
  HeldSync held;
  WalSync wal([&](int) { return held.Sync(); });
  ASSERT_TRUE(wal.Open(Wal()));

  wal.Committed();
  std::thread first([&] { wal.WaitSynced(1); });
  // The first sync has fixed its target at 1 by the time it starts. Without this wait it could
  // read the count after the four commits below and cover all five alone.
  held.AwaitStarted(1);
  std::vector<std::thread> later;
  for (int i = 0; i < 4; ++i) wal.Committed();
  for (uint64_t position = 2; position <= 5; ++position) {
    later.emplace_back([&, position] { wal.WaitSynced(position); });
  }
  // Frees only the first sync; the next one starts held, with a target of 5.
  held.Release();
  first.join();
  held.AwaitStarted(2);
  held.ReleaseAll();
  for (auto& t : later) t.join();
  EXPECT_EQ(held.started(), 2);

  // Nothing new committed: no sync.
  wal.WaitSynced(wal.Position());
  EXPECT_EQ(held.started(), 2);
}

TEST_F(WalSyncTest, WaitsReturnAtOnceWithoutAnOpenFileAndAfterClose) {
  int syncs = 0;
  WalSync wal([&](int) {
    ++syncs;
    return 0;
  });
  wal.Committed();
  wal.WaitSynced(wal.Position());  // not open: SQLite syncs itself
  EXPECT_EQ(syncs, 0);
  // Open takes the current count, here 1, as already synced.
  ASSERT_TRUE(wal.Open(Wal()));
  wal.WaitSynced(wal.Position());  // what came before the opening is synced
  EXPECT_EQ(syncs, 0);
  wal.Committed();
  wal.WaitSynced(wal.Position());
  EXPECT_EQ(syncs, 1);
  wal.Close();
  wal.Committed();
  wal.WaitSynced(wal.Position());
  EXPECT_EQ(syncs, 1);
  EXPECT_FALSE(wal.Open((dir_ / "missing-wal").string()));
}

TEST_F(WalSyncTest, AnInterruptedSyncIsRepeated) {
  int calls = 0;
  WalSync wal([&](int) {
    // WaitSynced reads errno only after a nonzero return and repeats on EINTR alone.
    if (++calls == 1) {
      errno = EINTR;
      return -1;
    }
    return 0;
  });
  ASSERT_TRUE(wal.Open(Wal()));
  wal.Committed();
  wal.WaitSynced(wal.Position());
  EXPECT_EQ(calls, 2);
}

TEST_F(WalSyncTest, AFailedSyncEndsTheProcess) {
  // The body runs in a child process, which must abort; returning early because Open failed would
  // fail the test.
  EXPECT_DEATH(
      {
        WalSync wal([](int) {
          errno = EIO;
          return -1;
        });
        if (!wal.Open(Wal())) return;
        wal.Committed();
        wal.WaitSynced(wal.Position());
      },
      "syncing the store's WAL .* failed");
}

}  // namespace
}  // namespace talveron::store
