/*
 * Runs the service over a test store with a fake clock and hand-fired timers, so an expiry happens
 * only when a test asks for it. Ask starts a blocking Request on another thread and returns once
 * its timer runs; the request event is published before that, so Next can then read the
 * interaction's id. The tests close the interaction in different ways and compare the returned
 * decision with the stored record, and in places with events and log entries. The routing tests
 * insert answered rows directly and use a fake router instead of a waiting request.
 */
#include "internal/interaction/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "internal/event/bus.h"
#include "internal/event/envelope.h"
#include "internal/interaction/conversations_testing.h"
#include "internal/interaction/errors.h"
#include "internal/interaction/interaction_testing.h"
#include "internal/store/errors.h"
#include "internal/store/projects.h"
#include "internal/store/runs.h"
#include "internal/store/sql_testing.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::interaction {
namespace {

using store::kT0;
using ::testing::ElementsAre;

// Conversations "cs-1" of user "u-1" and "cs-2" of user "u-2", and the
// running run "run-1" of cs-1 (trace "trace-1").
class InteractionServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SeedConversationsAndRun(ts_));
    // Subscribed before any test acts, so the first envelope Next returns is the test's own first
    // event.
    events_ = bus_.Subscribe(event::kTopicAgentEvents);
  }

  // The zero default makes the service fall back to kDefaultTimeout, which the first test sees as
  // a 300 second timer.
  static ApprovalRequest Approval(core::Duration timeout = core::Duration(0)) {
    return ApprovalRequest{"cs-1",  "leader", "是否批准执行 artifact.put（风险等级：high）？", "high", "run-1",
                           "run-1", timeout};
  }

  // Starts a request on a task of its own; returns once it waits.
  std::future<core::Result<bool>> Ask(const core::Context& ctx, ApprovalRequest request = Approval()) {
    // Requests already waiting hold timers too, so the target is one more than now. With one
    // request open, the second Ask waits until two timers run.
    size_t before = service_.Waiting();
    // The context and the request are captured by value, because the task goes on after Ask has
    // returned.
    auto pending = std::async(std::launch::async, [this, ctx, request] { return service_.Request(ctx, request); });
    if (!timers_.AwaitRunning(before + 1)) {
      auto failed = pending.get();
      ADD_FAILURE() << "the request does not wait: " << (failed ? "answered" : failed.error().Message());
      // The get() above used up the original future. A deferred one carries the same result, so
      // the test's own get() still works after the recorded failure.
      return std::async(std::launch::deferred, [failed] { return failed; });
    }
    return pending;
  }

  // The next published envelope.
  event::Envelope Next() {
    // The limit turns a missing event into a test failure instead of a hang.
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
    auto event = events_.Receive(ctx);
    cancel();
    if (!event || event->As<event::Envelope>() == nullptr) {
      ADD_FAILURE() << "no event";
      return {};
    }
    return *event->As<event::Envelope>();
  }

  store::Interaction Stored(const std::string& id) {
    // Reads through a separate object over the same store, so the checks see what was really
    // stored and not a copy held by the service.
    auto got = store::Interactions(*ts_).GetInteraction(id);
    EXPECT_TRUE(got) << got.error().Message();
    return got ? *got : store::Interaction{};
  }

  // The order of these members matters: the service refers to the clock, the bus, the timers and
  // the store areas, so it is declared last and destroyed first.
  core::FakeClock clock_{kT0};
  store::TestStore ts_ = store::OpenTestStore(clock_);
  event::Bus bus_{ts_.logger, core::SystemClock()};
  event::Receiver events_;
  ManualTimers timers_;
  TestStoreAreas areas_{*ts_};
  Service service_{ServiceDeps{areas_.Areas(), &bus_, ts_.logger, &timers_}, clock_};
};

