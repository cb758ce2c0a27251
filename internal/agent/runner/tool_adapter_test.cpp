// Registry tools as agent tools, the tool-search link and the safety guard
// link, each through a built agent on the scripted model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/agent/framework/tool_search.h"
#include "internal/agent/kernel/mock_chat_model.h"
#include "internal/agent/runner/build_agent.h"
#include "internal/agent/runner/guard_links.h"
#include "internal/agent/runner/store_areas_testing.h"
#include "internal/agent/runner/tool_adapter.h"
#include "internal/agent/runner/tool_interrupt.h"
#include "internal/agent/runner/tool_search_link.h"
#include "internal/store/runs.h"
#include "internal/store/store_testing.h"
#include "internal/tool/executor.h"
#include "internal/tool/registry.h"
#include "internal/tool/tool_testing.h"
#include "pkg/core/clock.h"
#include "pkg/core/json.h"

namespace talveron::agent::runner {
namespace adapter_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A registry with the given tools (each answers its name and arguments)
// and its executor.
struct Tools {
  std::shared_ptr<tool::Registry> registry = std::make_shared<tool::Registry>();
  std::shared_ptr<tool::Executor> executor;
  std::vector<tool::Definition> defs;

  explicit Tools(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      // The second argument is the part before the first dot, "robot" for "robot.run"; a name
      // without a dot is passed whole, because find then returns npos.
      auto def = tool::TestDefinition(name, name.substr(0, name.find('.')));
      def.description = "runs " + name;
      // The copy kept here is what AdaptTools gets, so a test can change a schema or description
      // without touching the registered tool.
      defs.push_back(def);
      // The closure copies name because it outlives this loop. Its answer repeats the name and the
      // arguments, which lets a test read from the result text which tool ran and with what.
      EXPECT_TRUE(registry->Register(std::make_shared<tool::FuncTool>(
          def, [name](const core::Context&, std::string_view args) -> core::Result<std::string> {
            return "ran " + name + " " + std::string(args);
          })));
    }
    executor = std::make_shared<tool::Executor>(registry, core::SystemClock());
  }

  // A failure is reported through EXPECT and an empty list returned, since ASSERT cannot be used
  // in a function that returns a value. Tests that expect a failure call AdaptTools themselves.
  std::vector<std::shared_ptr<framework::Tool>> Adapted() const {
    auto tools = AdaptTools(defs, executor);
    EXPECT_TRUE(tools.has_value()) << (tools ? "" : tools.error().Message());
    return tools ? *tools : std::vector<std::shared_ptr<framework::Tool>>{};
  }
};

// Recording is switched on so that CallTools can later tell which tools each model call was
// offered; the replies are played in order, one per model call.
std::shared_ptr<kernel::MockChatModel> Scripted(std::vector<kernel::MockReply> replies) {
  auto model = std::make_shared<kernel::MockChatModel>();
  model->RecordCalls();
  model->SetScript(std::move(replies));
  return model;
}

// A reply with no text and one tool call, which makes the agent run the tool and ask the model
// again with the result.
kernel::MockReply Calls(std::string id, std::string name, std::string args) {
  return kernel::MockReply{"", {kernel::FunctionToolCall(std::move(id), std::move(name), std::move(args))}};
}

// Builds the agent, runs it once and drains the stream to its end. On a failed build or start the
// test is marked failed and the events collected so far, none, are returned.
std::vector<Event> RunAll(const AgentConfig& config, std::string text = "go") {
  auto runner = BuildAgent(core::Context::Background(), config);
  EXPECT_TRUE(runner.has_value()) << (runner ? "" : runner.error().Message());
  std::vector<Event> events;
  if (!runner) return events;
  auto stream = (*runner)->Run(core::Context::Background(), {}, std::move(text));
  EXPECT_TRUE(stream.has_value());
  if (!stream) return events;
  while (auto event = stream->Next()) events.push_back(std::move(*event));
  return events;
}

// Keeps the order of the events, so an index here matches the order in which the results were
// reported.
std::vector<std::string> ResultsOf(const std::vector<Event>& events) {
  std::vector<std::string> results;
  for (const auto& e : events) {
    if (e.kind == EventKind::kToolResult) results.push_back(e.text);
  }
  return results;
}

