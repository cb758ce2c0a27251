/*
 * Tests the syncer with a real registry, a client pool and child server processes, while sync
 * intervals run on a fake clock. A test changes the server's tools or state, moves the clock or
 * sends a notice, and waits for the next sync to finish. AwaitWaits is the usual meeting point: an
 * item begins a wait only after its sync is over, so the catalog and the log can then be checked
 * without a race.
 */
#include "internal/mcpregistry/syncer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/mcpregistry/registry.h"
#include "internal/mcpregistry/registry_testing.h"
#include "internal/mcpregistry/sync_timers_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/mcp/pool.h"

namespace talveron::mcpregistry {
namespace {

using core::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogWatch;
using ::testing::StartsWith;
using testing::ToolsServer;
using namespace std::chrono_literals;

constexpr std::string_view kChanged = "MCP server 目录对账有变化";
constexpr std::string_view kItemStarted = "MCP server 同步项已启动";

// Tool b leaves out its description and schema on purpose; the first test checks what the catalog
// fills in for them.
Json AB() {
  return Json::array(
      {Json{{"name", "a"}, {"description", "tool a"}, {"inputSchema", {{"type", "object"}}}}, Json{{"name", "b"}}});
}

class SyncerTest : public ::testing::Test {
 protected:
  SyncerTest() {
    mcp::PoolOptions pool_options;
    pool_options.connect.close_grace = 200ms;
    pool_ = std::make_unique<mcp::Pool>(clock_, &logger_, pool_options);
    registry_ = std::make_unique<Registry>(*pool_, &logger_, clock_);
  }
  ~SyncerTest() override {
    // files_ is declared last and so destroyed first; stopping here ends the item threads while
    // the server's directory object still exists.
    if (syncer_) syncer_->Stop();
  }

  Syncer& Sync(SyncerOptions options = {}) {
    options.timers = &timers_;
    // A second call in one test builds the new syncer first, then destroys the old one, whose
    // destructor stops it.
    syncer_ = std::make_unique<Syncer>(*registry_, &logger_, options);
    return *syncer_;
  }

  // Calls a tool of the "files" server and returns its parsed result, or JSON null if the text
  // does not parse. A server that is down shows up as an "error" object in that result, not as a
  // failed call.
  Json Call(std::string_view tool, std::string_view args) {
    auto text = registry_->CallTool(core::Context::Background(), "files", tool, args);
    EXPECT_TRUE(text.has_value()) << text.error().Message();
    return core::Parse(text.value_or("null")).value_or(Json());
  }

  pid_t ChildPid() {
    // The "data" field is itself a string of JSON, hence the second parse. A reply without a pid
    // gives 0, which callers must rule out before comparing processes.
    auto ids = core::Parse(Call("t", R"({"mode":"pids"})").value("data", "{}"));
    return ids && ids->contains("pid") ? (*ids)["pid"].get<pid_t>() : 0;
  }

  std::vector<std::string> Names(const std::vector<Entry>& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.full_name);
    return names;
  }

