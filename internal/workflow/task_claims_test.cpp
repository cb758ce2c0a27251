/*
 * Checks which requirements yield a workspace key, and how TaskClaims handles attempts, runs,
 * resource keys and the shutdown flag. The claims tests each build their own TaskClaims and call
 * it from one thread, so they cover the order of calls and not contention. Cancel functions are
 * lambdas that raise a local counter, which shows when and how often each was called.
 */
#include "internal/workflow/task_claims.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/core/json.h"

namespace talveron::workflow {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

store::Workflow WorkflowOf(const std::string& project_id) {
  store::Workflow workflow;
  workflow.id = "wf-1";
  workflow.project_id = project_id;
  return workflow;
}

TEST(TaskResourceKeysTest, OnlyWorkspaceWriteGivesTheProjectsWorkspaceKey) {
  struct Case {
    const char* name;
    core::Json requirements;
    std::vector<std::string> keys;
  };
  // The string "yes" and the list fail the type checks, while the last case shows that other
  // members such as gpu are ignored.
  const std::vector<Case> cases = {
      {"not given", core::Json(), {}},
      {"empty object", core::RawJSON("{}"), {}},
      {"null", core::RawJSON("null"), {}},
      {"false", core::RawJSON(R"({"workspace_write":false})"), {}},
      {"not a boolean", core::RawJSON(R"({"workspace_write":"yes"})"), {}},
      {"a list", core::RawJSON("[true]"), {}},
      {"true", core::RawJSON(R"({"gpu":1,"workspace_write":true})"), {"workspace:proj-a"}},
  };
  for (const auto& c : cases) {
    store::Task task;
    task.id = "task-1";
    task.resource_requirements = c.requirements;
    EXPECT_EQ(TaskResourceKeys(WorkflowOf("proj-a"), task), c.keys) << c.name;
  }
}

TEST(TaskClaimsTest, ATaskHasOneAttemptUntilReleased) {
  TaskClaims claims;
  EXPECT_TRUE(claims.Reserve("task-1"));
  EXPECT_FALSE(claims.Reserve("task-1"));
  // Reservations are per task, so task-1 being taken does not hold up task-2.
  EXPECT_TRUE(claims.Reserve("task-2"));
  claims.Release("task-1");
  EXPECT_FALSE(claims.Reserved("task-1"));
  EXPECT_TRUE(claims.Reserve("task-1"));
}

TEST(TaskClaimsTest, BindingAReleasedReservationCancelsAtOnce) {
  TaskClaims claims;
  int cancelled = 0;
  ASSERT_TRUE(claims.Reserve("task-1"));
  EXPECT_TRUE(claims.BindCancel("task-1", [&] { ++cancelled; }));
  EXPECT_EQ(cancelled, 0);
  claims.Release("task-1");  // ends the bound work
  EXPECT_EQ(cancelled, 1);

  // No reservation is left, so the new function itself is called, raising the count from 1 to 2,
  // and the failed bind must not create an entry.
  EXPECT_FALSE(claims.BindCancel("task-1", [&] { ++cancelled; }));
  EXPECT_EQ(cancelled, 2);
  EXPECT_FALSE(claims.Reserved("task-1"));
}

TEST(TaskClaimsTest, AnAttemptKeepsItsRunUntilReleased) {
  TaskClaims claims;
  int cancelled = 0;
  ASSERT_TRUE(claims.Reserve("task-1"));
  ASSERT_TRUE(claims.BindRun("task-1", "run-1", [&] { ++cancelled; }));
  auto attempt = claims.CurrentAttempt("task-1");
  EXPECT_EQ(attempt.run_id, "run-1");
  ASSERT_TRUE(attempt.cancel);
  // The attempt holds a copy of the bound function, so calling it counts 1 and leaves the stored
  // one in the table.
  attempt.cancel();
  EXPECT_EQ(cancelled, 1);
  EXPECT_TRUE(claims.Reserved("task-1"));  // reading the attempt leaves it in place

  // Release calls the stored function again, for 2, and the refused BindRun below calls its own,
  // for 3.
  claims.Release("task-1");
  EXPECT_EQ(claims.CurrentAttempt("task-1").run_id, "");
  EXPECT_FALSE(claims.BindRun("task-1", "run-2", [&] { ++cancelled; }));
  EXPECT_EQ(cancelled, 3);
}

TEST(TaskClaimsTest, AWorkspaceKeyHasOneHolder) {
  TaskClaims claims;
  const std::vector<std::string> workspace = {"workspace:proj-a"};
  EXPECT_TRUE(claims.ClaimResources(workspace, "task-1"));
  EXPECT_FALSE(claims.ClaimResources(workspace, "task-2"));
  EXPECT_TRUE(claims.ClaimResources(workspace, "task-1"));  // the holder claims again
  EXPECT_TRUE(claims.ClaimResources({}, "task-3"));         // no keys never wait
  // task-2 was refused proj-a above but may hold the key of another project.
  EXPECT_TRUE(claims.ClaimResources({"workspace:proj-b"}, "task-2"));

  claims.Reserve("task-1");
  claims.Release("task-1");  // the attempt ends, the keys stay
  EXPECT_EQ(claims.ResourceOwner("workspace:proj-a"), "task-1");

  claims.ReleaseResources("task-1");
  EXPECT_EQ(claims.ResourceOwner("workspace:proj-a"), std::nullopt);
  EXPECT_EQ(claims.ResourceOwner("workspace:proj-b"), "task-2");  // another task's keys stay
  // The key is free again, and task-2 now holds both workspaces.
  EXPECT_TRUE(claims.ClaimResources(workspace, "task-2"));
}

TEST(TaskClaimsTest, AFailedClaimTakesNoKey) {
  TaskClaims claims;
  ASSERT_TRUE(claims.ClaimResources({"b"}, "task-1"));
  // The free key "a" comes before the held "b" on purpose: a claim that wrote keys as it went
  // would leave "a" with task-2.
  EXPECT_FALSE(claims.ClaimResources({"a", "b"}, "task-2"));
  EXPECT_EQ(claims.ResourceOwner("a"), std::nullopt);
}

TEST(TaskClaimsTest, ShutdownIsSetOnce) {
  TaskClaims claims;
  EXPECT_FALSE(claims.ShuttingDown());
  claims.Shutdown();
  // A second call must leave the flag set, not toggle it.
  claims.Shutdown();
  EXPECT_TRUE(claims.ShuttingDown());
}

}  // namespace
}  // namespace talveron::workflow
