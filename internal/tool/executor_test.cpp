/*
 * Checks the executor mostly against a fake clock, so limits of seconds pass without real waiting.
 * A test registers lambda tools, builds an executor on the fixture's shared registry, clock,
 * limiter and logger, then compares the returned text and the captured log records. Where timing
 * matters, the call runs on a second thread and the test thread steers it: an event shows how far
 * a tool has got, a latch holds the tool inside, and advancing the limiter ends its context. The
 * clock must move only after the call's limit is set, because the limit counts from that moment.
 */
#include "internal/tool/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "internal/tool/error.h"
#include "internal/tool/limiter_testing.h"
#include "internal/tool/result.h"
#include "internal/tool/scope.h"
#include "internal/tool/tool_testing.h"
#include "pkg/core/clock.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"
#include "pkg/log/log.h"

namespace talveron::tool {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Upper bound of every wait in these tests; reached only when a test fails.
constexpr auto kBound = 10s;

// Log sink that keeps the lines in memory. Calls may log from other threads while the test reads,
// so both sides take the mutex.
class CaptureWriter : public log::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // The records with the given message.
  std::vector<core::Json> Records(std::string_view msg) {
    std::lock_guard lock(mu_);
    std::vector<core::Json> out;
    for (const auto& line : lines_) {
      // Each lookup parses the stored lines again; a line that is not valid JSON is skipped, and
      // the matches keep the order in which they were written.
      auto rec = core::Parse(line);
      if (rec && rec->value("msg", "") == msg) out.push_back(*rec);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// What the tools of a test did, in order.
class Events {
 public:
  void Add(std::string e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    cv_.notify_all();
  }
  // Waits until e has happened; false when it does not within the bound.
  bool WaitFor(const std::string& e) {
    std::unique_lock lock(mu_);
    // The predicate searches the whole history, so an event added before the wait began counts too
    // and no wake-up can be missed.
    return cv_.wait_for(lock, kBound, [&] { return std::ranges::find(events_, e) != events_.end(); });
  }
  // Returns a copy taken under the lock, so a tool that is still running can go on adding events
  // while the test compares.
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Waits for the end of ctx; false when it does not come within the bound.
bool WaitEnd(const core::Context& ctx) { return !ctx.SleepFor(kBound); }

// The envelope expected for an overrun, marked retryable. The limit is passed as the text the
// executor prints, such as "30s" or "20ms".
std::string Timeout(std::string_view limit) {
  return ErrorResult("TIMEOUT", "工具执行超过 " + std::string(limit) + " 硬上限", true);
}

// Shared setup for the executor tests. Executors made by one test use the same registry, limiter
// and log, so records and limits add up across them.
class ExecutorTest : public ::testing::Test {
 protected:
  ExecutorTest()
      : limiter_(std::make_shared<FakeCallLimiter>(clock_)), logger_(log::Logger::New(log::Level::kTrace, out_)) {}

  // A default_timeout left at zero makes the executor fall back to 30 s, which is why many
  // expectations below name that limit.
  std::unique_ptr<Executor> NewExecutor(std::vector<std::string> serial = {}, core::Duration default_timeout = {}) {
    return std::make_unique<Executor>(registry_, clock_,
                                      ExecutorOptions{.default_timeout = default_timeout,
                                                      .serial_namespaces = std::move(serial),
                                                      .logger = &logger_,
                                                      .limiter = limiter_});
  }

  // Registers a tool in the shared registry; this also works after an executor has been built on
  // it. A null run gives a tool that answers {"ok":true}. The assertion ends only this helper on
  // failure, not the test that called it.
  void Add(const std::string& name, const std::string& namespace_name, core::Duration timeout, RunFunc run) {
    ASSERT_TRUE(
        registry_->Register(std::make_shared<FuncTool>(TestDefinition(name, namespace_name, timeout), std::move(run)))
            .has_value());
  }

  // Declaration order matters here: members are initialised from top to bottom, limiter_ is built
  // from clock_, and logger_ writes to out_, so each must come after what it uses.
  core::FakeClock clock_;
  std::shared_ptr<FakeCallLimiter> limiter_;
  std::shared_ptr<CaptureWriter> out_ = std::make_shared<CaptureWriter>();
  log::Logger logger_;
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
  core::Context bg_ = core::Context::Background();
};

TEST_F(ExecutorTest, SuccessReturnsTheToolsTextAndLogsTheCall) {
  Add("system.time", "system", 0s, [&](const core::Context&, std::string_view args) -> core::Result<std::string> {
    // Moving the clock inside the tool is what makes the logged duration exactly 1500 ms; it stays
    // far below the 30 s limit.
    clock_.Advance(1500ms);
    return std::string(R"({"ok":true,"data":)") + std::string(args) + "}";
  });
  Add("system.slow", "system", 2s, nullptr);
  auto exec = NewExecutor();
  EXPECT_EQ(exec->DefaultTimeout(), 30s);

  auto got = exec->ExecuteOne(bg_, "system.time", R"({"a":"<"})");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, R"({"ok":true,"data":{"a":"<"}})");  // passed on unchanged
  EXPECT_EQ(exec->ThreadCount(), 0u);                  // the call's thread is joined

  auto start = out_->Records("工具调用开始");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["level"], "INFO");
  EXPECT_EQ(start[0]["tool"], "system.time");
  EXPECT_EQ(start[0]["namespace"], "system");
  EXPECT_EQ(start[0]["timeout"], "30s");
  auto done = out_->Records("工具调用完成");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["tool"], "system.time");
  EXPECT_EQ(done[0]["duration_ms"], 1500);

  // A definition's own limit wins; zero means the default, which an option
  // can set.
  ASSERT_TRUE(exec->ExecuteOne(bg_, "system.slow", "{}").has_value());
  // A second executor on the same limiter, so its 45 s is recorded after the 30 s and 2 s of the
  // first one.
  ASSERT_TRUE(NewExecutor({}, 45s)->ExecuteOne(bg_, "system.time", "{}").has_value());
  EXPECT_THAT(limiter_->Limits(), ElementsAre(30s, 2s, 45s));
}

// Runs one failing tool per kind of failure and compares the envelope, then the log. A deadline
// error counts as a timeout and is logged under another message than the other failures.
TEST_F(ExecutorTest, FailuresBecomeEnvelopes) {
  struct Case {
    std::string name;
    RunFunc run;
    std::string want;
    std::string code;  // of the "工具调用失败" record, empty when none
  };
  std::vector<Case> cases = {
      {"t.coded",
       [](const core::Context&, std::string_view) -> core::Result<std::string> {
         return core::Fail(core::Error::Wrap("机器人调用失败", NewError("ROBOT_BUSY", "机器人 <r1> 忙", true)));
       },
       R"({"ok":false,"error":{"code":"ROBOT_BUSY","message":"机器人 \u003cr1\u003e 忙","retryable":true}})",
       "ROBOT_BUSY"},
      {"t.plain",
       [](const core::Context&, std::string_view) -> core::Result<std::string> {
         return core::Fail("读取地图失败: 磁盘坏了");
       },
       ErrorResult("TOOL_ERROR", "读取地图失败: 磁盘坏了", false), "TOOL_ERROR"},
      {"t.deadline",
       [](const core::Context&, std::string_view) -> core::Result<std::string> {
         // The tool reports a deadline of its own although the fake clock never moves; the answer
         // is still the TIMEOUT envelope with the call's 30 s limit.
         return core::Fail(core::Error::Wrap("请求超时", core::ErrDeadlineExceeded));
       },
       Timeout("30s"), ""},
      {"t.throws",
       [](const core::Context&, std::string_view) -> core::Result<std::string> {
         throw std::runtime_error("boom <x>");
       },
       ErrorResult("TOOL_ERROR", "boom <x>", false), "TOOL_ERROR"},
      {"t.throws_other", [](const core::Context&, std::string_view) -> core::Result<std::string> { throw 42; },
       ErrorResult("TOOL_ERROR", "工具抛出了未知异常", false), "TOOL_ERROR"},
  };
  for (auto& c : cases) Add(c.name, "t", 0s, c.run);
  // The namespace is serial on purpose: if a failing or throwing tool kept it taken, the next case
  // could not start its tool.
  auto exec = NewExecutor({"t"});
  for (const auto& c : cases) {
    auto got = exec->ExecuteOne(bg_, c.name, "{}");
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }

  auto failed = out_->Records("工具调用失败");
  // Five cases but four records, because t.deadline is logged as a timeout. The calls ran one
  // after another, so index 2 is t.throws.
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_EQ(failed[0]["level"], "WARN");
  EXPECT_EQ(failed[0]["tool"], "t.coded");
  EXPECT_EQ(failed[0]["code"], "ROBOT_BUSY");
  EXPECT_EQ(failed[0]["error"], "机器人 <r1> 忙");
  EXPECT_EQ(failed[0]["retryable"], true);
  EXPECT_EQ(failed[1]["error"], "读取地图失败: 磁盘坏了");
  // An error without a code is logged without the retryable field, although its envelope carries
  // retryable as false.
  EXPECT_FALSE(failed[1].contains("retryable"));
  EXPECT_EQ(failed[2]["error"], "boom <x>");
  auto timeouts = out_->Records("工具调用超时");
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_EQ(timeouts[0]["tool"], "t.deadline");
  EXPECT_EQ(timeouts[0]["timeout"], "30s");

  // After the throws the executor goes on serving, the serial namespace too.
  Add("t.fine", "t", 0s, nullptr);
  auto got = exec->ExecuteOne(bg_, "t.fine", "{}");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, R"({"ok":true})");
  EXPECT_EQ(exec->ThreadCount(), 0u);
}