// Follows one approval from question to answer, then checks that a closed or unknown interaction
// refuses a reply.
TEST_F(InteractionServiceTest, AnApprovalIsAnnouncedAndItsReplyDecides) {
  auto pending = Ask(core::Context::Background());
  EXPECT_THAT(timers_.Running(), ElementsAre(std::chrono::seconds(300)));

  event::Envelope request = Next();
  EXPECT_EQ(request.type, "interaction.request");
  EXPECT_EQ(request.channel, "interaction");
  EXPECT_EQ(request.importance, "critical");
  EXPECT_EQ(request.session_id, "cs-1");
  EXPECT_EQ(request.project_id, "proj-default-u-1");
  EXPECT_EQ(request.resource_type, "interaction");
  EXPECT_EQ(request.revision, 1);
  EXPECT_EQ(request.agent.id, "leader");
  EXPECT_EQ(request.agent.name, "leader");
  EXPECT_EQ(request.parent.run_id, "run-1");
  EXPECT_EQ(request.parent.trace_id, "trace-1");
  const std::string id = request.resource_id;
  ASSERT_THAT(id, ::testing::StartsWith("int-"));
  // Compares the exact text, so the order in which Request adds the payload's keys is part of what
  // is checked.
  EXPECT_EQ(
      core::Marshal(*request.payload),
      R"({"interaction_id":")" + id +
          R"(","type":"confirm","question":"是否批准执行 artifact.put（风险等级：high）？","risk":"high","timeout_ts":)" +
          std::to_string(kT0.Unix() + 300) + "}");
  store::Interaction asked = Stored(id);
  EXPECT_EQ(asked.status, "pending");
  EXPECT_EQ(asked.type, "confirm");
  EXPECT_EQ(asked.checkpoint_id, "run-1");
  // The record keeps the same JSON that was announced, so a reader of the store sees the question
  // the user was sent.
  EXPECT_EQ(asked.payload, core::Marshal(*request.payload));
  // The deadline appears only as timeout_ts in the payload; the record itself carries no expiry
  // time.
  EXPECT_FALSE(asked.expires_at.has_value());

  // Moves the clock so that the time of handling differs from the time of creation. The handled_at
  // check below would otherwise pass with either one.
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(service_.Reply(core::Context::Background(), id, true));
  auto decided = pending.get();
  ASSERT_TRUE(decided) << decided.error().Message();
  EXPECT_TRUE(*decided);
  EXPECT_EQ(service_.Waiting(), 0u);

  event::Envelope resolved = Next();
  EXPECT_EQ(resolved.type, "interaction.resolved");
  // The new record had revision 1 and the answer raised it to 2, which shows that the event is
  // built from the record read after the change.
  EXPECT_EQ(resolved.revision, 2);
  EXPECT_EQ(core::Marshal(*resolved.payload),
            R"({"interaction_id":")" + id + R"(","status":"answered","reply":{"approved":true},"revision":2})");
  store::Interaction answered = Stored(id);
  EXPECT_EQ(answered.status, "answered");
  EXPECT_EQ(answered.reply, R"({"approved":true})");
  // Settled by the waiting request: a restart never hands it on.
  ASSERT_TRUE(answered.handled_at.has_value());
  EXPECT_EQ(*answered.handled_at, kT0.Add(std::chrono::seconds(5)));

  // Replies with the opposite decision, to show that a stored answer cannot be overturned.
  auto again = service_.Reply(core::Context::Background(), id, false);
  ASSERT_FALSE(again);
  EXPECT_TRUE(core::Is(again.error(), ErrNotPending));
  EXPECT_EQ(again.error().Message(), "交互已终结，无法应答");
  auto unknown = service_.Reply(core::Context::Background(), "int-none", false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "交互不存在");
}

TEST_F(InteractionServiceTest, AnUnansweredRequestExpiresAsARefusal) {
  auto pending = Ask(core::Context::Background(), Approval(std::chrono::seconds(2)));
  EXPECT_THAT(timers_.Running(), ElementsAre(std::chrono::seconds(2)));
  const std::string id = Next().resource_id;
  // The clock and the timers are independent: advancing the clock only sets the time stamped on
  // the expiry, and FireAll is what wakes the request.
  clock_.Advance(std::chrono::seconds(2));
  timers_.FireAll();
  auto decided = pending.get();
  ASSERT_TRUE(decided) << decided.error().Message();
  EXPECT_FALSE(*decided);
  store::Interaction expired = Stored(id);
  EXPECT_EQ(expired.status, "expired");
  EXPECT_EQ(expired.expired_at, kT0.Add(std::chrono::seconds(2)));
  // The expiry path does not mark the record handled, unlike a reply or a cancellation.
  EXPECT_FALSE(expired.handled_at.has_value());
  EXPECT_EQ(ts_.log->Records("交互请求超时，按拒绝处理").size(), 1u);
  EXPECT_EQ(ts_.log->Records("交互请求已发起")[0]["timeout"], "2s");

  // The waiter is gone by now, so this refusal comes from the stored status alone.
  auto late = service_.Reply(core::Context::Background(), id, true);
  ASSERT_FALSE(late);
  EXPECT_TRUE(core::Is(late.error(), ErrNotPending));
}

