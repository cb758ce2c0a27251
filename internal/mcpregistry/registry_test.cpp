/*
 * Runs a Registry on an mcp::Pool against a ToolsServer whose listing and start-up the tests
 * control, and checks entries, health, answers and log records. The fixture creates pool and
 * registry on first use and gives both the same fake clock and the same logger, whose records
 * LogWatch collects. Tests usually sync first, since an unsynced server is refused, then change
 * the server or its health and look at the catalog. Records are counted as well as read, so a
 * doubled one fails a test just as a missing one does.
 */
#include "internal/mcpregistry/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/mcpregistry/registry_testing.h"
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

// Leaves out a description or schema that is not given instead of sending an empty one. A default
// Json is null, which stands for no schema here.
Json Tool(std::string name, std::string description = "", Json schema = Json()) {
  Json tool{{"name", std::move(name)}};
  if (!description.empty()) tool["description"] = std::move(description);
  if (!schema.is_null()) tool["inputSchema"] = std::move(schema);
  return tool;
}

// Keeps the order of the entries, so ElementsAre on the result checks the sorting too.
std::vector<std::string> Names(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.full_name);
  return names;
}

class RegistryTest : public ::testing::Test {
 protected:
  // Created once and then kept, so that all steps of a test share one pool and its clients.
  mcp::Pool& Pool() {
    if (!pool_) {
      mcp::PoolOptions options;
      options.connect.close_grace = 200ms;
      pool_ = std::make_unique<mcp::Pool>(clock_, &logger_, options);
    }
    return *pool_;
  }
  Registry& Reg() {
    // Pool() creates the pool if need be, so a test can start with either accessor.
    if (!registry_) registry_ = std::make_unique<Registry>(Pool(), &logger_, clock_);
    return *registry_;
  }

  // Expects a result even for refusals, as these arrive as envelopes; a call meant to fail with
  // the context's error has to use CallTool directly. After a failure the fallback text "null"
  // parses to a null Json, so the helper still returns.
  Json Call(std::string_view server, std::string_view tool, std::string_view args) {
    auto text = Reg().CallTool(core::Context::Background(), server, tool, args);
    EXPECT_TRUE(text.has_value()) << text.error().Message();
    auto json = core::Parse(text.value_or("null"));
    EXPECT_TRUE(json.has_value());
    return json.value_or(Json());
  }

  // The process id of the server's child, asked through the registry.
  pid_t ChildPid(std::string_view server) {
    // The tool answers with JSON text, which the envelope carries as a string in data; hence the
    // second parse.
    Json answer = Call(server, "t", R"({"mode":"pids"})");
    auto ids = core::Parse(answer.value("data", "{}"));
    // 0 means that no process id was found; the caller has to check for it before waiting on the
    // process.
    return ids && ids->contains("pid") ? (*ids)["pid"].get<pid_t>() : 0;
  }

  // The order of the members matters: they are destroyed in reverse, so registry_ goes before
  // pool_ and clock_, to which it holds references.
  core::FakeClock clock_;
  std::shared_ptr<LogWatch> logs_ = std::make_shared<LogWatch>();
  log::Logger logger_ = log::Logger::New(log::Level::kInfo, logs_);
  std::unique_ptr<mcp::Pool> pool_;
  std::unique_ptr<Registry> registry_;
  // Tool a comes with description and schema, b with nothing but its name, so one listing covers
  // both given and filled-in fields.
  ToolsServer files_{"files", Json::array({Tool("a", "tool a", Json{{"type", "object"}}), Tool("b")})};
};

