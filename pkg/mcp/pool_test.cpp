/*
 * Drives a pool against server processes started for the test, which share one state directory
 * with the fixture. Marker files placed there (fail, hang) change how the next start behaves, the
 * file of starts tells how many processes were launched, and tool modes kill a server or report
 * its pids. Tests then compare client pointers, start counts, log records and error texts. The
 * pool's circuit window runs on a fake clock moved by Advance, while context timeouts and waits
 * for processes take real time.
 */
#include "pkg/mcp/pool.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "pkg/core/clock_testing.h"
#include "pkg/core/env.h"
#include "pkg/core/json.h"
#include "pkg/log/log.h"
#include "pkg/mcp/errors.h"
#include "pkg/mcp/mcp_testing.h"

namespace talveron::mcp {
namespace {

using namespace std::chrono_literals;

// Sets TZ for the test and puts the old value back.
class ScopedTimeZone {
 public:
  // old_ is read in the initializer, before the body overwrites TZ. tzset makes the C library
  // reread the variable, which localtime_r need not do by itself.
  explicit ScopedTimeZone(const char* tz) : old_(core::env::Lookup("TZ")) {
    EXPECT_TRUE(core::env::Set("TZ", tz).has_value());
    tzset();
  }
  ~ScopedTimeZone() {
    // Only this test's own setting is undone; nothing to report on failure.
    (void)(old_ ? core::env::Set("TZ", *old_) : core::env::Unset("TZ"));
    tzset();
  }

 private:
  // Empty when TZ was not set at all; the destructor then removes the variable instead of setting
  // it.
  std::optional<std::string> old_;
};

class PoolTest : public ::testing::Test {
 protected:
  std::unique_ptr<Pool> MakePool(PoolOptions options = {}) {
    // Overwrites any close_grace in the options passed in, so every pool of this fixture closes
    // with the same short grace.
    options.connect.close_grace = 200ms;
    // The pool works with the fixture's own clock and logger, so it must go before they do. Tests
    // keep it in a local variable, which ends before the fixture is destroyed.
    return std::make_unique<Pool>(clock_, &logger_, options);
  }

  ServerConfig Config(std::vector<std::string> args = {}) {
    // Goes in front of the test's own arguments. Every configuration built here points at the same
    // directory, so markers and start counts span all servers of one test.
    args.insert(args.begin(), {"--state-dir", state_.Path()});
    return mcptest::StdioServer("s", std::move(args));
  }

  int Starts() const { return state_.CountLines("starts"); }

  // The log records with this message.
  std::vector<core::Json> Records(std::string_view msg) const {
    std::vector<core::Json> out;
    for (const std::string& line : logs_->Lines()) {
      // Lines that are not JSON are skipped. A record without msg yields null here, which equals
      // no message.
      auto record = core::Parse(line);
      if (record && (*record)["msg"] == msg) out.push_back(*record);
    }
    return out;
  }

  core::FakeClock clock_;
  // Must stay declared before logger_, whose initializer uses it.
  std::shared_ptr<mcptest::LogCapture> logs_ = std::make_shared<mcptest::LogCapture>();
  log::Logger logger_ = log::Logger::New(log::Level::kInfo, logs_);
  mcptest::TempDir state_;
};

TEST_F(PoolTest, RefusesInvalidConfigurations) {
  auto pool = MakePool();
  struct Case {
    ServerConfig config;
    std::string error;
  };
  // The first case has a command and lacks only the name; the second shows that transport names
  // are matched with their case, so "HTTP" is refused.
  const Case cases[] = {
      {{.transport = "stdio", .command = "x"}, "MCP server 配置缺少 name"},
      {{.name = "s", .transport = "HTTP", .endpoint = "http://x"},
       "MCP server \"s\" 传输类型 \"HTTP\" 不支持（仅 http|stdio）"},
      {{.name = "s", .transport = "stdio"}, "MCP server \"s\" 使用 stdio 传输但缺少 command"},
  };
  for (const Case& c : cases) {
    auto client = pool->Get(core::Context::Background(), c.config);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().Message(), c.error);
  }
}

TEST_F(PoolTest, AHealthyClientIsShared) {
  auto pool = MakePool();
  auto first = pool->Get(core::Context::Background(), Config());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto second = pool->Get(core::Context::Background(), Config());
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(Starts(), 1);
}

TEST_F(PoolTest, CallersArrivingTogetherShareOneConnection) {
  auto pool = MakePool();
  constexpr int kCallers = 4;
  // Each thread writes only its own element and the joins come before the first read, so no lock
  // is needed. A failed Get leaves a null pointer, which the main thread then reports.
  std::vector<std::shared_ptr<Client>> got(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      auto client = pool->Get(core::Context::Background(), Config());
      if (client) got[i] = *client;
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& client : got) {
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client, got[0]);
    EXPECT_FALSE(client->Broken());
  }
  EXPECT_EQ(Starts(), 1);
}

