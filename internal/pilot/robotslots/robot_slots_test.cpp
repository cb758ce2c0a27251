/*
 * Checks the slot table in two ways: one thread walks a slot through take, refusal, release and
 * retake, and then eight threads race for one slot over many rounds.
 */
#include "internal/pilot/robotslots/robot_slots.h"

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace talveron::pilot::robotslots {
namespace {

TEST(RobotSlotsTest, OneHolderPerRobot) {
  RobotSlots slots;
  const SlotHolder action{std::string(kHolderAction), "action-1"};
  const SlotHolder debug{std::string(kHolderAbilityDebug), "debug-1"};
  // Ids of another kind never stand for the holder, even when equal.
  const SlotHolder same_id_other_kind{std::string(kHolderAbilityDebug), "action-1"};

  ASSERT_TRUE(slots.Take("robot-1", action));
  EXPECT_FALSE(slots.Take("robot-1", action)) << "a held slot is not taken twice, also by its holder";
  auto busy = slots.Take("robot-1", debug);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(core::Is(busy.error(), ErrRobotBusy));
  EXPECT_EQ(busy.error().Message(), "robot already has a foreground physical action");
  // The id equals that of the holder, so this fails only because the slot is held; the Release
  // with the same value below is what tests the kind.
  EXPECT_FALSE(slots.Take("robot-1", same_id_other_kind));
  EXPECT_TRUE(slots.Take("robot-2", debug)) << "robots are apart";

  EXPECT_FALSE(slots.Release("robot-1", same_id_other_kind));
  EXPECT_EQ(slots.Holder("robot-1"), action);
  EXPECT_TRUE(slots.Release("robot-1", action));
  EXPECT_FALSE(slots.Holder("robot-1"));
  EXPECT_FALSE(slots.Release("robot-1", action)) << "a free slot stays free";
  // The debug run refused earlier gets in now, which shows that the release really emptied the
  // slot.
  EXPECT_TRUE(slots.Take("robot-1", debug));
}

TEST(RobotSlotsTest, RacingTakesLetExactlyOneIn) {
  RobotSlots slots;
  constexpr int kThreads = 8;
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> taken = 0;
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // The barrier lets no thread go on until all eight have arrived, so the takes overlap as
        // closely as possible.
        start.arrive_and_wait();
        if (slots.Take("robot-1", {std::string(kHolderAction), std::to_string(i)})) ++taken;
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(taken.load(), 1) << "round " << round;
    auto holder = slots.Holder("robot-1");
    ASSERT_TRUE(holder);
    // Frees the slot for the next round; without it, round 1 would count 0 takes.
    ASSERT_TRUE(slots.Release("robot-1", *holder));
  }
}

}  // namespace
}  // namespace talveron::pilot::robotslots
