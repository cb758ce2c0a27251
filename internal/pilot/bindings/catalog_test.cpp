/*
 * Checks the catalog through its public calls: which of the three errors a failed lookup gives,
 * that a write replaces a robot's whole set, and that a list of actions stops at its first
 * failure. Bound builds one binding and Profile files it under its action's key, as the catalog
 * expects. Each test owns its catalog, so no state passes between tests.
 */
#include "internal/pilot/bindings/catalog.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talveron::pilot::bindings {
namespace {

AbilityBinding Bound(const std::string& type, int64_t version, const std::string& instance = "inst-1") {
  return AbilityBinding{{type, version}, "arm-ability", "Task_" + type, instance, true};
}

RobotProfile Profile(const std::string& robot, std::vector<AbilityBinding> bindings) {
  RobotProfile profile{robot, {}};
  // Keyed by the action itself, so the map key and the binding's own action cannot disagree; a
  // second binding with the same key replaces the first.
  for (auto& b : bindings) profile.bindings[b.action.Key()] = b;
  return profile;
}

TEST(Catalog, ResolveTellsTheReasonAnActionCannotBeUsed) {
  Catalog catalog;
  catalog.Upsert(Profile("r1", {Bound("pick", 1), Bound("grip", 1, /*instance=*/"")}));
  // A robot written with no bindings is known to the catalog, so its lookups must end in
  // ErrActionNotBound and not in ErrRobotNotFound.
  catalog.Upsert(Profile("r-empty", {}));

  struct Case {
    const char* name;
    std::string robot;
    ActionRef action;
    const core::Error* want;  // nullptr: bound
  } cases[] = {
      {"bound", "r1", {"pick", 1}, nullptr},
      {"other schema version", "r1", {"pick", 2}, &ErrInterfaceMismatch},
      {"binding without an instance", "r1", {"grip", 1}, &ErrInterfaceMismatch},
      {"type never bound", "r1", {"place", 1}, &ErrActionNotBound},
      {"types compare case-sensitively", "r1", {"Pick", 1}, &ErrActionNotBound},
      {"robot written with no bindings", "r-empty", {"pick", 1}, &ErrActionNotBound},
      {"robot never written", "r2", {"pick", 1}, &ErrRobotNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = catalog.Resolve(c.robot, c.action);
    if (!c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      // The whole binding is compared, so a wrong task name or physical flag fails the case too.
      EXPECT_EQ(*got, Bound("pick", 1));
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::Is(got.error(), *c.want)) << got.error().Message();
    EXPECT_EQ(got.error().Message(), c.want->Message());
  }
  EXPECT_EQ(ErrRobotNotFound.Message(), "robot profile not found");
  EXPECT_EQ(ErrActionNotBound.Message(), "action is not bound to robot");
  EXPECT_EQ(ErrInterfaceMismatch.Message(), "action schema version mismatch");
}

TEST(Catalog, UpsertReplacesTheWholeSetAndKeepsItsOwnCopy) {
  Catalog catalog;
  RobotProfile first = Profile("r1", {Bound("pick", 1), Bound("place", 1)});
  catalog.Upsert(first);
  // Changing the caller's profile afterwards changes nothing stored.
  first.bindings["pick@1"].instance_id = "changed";
  auto pick = catalog.Resolve("r1", {"pick", 1});
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->instance_id, "inst-1");

  catalog.Replace(Profile("r1", {Bound("pick", 2)}));
  EXPECT_TRUE(core::Is(catalog.Resolve("r1", {"place", 1}).error(), ErrActionNotBound));
  // The type pick is still bound, now as pick@2, so the old version is a mismatch, whereas place
  // has left the set entirely.
  EXPECT_TRUE(core::Is(catalog.Resolve("r1", {"pick", 1}).error(), ErrInterfaceMismatch));
  EXPECT_TRUE(catalog.Resolve("r1", {"pick", 2}));
}

TEST(Catalog, ValidateRequiredReturnsTheFirstFailure) {
  Catalog catalog;
  catalog.Upsert(Profile("r1", {Bound("pick", 1)}));
  EXPECT_TRUE(catalog.ValidateRequired("r1", {}));
  EXPECT_TRUE(catalog.ValidateRequired("r1", {{"pick", 1}}));
  // Both place@1 and pick@3 would fail, with different errors; getting ErrActionNotBound shows
  // that the list is taken in order.
  auto unbound = catalog.ValidateRequired("r1", {{"pick", 1}, {"place", 1}, {"pick", 3}});
  ASSERT_FALSE(unbound);
  EXPECT_TRUE(core::Is(unbound.error(), ErrActionNotBound));
  // Nothing to resolve is no failure, even for an unknown robot.
  EXPECT_TRUE(catalog.ValidateRequired("r9", {}));
  EXPECT_TRUE(core::Is(catalog.ValidateRequired("r9", {{"pick", 1}}).error(), ErrRobotNotFound));
}

}  // namespace
}  // namespace talveron::pilot::bindings