TEST_F(InteractionServiceTest, AnAnswerStoredBeforeTheExpiryWins) {
  auto pending = Ask(core::Context::Background());
  const std::string id = Next().resource_id;
  // Answered in the store, but the waiter never hears of it: the expiry
  // finds the interaction answered and reads the stored decision.
  ASSERT_TRUE(store::Interactions(*ts_).AnswerInteraction(id, R"({"approved":true})", kT0));
  // The expiry is refused as no longer pending, which leads Request into AnsweredResult.
  timers_.FireAll();
  auto decided = pending.get();
  ASSERT_TRUE(decided) << decided.error().Message();
  EXPECT_TRUE(*decided);
  EXPECT_EQ(Stored(id).status, "answered");
}

TEST_F(InteractionServiceTest, TheEndOfTheCallersContextCancelsTheInteraction) {
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  auto pending = Ask(ctx);
  const std::string id = Next().resource_id;
  // No timer is fired in this test, so only the context's signal can end the wait.
  cancel();
  auto decided = pending.get();
  ASSERT_FALSE(decided);
  // The caller gets an error here, whereas CancelSession gives a waiting request a plain false.
  EXPECT_TRUE(core::Is(decided.error(), core::ErrCanceled));
  store::Interaction cancelled = Stored(id);
  EXPECT_EQ(cancelled.status, "cancelled");
  EXPECT_TRUE(cancelled.handled_at.has_value());
  EXPECT_EQ(service_.Waiting(), 0u);
}

TEST_F(InteractionServiceTest, CancelSessionRefusesEveryWaitingRequestOfTheConversation) {
  // With an empty list the call succeeds before it tries to change anything.
  ASSERT_TRUE(service_.CancelSession(core::Context::Background(), "cs-1"));  // nothing pending

  auto first = Ask(core::Context::Background());
  // The first event is read before the second request starts, so each id is known to belong to its
  // request.
  const std::string first_id = Next().resource_id;
  auto second = Ask(core::Context::Background());
  const std::string second_id = Next().resource_id;
  ASSERT_TRUE(service_.CancelSession(core::Context::Background(), "cs-1"));
  for (auto* pending : {&first, &second}) {
    auto decided = pending->get();
    ASSERT_TRUE(decided) << decided.error().Message();
    // A session cancellation reaches the request as a decision without an error, which is why the
    // result is checked for success first.
    EXPECT_FALSE(*decided);
  }
  for (const auto& id : {first_id, second_id}) {
    store::Interaction cancelled = Stored(id);
    EXPECT_EQ(cancelled.status, "cancelled");
    EXPECT_TRUE(cancelled.handled_at.has_value());
  }
  EXPECT_EQ(ts_.log->Records("交互请求已随会话取消").size(), 2u);
  // Nothing is left to hand on after a restart.
  ASSERT_TRUE(service_.RecoverAnsweredInteractions(core::Context::Background()));
  auto queued = store::Interactions(*ts_).ListUnhandledAnsweredInteractions();
  ASSERT_TRUE(queued);
  EXPECT_TRUE(queued->empty());
}