  // The order of these members matters: timers_ refers to clock_, and the pool, registry and
  // syncer each use what stands above them, so they are destroyed in the opposite order.
  core::FakeClock clock_;
  ManualSyncTimers timers_{clock_};
  std::shared_ptr<LogWatch> logs_ = std::make_shared<LogWatch>();
  log::Logger logger_ = log::Logger::New(log::Level::kInfo, logs_);
  std::unique_ptr<mcp::Pool> pool_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<Syncer> syncer_;
  ToolsServer files_{"files", AB()};
};

TEST_F(SyncerTest, StartSyncsAtOnceThenAfterEachInterval) {
  Sync().Start(core::Context::Background(), {files_.Server()});
  ASSERT_TRUE(timers_.AwaitWaits(1));
  const auto entries = registry_->List();
  ASSERT_THAT(Names(entries), ElementsAre("files.a", "files.b"));
  for (const Entry& e : entries) {
    EXPECT_EQ(e.risk, "medium");
    EXPECT_EQ(e.health, "healthy");
    EXPECT_EQ(e.source_kind, "mcp");
  }
  EXPECT_EQ(entries[0].description, "tool a");
  EXPECT_EQ(entries[1].description, "files.b");
  EXPECT_EQ(entries[1].schema_json, R"({"type":"object"})");
  ASSERT_EQ(logs_->Records(kItemStarted).size(), 1u);
  EXPECT_EQ(logs_->Records(kItemStarted)[0]["server"], "files");

  // Without options there are no fast rounds: every 30 s.
  EXPECT_THAT(timers_.Pending(), ElementsAre(30s));
  // Rewriting the file changes nothing in the catalog until the next sync reads the list again.
  files_.SetTools(Json::array({AB()[0]}));
  timers_.Advance(29s);
  EXPECT_EQ(timers_.Waits(), 1);
  timers_.Advance(1s);
  ASSERT_TRUE(timers_.AwaitWaits(2));
  EXPECT_THAT(Names(registry_->List()), ElementsAre("files.a"));
  // The first record comes from the initial sync that added both tools, the second from the one
  // that dropped b.
  ASSERT_EQ(logs_->Records(kChanged).size(), 2u);
  EXPECT_EQ(logs_->Records(kChanged)[1]["removed"], Json::array({"files.b"}));
}

TEST_F(SyncerTest, FastRoundsComeFirst) {
  // The zero intervals and the negative round count all ask for the defaults, which gives three
  // waits of 2 s and then 30 s.
  Sync({.fast_interval = 0s, .fast_rounds = -1, .steady_interval = 0s})
      .Start(core::Context::Background(), {files_.Server()});
  std::vector<core::Duration> waits;
  for (int n = 1; n <= 5; ++n) {
    ASSERT_TRUE(timers_.AwaitWaits(n));
    // Exactly one sleeper is pending because the item removes its previous one before it syncs and
    // waits again. Advancing by that sleeper's length ends it exactly on time.
    ASSERT_EQ(timers_.Pending().size(), 1u);
    waits.push_back(timers_.Pending()[0]);
    timers_.Advance(waits.back());
  }
  EXPECT_THAT(waits, ElementsAre(2s, 2s, 2s, 30s, 30s));
}

TEST_F(SyncerTest, AToolsChangedNoticeResyncsAtOnce) {
  // fast_rounds stays at 0, so the first wait is already the one of an hour, and only the notice
  // can cause a second sync.
  Sync({.steady_interval = 1h}).Start(core::Context::Background(), {files_.Server()});
  ASSERT_TRUE(timers_.AwaitWaits(1));
  files_.SetTools(Json::array({AB()[0], AB()[1], Json{{"name", "c"}}}));
  // The server announces a change after answering; the clock never moves.
  EXPECT_EQ(Call("t", R"({"mode":"notify"})")["data"], "notified");
  // Waits for the log record in real time, since the sync that follows the notice runs on the
  // item's own thread.
  ASSERT_TRUE(logs_->AwaitRecords(kChanged, 2, 1000ms));
  EXPECT_EQ(logs_->Records(kChanged)[1]["added"], Json::array({"files.c"}));
  EXPECT_TRUE(registry_->Get("files.c").has_value());
}

TEST_F(SyncerTest, AKilledServerIsUnavailableUntilItIsBack) {
  Sync().Start(core::Context::Background(), {files_.Server()});
  ASSERT_TRUE(timers_.AwaitWaits(1));
  // Starts are made to fail before the kill, so the server cannot be brought back between the two
  // steps.
  files_.FailStarts(true);
  EXPECT_EQ(Call("t", R"({"mode":"kill"})")["error"]["code"], "MCP_SERVER_UNAVAILABLE");
  const Json refused = Call("t", R"({"mode":"echo"})");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"]["code"], "MCP_SERVER_UNAVAILABLE");
  EXPECT_THAT(refused["error"]["message"].get<std::string>(), StartsWith("MCP server \"files\" 暂不可用: "));
  EXPECT_EQ(refused["error"]["retryable"], true);

  timers_.Advance(30s);
  // A failed sync is followed by a wait like a successful one, so the second wait shows that the
  // failure has been handled.
  ASSERT_TRUE(timers_.AwaitWaits(2));
  const auto failed = logs_->Records("MCP server 目录对账失败（旧条目保留，下轮重试）");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "WARN");
  EXPECT_THAT(failed[0]["error"].get<std::string>(), StartsWith("对账 MCP server \"files\" 失败（保留旧条目）: "));
  const auto entries = registry_->List();
  ASSERT_EQ(entries.size(), 2u);
  for (const Entry& e : entries) EXPECT_EQ(e.health, "unavailable");
  // The two entries remain listed but no longer match their namespace while the server is
  // unavailable.
  EXPECT_THAT(registry_->MatchNamespaces({"files.*"}), IsEmpty());
  ASSERT_EQ(logs_->Records("MCP server 标记为不可用（条目保留）").size(), 1u);

