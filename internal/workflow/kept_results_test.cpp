/*
 * Tests how kept results are overwritten, taken and discarded, with a fresh KeptResults in each
 * test. The helpers let a test choose the workflow id, which is what a discard matches on, and the
 * attempts count tells two decisions of one task apart.
 */
#include "internal/workflow/kept_results.h"

#include <gtest/gtest.h>

#include "pkg/core/json.h"

namespace talveron::workflow {
namespace {

KeptResults::Decision DecisionOf(const std::string& workflow_id, int attempts) {
  return KeptResults::Decision{workflow_id, "sub-1", "rex-1", core::Json::object(), core::Json::object(), attempts};
}

KeptResults::Recovery RecoveryOf(const std::string& workflow_id) {
  KeptResults::Recovery recovery;
  recovery.task.workflow_id = workflow_id;
  recovery.decision.decision = "fail_task";
  return recovery;
}

TEST(KeptResultsTest, EachTaskKeepsItsNewestResultOfEachKindUntilTaken) {
  KeptResults kept;
  kept.KeepDecision("task-1", DecisionOf("wf-1", 1));
  kept.KeepDecision("task-1", DecisionOf("wf-1", 2));
  kept.KeepRecovery("task-1", RecoveryOf("wf-1"));
  // The second decision replaced the first, so one decision and one recovery remain.
  EXPECT_EQ(kept.Size(), 2u);

  auto decision = kept.TakeDecision("task-1");
  ASSERT_TRUE(decision.has_value());
  EXPECT_EQ(decision->attempts, 2);
  EXPECT_FALSE(kept.TakeDecision("task-1").has_value()) << "taken once";
  // Nothing was kept for task-2, and asking does not disturb the recovery of task-1, taken next.
  EXPECT_FALSE(kept.TakeRecovery("task-2").has_value());
  auto recovery = kept.TakeRecovery("task-1");
  ASSERT_TRUE(recovery.has_value());
  EXPECT_EQ(recovery->decision.decision, "fail_task");
  EXPECT_EQ(kept.Size(), 0u);
}

TEST(KeptResultsTest, DiscardingAWorkflowLeavesTheOthers) {
  KeptResults kept;
  kept.KeepDecision("task-1", DecisionOf("wf-1", 1));
  kept.KeepRecovery("task-2", RecoveryOf("wf-1"));
  kept.KeepDecision("task-3", DecisionOf("wf-2", 1));
  kept.KeepRecovery("task-4", RecoveryOf("wf-2"));
  kept.DiscardWorkflow("wf-1");
  // Of four results, wf-1 owned one in each table; both go, and the wf-2 pair stays.
  EXPECT_EQ(kept.Size(), 2u);
  EXPECT_FALSE(kept.TakeDecision("task-1").has_value());
  EXPECT_FALSE(kept.TakeRecovery("task-2").has_value());
  EXPECT_TRUE(kept.TakeDecision("task-3").has_value());
  EXPECT_TRUE(kept.TakeRecovery("task-4").has_value());
}

}  // namespace
}  // namespace talveron::workflow
