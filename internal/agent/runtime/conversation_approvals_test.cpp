// The approval wait of a conversation run in process: a payload that is not
// an approval, a run without interaction service, and a wait whose run
// context ends.
#include "internal/agent/runtime/conversation_approvals.h"

#include <gtest/gtest.h>

#include <any>
#include <string>

#include "internal/agent/profile/profile.h"
#include "internal/event/bus.h"
#include "internal/interaction/interaction_testing.h"
#include "internal/interaction/service.h"
#include "internal/security/approval_info.h"
#include "internal/store/interactions.h"
#include "internal/store/projects.h"
#include "internal/store/runs.h"
#include "internal/store/sql_testing.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::agent::runtime::approvals_test {
namespace {

// Gives each test a stored session with one "running" run, and a waiter wired to a test store, an
// event bus and an interaction service.
class ConversationApprovalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session row names the default project and the run names the session, so they are created
    // in that order.
    ASSERT_TRUE(store::Projects(*ts_).EnsureDefaultProject("u-1"));
    store::sqltest::ExecSQL(ts_,
                            "INSERT INTO chat_sessions (id, user_id, project_id, created_at, updated_at) VALUES "
                            "('cs-1', 'u-1', 'proj-default-u-1', ?, ?)",
                            {store::kT0, store::kT0});
    run_.id = "run-1";
    run_.project_id = "proj-default-u-1";
    run_.conversation_id = "cs-1";
    run_.kind = "conversation";
    run_.context_id = "leader:cs-1";
    run_.agent_id = "leader";
    run_.status = "running";
    run_.started_at = store::kT0;
    run_.updated_at = store::kT0;
    ASSERT_TRUE(store::Runs(*ts_).CreateRunSession(run_));
    // The profile's name differs from the run's agent id "leader", so a test can tell which of the
    // two was used.
    auto profile = std::make_shared<profile::Profile>();
    profile->name = "leader-profile";
    runtime_.profile = profile;
  }

  // Reads the run from the store again, because run_ keeps the "running" set above whatever the
  // waiter does.
  std::string Status() { return store::Runs(*ts_).GetRunSession("run-1")->status; }

  // Members are built in the order declared and destroyed in reverse. The clock, bus and services
  // therefore stand before approvals_, which keeps references to them.
  core::FakeClock clock_{store::kT0};
  store::TestStore ts_ = store::OpenTestStore(clock_);
  event::Bus bus_{ts_.logger, core::SystemClock()};
  RunEventPublisher publisher_{bus_, nullptr, clock_};
  interaction::ManualTimers timers_;
  interaction::TestStoreAreas areas_{*ts_};
  interaction::Service interactions_{interaction::ServiceDeps{areas_.Areas(), &bus_, ts_.logger, &timers_}, clock_};
  store::Runs runs_{*ts_};
  ConversationApprovals approvals_{runs_, &interactions_, publisher_, clock_, ts_.logger};
  store::RunSession run_;
  SessionRuntime runtime_;
};

// Covers both ways a payload can fail the cast: a value of another type and an empty any.
TEST_F(ConversationApprovalsTest, APayloadThatIsNotAnApprovalIsRefusedWithoutAsking) {
  std::vector<runner::Interrupt> interrupts = {{"interrupt-1", std::any(std::string("question"))},
                                               {"interrupt-2", std::any()}};
  auto decisions = approvals_.Decide(core::Context::Background(), "leader", run_, interrupts);
  ASSERT_TRUE(decisions) << decisions.error().Message();
  ASSERT_EQ(decisions->size(), 2u);
  for (const auto& id : {"interrupt-1", "interrupt-2"}) EXPECT_FALSE(std::any_cast<bool>(decisions->at(id))) << id;
  auto warnings = ts_.log->Records("未知中断负载，按拒绝处理");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0]["run_id"], "run-1");
  EXPECT_EQ(warnings[0]["interrupt_id"], "interrupt-1");
  // No open request and no pending row in the store together show that nobody was asked.
  EXPECT_EQ(interactions_.Waiting(), 0u);
  auto asked = store::Interactions(*ts_).ListPendingInteractions("cs-1");
  ASSERT_TRUE(asked);
  EXPECT_TRUE(asked->empty());
}

// The payload is a valid approval, so the null service alone makes the wait fail, and the run must
// still be "running" afterwards.
TEST_F(ConversationApprovalsTest, WithoutInteractionServiceTheWaitFailsAndNothingChanges) {
  ConversationApprovals unwired(runs_, nullptr, publisher_, clock_, ts_.logger);
  security::ApprovalInfo info{
      "leader", "artifact.put", "artifact", "high", "是否批准执行 artifact.put（风险等级：high）？", "{}"};
  auto waited = unwired.AwaitApproval(core::Context::Background(), runtime_, run_, {{"interrupt-1", std::any(info)}});
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "运行需要人工审批，但交互服务未配置");
  EXPECT_EQ(Status(), "running");
}

TEST_F(ConversationApprovalsTest, AnEndedRunContextEndsTheWaitAndLeavesTheRunWaiting) {
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // Cancelled before the wait starts, so the request ends without an answer and the test needs no
  // second thread.
  cancel();
  // The agent is left empty to make the waiter fall back on the profile's name, checked at the
  // end.
  security::ApprovalInfo info{"",  "artifact.put", "artifact", "high", "是否批准执行 artifact.put（风险等级：high）？",
                              "{}"};
  auto waited = approvals_.AwaitApproval(ctx, runtime_, run_, {{"interrupt-1", std::any(info)}});
  ASSERT_FALSE(waited);
  // The cause must still be recognisable under the "等待审批应答失败" wrapping.
  EXPECT_TRUE(core::Is(waited.error(), core::ErrCanceled));
  EXPECT_EQ(waited.error().Message(), "等待审批应答失败: context canceled");
  // The first status change went through and the second was not reached.
  EXPECT_EQ(Status(), "waiting_input");
  auto page = store::Interactions(*ts_).ListInteractions({}, 10, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->interactions.size(), 1u);
  // The request was stored before the wait ended, and its row is closed as "cancelled" although
  // the run itself still waits.
  EXPECT_EQ(page->interactions[0].status, "cancelled");
  EXPECT_EQ(page->interactions[0].run_id, "run-1");
  EXPECT_EQ(page->interactions[0].checkpoint_id, "run-1");
  // The run's profile names the agent when the gate named none.
  EXPECT_EQ(page->interactions[0].agent, "leader-profile");
}

}  // namespace
}  // namespace talveron::agent::runtime::approvals_test
