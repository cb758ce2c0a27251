// The built-in tools in process: the system tools, "map.query" refusals
// that the approval gate's schema check already keeps away from the tool,
// and registration in catalogue order.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/agent/builtin/map_query_tool.h"
#include "internal/agent/builtin/register.h"
#include "internal/agent/builtin/store_areas_testing.h"
#include "internal/agent/builtin/system_tools.h"
#include "internal/store/projects.h"
#include "internal/store/store_testing.h"
#include "internal/tool/error.h"
#include "internal/tool/registry.h"
#include "internal/tool/scope.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::agent::builtin {
namespace {

// "ok" for a success, the tool error's "<code>: <message>" for a refusal,
// "error: <text>" for any other failure.
std::string Outcome(const core::Result<std::string>& result) {
  // The tool error's code comes first in the text, so one string comparison in a table checks code
  // and message together. A failure that is no tool error gets the "error: " prefix and cannot
  // pass for a refusal.
  if (result) return "ok";
  if (const tool::Error* err = tool::AsError(result.error())) return err->code + ": " + err->message;
  return "error: " + result.error().Message();
}

// Reads the "data" member of a tool's success envelope. The result is dereferenced unchecked, so
// it has to be a success; text that does not parse gives a null value, which then fails the
// caller's comparison.
core::Json Data(const core::Result<std::string>& result) {
  auto parsed = core::Parse(*result);
  return parsed ? (*parsed)["data"] : core::Json();
}

TEST(SystemToolsTest, TimeIgnoresItsArgumentsAndAnswersInUTCToTheSecond) {
  // 20:05:06 at +08:00 is 12:05:06 in UTC. The .789 is cut off, as rounding would give 12:05:07.
  core::FakeClock clock(*core::Time::ParseRFC3339("2026-12-16T20:05:06.789+08:00"));
  SystemTimeTool time(clock);
  // Malformed and empty arguments get the same answer as an empty object, so a parse failure must
  // not turn into a refusal here.
  for (const char* args : {"{}", "not json", ""}) {
    auto result = time.Run(core::Context::Background(), args);
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(*result, R"({"ok":true,"data":{"time":"2026-12-16T12:05:06Z"}})");
  }
}

TEST(SystemToolsTest, EchoReturnsItsTextUnchangedAndRefusesWhatIsNoObject) {
  SystemEchoTool echo;
  const core::Context ctx = core::Context::Background();
  // The text holds outer spaces, markup and non-ASCII characters, which trimming or cleaning would
  // change. Both sides are compared as parsed JSON, so the way characters are escaped does not
  // matter.
  EXPECT_EQ(Data(echo.Run(ctx, R"({"text":" 原样 <b> "})")), core::Json::parse(R"({"text":" 原样 <b> "})"));
  // A missing text is answered as an empty string, not refused.
  EXPECT_EQ(Data(echo.Run(ctx, R"({})")), core::Json::parse(R"({"text":""})"));
  // The message gives the place of the mistake: "arguments" for the whole value, "arguments.text"
  // for one field.
  EXPECT_EQ(Outcome(echo.Run(ctx, "[1]")),
            "BAD_ARGUMENTS: 参数不是合法 JSON: arguments: expected a JSON object, got a list");
  EXPECT_EQ(Outcome(echo.Run(ctx, R"({"text":7})")),
            "BAD_ARGUMENTS: 参数不是合法 JSON: arguments.text: expected a string, got the number 7");
  // Only the prefix is pinned; the wording that follows for a document cut short is left open.
  EXPECT_TRUE(Outcome(echo.Run(ctx, "{")).starts_with("BAD_ARGUMENTS: 参数不是合法 JSON: "));
}

// Negative zero compares equal to zero, so it is refused as a divisor too. 1e308 + 1e308 exceeds
// the largest double and becomes infinity, which JSON cannot hold; that surfaces as a plain error,
// not a tool error with a code.
TEST(SystemToolsTest, CalcKnowsFourOperators) {
  SystemCalcTool calc;
  // The result field counts only for "ok" rows; refusals leave it at 0 and the loop does not look
  // at it.
  struct Case {
    const char* args;
    std::string outcome;
    double result = 0;
  } cases[] = {
      {R"({"a":1,"op":"+","b":2})", "ok", 3},
      {R"({"a":1,"op":"-","b":2.5})", "ok", -1.5},
      {R"({"a":-4,"op":"*","b":2})", "ok", -8},
      {R"({"a":1,"op":"/","b":4})", "ok", 0.25},
      {R"({"a":1,"op":"/","b":0})", "DIVIDE_BY_ZERO: 除数不能为零"},
      {R"({"a":1,"op":"/","b":-0.0})", "DIVIDE_BY_ZERO: 除数不能为零"},
      {R"({"a":1,"op":"x","b":2})", "UNKNOWN_OPERATOR: 不支持的运算符 \"x\"（仅支持 + - * /）"},
      {R"({"a":1,"op":"","b":2})", "UNKNOWN_OPERATOR: 不支持的运算符 \"\"（仅支持 + - * /）"},
      {R"({"a":1,"op":"++","b":2})", "UNKNOWN_OPERATOR: 不支持的运算符 \"++\"（仅支持 + - * /）"},
      {R"({"a":1,"op":"\"\n","b":2})", "UNKNOWN_OPERATOR: 不支持的运算符 \"\\\"\\n\"（仅支持 + - * /）"},
      {R"({"a":1e308,"op":"+","b":1e308})", "error: 序列化工具结果失败: JSON 无法表示数值 +Inf"},
      {R"({"a":"1","op":"+","b":2})", "BAD_ARGUMENTS: 参数不是合法 JSON: arguments.a: expected a number, got a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto result = calc.Run(core::Context::Background(), c.args);
    // Fatal on a mismatch, so a row that should have been refused does not go on to the value
    // check.
    ASSERT_EQ(Outcome(result), c.outcome);
    if (result) {
      // Exact comparison works because the expected values, such as 0.25 and -1.5, have exact
      // binary forms.
      EXPECT_EQ(Data(result)["result"].get<double>(), c.result);
    }
  }
  // Pins the raw text: a whole result is written as 3, not 3.0, which the numeric comparison above
  // cannot tell apart.
  EXPECT_EQ(*calc.Run(core::Context::Background(), R"({"a":1,"op":"+","b":2})"), R"({"ok":true,"data":{"result":3}})");
}

