#include "internal/pilot/ticker/ticker.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/pilot/ticker/ticker_testing.h"

namespace talveron::pilot::ticker {
namespace {

using std::chrono::seconds;
using testing::ManualClock;

TEST(Ticker, KeepsToItsScheduleAndHoldsAtMostOneMissedTick) {
  ManualClock clock;
  const core::Time start = clock.Now();
  Ticker ticker(clock, seconds(2));
  auto ctx = core::Context::Background();

  std::vector<core::Duration> taken;  // when each tick was taken, from start
  std::thread owner([&] {
    for (int i = 0; i < 3; ++i) {
      if (!ticker.Wait(ctx)) return;
      taken.push_back(clock.Now().Sub(start));
    }
  });
  // The first tick is two seconds after the start.
  ASSERT_EQ(clock.AwaitSleep(1), start.Add(seconds(2)));
  clock.Advance(seconds(2));
  // A jump of five seconds passes the ticks at 4 s and 6 s: one is taken,
  // the other dropped, and the next keeps to the schedule (8 s).
  ASSERT_EQ(clock.AwaitSleep(2), start.Add(seconds(4)));
  clock.Advance(seconds(5));
  ASSERT_EQ(clock.AwaitSleep(3), start.Add(seconds(8)));
  clock.Advance(seconds(1));
  owner.join();
  EXPECT_EQ(taken, (std::vector<core::Duration>{seconds(2), seconds(7), seconds(8)}));
  EXPECT_EQ(clock.Sleeps(), 3);
}

TEST(Ticker, ALateWaitTakesOneTickAtOnce) {
  ManualClock clock;
  const core::Time start = clock.Now();
  Ticker ticker(clock, seconds(2));
  auto ctx = core::Context::Background();
  clock.Advance(seconds(5));  // a pass of five seconds: ticks at 2 s and 4 s fell
  EXPECT_TRUE(ticker.Wait(ctx));
  EXPECT_EQ(clock.Sleeps(), 0);  // taken without waiting
  std::thread owner([&] { EXPECT_TRUE(ticker.Wait(ctx)); });
  ASSERT_EQ(clock.AwaitSleep(1), start.Add(seconds(6)));
  clock.Advance(seconds(1));
  owner.join();
}

TEST(Ticker, EndsWhenTheContextEnds) {
  ManualClock clock;
  Ticker ticker(clock, seconds(2));
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::thread owner([&, ctx = ctx] { EXPECT_FALSE(ticker.Wait(ctx)); });
  ASSERT_TRUE(clock.AwaitSleep(1));
  cancel();
  owner.join();
  // An ended context takes no tick, even one that is due.
  clock.Advance(seconds(10));
  EXPECT_FALSE(ticker.Wait(ctx));
}

TEST(Ticker, SteadyClockWaitsForItsInstant) {
  WaitClock& clock = SteadyClock();
  auto ctx = core::Context::Background();
  const core::Time start = clock.Now();
  EXPECT_TRUE(clock.SleepUntil(ctx, start.Add(std::chrono::milliseconds(5))));
  EXPECT_GE(clock.Now().Sub(start), std::chrono::milliseconds(5));
  auto [ended, cancel] = core::Context::WithCancel(ctx);
  cancel();
  EXPECT_FALSE(clock.SleepUntil(ended, clock.Now().Add(seconds(60))));
}

}  // namespace
}  // namespace talveron::pilot::ticker