  // Restartable again, and the circuit's time has passed.
  files_.FailStarts(false);
  // However far the clock jumps, it ends just the one pending wait; the next is measured from the
  // new time, so the count goes to 3.
  timers_.Advance(16min);
  ASSERT_TRUE(timers_.AwaitWaits(3));
  const auto back = logs_->Records("MCP server 恢复健康");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]["server"], "files");
  EXPECT_EQ(registry_->MatchNamespaces({"files.*"}).size(), 2u);
}

TEST_F(SyncerTest, ReconcileRestartsOnlyWhatChanged) {
  Syncer& syncer = Sync();
  syncer.Reconcile({files_.Server()});
  auto ignored = logs_->Records("Syncer 未启动，忽略对账请求");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0]["level"], "WARN");
  EXPECT_EQ(ignored[0]["servers"], 1);
  EXPECT_THAT(registry_->List(), IsEmpty());

  syncer.Start(core::Context::Background(), {files_.Server()});
  ASSERT_TRUE(timers_.AwaitWaits(1));
  const pid_t first = ChildPid();
  ASSERT_GT(first, 0);

  // Unchanged: the item and its child stay.
  syncer.Reconcile({files_.Server()});
  // No waiting is needed: Reconcile logs an item's start before it returns, so a rebuilt item
  // would already show here.
  EXPECT_EQ(logs_->Records(kItemStarted).size(), 1u);
  EXPECT_EQ(ChildPid(), first);
  EXPECT_EQ(files_.Starts(), 1);

  // A changed risk: a new item, the old child is closed.
  syncer.Reconcile({files_.Server("high")});
  const auto rebuilt = logs_->Records("MCP server 配置变更，重建同步项");
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_EQ(rebuilt[0]["server"], "files");
  EXPECT_TRUE(mcp::mcptest::WaitGone(first));
  // Reconcile returns once the new item's thread is started, not once it has synced, so the change
  // has to be awaited.
  ASSERT_TRUE(logs_->AwaitRecords(kChanged, 2));
  EXPECT_EQ(logs_->Records(kChanged)[1]["updated"], Json::array({"files.a", "files.b"}));
  EXPECT_EQ(registry_->Get("files.a")->risk, "high");
  const pid_t second = ChildPid();
  EXPECT_NE(second, first);

  // Left out: entries and child gone.
  syncer.Reconcile({});
  // Removal, unlike a new item's first sync, is complete when Reconcile returns, so the log and
  // catalog can be checked directly.
  const auto stopped = logs_->Records("MCP server 同步项已停止（配置删除）");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["server"], "files");
  EXPECT_THAT(registry_->List(), IsEmpty());
  EXPECT_TRUE(mcp::mcptest::WaitGone(second));
  EXPECT_EQ(logs_->Records("MCP server 已从目录移除")[0]["removed_tools"], 2);

  syncer.Stop();
  syncer.Reconcile({files_.Server()});
  // One warning came from the call before Start and one from this call, since Stop puts the syncer
  // back into the state of not being started.
  EXPECT_EQ(logs_->Records("Syncer 未启动，忽略对账请求").size(), 2u);
}

TEST_F(SyncerTest, StopEndsEveryItemAndLaterNoticesFindNone) {
  ToolsServer other("other", AB());
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  Syncer& syncer = Sync();
  syncer.Start(ctx, {files_.Server(), other.Server()});
  // The count is shared by all items, so two servers with one wait each make 2.
  ASSERT_TRUE(timers_.AwaitWaits(2));
  syncer.Stop();
  // Each thread removes its own sleeper before it ends, and Stop has joined both threads, so the
  // list must be empty by now.
  EXPECT_THAT(timers_.Pending(), IsEmpty());
  // The hook stays; the notice finds no item and changes nothing.
  EXPECT_EQ(Call("t", R"({"mode":"notify"})")["data"], "notified");
  EXPECT_EQ(timers_.Waits(), 2);

  // Ending the start context ends the items too.
  Syncer& again = Sync();
  again.Start(ctx, {files_.Server()});
  // The timers are the fixture's and keep counting across syncers: the first wait of this one is
  // number 3.
  ASSERT_TRUE(timers_.AwaitWaits(3));
  // Each item's context derives from ctx, so this cancels its signal as well; Stop then joins the
  // thread before the pending list is read.
  cancel();
  again.Stop();
  EXPECT_THAT(timers_.Pending(), IsEmpty());
}

}  // namespace
}  // namespace talveron::mcpregistry