// Runs a series of listings through one registry. Each step is reconciled with what the step
// before it left, so steps cannot be reordered or dropped without changing the expected lists.
TEST_F(RegistryTest, SyncReconcilesTheServersEntries) {
  const Json schema_x = Json::parse(R"({"type":"object","properties":{"x":{"type":"string"}}})");
  struct Step {
    std::string label;
    Json tools;
    std::vector<std::string> added, updated, removed;
  };
  // The last step also lists c before a, the reverse of the step before: a new order alone must
  // not count as an update, so only files.b is reported.
  const std::vector<Step> steps = {
      {"first listing",
       Json::array({Tool("a", "tool a", Json{{"type", "object"}}), Tool("b")}),
       {"files.a", "files.b"},
       {},
       {}},
      {"unchanged", Json::array({Tool("a", "tool a", Json{{"type", "object"}}), Tool("b")}), {}, {}, {}},
      {"description changed",
       Json::array({Tool("a", "tool A", Json{{"type", "object"}}), Tool("b")}),
       {},
       {"files.a"},
       {}},
      {"schema changed, c added",
       Json::array({Tool("a", "tool A", schema_x), Tool("b"), Tool("c", "c")}),
       {"files.c"},
       {"files.a"},
       {}},
      {"b dropped", Json::array({Tool("c", "c"), Tool("a", "tool A", schema_x)}), {}, {}, {"files.b"}},
  };
  // The stamp expected for each entry, carried from step to step, so that an untouched entry is
  // held to the time of its last change.
  std::map<std::string, core::Time> stamps;
  size_t change_logs = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    // Without a new time for each step, an entry stamped again by mistake would still show the
    // expected time.
    clock_.Advance(1min);
    files_.SetTools(step.tools);
    auto report = Reg().SyncServer(core::Context::Background(), files_.Server());
    ASSERT_TRUE(report.has_value()) << report.error().Message();
    EXPECT_EQ(report->added, step.added);
    EXPECT_EQ(report->updated, step.updated);
    EXPECT_EQ(report->removed, step.removed);

    // Only added and changed entries get a new stamp.
    for (const Entry& e : Reg().List()) {
      // The two counts add up to 0 for an entry that the step leaves alone, and to 1 for one it
      // adds or updates.
      const bool touched = std::ranges::count(step.added, e.full_name) + std::ranges::count(step.updated, e.full_name);
      if (touched) stamps[e.full_name] = clock_.Now();
      EXPECT_EQ(e.updated_at, stamps[e.full_name]) << e.full_name;
    }
    const bool changed = !step.added.empty() || !step.updated.empty() || !step.removed.empty();
    // The records accumulate over the steps. The "unchanged" step must add none, so the five steps
    // end with four records.
    change_logs += changed ? 1 : 0;
    const auto records = logs_->Records("MCP server 目录对账有变化");
    // Stops the test on a wrong count, so that back() below is not used on an empty list.
    ASSERT_EQ(records.size(), change_logs);
    if (changed) {
      EXPECT_EQ(records.back()["level"], "INFO");
      EXPECT_EQ(records.back()["server"], "files");
      EXPECT_EQ(records.back()["added"], Json(step.added));
      EXPECT_EQ(records.back()["updated"], Json(step.updated));
      EXPECT_EQ(records.back()["removed"], Json(step.removed));
    }
  }
  EXPECT_THAT(Names(Reg().List()), ElementsAre("files.a", "files.c"));
}

// Checks each field of a fresh entry, its conversion for the agent runner, and that a new risk
// alone updates the entries.
TEST_F(RegistryTest, EntriesFillTheGapsTheServerLeaves) {
  auto report = Reg().SyncServer(core::Context::Background(), files_.Server());
  ASSERT_TRUE(report.has_value()) << report.error().Message();
  const auto entries = Reg().List();
  ASSERT_EQ(entries.size(), 2u);
  // List sorts by full name, so files.a comes first and files.b second.
  const Entry& a = entries[0];
  const Entry& b = entries[1];
  EXPECT_EQ(a.full_name, "files.a");
  EXPECT_EQ(a.server, "files");
  EXPECT_EQ(a.tool, "a");
  EXPECT_EQ(a.description, "tool a");
  // b was listed without a description or schema: its full name and the plain object schema take
  // their place.
  EXPECT_EQ(b.description, "files.b");
  EXPECT_EQ(b.schema_json, R"({"type":"object"})");
  for (const Entry& e : entries) {
    EXPECT_EQ(e.risk, "medium");
    EXPECT_EQ(e.health, "healthy");
    EXPECT_EQ(e.source_kind, "mcp");
  }
  // Compares the whole definition as text, which also covers the time limit and the two flags that
  // Definition() does not set.
  EXPECT_EQ(tool::FormatDefinition(a.Definition()),
            R"({Name:files.a Namespace:files Description:tool a ParametersJSON:{"type":"object"} )"
            R"(Annotations:{Risk:medium Timeout:0s Streaming:false Idempotent:false}})");
  const auto tools = MCPToolsOf(entries);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[1].server, "files");
  EXPECT_EQ(tools[1].tool, "b");
  EXPECT_EQ(tools[1].definition.name, "files.b");
  ASSERT_TRUE(Reg().Get("files.b").has_value());
  EXPECT_FALSE(Reg().Get("files.x").has_value());

  // Same tools, but the server now has a risk of its own. Risk is among the compared fields, so
  // both entries count as updated and none as added.
  auto high = Reg().SyncServer(core::Context::Background(), files_.Server("high"));
  ASSERT_TRUE(high.has_value());
  EXPECT_THAT(high->updated, ElementsAre("files.a", "files.b"));
  EXPECT_EQ(Reg().Get("files.a")->risk, "high");
}