// Nobody cancels the caller's context here; the cancellation comes from the tool alone. It is
// passed on as an error instead of an envelope, with the wrapping text kept in front.
TEST_F(ExecutorTest, CancellationReturnedByTheToolIsAnError) {
  Add("t.cancelled", "t", 0s, [](const core::Context&, std::string_view) -> core::Result<std::string> {
    return core::Fail(core::Error::Wrap("停止", core::ErrCanceled));
  });
  auto got = NewExecutor()->ExecuteOne(bg_, "t.cancelled", "{}");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(core::Is(got.error(), core::ErrCanceled));
  EXPECT_EQ(got.error().Message(), "停止: context canceled");
}

TEST_F(ExecutorTest, PlanningCheck) {
  for (const char* name : {"system.time", "plan.suggest", "robot.get", "robot.run"}) {
    std::string n = name;
    Add(n, n.substr(0, n.find('.')), 0s, nullptr);
  }
  auto exec = NewExecutor();
  // The session defaults to a non-empty id because a scope without one does not count, which would
  // switch the check off.
  auto scoped = [&](std::string run_kind, std::string mode, std::string session = "cs-1") {
    ExecutionScope scope;
    scope.run_kind = std::move(run_kind);
    scope.interaction_mode = std::move(mode);
    scope.session_id = std::move(session);
    scope.project_id = "proj-1";
    scope.workspace_root = "/ws";
    return WithExecutionScope(bg_, std::move(scope));
  };
  auto refused = [](std::string_view name) {
    return ErrorResult("TOOL_ERROR", "Planning Run 不允许调用工具 \"" + std::string(name) + "\"", false);
  };
  const std::string ok = R"({"ok":true})";
  struct Case {
    core::Context ctx;
    std::string name;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {scoped("task_planning", ""), "system.time", ok},
           {scoped("task_planning", ""), "robot.run", refused("robot.run")},
           {scoped("task_planning", ""), "plan.suggest", refused("plan.suggest")},
           {scoped("task_planning", ""), "nowhere.x", refused("nowhere.x")},  // checked before the lookup
           {scoped("conversation", "plan"), "plan.suggest", ok},
           {scoped("conversation", "plan"), "robot.get", ok},
           {scoped("conversation", "plan"), "robot.run", refused("robot.run")},
           {scoped("task_planning", "plan"), "plan.suggest", refused("plan.suggest")},
           {scoped("task_planning", "plan"), "system.time", ok},
           {scoped("conversation", "collaboration"), "robot.run", ok},
           {scoped("task_execution", ""), "robot.run", ok},
           {scoped("task_planning", "plan", ""), "robot.run", ok},  // no session: no scope, no check
           {bg_, "robot.run", ok},
           {bg_, "x", ErrorResult("UNKNOWN_TOOL", "工具 \"x\" 未注册", false)},
           {scoped("conversation", "collaboration"), "x", ErrorResult("UNKNOWN_TOOL", "工具 \"x\" 未注册", false)},
       }) {
    auto got = exec->ExecuteOne(c.ctx, c.name, "{}");
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }

  auto refusals = out_->Records("只读规划工具调用被执行层拒绝");
  // The five refused rows in table order: robot.run, plan.suggest, nowhere.x, robot.run in plan
  // mode, plan.suggest. Index 3 is therefore the first refusal of a conversation.
  ASSERT_EQ(refusals.size(), 5u);
  EXPECT_EQ(refusals[0]["level"], "WARN");
  EXPECT_EQ(refusals[0]["tool"], "robot.run");
  EXPECT_EQ(refusals[0]["run_kind"], "task_planning");
  EXPECT_EQ(refusals[0]["interaction_mode"], "");
  EXPECT_EQ(refusals[3]["tool"], "robot.run");
  EXPECT_EQ(refusals[3]["run_kind"], "conversation");
  EXPECT_EQ(refusals[3]["interaction_mode"], "plan");
  auto unknown = out_->Records("工具未注册");
  ASSERT_EQ(unknown.size(), 2u);
  EXPECT_EQ(unknown[0]["tool"], "x");
}

