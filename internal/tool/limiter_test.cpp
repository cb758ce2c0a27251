/*
 * Checks call limits on a fake and on the system clock, and the gate that admits one holder at a
 * time. The fake's clock moves on demand, so a limit can be hit to the millisecond; the system
 * limiter needs a short real wait.
 */
#include "internal/tool/limiter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "internal/tool/limiter_testing.h"
#include "internal/tool/serial_gate.h"

namespace talveron::tool {
namespace {

using namespace std::chrono_literals;

TEST(FakeCallLimiterTest, EndsAContextExactlyAtItsLimit) {
  core::FakeClock clock;
  FakeCallLimiter limiter(clock);
  core::Time start = clock.Now();
  auto [two, cancel_two] = limiter.Limit(core::Context::Background(), 2s);
  auto [three, cancel_three] = limiter.Limit(core::Context::Background(), 3s);
  EXPECT_THAT(limiter.Limits(), ::testing::ElementsAre(2s, 3s));
  EXPECT_TRUE(limiter.WaitForLimits(2));

  limiter.Advance(1999ms);
  EXPECT_FALSE(two.Done());
  limiter.Advance(1ms);
  EXPECT_TRUE(two.Done());
  EXPECT_FALSE(three.Done());
  EXPECT_EQ(clock.Now(), start.Add(2s));
  // Ended by hand at 2 s, one second before its own limit.
  cancel_three();
  EXPECT_TRUE(three.Done());
  cancel_two();

  // A limited context still ends with its parent.
  auto [parent, cancel_parent] = core::Context::WithCancel(core::Context::Background());
  auto [child, cancel_child] = limiter.Limit(parent, 1s);
  // The clock has not moved since the 1 s limit was set, so only the parent can have ended the
  // child.
  cancel_parent();
  EXPECT_TRUE(child.Done());
  cancel_child();
}

TEST(SystemCallLimiterTest, EndsWithDeadlineExceeded) {
  auto [ctx, cancel] = SystemCallLimiter()->Limit(core::Context::Background(), 1ms);
  ctx.Wait();
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(core::Is(*ctx.Err(), core::ErrDeadlineExceeded));
  cancel();
}

TEST(SerialGateTest, OneHolderAtATime) {
  SerialGate gate;
  ASSERT_TRUE(gate.Acquire(core::Context::Background()));
  // While held, a waiter gives up when its context ends.
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // Cancelled before the attempt, because this single thread also holds the gate and could not
  // release it while blocked in Acquire.
  cancel();
  EXPECT_FALSE(gate.Acquire(ctx));
  gate.Release();
  EXPECT_TRUE(gate.Acquire(core::Context::Background()));
  gate.Release();
}

}  // namespace
}  // namespace talveron::tool