// Checks pattern matching on healthy entries, then how marking by hand hides and restores them and
// which of these steps are logged.
TEST_F(RegistryTest, OnlyHealthyEntriesMatchNamespaces) {
  ASSERT_TRUE(Reg().SyncServer(core::Context::Background(), files_.Server()).has_value());
  EXPECT_THAT(Names(Reg().MatchNamespaces({"files.*"})), ElementsAre("files.a", "files.b"));
  EXPECT_THAT(Names(Reg().MatchNamespaces({"files.b", "other.*"})), ElementsAre("files.b"));
  // A bare "*" selects nothing, unlike "files.*", which names the server.
  EXPECT_THAT(Reg().MatchNamespaces({"*"}), IsEmpty());

  Reg().MarkUnavailable("files");
  EXPECT_THAT(Reg().MatchNamespaces({"files.*"}), IsEmpty());
  // Being hidden from MatchNamespaces does not remove the entry: Get still finds it, with its new
  // health.
  EXPECT_EQ(Reg().Get("files.a")->health, "unavailable");
  EXPECT_EQ(Reg().Health("files")->reason, "外部标记");
  Reg().MarkUnavailable("files");  // no change, no second record
  Reg().MarkHealthy("files");
  EXPECT_EQ(Reg().MatchNamespaces({"files.*"}).size(), 2u);
  Reg().MarkUnavailable("ghost");  // unknown to the catalog: no health, no record
  EXPECT_FALSE(Reg().Health("ghost").has_value());

  const auto down = logs_->Records("MCP server 标记为不可用（条目保留）");
  // Of the three MarkUnavailable calls only the first changes anything: the second repeats the
  // health, the third names an unknown server.
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0]["level"], "WARN");
  EXPECT_EQ(down[0]["reason"], "外部标记");
  const auto up = logs_->Records("MCP server 恢复健康");
  // The healthy marking made by the first sync is no recovery, so only MarkHealthy leaves this
  // record.
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0]["server"], "files");
}

// Sends one call per kind of outcome and compares whole envelopes, then checks the log and a
// context that has already ended.
TEST_F(RegistryTest, CallToolAnswersWithTheResultEnvelope) {
  ASSERT_TRUE(Reg().SyncServer(core::Context::Background(), files_.Server()).has_value());
  struct Case {
    std::string label, server, tool, args;
    Json want;
  };
  // The listing holds only a and b, yet t and read-file are called: CallTool looks up the server,
  // not the tool, and leaves it to the server to know the name.
  const std::vector<Case> cases = {
      {"text", "files", "t", R"({"mode":"echo","text":"<hi>"})", Json::parse(R"({"ok":true,"data":"<hi>"})")},
      {"unknown server", "x", "a", "{}",
       Json::parse(R"({"ok":false,"error":{"code":"MCP_SERVER_UNKNOWN",)"
                   R"("message":"MCP server \"x\" 未登记在工具目录","retryable":false}})")},
      {"tool error flag", "files", "t", R"({"mode":"error","text":"boom"})",
       Json::parse(R"({"ok":false,"error":{"code":"TOOL_ERROR",)"
                   R"("message":"工具 \"t\" 执行失败: boom","retryable":false}})")},
      {"tool not listed", "files", "read-file", "{}", Json::parse(R"({"ok":true,"data":"called read-file"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Call(c.server, c.tool, c.args), c.want);
  }
  // The failing tool in the third case must not count against its server.
  EXPECT_EQ(Reg().Health("files")->health, "healthy");
  EXPECT_THAT(logs_->Records("MCP server 标记为不可用（条目保留）"), IsEmpty());
  const auto failed = logs_->Records("MCP 工具调用失败");
  // The four calls split into one failure and two completions; the unknown server is refused
  // before any call is made and leaves neither record.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "WARN");
  EXPECT_EQ(failed[0]["tool"], "t");
  EXPECT_TRUE(failed[0]["duration_ms"].is_number_integer());
  EXPECT_EQ(failed[0]["error"], "工具 \"t\" 执行失败: boom");
  const auto done = logs_->Records("MCP 工具调用完成");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]["server"], "files");
  EXPECT_TRUE(done[0]["duration_ms"].is_number_integer());

  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // Cancelled before the call, which therefore has to fail with the context's own error and not
  // answer with an envelope.
  cancel();
  auto ended = Reg().CallTool(ctx, "files", "t", R"({"mode":"echo"})");
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(ended.error().Is(core::ErrCanceled));
}