TEST_F(PoolTest, AFailedFirstConnectionIsTriedAgainAtOnce) {
  auto pool = MakePool();
  // With this marker each start ends before the connection is made. The count must follow the
  // attempt, 1 then 2: had the first failure opened a circuit, the second Get would start nothing
  // and the count would stay at 1.
  state_.Touch("fail");
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto client = pool->Get(core::Context::Background(), Config());
    ASSERT_FALSE(client.has_value());
    EXPECT_TRUE(client.error().Message().starts_with("连接 MCP server \"s\" 失败: MCP 连接已关闭"))
        << client.error().Message();
    // This error is kept for a failed replacement and for an open circuit; a first connection that
    // fails carries only its own cause.
    EXPECT_FALSE(client.error().Is(ErrServerUnavailable));
    EXPECT_EQ(Starts(), attempt);
  }
  // The same rule over HTTP, where no start can be counted; the error text and the empty log show
  // it instead. The expected prefix stops before the port, which is chosen at run time.
  ServerConfig unreachable{.name = "s",
                           .transport = "http",
                           .endpoint = "http://127.0.0.1:" + std::to_string(mcptest::ClosedPort()) + "/mcp"};
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto client = pool->Get(core::Context::Background(), unreachable);
    ASSERT_FALSE(client.has_value());
    EXPECT_TRUE(client.error().Message().starts_with("连接 MCP server \"s\" 失败: MCP 请求 POST \"http://127.0.0.1:"))
        << client.error().Message();
  }
  EXPECT_TRUE(Records("MCP server 重建失败，进入短路").empty());
}