TEST(SystemToolsTest, DefinitionsCarryTheirRisksAndAreClosed) {
  core::FakeClock clock;
  // The artifact and code execution tools' own risks (the rest: low and
  // idempotent); only reading is idempotent.
  const std::map<std::string, std::pair<std::string, bool>> artifact_risks = {
      {"artifact.put", {"high", false}},      {"artifact.get", {"medium", true}},  {"artifact.list", {"low", true}},
      {"artifact.register", {"high", false}}, {"execute", {"high", false}},        {"execute_host", {"high", false}},
      {"plan.suggest", {"low", false}},       {"interaction.ask", {"low", false}},
  };
  // The code execution tools limit a call to 600 s of their own.
  const std::set<std::string> own_timeouts = {"execute", "execute_host"};
  // Declared before the areas that are built from it, so it is destroyed after them.
  store::TestStore st = store::OpenTestStore();
  TestStoreAreas areas{*st};
  for (const auto& t : BuiltinTools(areas.Areas(), clock)) {
    tool::Definition def = t->Def();
    SCOPED_TRACE(def.name);
    // A tool missing from the table is held to low risk and idempotent, so adding one with other
    // annotations needs a new row above.
    auto own = artifact_risks.find(def.name);
    EXPECT_EQ(def.annotations.risk, own == artifact_risks.end() ? "low" : own->second.first);
    EXPECT_EQ(def.annotations.idempotent, own == artifact_risks.end() || own->second.second);
    EXPECT_FALSE(def.annotations.streaming);
    // Tools outside own_timeouts must leave the timeout at zero in their definition.
    EXPECT_EQ(def.annotations.timeout,
              own_timeouts.contains(def.name) ? core::Duration(std::chrono::seconds(600)) : core::Duration(0));
    auto schema = core::Parse(def.parameters_json);
    ASSERT_TRUE(schema);
    // A closed schema lets the schema check turn away misspelt argument names.
    EXPECT_EQ((*schema)["additionalProperties"], false);
  }
}

