#include "pkg/core/keyed_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace talveron::core {
namespace {

TEST(KeyedMutex, KeepsOnlyTheKeysInUse) {
  KeyedMutex locks;
  {
    auto a = locks.Lock("a");
    auto b = locks.Lock("b");
    EXPECT_EQ(locks.Size(), 2u);
    EXPECT_TRUE(locks.InUse("a"));
    auto moved = std::move(a);
    EXPECT_EQ(locks.Size(), 2u);
  }
  EXPECT_EQ(locks.Size(), 0u);
  EXPECT_FALSE(locks.InUse("a"));
  auto again = locks.Lock("a");
  EXPECT_EQ(locks.Size(), 1u);
}

TEST(KeyedMutex, TryLockRefusesAHeldKeyWithoutWaiting) {
  KeyedMutex locks;
  {
    auto held = locks.Lock("a");
    EXPECT_FALSE(locks.TryLock("a"));
    EXPECT_EQ(locks.Size(), 1u);  // the refused caller left no count behind
    auto other = locks.TryLock("b");
    EXPECT_TRUE(other);
    EXPECT_EQ(locks.Size(), 2u);
  }
  EXPECT_EQ(locks.Size(), 0u);
  auto free = locks.TryLock("a");
  ASSERT_TRUE(free);
  EXPECT_TRUE(locks.InUse("a"));
}

// Holders come and go while others wait: the key's entry must never be
// dropped under a waiter, or two callers would hold "the" lock at once.
TEST(KeyedMutex, OneHolderAtATimeWhileEntriesComeAndGo) {
  KeyedMutex locks;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<bool> inside[2] = {false, false};
  std::atomic<int> overlaps = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const int key = (t + i) % 2;
        auto guard = (i % 3 == 0) ? locks.TryLock(std::to_string(key)) : std::optional(locks.Lock(std::to_string(key)));
        if (!guard) continue;
        if (inside[key].exchange(true)) ++overlaps;
        inside[key].store(false);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(locks.Size(), 0u);
}

}  // namespace
}  // namespace talveron::core
