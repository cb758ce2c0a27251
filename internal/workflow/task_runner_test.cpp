#include "internal/workflow/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace talveron::workflow {
namespace {

TEST(ThreadTaskRunnerTest, RunsEachJobOnATaskOfItsOwnAndWaitsForThem) {
  std::atomic<int> done = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    ThreadTaskRunner runner;
    // Both jobs wait for the same signal: they can only finish when they
    // run side by side with this thread.
    for (int i = 0; i < 2; ++i) {
      runner.Go([&, released] {
        released.wait();
        ++done;
      });
    }
    EXPECT_EQ(done.load(), 0);
    release.set_value();
    runner.Wait();
    EXPECT_EQ(done.load(), 2);
    runner.Go([&] { ++done; });
  }  // the destructor waits for the last job
  EXPECT_EQ(done.load(), 3);
}

}  // namespace
}  // namespace talveron::workflow
