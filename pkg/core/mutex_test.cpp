#include "pkg/core/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stop_token>
#include <thread>

namespace talveron::core {
namespace {

// Whether another thread could take mu now.
bool FreeElsewhere(Mutex& mu) {
  bool free = false;
  std::thread([&] {
    free = mu.TryLock();
    if (free) mu.Unlock();
  }).join();
  return free;
}

bool FreeElsewhere(SharedMutex& mu) {
  bool free = false;
  std::thread([&] {
    MutexLock lock(mu);  // blocks while a reader or writer holds it; callers hold none
    free = true;
  }).join();
  return free;
}

TEST(MutexLock, HoldsUntilDestroyedAndLetsGoForAWhile) {
  Mutex mu;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(FreeElsewhere(mu));
    lock.Unlock();
    EXPECT_TRUE(FreeElsewhere(mu));
    lock.Lock();
    EXPECT_FALSE(FreeElsewhere(mu));
  }
  EXPECT_TRUE(FreeElsewhere(mu));
  {
    MutexLock lock(mu);
    lock.Unlock();  // destroyed unlocked: no second unlock
  }
  EXPECT_TRUE(FreeElsewhere(mu));
}

TEST(MutexLock, AdoptsATryLockAndHoldsASharedMutexExclusively) {
  Mutex mu;
  ASSERT_TRUE(mu.TryLock());
  {
    MutexLock lock(mu, std::adopt_lock);
    EXPECT_FALSE(FreeElsewhere(mu));
  }
  EXPECT_TRUE(FreeElsewhere(mu));

  SharedMutex shared;
  {
    MutexLock lock(shared);
    bool reader_in = false;
    std::jthread reader([&] {
      ReaderLock r(shared);
      reader_in = true;
    });
    lock.Unlock();  // the reader gets in only now
    reader.join();
    EXPECT_TRUE(reader_in);
  }
  EXPECT_TRUE(FreeElsewhere(shared));
}

TEST(ReaderLock, ReadersShareAndLetAWriterInWhenGone) {
  SharedMutex mu;
  {
    ReaderLock first(mu);
    bool second_in = false;
    // A second reader gets in while the first holds it.
    std::thread([&] {
      ReaderLock second(mu);
      second_in = true;
    }).join();
    EXPECT_TRUE(second_in);
    first.Unlock();
    EXPECT_TRUE(FreeElsewhere(mu));
    first.Lock();
  }
  EXPECT_TRUE(FreeElsewhere(mu));
}

TEST(CondVar, WakesAWaiterWhenThePredicateHolds) {
  Mutex mu;
  CondVar cv;
  int value = 0;  // under mu
  std::jthread producer([&] {
    for (int i = 1; i <= 3; ++i) {
      MutexLock lock(mu);
      value = i;
      cv.NotifyAll();
    }
  });
  MutexLock lock(mu);
  EXPECT_TRUE(cv.WaitFor(lock, std::chrono::seconds(30), [&] { return value == 3; }));
  EXPECT_EQ(value, 3);
  EXPECT_FALSE(FreeElsewhere(mu));  // held again after the wait
}

TEST(CondVar, TimedWaitsSayWhetherThePredicateHeld) {
  Mutex mu;
  CondVar cv;
  MutexLock lock(mu);
  EXPECT_FALSE(cv.WaitFor(lock, std::chrono::milliseconds(1), [] { return false; }));
  EXPECT_TRUE(cv.WaitFor(lock, std::chrono::milliseconds(1), [] { return true; }));
  EXPECT_FALSE(cv.WaitUntil(lock, std::chrono::steady_clock::now(), [] { return false; }));
  EXPECT_EQ(cv.WaitUntil(lock, std::chrono::steady_clock::now()), std::cv_status::timeout);
  EXPECT_FALSE(FreeElsewhere(mu));
}

TEST(CondVar, MutexLockServesConditionVariableAnyWithAStopToken) {
  Mutex mu;
  std::condition_variable_any cv;
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  MutexLock lock(mu);
  EXPECT_FALSE(cv.wait(lock, stop.get_token(), [] { return false; }));
  EXPECT_FALSE(FreeElsewhere(mu));
}

}  // namespace
}  // namespace talveron::core