TEST(RegisterAllTest, RegistersInCatalogueOrderAndStopsAtTheFirstClash) {
  store::TestStore st = store::OpenTestStore();
  TestStoreAreas areas{*st};
  core::FakeClock clock;
  tool::Registry registry;
  ASSERT_TRUE(RegisterAll(registry, areas.Areas(), clock));
  std::vector<std::string> names;
  for (const auto& def : registry.List()) names.push_back(def.name);
  // The registry lists by name, not by order of registration: "system.time" comes last here
  // although its catalogue index is 0. The order of registration therefore has to be seen through
  // the clashes below.
  EXPECT_EQ(names, (std::vector<std::string>{"artifact.get", "artifact.list", "artifact.put", "artifact.register",
                                             "execute", "execute_host", "interaction.ask", "map.query", "plan.suggest",
                                             "system.calc", "system.echo", "system.time"}));

  // Order of registration: a second set clashes at its first tool.
  auto again = RegisterAll(registry, areas.Areas(), clock);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "工具 \"system.time\" 重复注册");

  // Given out of order, tools still register by their catalogue places;
  // only "system.time" (the first) gets in before the clash.
  tool::Registry partial;
  // Sorted by catalogue place these become time, echo, echo, map.query. The second echo clashes
  // after two tools are in, and map.query is not reached.
  std::vector<std::shared_ptr<tool::Tool>> tools = {
      std::make_shared<MapQueryTool>(areas.maps, areas.map_queries), std::make_shared<SystemEchoTool>(),
      std::make_shared<SystemTimeTool>(clock), std::make_shared<SystemEchoTool>()};
  auto clash = RegisterInCatalogueOrder(partial, tools);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().Message(), "工具 \"system.echo\" 重复注册");
  // What was registered before the clash stays in the registry; nothing is rolled back.
  ASSERT_EQ(partial.List().size(), 2u);
  EXPECT_EQ(partial.List()[0].name, "system.echo");
  EXPECT_EQ(partial.List()[1].name, "system.time");
  EXPECT_EQ(CatalogueIndex("system.time"), 0u);
  EXPECT_EQ(CatalogueIndex("map.query"), 7u);
  // An unknown name yields the catalogue's size, one past the last valid index, so the value must
  // be checked before it is used to index the table.
  EXPECT_EQ(CatalogueIndex("robot.run"), std::size(kCatalogue));
}

class MapQueryToolTest : public ::testing::Test {
 protected:
  // The default project supplies the maps the tests query. A failed assertion here makes
  // GoogleTest skip the test body, so no test runs with an empty project id.
  void SetUp() override {
    auto project = store::Projects(*st_).EnsureDefaultProject("u1");
    ASSERT_TRUE(project) << project.error().Message();
    project_id_ = project->id;
  }

  // Calls the tool with an execution scope in the context, which is where it learns the project.
  // Calling tool_ directly with a bare context is how the missing scope is tested.
  core::Result<std::string> Run(const std::string& args) {
    tool::ExecutionScope scope;
    scope.session_id = "cs-1";
    scope.project_id = project_id_;
    scope.workspace_root = "/tmp/ws";
    return tool_.Run(tool::WithExecutionScope(core::Context::Background(), scope), args);
  }

  // Members are built in this order and destroyed in reverse: the areas need the store, and the
  // tool needs the areas.
  store::TestStore st_ = store::OpenTestStore();
  TestStoreAreas areas_{*st_};
  MapQueryTool tool_{areas_.maps, areas_.map_queries};
  std::string project_id_;
};