std::vector<std::string> NamesOf(const std::vector<kernel::ToolInfo>& tools) {
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.name);
  return names;
}

TEST(AdaptTools, ShowsTheSafeNameAndRunsTheDottedNameThroughTheExecutor) {
  Tools tools({"robot.run"});
  // The script uses the model-side name robot_run; that the result below says "ran robot.run"
  // shows the call was mapped back to the dotted name.
  auto model = Scripted({Calls("c1", "robot_run", R"({"skill":"wave"})"), kernel::MockReply{"done", {}}});
  AgentConfig config;
  config.model = model;
  config.tools = tools.Adapted();
  auto events = RunAll(config);

  const auto lists = model->CallTools();
  ASSERT_FALSE(lists.empty());
  // The first entry is the tool list of the first model call, before any tool has run.
  const auto& offered = lists[0];
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].name, "robot_run");
  EXPECT_THAT(offered[0].description, StartsWith("[robot.run] "));
  EXPECT_EQ(offered[0].description, "[robot.run] runs robot.run");
  EXPECT_EQ(offered[0].parameters, R"({"type":"object"})");
  EXPECT_THAT(ResultsOf(events), ElementsAre(R"(ran robot.run {"skill":"wave"})"));
  // The dotted name is still reachable from the adapted tool itself, not only through its
  // description.
  EXPECT_EQ(FullNameOf(*config.tools[0]), "robot.run");
}

TEST(AdaptTools, FailuresAdaptNothing) {
  struct Case {
    std::string label;
    std::vector<std::string> names;
    std::string schema_of_last;  // empty: the default schema
    bool empty_schema = false;
    std::string want;
  };
  // Each letter outside ASCII becomes one underscore, as does the dot, so "map.é" and "map.ü" both
  // become "map__". In the empty-schema case the tool "a.ok" is valid and comes first, yet the
  // whole call must fail.
  const std::vector<Case> cases = {
      {"sanitised collision",
       {"robot.run", "robot_run"},
       "",
       false,
       "工具名净化后冲突: \"robot.run\" 与 \"robot_run\" 都映射为 \"robot_run\""},
      {"non-ASCII letters collide",
       {"map.é", "map.ü"},
       "",
       false,
       "工具名净化后冲突: \"map.é\" 与 \"map.ü\" 都映射为 \"map__\""},
      {"empty schema", {"a.ok", "x"}, "", true, "工具 \"x\" 的参数 schema 非法: "},
      {"schema not an object", {"x"}, "[1]", false, "工具 \"x\" 的参数 schema 非法: schema 必须是 JSON 对象"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Tools tools(c.names);
    // Only the copy in defs is changed; the registry has already accepted the tool with its
    // default schema.
    if (c.empty_schema) tools.defs.back().parameters_json.clear();
    if (!c.schema_of_last.empty()) tools.defs.back().parameters_json = c.schema_of_last;
    auto adapted = AdaptTools(tools.defs, tools.executor);
    ASSERT_FALSE(adapted.has_value());
    // Compared by prefix because the cause that follows for an empty schema is the JSON parser's
    // own wording.
    EXPECT_THAT(adapted.error().Message(), StartsWith(c.want));
  }
}

TEST(AdaptTools, TheSameDottedNameTwiceIsAdaptedTwice) {
  Tools tools({"robot.run"});
  // The copy has the same dotted name, which is no clash: a clash needs two different dotted names
  // with one model-side name.
  tools.defs.push_back(tools.defs[0]);
  auto adapted = AdaptTools(tools.defs, tools.executor);
  ASSERT_TRUE(adapted.has_value());
  EXPECT_EQ(adapted->size(), 2u);
}

TEST(ToolSearch, DynamicToolsAreOfferedOnlyAfterASearchFoundThem) {
  Tools statics({"system.time"});
  Tools dynamics({"robot.run", "map.query"});
  // Three model calls: the first searches for "robot", the second calls the tool that was found,
  // the third ends the run.
  auto model = Scripted({Calls("c1", "tool_search", R"({"query":"robot"})"), Calls("c2", "robot_run", "{}"),
                         kernel::MockReply{"done", {}}});
  AgentConfig config;
  config.model = model;
  config.tools = statics.Adapted();
  config.tool_search = true;
  config.dynamic_tools = dynamics.Adapted();
  auto events = RunAll(config);

  const auto lists = model->CallTools();
  ASSERT_EQ(lists.size(), 3u);
  // Before the search neither dynamic tool is offered, only the static one and the search tool.
  EXPECT_THAT(NamesOf(lists[0]), ElementsAre("system_time", "tool_search"));
  // The search for "robot" unlocks robot_run alone; map_query did not match and stays out of the
  // list.
  EXPECT_THAT(NamesOf(lists[1]), ElementsAre("system_time", "robot_run", "tool_search"));
  EXPECT_EQ(lists[1][1].description, "[robot.run] runs robot.run");
  auto results = ResultsOf(events);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], R"({"tools":[{"name":"robot_run","description":"[robot.run] runs robot.run"}]})");
  EXPECT_EQ(results[1], "ran robot.run {}");
}

