/*
 * Exercises RuntimeInstances against a test store: first the port leases, then the saved
 * instances. Tests mostly go through the public calls and use a raw connection to seed rows or
 * inspect what was written. A new RuntimeInstances is usually made for each call, so what carries
 * over between calls is the state in the store. Expected ports and orders follow from the seeded
 * rows and the updated_at values given to MakeInstance.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/runtime_instances.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "pkg/core/json.h"

namespace talveron::store {
namespace {

using robotruntime::ErrInstanceNotFound;
using robotruntime::ErrPortUnavailable;
using robotruntime::RuntimeInstance;

// One context for the whole run, returned by reference; being static, it outlives the calls that
// keep a reference to it.
const core::Context& Bg() {
  static const core::Context ctx = core::Context::Background();
  return ctx;
}

// Only the id, robot, status and update time vary between records, since lookups and ordering
// depend on these. The creation time is fixed, so it cannot explain a difference in order.
RuntimeInstance MakeInstance(const std::string& id, const std::string& robot, const char* status, int64_t updated) {
  RuntimeInstance inst;
  inst.instance_id = id;
  inst.pilot_instance_id = "pilot-" + robot;
  inst.robot_id = robot;
  inst.bundle_name = "bundle";
  inst.bundle_version = "1.0";
  inst.robot_model = "arm-x";
  inst.backend = "sim";
  inst.kind = "arm";
  inst.backend_profile = "default";
  inst.status = status;
  inst.revision = 1;
  inst.created_at = At(1800000000);
  inst.updated_at = At(updated);
  return inst;
}

int64_t LeaseCount(const TestStore& ts) {
  auto s = ts.Raw();
  // Starts at -1 so that a failed query, whose result is dropped, cannot pass for an empty table.
  int64_t n = -1;
  (void)s.QueryRow("SELECT COUNT(*) FROM robot_runtime_port_leases", {}, [&](const Row& r) {
    n = r.Int(0);
    return core::Ok();
  });
  return n;
}

void ExpectPortUnavailable(const core::Result<int>& r) {
  // On failure this returns from the helper only, which keeps error() from being read on a
  // success; the calling test goes on.
  ASSERT_FALSE(r) << "got port " << *r;
  EXPECT_TRUE(core::Is(r.error(), ErrPortUnavailable));
  EXPECT_EQ(r.error().Message(), "AbilityFramework 端口不可用");
}

// ---- port leases ----

TEST(PortLeasesTest, LowestFreePortThenExhausted) {
  auto ts = OpenTestStore();
  {
    // The inner scope ends the raw connection's life before the leaser begins its own transaction.
    auto s = ts.Raw();
    // Leaves a gap: within 18100..18102 only 18101 is free.
    ASSERT_TRUE(
        s.Exec("INSERT INTO robot_runtime_port_leases (instance_id, port) VALUES ('runtime-a', 18100), "
               "('runtime-c', 18102)"));
  }
  auto port = RuntimeInstances(*ts).AcquireAbilityFrameworkPort(Bg(), "runtime-b", 18100, 18102);
  ASSERT_TRUE(port) << port.error().Message();
  EXPECT_EQ(*port, 18101);
  ExpectPortUnavailable(RuntimeInstances(*ts).AcquireAbilityFrameworkPort(Bg(), "runtime-d", 18100, 18102));
  // Two seeded leases plus the one for runtime-b; the refused runtime-d added none.
  EXPECT_EQ(LeaseCount(ts), 3);

  // Released ports are handed out again, lowest first.
  ASSERT_TRUE(RuntimeInstances(*ts).ReleaseAbilityFrameworkPort(Bg(), "runtime-c"));
  ASSERT_TRUE(RuntimeInstances(*ts).ReleaseAbilityFrameworkPort(Bg(), "runtime-a"));
  ASSERT_TRUE(RuntimeInstances(*ts).ReleaseAbilityFrameworkPort(Bg(), "runtime-a"));  // no lease: no error
  // Only 18101 is still leased at this point, so runtime-d gets 18100, and runtime-e then has to
  // pass over 18100 and 18101 to reach 18102.
  EXPECT_EQ(*RuntimeInstances(*ts).AcquireAbilityFrameworkPort(Bg(), "runtime-d", 18100, 18102), 18100);
  EXPECT_EQ(*RuntimeInstances(*ts).AcquireAbilityFrameworkPort(Bg(), "runtime-e", 18100, 18102), 18102);
}

TEST(PortLeasesTest, AnInstanceKeepsItsPortOutsideTheRange) {
  auto ts = OpenTestStore();
  ASSERT_EQ(*RuntimeInstances(*ts).AcquireAbilityFrameworkPort(Bg(), "runtime-a", 18150, 18150), 18150);
  EXPECT_EQ(*RuntimeInstances(*ts).AcquireAbilityFrameworkPort(Bg(), "runtime-a", 18150, 18160), 18150);
  // 18150 lies outside 18100..18110, and every port in that range is free, yet the existing lease
  // decides. The count of 1 below shows that no second lease was added.
  EXPECT_EQ(*RuntimeInstances(*ts).AcquireAbilityFrameworkPort(Bg(), "runtime-a", 18100, 18110), 18150);
  EXPECT_EQ(LeaseCount(ts), 1);
}

TEST(PortLeasesTest, InvalidArgumentsFailWithoutWriting) {
  auto ts = OpenTestStore();
  // Covers a zero first port, a negative one, a reversed range, and an empty id with an otherwise
  // valid range.
  struct Case {
    const char* instance;
    int first;
    int last;
  } cases[] = {{"runtime-a", 0, 18102}, {"runtime-a", -5, 10}, {"runtime-a", 18102, 18100}, {"", 18100, 18102}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.instance) + " " + std::to_string(c.first) + ".." + std::to_string(c.last));
    ExpectPortUnavailable(RuntimeInstances(*ts).AcquireAbilityFrameworkPort(Bg(), c.instance, c.first, c.last));
  }
  EXPECT_EQ(LeaseCount(ts), 0);
  // A cancelled context does not matter for invalid arguments either: no database work happens.
  auto [ctx, cancel] = core::Context::WithCancel(Bg());
  cancel();
  // Getting ErrPortUnavailable and not the cancellation error shows that the arguments are checked
  // before the context.
  ExpectPortUnavailable(RuntimeInstances(*ts).AcquireAbilityFrameworkPort(ctx, "runtime-a", 0, 1));
}

TEST(PortLeasesTest, ConcurrentAcquirersGetDistinctPorts) {
  auto ts = OpenTestStore();
  // Sixteen threads share a range of 100 ports, so none can fail because the range is exhausted.
  constexpr int kThreads = 16;
  std::vector<int> ports(kThreads, -1);
  {
    // A jthread joins when destroyed, so leaving this block waits for every thread before ports is
    // read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop goes on changing it. Each thread writes
      // its own element of a vector that is not resized, so no lock is needed.
      threads.emplace_back([&, i] {
        auto r = RuntimeInstances(*ts).AcquireAbilityFrameworkPort(Bg(), "runtime-" + std::to_string(i), 18100, 18199);
        ports[static_cast<size_t>(i)] = r ? *r : -1;
      });
    }
  }
  // A duplicate port would shrink the set, and a failed call would put -1 at its start. Sixteen
  // distinct values from 18100 to 18115 leave no gaps, so each acquirer got the lowest port free
  // at its turn.
  std::set<int> distinct(ports.begin(), ports.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(*distinct.begin(), 18100);
  EXPECT_EQ(*distinct.rbegin(), 18100 + kThreads - 1);
}

TEST(PortLeasesTest, CancelledContextEndsTheCall) {
  auto ts = OpenTestStore();
  auto [ctx, cancel] = core::Context::WithCancel(Bg());
  // Cancelled before any call, so this covers the checks made ahead of the statements, not the
  // interruption of a running one.
  cancel();
  auto r = RuntimeInstances(*ts).AcquireAbilityFrameworkPort(ctx, "runtime-a", 18100, 18102);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled));
  EXPECT_EQ(LeaseCount(ts), 0);
  auto rel = RuntimeInstances(*ts).ReleaseAbilityFrameworkPort(ctx, "runtime-a");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Message(), "context canceled");
  auto save = RuntimeInstances(*ts).SaveRuntimeInstance(ctx, MakeInstance("runtime-a", "robot-1", "ready", 1800000000));
  ASSERT_FALSE(save);
  EXPECT_TRUE(core::Is(save.error(), core::ErrCanceled));
  EXPECT_TRUE(core::Is(RuntimeInstances(*ts).GetRuntimeInstance(ctx, "runtime-a").error(), core::ErrCanceled));
  EXPECT_TRUE(core::Is(RuntimeInstances(*ts).ListRuntimeInstances(ctx).error(), core::ErrCanceled));
}

// ---- instances ----

TEST(RuntimeInstancesTest, UnknownInstanceIsInstanceNotFound) {
  auto ts = OpenTestStore();
  for (auto r : {RuntimeInstances(*ts).GetRuntimeInstance(Bg(), "runtime-x"),
                 RuntimeInstances(*ts).GetActiveRuntimeByRobot(Bg(), "robot-x"),
                 RuntimeInstances(*ts).GetLatestRuntimeByRobot(Bg(), "robot-x")}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), ErrInstanceNotFound));
    // The instance error must stay distinct from the store's general ErrNotFound, so code matching
    // one does not catch the other.
    EXPECT_FALSE(core::Is(r.error(), ErrNotFound));
    EXPECT_EQ(r.error().Message(), "Robot Runtime Instance 不存在");
  }
  // With no rows, listing succeeds with an empty vector, unlike the single reads above.
  auto list = RuntimeInstances(*ts).ListRuntimeInstances(Bg());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST(RuntimeInstancesTest, StoppedInstanceIsLatestButNotActive) {
  auto ts = OpenTestStore();
  ASSERT_TRUE(
      RuntimeInstances(*ts).SaveRuntimeInstance(Bg(), MakeInstance("runtime-1", "robot-1", "stopped", 1800000000)));
  EXPECT_TRUE(core::Is(RuntimeInstances(*ts).GetActiveRuntimeByRobot(Bg(), "robot-1").error(), ErrInstanceNotFound));
  auto latest = RuntimeInstances(*ts).GetLatestRuntimeByRobot(Bg(), "robot-1");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->instance_id, "runtime-1");

  // The active read takes the active instance updated last, skipping a newer stopped one.
  ASSERT_TRUE(
      RuntimeInstances(*ts).SaveRuntimeInstance(Bg(), MakeInstance("runtime-2", "robot-1", "degraded", 1800000010)));
  ASSERT_TRUE(
      RuntimeInstances(*ts).SaveRuntimeInstance(Bg(), MakeInstance("runtime-3", "robot-1", "ready", 1800000020)));
  ASSERT_TRUE(
      RuntimeInstances(*ts).SaveRuntimeInstance(Bg(), MakeInstance("runtime-4", "robot-1", "failed", 1800000030)));
  // Of the four rows, only runtime-2 (updated at ...10) and runtime-3 (...20) have active
  // statuses, so runtime-3 wins. The failed runtime-4 (...30) is newer and shows up only in the
  // latest read.
  EXPECT_EQ(RuntimeInstances(*ts).GetActiveRuntimeByRobot(Bg(), "robot-1")->instance_id, "runtime-3");
  EXPECT_EQ(RuntimeInstances(*ts).GetLatestRuntimeByRobot(Bg(), "robot-1")->instance_id, "runtime-4");
}

TEST(RuntimeInstancesTest, SaveTwiceKeepsOneRowWithTheSecondRecord) {
  auto ts = OpenTestStore();
  auto first = MakeInstance("runtime-1", "robot-1", "starting", 1800000000);
  ASSERT_TRUE(RuntimeInstances(*ts).SaveRuntimeInstance(Bg(), first));
  // Same instance id but another robot, status and time, so a column left out of the conflict
  // update would keep its first value and show below.
  auto second = MakeInstance("runtime-1", "robot-2", "ready", 1800000100);
  second.revision = 2;
  second.ability_framework_port = 18100;
  second.project_id = "proj-1";
  ASSERT_TRUE(RuntimeInstances(*ts).SaveRuntimeInstance(Bg(), second));

  {
    auto s = ts.Raw();
    int rows = 0;
    // Reads the columns directly and project_id out of the body, because GetRuntimeInstance
    // decodes the body alone and would not reveal a stale column.
    ASSERT_TRUE(
        s.Query("SELECT robot_id, status, revision, updated_at, json_extract(body, '$.project_id') "
                "FROM robot_runtime_instances",
                {}, [&](const Row& r) {
                  ++rows;
                  EXPECT_EQ(r.Text(0), "robot-2");
                  EXPECT_EQ(r.Text(1), "ready");
                  EXPECT_EQ(r.Int(2), 2);
                  EXPECT_EQ(r.Time(3), At(1800000100));
                  EXPECT_EQ(r.Text(4), "proj-1");
                  return core::Ok();
                }));
    EXPECT_EQ(rows, 1);
  }
  auto got = RuntimeInstances(*ts).GetRuntimeInstance(Bg(), "runtime-1");
  ASSERT_TRUE(got);
  // Comparing the JSON forms covers the fields the row check above does not look at.
  EXPECT_EQ(core::Marshal(robotruntime::ToJson(*got)), core::Marshal(robotruntime::ToJson(second)));
}

TEST(RuntimeInstancesTest, ListOrderAndAdapter) {
  auto ts = OpenTestStore();
  ASSERT_TRUE(
      RuntimeInstances(*ts).SaveRuntimeInstance(Bg(), MakeInstance("runtime-b", "robot-1", "ready", 1800000000)));
  ASSERT_TRUE(
      RuntimeInstances(*ts).SaveRuntimeInstance(Bg(), MakeInstance("runtime-c", "robot-2", "ready", 1800000050)));
  // Ties with runtime-b on updated_at but is saved after it, so insertion order alone cannot give
  // the expected list.
  ASSERT_TRUE(
      RuntimeInstances(*ts).SaveRuntimeInstance(Bg(), MakeInstance("runtime-a", "robot-3", "ready", 1800000000)));

  // The orchestrator reaches the same operations through its interfaces.
  RuntimeInstances view(*ts);
  robotruntime::Store& instances = view;
  robotruntime::PortLeaser& leaser = view;
  auto list = instances.ListRuntimeInstances(Bg());
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& i : *list) ids.push_back(i.instance_id);
  // runtime-c has the latest time (...50) and comes first; the tie at ...00 is then settled by id,
  // a before b.
  EXPECT_EQ(ids, (std::vector<std::string>{"runtime-c", "runtime-a", "runtime-b"}));
  EXPECT_EQ(instances.GetActiveRuntimeByRobot(Bg(), "robot-2")->instance_id, "runtime-c");
  EXPECT_EQ(*leaser.AcquireAbilityFrameworkPort(Bg(), "runtime-a", 18100, 18101), 18100);
  EXPECT_TRUE(leaser.ReleaseAbilityFrameworkPort(Bg(), "runtime-a"));
}

TEST(RuntimeInstancesTest, UndecodableBodyIsAnError) {
  auto ts = OpenTestStore();
  {
    auto s = ts.Raw();
    // Written with raw SQL, since SaveRuntimeInstance encodes the body itself. The other columns
    // are valid, so the row is found and only decoding fails.
    ASSERT_TRUE(
        s.Exec("INSERT INTO robot_runtime_instances (instance_id, robot_id, status, revision, updated_at, "
               "body) VALUES ('runtime-1', 'robot-1', 'ready', 1, ?, 'not json')",
               {At(1800000000)}));
  }
  auto r = RuntimeInstances(*ts).GetRuntimeInstance(Bg(), "runtime-1");
  ASSERT_FALSE(r);
  // A row that exists but cannot be decoded must not look like a missing instance.
  EXPECT_FALSE(core::Is(r.error(), ErrInstanceNotFound));
  // One undecodable row fails the whole list; it is not skipped.
  EXPECT_FALSE(RuntimeInstances(*ts).ListRuntimeInstances(Bg()));
}

}  // namespace
}  // namespace talveron::store