// A serial tool with a 2 s limit that goes on running after its context
// ends (as a tool that sleeps 5 s does).
TEST_F(ExecutorTest, TimeoutReturnsOnTheLimitAndTheNamespaceWaitsForTheTool) {
  Events events;
  // The tools capture events and this latch by reference. Both are declared before the executor,
  // so they are destroyed after it, and its destructor has by then waited for the tool threads.
  std::latch release_slow(1);
  Add("robot.slow", "robot", 2s, [&](const core::Context& ctx, std::string_view) -> core::Result<std::string> {
    events.Add("slow started");
    if (WaitEnd(ctx)) events.Add("slow saw its context end");
    release_slow.wait();
    events.Add("slow returned");
    return OKResult();
  });
  Add("robot.next", "robot", 2s, [&](const core::Context&, std::string_view) -> core::Result<std::string> {
    events.Add("next started");
    return OKResult(core::Json{{"n", 1}});
  });
  auto exec = NewExecutor({"robot"});

  std::optional<core::Result<std::string>> first;
  // A separate atomic flag, because reading the optional while the call's thread may be writing it
  // would be a data race.
  std::atomic<bool> first_returned{false};
  std::jthread call([&] {
    first = exec->ExecuteOne(bg_, "robot.slow", "{}");
    first_returned = true;
  });
  ASSERT_TRUE(events.WaitFor("slow started"));
  // Neither the tool nor its context has ended before 2 s, so the call
  // cannot have returned.
  limiter_->Advance(1999ms);
  EXPECT_FALSE(first_returned.load());
  // 1999 ms plus 1 ms reaches the 2 s limit exactly. The tool is still held by the latch, so the
  // join below can only succeed if the call returns without waiting for it.
  limiter_->Advance(1ms);
  call.join();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, R"({"ok":false,"error":{"code":"TIMEOUT","message":"工具执行超过 2s 硬上限","retryable":true}})");
  auto timeouts = out_->Records("工具调用超时");
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_EQ(timeouts[0]["level"], "WARN");
  EXPECT_EQ(timeouts[0]["tool"], "robot.slow");
  EXPECT_EQ(timeouts[0]["timeout"], "2s");

  // The tool sees its context end and is still running.
  ASSERT_TRUE(events.WaitFor("slow saw its context end"));
  EXPECT_EQ(exec->ThreadCount(), 1u);

  // A call of the same namespace cannot start its tool while the slow one
  // runs: it waits for the namespace until its own limit passes.
  std::optional<core::Result<std::string>> second;
  call = std::jthread([&] { second = exec->ExecuteOne(bg_, "robot.next", "{}"); });
  // The second call's limit must be set before the clock moves. It then runs from 2 s to 4 s; if
  // the clock moved first, the limit would end later and the join would hang.
  ASSERT_TRUE(limiter_->WaitForLimits(2));
  limiter_->Advance(2s);
  call.join();
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(**second, Timeout("2s"));

  // Once the slow tool has returned, the next call runs.
  release_slow.count_down();
  // The clock stands still from here on, so this call can wait for the slow tool to leave the
  // namespace without reaching its own limit.
  auto third = exec->ExecuteOne(bg_, "robot.next", "{}");
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third, R"({"ok":true,"data":{"n":1}})");
  // "next started" appears once, after "slow returned": the second call timed out without ever
  // running its tool.
  EXPECT_THAT(events.All(), ElementsAre("slow started", "slow saw its context end", "slow returned", "next started"));
}