TEST_F(PoolTest, AKilledServerOpensTheCircuitUntilItsTimeHasPassed) {
  // POSIX reverses the sign: CST-8 lies eight hours east of UTC, so midnight UTC reads as
  // 08:00+08:00 in the messages below.
  ScopedTimeZone tz("CST-8");
  auto pool = MakePool();
  auto client = pool->Get(core::Context::Background(), Config());
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  // Set before the kill, so it touches only the replacement; the first server is already running.
  state_.Touch("fail");
  ASSERT_FALSE((*client)->CallTool(core::Context::Background(), "t", R"({"mode":"kill"})").has_value());
  ASSERT_TRUE((*client)->Broken());

  // The broken client is replaced; the new start fails and opens the circuit.
  auto rebuilt = pool->Get(core::Context::Background(), Config());
  ASSERT_FALSE(rebuilt.has_value());
  EXPECT_TRUE(rebuilt.error().Is(ErrServerUnavailable));
  EXPECT_TRUE(rebuilt.error().Message().starts_with(
      "MCP server \"s\" 连接重建失败: MCP_SERVER_UNAVAILABLE: 连接 MCP server \"s\" 失败: MCP 连接已关闭"))
      << rebuilt.error().Message();
  // One start for the original and one for the failed replacement.
  EXPECT_EQ(Starts(), 2);
  auto warnings = Records("MCP server 重建失败，进入短路");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["level"], "WARN");
  EXPECT_EQ(warnings[0]["server"], "s");
  // The window behind the times below: 00:00 UTC plus 15 minutes is 08:15 local time.
  EXPECT_EQ(warnings[0]["circuit_open"], "15m0s");
  EXPECT_TRUE(warnings[0]["error"].get<std::string>().starts_with("连接 MCP server \"s\" 失败: "));

  // Within the window: at once, with no process started. The clock stands
  // at 2026-01-01T00:00:00Z, shown in the local zone (UTC+8).
  const std::string open = "MCP server \"s\" 短路中（2026-01-01T08:15:00+08:00 后半开试连）: MCP_SERVER_UNAVAILABLE";
  // The steps add up to 0, 10 and 14 minutes after the failure. The message stays the same each
  // time, so a refused call does not push the end of the window back.
  for (auto step : {0min, 10min, 4min}) {
    clock_.Advance(step);
    auto refused = pool->Get(core::Context::Background(), Config());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), open);
    EXPECT_TRUE(refused.error().Is(ErrServerUnavailable));
  }
  // Now at 14:59, the last second in which a call is refused without a start.
  clock_.Advance(59s);
  ASSERT_FALSE(pool->Get(core::Context::Background(), Config()).has_value());
  EXPECT_EQ(Starts(), 2);

  // Half open: one attempt, which fails and opens the circuit again.
  clock_.Advance(1s);
  // At exactly 15:00 the attempt is allowed, so the end of the window is not part of it.
  auto half_open = pool->Get(core::Context::Background(), Config());
  ASSERT_FALSE(half_open.has_value());
  EXPECT_TRUE(half_open.error().Message().starts_with("MCP server \"s\" 连接重建失败: MCP_SERVER_UNAVAILABLE: "));
  EXPECT_EQ(Starts(), 3);
  auto reopened = pool->Get(core::Context::Background(), Config());
  ASSERT_FALSE(reopened.has_value());
  // The new window counts from the failed attempt: 08:15 plus 15 minutes is 08:30.
  EXPECT_EQ(reopened.error().Message(),
            "MCP server \"s\" 短路中（2026-01-01T08:30:00+08:00 后半开试连）: MCP_SERVER_UNAVAILABLE");
  EXPECT_EQ(Starts(), 3);

  // Once the server can start again, the next attempt pools a new client.
  state_.Remove("fail");
  // From 00:15 to 00:30 UTC, the end of the second window.
  clock_.Advance(15min);
  auto back = pool->Get(core::Context::Background(), Config());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // client still owns the old object, so its address cannot have been reused and a different
  // pointer proves a new client.
  EXPECT_NE(back->get(), client->get());
  // The original, the failed replacement, the failed half-open attempt and this one.
  EXPECT_EQ(Starts(), 4);
  EXPECT_EQ(Records("MCP server 连接已重建").size(), 1u);
}

TEST_F(PoolTest, AnEndedCallerNeverOpensACircuit) {
  auto pool = MakePool();
  auto client = pool->Get(core::Context::Background(), Config());
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  ASSERT_FALSE((*client)->CallTool(core::Context::Background(), "t", R"({"mode":"kill"})").has_value());

  // Ended before the call.
  auto [cancelled, cancel] = core::Context::WithCancel(core::Context::Background());
  cancel();
  auto early = pool->Get(cancelled, Config());
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(early.error().Is(core::ErrCanceled));
  // The broken client was due for replacement, yet an ended context returns before any process is
  // started.
  EXPECT_EQ(Starts(), 1);

  // Ended while the replacement connects: the new server never answers.
  state_.Touch("hang");
  auto [limited, stop] = core::Context::WithTimeout(core::Context::Background(), 300ms);
  auto late = pool->Get(limited, Config());
  // Called only after Get has returned. Cancelled earlier, the context would report ErrCanceled
  // and not the deadline checked below.
  stop();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(core::ErrDeadlineExceeded)) << late.error().Message();
  EXPECT_FALSE(late.error().Is(ErrServerUnavailable));
  EXPECT_TRUE(Records("MCP server 重建失败，进入短路").empty());

  // No circuit: the next caller connects at once.
  state_.Remove("hang");
  // The fake clock has not moved in this test, so a circuit opened by either ended caller would
  // still refuse this call.
  auto next = pool->Get(core::Context::Background(), Config());
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_TRUE(Records("MCP server 连接已重建").size() == 1u);
}

