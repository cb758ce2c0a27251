/*
 * Checks that places return when their holds go, and that a waiting caller ends by cancellation or
 * by a freed place.
 */
#include "pkg/mcp/slots.h"

#include <gtest/gtest.h>

#include <future>

namespace talveron::mcp {
namespace {

TEST(SlotsTest, HoldsUpToCapacityAndGivesBack) {
  Slots slots(2);
  {
    auto a = slots.Acquire(core::Context::Background());
    auto b = slots.Acquire(core::Context::Background());
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(slots.Free(), 0);
  }
  EXPECT_EQ(slots.Free(), 2);
}

TEST(SlotsTest, AWaitingCallerEndsWithItsContext) {
  Slots slots(1);
  auto held = slots.Acquire(core::Context::Background());
  ASSERT_TRUE(held.has_value());
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // cancel may come before or during the wait; both ways give the same error, so the test needs no
  // timing.
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return slots.Acquire(c); });
  cancel();
  auto result = waiting.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "等待建连额度时被取消: context canceled");
  EXPECT_TRUE(result.error().Is(core::ErrCanceled));
  // Still 0: held keeps the only place, and the failed wait gave none back.
  EXPECT_EQ(slots.Free(), 0);
}

TEST(SlotsTest, AnEndedContextTakesNoPlace) {
  Slots slots(1);
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  cancel();
  auto result = slots.Acquire(ctx);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "等待建连额度时被取消: context canceled");
  EXPECT_EQ(slots.Free(), 1);
}

TEST(SlotsTest, AWaitingCallerGetsAFreedPlace) {
  Slots slots(1);
  std::optional<Slots::Hold> held;
  {
    auto first = slots.Acquire(core::Context::Background());
    ASSERT_TRUE(first.has_value());
    // Moving empties the hold inside first, so the end of this block releases nothing and the
    // place stays taken.
    held.emplace(std::move(*first));
  }
  auto waiting = std::async(std::launch::async, [&] { return slots.Acquire(core::Context::Background()); });
  // Gives the place back, whether the other thread is already waiting or has yet to call Acquire.
  held.reset();
  auto second = waiting.get();
  EXPECT_TRUE(second.has_value());
}

}  // namespace
}  // namespace talveron::mcp
