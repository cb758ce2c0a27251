#include "internal/workflow/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace talveron::workflow {
namespace {

// Counts the jobs running at once and holds them until released.
class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    ++inside_;
    peak_ = std::max(peak_, inside_);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --inside_;
  }
  // Waits until n jobs are inside at once.
  void AwaitInside(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return inside_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  int Peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int inside_ = 0;
  int peak_ = 0;
  bool open_ = false;
};

TEST(PoolTaskRunnerTest, RunsAtMostItsThreadsAtOnceAndEveryJobInTheEnd) {
  Gate gate;
  std::atomic<int> done = 0;
  PoolTaskRunner runner(3);
  for (int i = 0; i < 10; ++i) {
    runner.Go([&] {
      gate.Enter();
      ++done;
    });
  }
  gate.AwaitInside(3);
  EXPECT_EQ(done.load(), 0);
  gate.Open();
  runner.Wait();
  EXPECT_EQ(done.load(), 10);
  EXPECT_EQ(gate.Peak(), 3);
  EXPECT_EQ(runner.Threads(), 3);
}

TEST(PoolTaskRunnerTest, WaitCoversJobsStartedByJobsAndTheDestructorWaitsForQueuedOnes) {
  std::atomic<int> done = 0;
  std::atomic<int> in_job = 0;
  {
    PoolTaskRunner runner(1);
    EXPECT_FALSE(runner.InJob());
    runner.Go([&] {
      if (runner.InJob()) ++in_job;
      // Queued behind this job on the one thread.
      runner.Go([&] {
        if (runner.InJob()) ++in_job;
        ++done;
      });
      ++done;
    });
    runner.Wait();
    EXPECT_EQ(done.load(), 2);
    EXPECT_EQ(in_job.load(), 2);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    runner.Go([released] { released.wait(); });
    for (int i = 0; i < 3; ++i) runner.Go([&] { ++done; });
    release.set_value();
  }  // the destructor waits for the queued jobs
  EXPECT_EQ(done.load(), 5);
}

// A job promised with Later counts as queued until it is given: Wait and
// the destructor wait for it, and it runs like any other job.
TEST(PoolTaskRunnerTest, WaitAndTheDestructorWaitForAPromisedJob) {
  std::atomic<int> done = 0;
  std::promise<void> give;
  std::thread giver;
  {
    PoolTaskRunner runner(1);
    TaskRunner::Promised later = runner.Later();
    auto waited = std::async(std::launch::async, [&] {
      runner.Wait();
      return done.load();
    });
    later([&] { ++done; });
    EXPECT_EQ(waited.get(), 1);

    giver = std::thread([&, last = runner.Later(), given = give.get_future()]() mutable {
      given.wait();
      last([&] { ++done; });
    });
    give.set_value();
  }  // the destructor waits for the promised job
  EXPECT_EQ(done.load(), 2);
  giver.join();
}

TEST(PoolTaskRunnerTest, AJobOfAnotherRunnerIsNotInThisOnesJob) {
  PoolTaskRunner first(1);
  PoolTaskRunner second(1);
  std::promise<bool> seen;
  first.Go([&] { seen.set_value(second.InJob()); });
  EXPECT_FALSE(seen.get_future().get());
}

}  // namespace
}  // namespace talveron::workflow