// A dynamic tool that asks for approval through the interrupt primitives.
class ApproveTool final : public framework::Tool {
 public:
  // The name has no dot and the class is not a ToolNamed, so this tool is known by the same name
  // to the model and to the code.
  kernel::ToolInfo Info(const core::Context&) const override {
    return {"approve", "asks first", R"({"type":"object"})"};
  }
  core::Result<std::string> InvokableRun(const core::Context& ctx, std::string_view) override {
    // The first arrival stops the run with a question; the re-run after Resume takes the other
    // path. The decision's value is not read, being re-run is enough.
    if (!ToolCallWasInterrupted(ctx)) return core::Fail(InterruptToolCall(ctx, std::string("批准吗？")));
    return std::string("approved");
  }
};

// Runs one agent until the interrupt, then resumes the same run with a second agent. The two share
// only the store, so what the second one knows of the search must come from the saved run.
TEST(ToolSearch, AResumedRunKeepsWhatItFound) {
  auto ts = store::OpenTestStore();
  TestStoreAreas areas{*ts};
  store::RunSession run;
  run.id = "run-a";
  run.status = "running";
  run.agent_name = "probe";
  // The run's row is created before the agent starts, under the same identifier that later serves
  // as the checkpoint identifier.
  ASSERT_TRUE(store::Runs(*ts).CreateRunSession(run));
  // Each call makes a new config with a new ApproveTool, so nothing can pass from the first agent
  // to the second through the tool object.
  auto config_with = [&](std::shared_ptr<kernel::MockChatModel> model) {
    AgentConfig config;
    config.model = std::move(model);
    config.tool_search = true;
    config.dynamic_tools = {std::make_shared<ApproveTool>()};
    config.store = areas.Areas();
    config.logger = std::make_shared<log::Logger>(ts.logger);
    return config;
  };
  // The script ends after the call of "approve" because the interrupt stops the run before the
  // model would be asked a third time.
  auto first_model = Scripted({Calls("c1", "tool_search", R"({"query":"approve"})"), Calls("c2", "approve", "{}")});
  auto runner = BuildAgent(core::Context::Background(), config_with(first_model));
  ASSERT_TRUE(runner.has_value());
  auto stream = (*runner)->RunWithCheckpoint(core::Context::Background(), {}, "go", "run-a");
  ASSERT_TRUE(stream.has_value());
  std::string id;
  while (auto event = stream->Next()) {
    // The identifier of the interrupt point is known only from this event, and Resume needs it as
    // the key for the decision.
    if (event->kind == EventKind::kInterrupted) id = event->interrupts.at(0).id;
  }
  ASSERT_FALSE(id.empty());

  // A new agent, as after a restart: the search result in the saved history
  // keeps the tool offered.
  auto second_model = Scripted({kernel::MockReply{"done", {}}});
  auto resumed = BuildAgent(core::Context::Background(), config_with(second_model));
  ASSERT_TRUE(resumed.has_value());
  // Maps the interrupt point to its decision, here true.
  auto rest = (*resumed)->Resume(core::Context::Background(), "run-a", {{id, true}});
  ASSERT_TRUE(rest.has_value());
  std::vector<std::string> results;
  while (auto event = rest->Next()) {
    if (event->kind == EventKind::kToolResult) results.push_back(event->text);
  }
  EXPECT_THAT(results, ElementsAre("approved"));
  const auto lists = second_model->CallTools();
  // The interrupted call is run again before the model is asked, so the second model sees a single
  // call, the one that answers "done".
  ASSERT_EQ(lists.size(), 1u);
  // This agent never ran a search itself, yet "approve" is offered.
  EXPECT_THAT(NamesOf(lists[0]), ElementsAre("approve", "tool_search"));
}