// Follows one outage through three failures, a broken call, a refused connection and a failed
// sync, and then through the recovery.
TEST_F(RegistryTest, AnUnreachableServerKeepsItsEntriesUntilItIsBack) {
  ASSERT_TRUE(Reg().SyncServer(core::Context::Background(), files_.Server()).has_value());
  // Set while the child is still running: the kill call below reaches it, and only the attempts to
  // start it again fail.
  files_.FailStarts(true);

  // The server dies during a call; it cannot be started again.
  Json killed = Call("files", "t", R"({"mode":"kill"})");
  EXPECT_EQ(killed["ok"], false);
  EXPECT_EQ(killed["error"]["code"], "MCP_SERVER_UNAVAILABLE");
  EXPECT_THAT(killed["error"]["message"].get<std::string>(), StartsWith("MCP server \"files\" 连接中断: "));
  EXPECT_EQ(killed["error"]["retryable"], true);

  // With the connection gone, this call already fails at the pool, hence a message different from
  // that of the broken call.
  Json refused = Call("files", "t", R"({"mode":"echo"})");
  EXPECT_EQ(refused["error"]["code"], "MCP_SERVER_UNAVAILABLE");
  EXPECT_THAT(refused["error"]["message"].get<std::string>(), StartsWith("MCP server \"files\" 暂不可用: "));
  EXPECT_EQ(refused["error"]["retryable"], true);

  auto sync = Reg().SyncServer(core::Context::Background(), files_.Server());
  ASSERT_FALSE(sync.has_value());
  EXPECT_THAT(sync.error().Message(), StartsWith("对账 MCP server \"files\" 失败（保留旧条目）: "));
  for (const Entry& e : Reg().List()) EXPECT_EQ(e.health, "unavailable");
  EXPECT_EQ(Reg().List().size(), 2u);
  EXPECT_THAT(Reg().MatchNamespaces({"files.*"}), IsEmpty());
  const auto down = logs_->Records("MCP server 标记为不可用（条目保留）");
  // Three failures, but one record: the server was already unavailable after the first, whose
  // reason is the one kept.
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0]["server"], "files");
  EXPECT_THAT(down[0]["reason"].get<std::string>(), StartsWith("调用连接失败: "));

  // Back after the circuit's time.
  files_.FailStarts(false);
  // Moves the fake clock that the pool was given, so no real time is spent waiting.
  clock_.Advance(16min);
  ASSERT_TRUE(Reg().SyncServer(core::Context::Background(), files_.Server()).has_value());
  EXPECT_EQ(Reg().MatchNamespaces({"files.*"}).size(), 2u);
  const auto up = logs_->Records("MCP server 恢复健康");
  ASSERT_EQ(up.size(), 1u);
  // The recovery came from the sync, whose reason differs from that of a successful call or a
  // marking by hand.
  EXPECT_EQ(up[0]["reason"], "对账成功");
}

TEST_F(RegistryTest, RemoveServerForgetsItAndEndsItsChild) {
  ASSERT_TRUE(Reg().SyncServer(core::Context::Background(), files_.Server()).has_value());
  // Asked before the removal, since afterwards the registry would refuse the call that fetches it.
  const pid_t child = ChildPid("files");
  ASSERT_GT(child, 0);

  Reg().RemoveServer("files");
  EXPECT_THAT(Reg().List(), IsEmpty());
  EXPECT_FALSE(Reg().Health("files").has_value());
  // The registry's own tables cannot show whether the pooled client was closed; the end of the
  // child process does.
  EXPECT_TRUE(mcp::mcptest::WaitGone(child));
  const auto removed = logs_->Records("MCP server 已从目录移除");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["server"], "files");
  EXPECT_EQ(removed[0]["removed_tools"], 2);
  // The definition is gone too, so the call is refused as unknown instead of starting the server
  // again.
  EXPECT_EQ(Call("files", "a", "{}")["error"]["code"], "MCP_SERVER_UNKNOWN");
}

}  // namespace
}  // namespace talveron::mcpregistry
