/*
 * Runs blocking requests on their own threads while the test thread plays the server and the stop.
 * A recording reporter tells the test when a request has been sent, and the test then replies,
 * cancels or ends the context and checks the outcome the asking thread got. The count of waiters
 * and a late reply show that no way out leaves an entry behind.
 */
#include "internal/pilot/runtime/agent_gateway.h"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/core/json.h"

namespace talveron::pilot::runtime {
namespace {

records::AgentRequest Ask(std::string execution, std::string key) {
  records::AgentRequest request;
  request.execution_id = std::move(execution);
  request.decision_key = std::move(key);
  request.skill_name = "pick";
  return request;
}

records::AgentReply Reply(std::string execution, std::string key) {
  records::AgentReply reply;
  reply.execution_id = std::move(execution);
  reply.decision_key = std::move(key);
  reply.payload = core::Json{{"choice", "left"}};
  return reply;
}

// Records what was sent; wakes a test waiting for a send.
class Sent {
 public:
  AgentRequestReporter Reporter() {
    return [this](const records::AgentRequest& request) -> core::Status {
      // The reporter runs on the asking thread while the test thread waits in AwaitCount, so both
      // go through this mutex.
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      cv_.notify_all();
      return core::Ok();
    };
  }
  // The gateway enters the waiter before it calls the reporter, so once n sends are counted those
  // requests can be resolved or cancelled, even if their threads do not sleep yet. The predicate
  // also covers sends made before this call.
  void AwaitCount(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return requests_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<records::AgentRequest> requests_;
};

TEST(RemoteAgentGatewayTest, ReplyReachesItsWaiterAndSecondRequestIsRefused) {
  RemoteAgentGateway gateway;
  Sent sent;
  gateway.SetReporter(sent.Reporter());
  auto first =
      std::async(std::launch::async, [&] { return gateway.Request(core::Context::Background(), Ask("ex", "k")); });
  sent.AwaitCount(1);

  // Runs on the test thread itself: the pair already waits, so the call is refused at once and
  // does not block.
  auto second = gateway.Request(core::Context::Background(), Ask("ex", "k"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "AgentRequest 已经在等待回复");

  // Stage and revision are not compared here.
  auto reply = Reply("ex", "k");
  reply.stage = "other";
  reply.decision_revision = 9;
  ASSERT_TRUE(gateway.Resolve(reply));
  auto got = first.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->payload["choice"], "left");
  // The gateway hands the reply over as it came; comparing the stage with the request is left to
  // the caller.
  EXPECT_EQ(got->stage, "other");
  EXPECT_EQ(gateway.Waiting(), 0U);

  // A second reply finds no waiter.
  auto again = gateway.Resolve(reply);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "没有匹配的 AgentRequest");
}

TEST(RemoteAgentGatewayTest, CancelTouchesOnlyItsExecution) {
  RemoteAgentGateway gateway;
  Sent sent;
  gateway.SetReporter(sent.Reporter());
  auto ex =
      std::async(std::launch::async, [&] { return gateway.Request(core::Context::Background(), Ask("ex", "k")); });
  // "ex2" begins with "ex", so a cancellation that compared bare ids as prefixes would end this
  // request too.
  auto ex2 =
      std::async(std::launch::async, [&] { return gateway.Request(core::Context::Background(), Ask("ex2", "k")); });
  sent.AwaitCount(2);

  gateway.CancelExecution("ex");
  auto cancelled = ex.get();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrAgentRequestCancelled));
  EXPECT_EQ(cancelled.error().Message(), "AgentRequest 因 Robot Execution 停止而取消");
  // The one left is the request of "ex2", which the reply below still reaches.
  EXPECT_EQ(gateway.Waiting(), 1U);

  ASSERT_TRUE(gateway.Resolve(Reply("ex2", "k")));
  EXPECT_TRUE(ex2.get());
}

TEST(RemoteAgentGatewayTest, FailuresLeaveNoWaiter) {
  RemoteAgentGateway gateway;
  // No reporter.
  auto unset = gateway.Request(core::Context::Background(), Ask("ex", "k"));
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().Message(), "AgentRequest 上报未装配");
  EXPECT_EQ(gateway.Waiting(), 0U);

  // The link is down.
  gateway.SetReporter([](const records::AgentRequest&) -> core::Status { return core::Fail("Pilot 尚未连接 Server"); });
  auto down = gateway.Request(core::Context::Background(), Ask("ex", "k"));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(), "Pilot 尚未连接 Server");
  // The failed send took its waiter out again, so a reply for the pair has nowhere to go.
  EXPECT_FALSE(gateway.Resolve(Reply("ex", "k")));

  // An ended context sends nothing.
  int sends = 0;
  gateway.SetReporter([&](const records::AgentRequest&) -> core::Status {
    ++sends;
    return core::Ok();
  });
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // Cancelled before the request is made, so the gateway has to notice it before calling the
  // reporter, which would count a send.
  cancel();
  auto ended = gateway.Request(ctx, Ask("ex", "k"));
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(core::ErrCanceled));
  EXPECT_EQ(sends, 0);
  EXPECT_EQ(gateway.Waiting(), 0U);
}

TEST(RemoteAgentGatewayTest, ContextEndWakesTheWaiter) {
  RemoteAgentGateway gateway;
  Sent sent;
  gateway.SetReporter(sent.Reporter());
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // The task captures its own copy of the context, while the test keeps the cancel function.
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return gateway.Request(c, Ask("ex", "k")); });
  sent.AwaitCount(1);
  // No reply is ever sent here, so only the end of the context can let the request return.
  cancel();
  auto got = waiting.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(core::ErrCanceled));
  EXPECT_EQ(gateway.Waiting(), 0U);
  EXPECT_FALSE(gateway.Resolve(Reply("ex", "k")));
}

}  // namespace
}  // namespace talveron::pilot::runtime