TEST(ToolSearch, SearchRanksNameMatchesFirstAndAnEmptyQueryListsEverything) {
  Tools dynamics({"map.query", "robot.run"});
  // Puts the word "robot" into the description of map.query, so that both tools match it, one by
  // name and one by description. It must happen before Adapted, which copies the descriptions.
  dynamics.defs[0].description = "query the robot map";
  auto link = framework::NewToolSearchMiddleware(dynamics.Adapted());
  ASSERT_TRUE(link.has_value());
  auto tools = (*link)->Tools();
  // The two dynamic tools come first and the search tool last.
  ASSERT_EQ(tools.size(), 3u);
  auto& search = *tools.back();
  EXPECT_EQ(search.Info(core::Context::Background()).name, "tool_search");
  struct Case {
    std::string args;
    std::vector<std::string> want;
  };
  // "ROBOT" matches regardless of case and ranks the name match above the description match. In
  // "map, nothing" one matching word is enough. A query of blanks lists both tools in their given
  // order, and "arm" gives an empty list, not an error.
  for (const auto& c : std::vector<Case>{{R"({"query":"ROBOT"})", {"robot_run", "map_query"}},
                                         {R"({"query":"map, nothing"})", {"map_query"}},
                                         {R"({"query":"  "})", {"map_query", "robot_run"}},
                                         {R"({"query":"arm"})", {}}}) {
    SCOPED_TRACE(c.args);
    auto result = search.InvokableRun(core::Context::Background(), c.args);
    ASSERT_TRUE(result.has_value());
    auto json = core::Parse(*result);
    ASSERT_TRUE(json.has_value());
    std::vector<std::string> names;
    for (const auto& t : (*json)["tools"]) names.push_back(t["name"].get<std::string>());
    EXPECT_EQ(names, c.want);
  }
  // Malformed arguments give a result text that mentions "query" rather than an error, so the run
  // can go on.
  auto bad = search.InvokableRun(core::Context::Background(), "{bad");
  ASSERT_TRUE(bad.has_value());
  EXPECT_THAT(*bad, HasSubstr("query"));
}

TEST(ToolSearch, NoLinkWithoutDynamicToolsOrWhenOff) {
  Tools dynamics({"robot.run"});
  AgentConfig on_without_tools;
  on_without_tools.tool_search = true;
  AgentConfig off_with_tools;
  off_with_tools.dynamic_tools = dynamics.Adapted();
  // Each config meets one of the two conditions for the link but not both. The outcome is a
  // success holding a null pointer, which must be told apart from a failure.
  for (const auto* config : {&on_without_tools, &off_with_tools}) {
    auto link = BuildToolSearchMiddleware(core::Context::Background(), *config);
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(*link, nullptr);
  }
  auto model = Scripted({kernel::MockReply{"done", {}}});
  on_without_tools.model = model;
  RunAll(on_without_tools);
  ASSERT_EQ(model->CallTools().size(), 1u);
  // Even with the switch on, no search tool is offered when there is nothing to search.
  EXPECT_TRUE(model->CallTools()[0].empty());
}