// Two calls of one serial namespace with 1 s limits; the first tool takes
// 0.8 s, so the second starts with 0.2 s of its limit left.
TEST_F(ExecutorTest, WaitingForASerialNamespaceCountsAgainstTheLimit) {
  Events events;
  std::latch release_a(1);
  Add("robot.a", "robot", 1s, [&](const core::Context&, std::string_view) -> core::Result<std::string> {
    events.Add("a started");
    release_a.wait();
    return OKResult(core::Json("a"));
  });
  Add("robot.b", "robot", 1s, [&](const core::Context& ctx, std::string_view) -> core::Result<std::string> {
    events.Add("b started");
    if (!WaitEnd(ctx)) return core::Fail("b's limit never passed");
    events.Add("b saw its context end");
    return core::Fail(*ctx.Err());
  });
  auto exec = NewExecutor({"robot"});

  std::optional<core::Result<std::string>> a, b;
  std::jthread call_a([&] { a = exec->ExecuteOne(bg_, "robot.a", "{}"); });
  ASSERT_TRUE(events.WaitFor("a started"));
  std::jthread call_b([&] { b = exec->ExecuteOne(bg_, "robot.b", "{}"); });
  // Both limits are now set at time zero, b's while it still waits for the namespace, so both
  // would end at 1 s.
  ASSERT_TRUE(limiter_->WaitForLimits(2));
  limiter_->Advance(800ms);
  release_a.count_down();
  call_a.join();
  ASSERT_TRUE(a.has_value() && a->has_value());
  EXPECT_EQ(**a, R"({"ok":true,"data":"a"})");

  ASSERT_TRUE(events.WaitFor("b started"));
  // 800 ms plus 200 ms makes 1 s, the end of b's limit. If the limit counted only from the start
  // of b's tool, it would end at 1.8 s and the context would still be open.
  limiter_->Advance(200ms);
  call_b.join();
  ASSERT_TRUE(b.has_value() && b->has_value()) << (b && !b->has_value() ? b->error().Message() : "");
  EXPECT_EQ(**b, Timeout("1s"));
  // The call returns on its limit without waiting for the tool, so the tool's last event may come
  // later and has to be awaited before the list is compared.
  ASSERT_TRUE(events.WaitFor("b saw its context end"));
  EXPECT_THAT(events.All(), ElementsAre("a started", "b started", "b saw its context end"));
}

