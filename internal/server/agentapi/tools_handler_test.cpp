// GET /api/v1/tools over HTTP behind the real router, and the tool views.
#include "internal/server/agentapi/tools_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "internal/mcpregistry/entry.h"
#include "internal/mcpregistry/registry.h"
#include "internal/server/api/api_testing.h"
#include "internal/store/store_testing.h"
#include "internal/tool/registry.h"
#include "internal/tool/tool.h"
#include "pkg/core/clock.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"
#include "pkg/mcp/pool.h"

namespace talveron::server::agentapi {
namespace {

// A tool that exists to be listed: it hands back the definition it was given, and Run is a
// placeholder result.
class DefTool final : public tool::Tool {
 public:
  explicit DefTool(tool::Definition def) : def_(std::move(def)) {}
  tool::Definition Def() const override { return def_; }
  core::Result<std::string> Run(const core::Context&, std::string_view) override { return std::string("{}"); }

 private:
  tool::Definition def_;
};

tool::Definition Def(std::string name, std::string ns, std::string schema) {
  tool::Definition def;
  def.name = std::move(name);
  def.namespace_name = std::move(ns);
  def.description = "does <it>";
  def.parameters_json = std::move(schema);
  def.annotations.risk = "low";
  return def;
}

TEST(ToolViews, KeysInOrderWithTheirOmitRules) {
  // The schema is given with a blank after the colon and comes out without it, so the raw text is
  // compacted when written.
  EXPECT_EQ(core::Marshal(BuiltinToolView(Def("system.time", "system", R"({"type": "object"})"))),
            R"({"name":"system.time","namespace":"system","description":"does \u003cit\u003e","risk":"low",)"
            R"("schema":{"type":"object"},"health":"healthy"})");
  // An empty schema drops the key instead of giving null or an empty string.
  EXPECT_EQ(core::Marshal(BuiltinToolView(Def("system.echo", "system", ""))),
            R"({"name":"system.echo","namespace":"system","description":"does \u003cit\u003e","risk":"low",)"
            R"("health":"healthy"})");

  // updated_at is left unset at first, which must show as the zero time and not as a missing key.
  // tool and source_kind are filled in but don't appear in the view.
  mcpregistry::Entry entry;
  entry.full_name = "fs.read";
  entry.server = "fs";
  entry.tool = "read";
  entry.description = "reads";
  entry.schema_json = R"({"type":"object"})";
  entry.risk = "medium";
  entry.source_kind = "mcp";
  entry.health = "unavailable";
  EXPECT_EQ(core::Marshal(MCPToolView(entry)),
            R"({"name":"fs.read","namespace":"fs","description":"reads","risk":"medium",)"
            R"("schema":{"type":"object"},"health":"unavailable","server":"fs","updated_at":"0001-01-01T00:00:00Z"})");
  // 1797422400 seconds is 2026-12-16T12:00:00Z and 5000000 nanoseconds is 0.005 s; the trailing
  // zeros of the fraction are dropped, giving ".005Z".
  entry.updated_at = store::At(1797422400, 5000000);
  EXPECT_EQ(core::Marshal(MCPToolView(entry))
                .ends_with(R"("health":"unavailable","server":"fs","updated_at":"2026-12-16T12:00:00.005Z"})"),
            true);
}

class ToolRoutesTest : public ::testing::Test {
 protected:
  void Start(const mcpregistry::Registry* mcp) {
    // Registered against name order, system.time before map.query, so the listing test notices if
    // the sorting is lost.
    ASSERT_TRUE(registry_.Register(std::make_shared<DefTool>(Def("system.time", "system", ""))));
    ASSERT_TRUE(registry_.Register(std::make_shared<DefTool>(Def("map.query", "map", R"({"type":"object"})"))));
    // The handler must exist before the server starts, because the route keeps a reference to it.
    handler_ = std::make_unique<ToolsHandler>(registry_, mcp);
    auto started = api::TestAPIServer::Start(ts_, core::SystemClock(), {ToolRoutes(*handler_)});
    ASSERT_TRUE(started) << started.error().Message();
    server_ = std::move(*started);
  }
  core::Json Sources() {
    auto r = server_->Do("GET", "/api/v1/tools");
    EXPECT_EQ(r.status, 200) << r.body;
    auto body = core::Parse(r.body);
    // An unreadable body gives a null value, whose size is 0, so the callers' size checks fail
    // cleanly.
    return body ? (*body)["sources"] : core::Json();
  }

  store::TestStore ts_ = store::OpenTestStore();
  tool::Registry registry_;
  std::unique_ptr<ToolsHandler> handler_;
  // Destroyed before handler_ and registry_, which its routes read.
  std::unique_ptr<api::TestAPIServer> server_;
};

// Built-in tools come first and sorted by name. A catalog that is present but empty still shows
// its group, so clients can tell it from no catalog at all.
TEST_F(ToolRoutesTest, BuiltInToolsThenAnEmptyMCPGroup) {
  core::FakeClock clock;
  mcp::Pool pool(clock);
  mcpregistry::Registry mcp(pool, nullptr, clock);
  Start(&mcp);
  core::Json sources = Sources();
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0]["kind"], "builtin");
  ASSERT_EQ(sources[0]["tools"].size(), 2u);
  EXPECT_EQ(sources[0]["tools"][0]["name"], "map.query");
  EXPECT_EQ(sources[0]["tools"][1]["name"], "system.time");
  // system.time was registered with an empty schema; the omission has to survive the way through
  // HTTP.
  EXPECT_FALSE(sources[0]["tools"][1].contains("schema"));
  EXPECT_EQ(core::Marshal(sources[1]), R"({"kind":"mcp","tools":[]})");
}

// The counterpart of the test above: with a null catalog the mcp group is missing, not empty.
TEST_F(ToolRoutesTest, WithoutAnMCPCatalogOnlyTheBuiltInGroup) {
  Start(nullptr);
  core::Json sources = Sources();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0]["kind"], "builtin");
}

}  // namespace
}  // namespace talveron::server::agentapi