TEST(ToolSearch, ABadDynamicToolFailsTheBuild) {
  AgentConfig config;
  config.model = Scripted({});
  config.tool_search = true;
  // A null entry is found while the agent is being built, so the model's empty script is never
  // played.
  config.dynamic_tools = {nullptr};
  auto runner = BuildAgent(core::Context::Background(), config);
  ASSERT_FALSE(runner.has_value());
  EXPECT_EQ(runner.error().Message(), "构建 toolsearch middleware 失败: 动态工具不能为空");
}

TEST(ToolSearch, CatalogNamesTheSearchTool) {
  auto catalog = ToolSearchCatalog();
  ASSERT_EQ(catalog.size(), 1u);
  EXPECT_EQ(catalog[0].name, "tool_search");
  EXPECT_EQ(catalog[0].description, "按名称和描述检索当前 Agent 尚未直接注入的动态工具。");
  // Compared as exact text, so key order and spacing of the schema matter too.
  EXPECT_EQ(catalog[0].schema_json,
            "{\"type\":\"object\",\"properties\":{\"query\":{\"type\":\"string\"}},\"required\":[\"query\"]}");
}

// Records what reaches it and answers by itself for names starting "deny".
class RecordingGuard final : public ToolCallGuard {
 public:
  core::Result<std::string> WrapToolCall(const core::Context& ctx, const ToolCallMeta& meta, std::string_view arguments,
                                         const ToolCallEndpoint& next) override {
    {
      // The lock covers the record alone and is released before next runs, so calls made in
      // parallel do not wait for each other's tools.
      std::lock_guard lock(mu_);
      seen_.push_back(meta.name + "/" + meta.call_id);
    }
    if (meta.name.starts_with("deny")) return std::string("denied");
    // The suffix marks the arguments, so a result ending in "+guarded" proves that the tool
    // received what the guard passed on, not the model's original text.
    return next(ctx, std::string(arguments) + "+guarded");
  }
  std::vector<std::string> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST(SafetyLink, GuardSeesDottedNamesAndMayAnswerOrPassOn) {
  Tools tools({"robot.run", "deny.me"});
  Tools dynamics({"map.query"});
  auto guard = std::make_shared<RecordingGuard>();
  // One turn with four calls: a static tool, one the guard answers itself, the search tool and a
  // dynamic tool. The dynamic tool is called in the same turn as the search and still runs.
  auto model = Scripted({kernel::MockReply{"",
                                           {kernel::FunctionToolCall("c1", "robot_run", "{}"),
                                            kernel::FunctionToolCall("c2", "deny_me", "{}"),
                                            kernel::FunctionToolCall("c3", "tool_search", R"({"query":"map"})"),
                                            kernel::FunctionToolCall("c4", "map_query", "{}")}},
                         kernel::MockReply{"done", {}}});
  AgentConfig config;
  config.model = model;
  config.tools = tools.Adapted();
  config.tool_search = true;
  config.dynamic_tools = dynamics.Adapted();
  config.safety = guard;
  auto events = RunAll(config);
  auto results = ResultsOf(events);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0], "ran robot.run {}+guarded");
  // The plain "denied", without "ran deny.me", shows that the tool was not reached.
  EXPECT_EQ(results[1], "denied");
  EXPECT_THAT(results[2], HasSubstr("map_query"));
  EXPECT_EQ(results[3], "ran map.query {}+guarded");
  // "tool_search" is exempt; the dynamic tool is mapped to its dotted name.
  EXPECT_THAT(guard->Seen(), ElementsAre("robot.run/c1", "deny.me/c2", "map.query/c4"));
}

TEST(SafetyLink, NameMapCoversToolsThenDynamicToolsWithADottedName) {
  Tools tools({"robot.run"});
  Tools dynamics({"map.query"});
  AgentConfig config;
  config.tools = tools.Adapted();
  config.dynamic_tools = dynamics.Adapted();
  // The map runs from model-side name to dotted name and is sorted by key, so map_query stands
  // first here although it comes from the dynamic tools.
  EXPECT_EQ(ToolNameMap(config),
            (std::map<std::string, std::string>{{"map_query", "map.query"}, {"robot_run", "robot.run"}}));
}

}  // namespace
}  // namespace adapter_test
}  // namespace talveron::agent::runner