// Cancels the caller while a tool runs, once with a tool that stops and once with one that ignores
// its context. Both calls must return the cancellation as an error, not as an envelope.
TEST_F(ExecutorTest, CancellingTheCallerReturnsItsError) {
  Events events;
  std::latch release(1);
  Add("t.obeys", "t", 0s, [&](const core::Context& ctx, std::string_view) -> core::Result<std::string> {
    events.Add("obeys started");
    if (!WaitEnd(ctx)) return OKResult();
    return core::Fail(*ctx.Err());
  });
  Add("t.ignores", "t", 0s, [&](const core::Context&, std::string_view) -> core::Result<std::string> {
    events.Add("ignores started");
    release.wait();
    return OKResult();
  });
  auto exec = NewExecutor();
  for (std::string name : {"obeys", "ignores"}) {
    auto [ctx, cancel] = core::Context::WithCancel(bg_);
    std::optional<core::Result<std::string>> got;
    std::jthread call([&, ctx = ctx] { got = exec->ExecuteOne(ctx, "t." + name, "{}"); });
    ASSERT_TRUE(events.WaitFor(name + " started"));
    cancel();
    call.join();
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value()) << name << ": " << **got;
    EXPECT_EQ(got->error().Message(), "context canceled") << name;
    EXPECT_TRUE(core::Is(got->error(), core::ErrCanceled));
  }
  // Lets the ignoring tool finish; the executor's destructor waits for its thread and would
  // otherwise block at the end of the test.
  release.count_down();
  EXPECT_TRUE(out_->Records("工具调用超时").empty());
}