TEST_F(PoolTest, EnvironmentOrderSharesAChildArgumentOrderDoesNot) {
  auto pool = MakePool();
  ServerConfig env_ab = Config();
  env_ab.env = {"A=1", "B=2"};
  ServerConfig env_ba = Config();
  // The same two settings in the other order must lead to the same pooled client.
  env_ba.env = {"B=2", "A=1"};
  auto a = pool->Get(core::Context::Background(), env_ab);
  auto b = pool->Get(core::Context::Background(), env_ba);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(Starts(), 1);

  auto xy = pool->Get(core::Context::Background(), Config({"--tag", "x", "--tag", "y"}));
  auto yx = pool->Get(core::Context::Background(), Config({"--tag", "y", "--tag", "x"}));
  ASSERT_TRUE(xy.has_value() && yx.has_value());
  EXPECT_NE(xy->get(), yx->get());
  // One start for both environments and one for each argument order.
  EXPECT_EQ(Starts(), 3);
}

TEST_F(PoolTest, CloseLeavesNoChildProcess) {
  auto pool = MakePool();
  std::vector<pid_t> pids;
  std::vector<std::shared_ptr<Client>> clients;
  // The last one stays after the end of its input and is killed.
  for (std::vector<std::string> args : {std::vector<std::string>{"--tag", "one"}, {"--tag", "two"}, {"--ignore-eof"}}) {
    // Each server also starts a process of its own, so the three servers give six pids, and Close
    // has to end the grandchildren as well.
    args.push_back("--grandchild");
    auto client = pool->Get(core::Context::Background(), Config(args));
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    auto text = (*client)->CallTool(core::Context::Background(), "t", R"({"mode":"pids"})");
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    auto ids = core::Parse(*text);
    ASSERT_TRUE(ids.has_value());
    pids.push_back((*ids)["pid"].get<pid_t>());
    pids.push_back((*ids)["grandchild"].get<pid_t>());
    // Kept so that the processes end through Close while callers still hold their clients, not
    // because a last reference went away.
    clients.push_back(*client);
  }
  pool->Close();
  for (pid_t pid : pids) EXPECT_TRUE(mcptest::WaitGone(pid)) << pid;
  // Clients handed out earlier are closed with the pool.
  for (const auto& client : clients) {
    EXPECT_FALSE(client->CallTool(core::Context::Background(), "alpha", "").has_value());
  }
  // The pool still works after Close, starting afresh.
  auto again = pool->Get(core::Context::Background(), Config());
  EXPECT_TRUE(again.has_value());
}

TEST_F(PoolTest, ReleaseClosesOnlyThatConfigurationsClient) {
  auto pool = MakePool();
  auto pid_of = [](Client& client) {
    auto text = client.CallTool(core::Context::Background(), "t", R"({"mode":"pids"})");
    EXPECT_TRUE(text.has_value()) << text.error().Message();
    // A failed call parses as an empty object, so the result is pid 0 and the failure shows
    // through the expectation above instead of an exception.
    auto ids = core::Parse(text.value_or("{}"));
    return ids && ids->contains("pid") ? (*ids)["pid"].get<pid_t>() : pid_t{0};
  };
  const ServerConfig one = Config({"--tag", "one"});
  const ServerConfig two = Config({"--tag", "two"});
  auto first = pool->Get(core::Context::Background(), one);
  auto other = pool->Get(core::Context::Background(), two);
  ASSERT_TRUE(first.has_value() && other.has_value());
  // Must be asked now; once released, the client no longer answers.
  const pid_t first_pid = pid_of(**first);

  pool->Release(one);
  EXPECT_TRUE(mcptest::WaitGone(first_pid));
  EXPECT_FALSE((*first)->CallTool(core::Context::Background(), "alpha", "").has_value());
  EXPECT_TRUE((*other)->CallTool(core::Context::Background(), "alpha", "").has_value());
  pool->Release(one);  // already gone: nothing happens

  auto again = pool->Get(core::Context::Background(), one);
  ASSERT_TRUE(again.has_value());
  // first is still held, so equal addresses cannot arise from reuse.
  EXPECT_NE(again->get(), first->get());
  EXPECT_NE(pid_of(**again), first_pid);
  // one, two, and one again; neither Release nor the calls on the clients started a process.
  EXPECT_EQ(Starts(), 3);
}

}  // namespace
}  // namespace talveron::mcp