TEST_F(InteractionServiceTest, OnlyTheConversationsOwnerMayReply) {
  auto pending = Ask(core::Context::Background());
  const std::string id = Next().resource_id;
  // Each refused row fails at a different check: no session id, a session that is not the
  // interaction's although the user owns it, the right session with the wrong user, and an id that
  // does not exist.
  struct Case {
    const char* name;
    std::string user, session, interaction;
    bool allowed;
  } cases[] = {
      {"the owner", "u-1", "cs-1", id, true},
      {"no conversation", "u-1", "", id, false},
      {"another conversation", "u-2", "cs-2", id, false},
      {"another owner", "u-2", "cs-1", id, false},
      {"unknown interaction", "u-1", "cs-1", "int-none", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto authorized = service_.AuthorizeReply(core::Context::Background(), c.user, c.session, c.interaction);
    EXPECT_EQ(authorized.has_value(), c.allowed);
    if (!c.allowed && !authorized) {
      EXPECT_TRUE(core::Is(authorized.error(), ErrNotFound));
      EXPECT_EQ(authorized.error().Message(), "交互不存在");
    }
  }
  // Authorizing changes nothing, so the request still waits and has to be answered. The future
  // comes from std::async and would block in its destructor if the request never ended.
  ASSERT_TRUE(service_.Reply(core::Context::Background(), id, false));
  EXPECT_FALSE(*pending.get());
}

// Fails for one interaction id and keeps another for later; records the
// order it was asked in.
class Router final : public AnswerRouter {
 public:
  explicit Router(std::string failing, std::string kept = "") : failing_(std::move(failing)), kept_(std::move(kept)) {}
  core::Status RouteInteractionAnswer(const core::Context&, const store::Interaction& interaction) override {
    // Recorded before the outcome is chosen, so failing and kept interactions appear in the list
    // as well.
    routed.push_back(interaction.id);
    if (interaction.id == failing_) return core::Fail("路由失败");
    // The error is wrapped, so the service has to recognise it through core::Is and not by direct
    // comparison.
    if (interaction.id == kept_) return core::Fail(core::Error::Wrap("稍后继续", ErrAnswerKept));
    return core::Ok();
  }
  std::vector<std::string> routed;

 private:
  std::string failing_;
  std::string kept_;
};

TEST_F(InteractionServiceTest, StartUpHandsOnEveryAnsweredInteractionInAnswerOrder) {
  // The rows are inserted with answer times 20, 10 and 30, so the expected order ia-1, ia-2, ia-3
  // cannot come from the order of insertion.
  for (const auto& [id, answered] : {std::pair{"ia-2", 20}, std::pair{"ia-1", 10}, std::pair{"ia-3", 30}}) {
    // Written with SQL because Request creates only "confirm" records and would block; these are
    // answered "input" questions with no thread waiting.
    store::sqltest::ExecSQL(
        ts_,
        "INSERT INTO interactions (id, project_id, session_id, type, status, created_at, "
        "answered_at, reply) VALUES (?, 'proj-default-u-1', 'cs-1', 'input', 'answered', ?, ?, '{}')",
        {std::string(id), kT0, kT0.Add(std::chrono::seconds(answered))});
  }
  // The failing interaction is second in answer order, so ia-3 being routed shows that the loop
  // goes on after a failure.
  Router router("ia-2");
  service_.SetAnswerRouter(&router);
  auto recovered = service_.RecoverAnsweredInteractions(core::Context::Background());
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().Message(), "路由失败");
  EXPECT_THAT(router.routed, ElementsAre("ia-1", "ia-2", "ia-3"));
  EXPECT_TRUE(Stored("ia-1").handled_at.has_value());
  EXPECT_FALSE(Stored("ia-2").handled_at.has_value());
  // The router's message is kept on the record, while the empty handled_at leaves it queued for
  // another attempt.
  EXPECT_EQ(Stored("ia-2").handling_error, "路由失败");
  EXPECT_TRUE(Stored("ia-3").handled_at.has_value());

  // Without a router a conversation's interaction is simply handled.
  service_.SetAnswerRouter(nullptr);
  // Only ia-2 is still queued. It has no workflow or task, so it is marked handled although
  // nothing routes it.
  ASSERT_TRUE(service_.RecoverAnsweredInteractions(core::Context::Background()));
  EXPECT_TRUE(Stored("ia-2").handled_at.has_value());
}

TEST_F(InteractionServiceTest, AnAnswerTheRouterKeepsStaysQueuedWithoutAnError) {
  for (const auto& [id, answered] : {std::pair{"ia-1", 10}, std::pair{"ia-2", 20}}) {
    store::sqltest::ExecSQL(
        ts_,
        "INSERT INTO interactions (id, project_id, session_id, type, status, created_at, "
        "answered_at, reply) VALUES (?, 'proj-default-u-1', 'cs-1', 'input', 'answered', ?, ?, '{}')",
        {std::string(id), kT0, kT0.Add(std::chrono::seconds(answered))});
  }
  Router router("", "ia-1");
  service_.SetAnswerRouter(&router);

  // Kept is no failure: the routing succeeds and records nothing.
  ASSERT_TRUE(service_.RouteInteractionAnswer(core::Context::Background(), Stored("ia-1")));
  EXPECT_FALSE(Stored("ia-1").handled_at.has_value());
  EXPECT_EQ(Stored("ia-1").handling_error, "");

  ASSERT_TRUE(service_.RecoverAnsweredInteractions(core::Context::Background()));
  // ia-1 appears twice, once from the direct call and once from the recovery, because being kept
  // left it in the queue. Its earlier answer time puts it ahead of ia-2.
  EXPECT_THAT(router.routed, ElementsAre("ia-1", "ia-1", "ia-2"));
  EXPECT_FALSE(Stored("ia-1").handled_at.has_value());
  EXPECT_EQ(Stored("ia-1").handling_error, "");
  EXPECT_TRUE(Stored("ia-2").handled_at.has_value());
  auto queued = store::Interactions(*ts_).ListUnhandledAnsweredInteractions();
  ASSERT_TRUE(queued);
  // ia-2 was accepted and has left the queue, so only the kept answer remains for the next
  // recovery.
  ASSERT_EQ(queued->size(), 1u);
  EXPECT_EQ((*queued)[0].id, "ia-1");
}

}  // namespace
}  // namespace talveron::interaction