TEST_F(ExecutorTest, ExecuteReturnsResultsInCallOrder) {
  Events events;
  // Builds a tool that waits for one event, records its own and returns a fixed result. Chaining
  // them forces the finishing order c, b, a, the reverse of the call order. It also needs the
  // calls to overlap: run one by one, a would wait in vain for b and fail.
  auto after = [&](std::string wait_for, std::string self, core::Result<std::string> result) -> RunFunc {
    return [&events, wait_for, self, result](const core::Context&, std::string_view) -> core::Result<std::string> {
      if (!wait_for.empty() && !events.WaitFor(wait_for)) return core::Fail(wait_for + " never happened");
      events.Add(self);
      return result;
    };
  };
  // c finishes first, then b, then a.
  Add("t.a", "t", 0s, after("b done", "a done", OKResult(core::Json("a")).value()));
  // ExecuteOne hands this cancellation back as an error; Execute has no error to return per call,
  // so it becomes a TOOL_ERROR envelope.
  Add("t.b", "t", 0s, after("c done", "b done", core::Fail(core::ErrCanceled)));
  Add("t.c", "t", 0s, after("", "c done", OKResult(core::Json("c")).value()));
  auto exec = NewExecutor();

  auto results = exec->Execute(bg_, {{"t.a", "{}"}, {"t.b", "{}"}, {"t.c", "{}"}});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].name, "t.a");
  EXPECT_EQ(results[0].output, R"({"ok":true,"data":"a"})");
  EXPECT_EQ(results[1].name, "t.b");
  EXPECT_EQ(results[1].output, ErrorResult("TOOL_ERROR", "context canceled", false));
  EXPECT_EQ(results[2].name, "t.c");
  EXPECT_EQ(results[2].output, R"({"ok":true,"data":"c"})");
  EXPECT_THAT(events.All(), ElementsAre("c done", "b done", "a done"));
  EXPECT_TRUE(exec->Execute(bg_, {}).empty());
}

TEST_F(ExecutorTest, ExecuteRunsASerialNamespaceOneAtATime) {
  std::atomic<int> inside{0}, most{0};
  Add("s.work", "s", 0s, [&](const core::Context&, std::string_view args) -> core::Result<std::string> {
    int now = ++inside;
    most = std::max(most.load(), now);
    // Gives another call the chance to enter while this one is counted as inside, so that an
    // overlap would raise the maximum above 1.
    std::this_thread::yield();
    --inside;
    return OKResult(core::RawJSON(args));
  });
  auto exec = NewExecutor({"s"});
  auto results = exec->Execute(bg_, {{"s.work", "1"}, {"s.work", "2"}, {"s.work", "3"}, {"s.work", "4"}});
  ASSERT_EQ(results.size(), 4u);
  for (size_t i = 0; i < results.size(); ++i) {
    // Each tool echoes its argument as data, so position 0 must hold 1 and position 3 must hold 4,
    // in whatever order the calls got the namespace.
    EXPECT_EQ(results[i].output, R"({"ok":true,"data":)" + std::to_string(i + 1) + "}");
  }
  EXPECT_EQ(most.load(), 1);
}

TEST_F(ExecutorTest, DestructionWaitsForAToolStillRunningAfterItsLimit) {
  Events events;
  std::latch release(1);
  Add("t.stuck", "t", 1s, [&](const core::Context&, std::string_view) -> core::Result<std::string> {
    events.Add("stuck started");
    release.wait();
    events.Add("stuck returned");
    return OKResult();
  });
  auto exec = NewExecutor();
  std::optional<core::Result<std::string>> got;
  std::jthread call([&] { got = exec->ExecuteOne(bg_, "t.stuck", "{}"); });
  ASSERT_TRUE(events.WaitFor("stuck started"));
  limiter_->Advance(1s);
  call.join();
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, Timeout("1s"));
  EXPECT_EQ(exec->ThreadCount(), 1u);

  // Destruction blocks until the stuck tool returns, so it runs on its own thread while this one
  // opens the latch. The event is added after the reset, which places it behind "stuck returned".
  std::jthread destroy([&] {
    exec.reset();
    events.Add("executor destroyed");
  });
  release.count_down();
  destroy.join();
  EXPECT_THAT(events.All(), ElementsAre("stuck started", "stuck returned", "executor destroyed"));
}

// The executor's own limiter runs on the system clock; a short limit shows
// the wiring.
TEST(ExecutorSystemClockTest, LimitEndsTheToolsContext) {
  auto registry = std::make_shared<Registry>();
  Events events;
  ASSERT_TRUE(registry
                  ->Register(std::make_shared<FuncTool>(
                      TestDefinition("t.wait", "t", 20ms),
                      [&](const core::Context& ctx, std::string_view) -> core::Result<std::string> {
                        if (!WaitEnd(ctx)) return OKResult();
                        events.Add(ctx.Err()->Message());
                        return core::Fail(*ctx.Err());
                      }))
                  .has_value());
  // No options are given, so the executor takes the system limiter and the 20 ms pass in real
  // time.
  Executor exec(registry, core::SystemClock());
  auto got = exec.ExecuteOne(core::Context::Background(), "t.wait", "{}");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, Timeout("20ms"));
  EXPECT_TRUE(events.WaitFor("context deadline exceeded"));
}

}  // namespace
}  // namespace talveron::tool