TEST_F(MapQueryToolTest, RefusalsTheSchemaAlreadyExcludes) {
  std::string ids_101 = "[";
  // The 101 entries are all the same "x". Cleaning would reduce them to one, so the refusal shows
  // that the limit applies to the list as sent, before repeats are dropped.
  for (int i = 0; i < 101; ++i) ids_101 += std::string(i ? "," : "") + "\"x\"";
  ids_101 += "]";
  std::string types_21 = "[";
  // Types t0 to t20 make 21 entries, one over the limit of 20.
  for (int i = 0; i < 21; ++i) types_21 += std::string(i ? "," : "") + "\"t" + std::to_string(i) + "\"";
  types_21 += "]";
  // The rows also cover lenient input: a map_id with outer spaces is accepted, and so are limits
  // of 0 and 500. A list of blanks is empty after cleaning and does not count as a filter, hence
  // MAP_FILTER_REQUIRED.
  struct Case {
    std::string args;
    std::string outcome;
  } cases[] = {
      {R"({"map_id":"real_map","entity_ids":)" + ids_101 + "}",
       "MAP_FILTER_TOO_LARGE: entity_ids 最多 100 项，entity_types 最多 20 项"},
      {R"({"map_id":"real_map","entity_names":)" + ids_101 + "}",
       "MAP_FILTER_TOO_LARGE: entity_ids 最多 100 项，entity_types 最多 20 项"},
      {R"({"map_id":"real_map","entity_types":)" + types_21 + "}",
       "MAP_FILTER_TOO_LARGE: entity_ids 最多 100 项，entity_types 最多 20 项"},
      {R"({"map_id":"moon_map","status":"active"})", "MAP_ID_INVALID: map_id 只能是 simulation_map 或 real_map"},
      {R"({"map_id":" real_map ","status":"active","limit":500})", "ok"},
      {R"({"map_id":"real_map","status":"active","limit":0})", "ok"},
      {R"({"map_id":"real_map","status":"gone"})", "MAP_QUERY_FAILED: 状态或状态迁移非法"},
      {R"({"map_id":"real_map","generation":1,"entity_names":[" a ","a",""]})", "ok"},
      {R"({"map_id":"real_map","entity_ids":[" ",""]})", "MAP_FILTER_REQUIRED: map.query 必须提供至少一个有效过滤条件"},
      {R"({"map_id":7})", "BAD_ARGUMENTS: 参数不是合法 JSON: arguments.map_id: expected a string, got the number 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Outcome(Run(c.args)), c.outcome);
  }
}

TEST_F(MapQueryToolTest, AValidFilterAnswersWithTheMapAndItsMatches) {
  // The second name equals the first once trimmed, so the two ask for a single name.
  auto result = Run(R"({"map_id":"real_map","entity_names":["托盘A"," 托盘A "]})");
  ASSERT_TRUE(result) << result.error().Message();
  core::Json data = Data(result);
  EXPECT_EQ(data["map_id"], "real_map");
  EXPECT_EQ(data["generation"], 1);
  // Nothing has been added to the map, so revision is 0 and both lists are empty; a filter without
  // matches is a success, not an error.
  EXPECT_EQ(data["revision"], 0);
  EXPECT_TRUE(data.contains("frame_id"));
  EXPECT_EQ(data["entities"], core::Json::array());
  EXPECT_EQ(data["relations"], core::Json::array());
  EXPECT_TRUE(data.contains("name_matches"));
}

TEST_F(MapQueryToolTest, ACallOutsideAProjectRunIsRefused) {
  // The arguments also lack a map_id, which inside a project gives MAP_ID_REQUIRED, so this shows
  // the scope is checked first.
  EXPECT_EQ(Outcome(tool_.Run(core::Context::Background(), R"({"status":"active"})")),
            "EXECUTION_SCOPE_MISSING: map.query 只能在已绑定 Project 的 Run 中使用");
}

TEST_F(MapQueryToolTest, TheSlotIsChosenOnlyWhenOneMapIsClearlyCurrent) {
  // The default project holds both maps, and the choice is refused rather than falling back to one
  // of them.
  auto both = CurrentMapSlot(areas_.maps, project_id_);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Message(), "Project 同时存在 simulation_map 和 real_map，请明确指定 map_id");
  // A project without maps gives the not-found error, distinct from the ambiguous case.
  auto none = CurrentMapSlot(areas_.maps, "proj-none");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "记录不存在");
  // Through the tool, the same ambiguity message arrives under the code MAP_ID_REQUIRED.
  EXPECT_EQ(Outcome(Run(R"({"status":"active"})")),
            "MAP_ID_REQUIRED: Project 同时存在 simulation_map 和 real_map，请明确指定 map_id");
}

TEST(CleanMapQueryStringsTest, TrimsDropsBlanksAndRepeatsKeepingOrder) {
  // Trimming comes before the comparison: " b" and "a " become b and a, the two blanks vanish, the
  // later b and a are repeats, and c is new.
  EXPECT_EQ(CleanMapQueryStrings({" b", "a ", "", "  ", "b", "a", "c"}), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_TRUE(CleanMapQueryStrings({}).empty());
}

}  // namespace
}  // namespace talveron::agent::builtin
