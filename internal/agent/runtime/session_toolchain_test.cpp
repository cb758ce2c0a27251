// The session toolchain and the agent tool view in process: the tool
// budget, pinned names, the host command tool, and the view of an agent's
// tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/builtin/register.h"
#include "internal/agent/builtin/store_areas_testing.h"
#include "internal/agent/model/retry_pause.h"
#include "internal/agent/profile/loader.h"
#include "internal/agent/runtime/agent_tool_view.h"
#include "internal/agent/runtime/errors.h"
#include "internal/agent/runtime/service.h"
#include "internal/agent/runtime/session_toolchain.h"
#include "internal/agent/runtime/store_areas_testing.h"
#include "internal/event/bus.h"
#include "internal/store/conversations.h"
#include "internal/store/projects.h"
#include "internal/store/session_settings.h"
#include "internal/store/store_testing.h"
#include "internal/tool/executor.h"
#include "internal/tool/registry.h"
#include "internal/tool/tool_testing.h"
#include "pkg/core/clock.h"
#include "pkg/core/json.h"

namespace talveron::agent::runtime {
namespace {

namespace fs = std::filesystem;

// A definition whose estimate alone is tokens: name "n", no description
// and a schema of the length that makes it so.
tool::Definition DefinitionOfTokens(int64_t tokens, std::string name = "n") {
  tool::Definition def;
  def.name = std::move(name);
  const int64_t sum = tokens * 2 - 1;  // (sum + 1) / 2 == tokens
  // Inverts the estimate: the sum is name + 1 + 0 + 1 + schema. For 12001 tokens and "n" it is
  // 24001, the schema gets 23998 characters, and (24001 + 1) / 2 is 12001 again. With a one-letter
  // name tokens must be at least 2, or the length turns negative; the name must be ASCII, as
  // size() counts bytes.
  def.parameters_json.assign(sum - 2 - static_cast<int64_t>(def.name.size()), 'x');
  return def;
}

TEST(ToolBudgetTest, ToolSearchStartsAboveATenthOfTheContextBudget) {
  // With a positive context budget the dynamic list only has to be non-empty; its own size plays
  // no part in the cases below.
  const std::vector<tool::Definition> one = {tool::TestDefinition("system.a", "system")};
  struct Case {
    const char* name;
    int64_t estimate;
    int context_tokens;
    bool enabled;
    bool want;
  } cases[] = {
      {"at the tenth", 12000, 120000, true, false},
      {"above the tenth", 12001, 120000, true, true},
      {"switched off", 12001, 120000, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<tool::Definition> budget = {DefinitionOfTokens(c.estimate)};
    // Checks the padding first, so a wrong helper is not mistaken for a wrong threshold.
    EXPECT_EQ(EstimateToolSchemaTokens(budget), c.estimate);
    EXPECT_EQ(ShouldUseToolSearch(c.enabled, budget, one, c.context_tokens), c.want);
  }
  // Nothing dynamic: nothing to search.
  EXPECT_FALSE(ShouldUseToolSearch(true, {DefinitionOfTokens(99999)}, {}, 120000));
  // Without a budget: more than ten dynamic definitions.
  std::vector<tool::Definition> ten(10, tool::TestDefinition("system.a", "system"));
  // Exactly ten is not enough. With context_tokens at 0 the budget list is not weighed at all.
  EXPECT_FALSE(ShouldUseToolSearch(true, ten, ten, 0));
  // The eleventh is a copy under the same name: the count goes by entries, not by distinct names.
  ten.push_back(ten.front());
  EXPECT_TRUE(ShouldUseToolSearch(true, ten, ten, 0));
  // Characters, not bytes: "时间" is two.
  tool::Definition wide;
  // Six bytes in UTF-8; counting bytes would give (6 + 2 + 1) / 2 = 4 below.
  wide.name = "时间";
  EXPECT_EQ(EstimateToolSchemaTokens({wide}), 2);  // (2 + 1 + 0 + 1 + 0 + 1) / 2
}

TEST(ToolBudgetTest, PinnedNamesSplitTheDefinitionsAndUnknownOnesAreLogged) {
  auto capture = std::make_shared<store::CaptureWriter>();
  log::Logger logger = log::Logger::New(log::Level::kInfo, capture);
  std::vector<tool::Definition> defs = {tool::TestDefinition("a.x", "a"), tool::TestDefinition("b.y", "b"),
                                        tool::TestDefinition("c.z", "c")};
  // Takes the early return for no pinned names, which logs nothing, so the single record expected
  // at the end belongs to the second call.
  SplitTools none = SplitToolDefs(defs, {}, logger);
  EXPECT_TRUE(none.pinned.empty());
  EXPECT_EQ(none.dynamic.size(), 3u);

  // The pinned names are out of order on purpose: the split must follow the order of defs (a.x,
  // c.z), and the warning must sort the two unknown names.
  SplitTools split = SplitToolDefs(defs, {"c.z", "zz.missing", "a.x", "aa.missing"}, logger);
  ASSERT_EQ(split.pinned.size(), 2u);
  EXPECT_EQ(split.pinned[0].name, "a.x");
  EXPECT_EQ(split.pinned[1].name, "c.z");
  ASSERT_EQ(split.dynamic.size(), 1u);
  EXPECT_EQ(split.dynamic[0].name, "b.y");
  auto warned = capture->Records("pinned 工具不在命名空间命中集，已忽略");
  // One record carries both missing names, rather than one record each.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["tools"], core::Json::parse(R"(["aa.missing","zz.missing"])"));
}

class AgentToolViewTest : public ::testing::Test {
 protected:
  // Prepares what each service shares: the copied profile templates, a registry with one mock
  // model and the default project of "u1". The service itself is left to MakeService, which a test
  // has to call before View.
  void SetUp() override {
    fs::copy(TALVERON_AGENT_TEMPLATES_DIR, profiles_dir_.path() / "agents", fs::copy_options::recursive);
    config::LLMConfig llm;
    // Must equal the key under Providers below, since the default selects a provider by that name.
    llm.Default = "mock";
    config::LLMProviderConfig mock;
    mock.Component = "mock";
    mock.Model = "mock";
    llm.Providers["mock"] = mock;
    auto registry = llm::Registry::Load(llm);
    ASSERT_TRUE(registry) << registry.error().Message();
    llm_ = *registry;
    auto project = store::Projects(*st_).EnsureDefaultProject("u1");
    ASSERT_TRUE(project) << project.error().Message();
    project_id_ = project->id;
  }

  // A service whose registry holds the built-in tools and extra.
  void MakeService(std::vector<std::shared_ptr<tool::Tool>> extra = {}, bool allow_host = false) {
    auto registry = std::make_shared<tool::Registry>();
    ASSERT_TRUE(builtin::RegisterAll(*registry, builtin_areas_.Areas(), core::SystemClock()));
    // An ASSERT leaves only this helper, not the test, so after a failure service_ still holds
    // what it held before.
    for (auto& t : extra) ASSERT_TRUE(registry->Register(std::move(t)));
    Deps deps;
    deps.profiles = std::make_shared<profile::Loader>(profiles_dir_.path() / "agents");
    deps.llm = llm_;
    deps.store = areas_.Areas();
    deps.bus = &bus_;
    deps.retry_pause = &model::RealRetryPause();
    deps.logger = st_.logger;
    deps.allow_host_execution = allow_host;
    deps.tools.registry = registry;
    // The executor gets the same registry the definitions come from, so a listed tool is also the
    // one that would run.
    deps.tools.executor = std::make_shared<tool::Executor>(registry, core::SystemClock());
    // Replaces an earlier service. The store and its conversations belong to the fixture and stay,
    // so a test can change the tools or the host switch midway.
    service_ = std::make_unique<Service>(std::move(deps), core::SystemClock());
  }

  std::string NewConversation() {
    store::ChatSession session;
    // The counter lives in the fixture, so ids run cs-1, cs-2 and so on without repeating across
    // the services of one test.
    session.id = "cs-" + std::to_string(++conversations_);
    session.user_id = "u1";
    session.project_id = project_id_;
    session.title = "会话";
    session.created_at = core::Time::Now();
    session.updated_at = session.created_at;
    EXPECT_TRUE(store::Conversations(*st_).CreateChatSession(session));
    return session.id;
  }

  SessionAgentToolsView View(const std::string& session_id, const std::string& agent_id = "leader") {
    // A failure is recorded and an empty view returned, so callers may read the result without a
    // check. Tests that expect an error must call the service directly.
    auto view = service_->ListSessionAgentTools(core::Context::Background(), "u1", session_id, agent_id);
    EXPECT_TRUE(view) << view.error().Message();
    return view ? *view : SessionAgentToolsView{};
  }

  static std::vector<std::string> Names(const SessionAgentToolsView& view) {
    std::vector<std::string> names;
    // Keeps the view's order, so comparing the result with a list also checks the sorting.
    for (const auto& t : view.tools) names.push_back(t.name);
    return names;
  }

  // Declared first: the areas below are built from *st_ and must be destroyed before it.
  store::TestStore st_ = store::OpenTestStore();
  TestStoreAreas areas_{*st_};
  builtin::TestStoreAreas builtin_areas_{*st_};
  store::TempDir profiles_dir_;
  // The service holds a raw pointer to this bus. Members are destroyed in reverse order, so
  // service_, declared later, goes first.
  event::Bus bus_{log::Logger::New(log::Level::kError), core::SystemClock()};
  std::shared_ptr<llm::Registry> llm_;
  std::unique_ptr<Service> service_;
  std::string project_id_;
  int conversations_ = 0;
};

TEST_F(AgentToolViewTest, TheLeaderSeesItsGrantsAndTheFileToolsSortedByName) {
  MakeService();
  const std::string id = NewConversation();
  SessionAgentToolsView view = View(id);
  EXPECT_EQ(view.session_id, id);
  EXPECT_EQ(view.agent_id, "leader");
  EXPECT_EQ(view.role, "leader");
  EXPECT_FALSE(view.tool_search_active);
  // Compares the full list of fifteen names, so a new built-in tool granted to the leader has to
  // be added here, in sorted place.
  EXPECT_EQ(Names(view),
            (std::vector<std::string>{"artifact.get", "artifact.list", "artifact.put", "artifact.register", "execute",
                                      "glob", "grep", "interaction.ask", "ls", "map.query", "plan.suggest", "read_file",
                                      "system.calc", "system.echo", "system.time"}));
  // One row for each kind of difference: dots become underscores in the model name, artifact.put
  // carries the high risk, and glob stands for the file tools, which come from another source and
  // by another delivery.
  struct Row {
    std::string name, model_name, namespace_name, risk, source, delivery;
  } rows[] = {
      {"artifact.put", "artifact_put", "artifact", "high", "builtin", "direct"},
      {"glob", "glob", "filesystem", "low", "filesystem", "middleware"},
      {"map.query", "map_query", "map", "low", "builtin", "direct"},
      {"system.calc", "system_calc", "system", "low", "builtin", "direct"},
      {"system.time", "system_time", "system", "low", "builtin", "direct"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto it = std::find_if(view.tools.begin(), view.tools.end(), [&](const auto& t) { return t.name == row.name; });
    // An ASSERT, because the iterator is dereferenced next.
    ASSERT_NE(it, view.tools.end());
    EXPECT_EQ(it->model_name, row.model_name);
    EXPECT_EQ(it->namespace_name, row.namespace_name);
    EXPECT_EQ(it->risk, row.risk);
    EXPECT_EQ(it->source, row.source);
    EXPECT_EQ(it->delivery, row.delivery);
    EXPECT_FALSE(it->schema.empty());
  }
  core::Json json = ToJson(view);
  // Index 14 is the last of the fifteen sorted names, system.time. The index shifts when a tool is
  // added to the list above.
  EXPECT_EQ(json["tools"][14]["namespace"], "system");
  // Goes through text and back to show that the schema is written as a nested object and not as a
  // quoted string.
  auto written = core::Parse(core::Marshal(json));
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["tools"][14]["schema"],
            core::Json::parse(R"({"type":"object","properties":{},"additionalProperties":false})"));

  // Without a workspace root the file tools go.
  ASSERT_TRUE(st_.Raw().Exec("UPDATE projects SET workspace_root = '' WHERE id = ?", {project_id_}));
  // The same service and conversation see the change at the next view. Exactly glob, grep, ls and
  // read_file are gone, while execute stays.
  EXPECT_EQ(Names(View(id)), (std::vector<std::string>{"artifact.get", "artifact.list", "artifact.put",
                                                       "artifact.register", "execute", "interaction.ask", "map.query",
                                                       "plan.suggest", "system.calc", "system.echo", "system.time"}));
}

TEST_F(AgentToolViewTest, ToolSearchShowsWhenTheSchemasExceedATenthOfTheBudget) {
  // The leader: tool search on, 120000 tokens, "system.*", "artifact.*",
  // "execute", "plan.suggest" and "interaction.ask" granted, and
  // "system.time", "plan.suggest", "map.query" and "interaction.ask" pinned. A padding tool brings the
  // estimate to the case's figure.
  for (int64_t target : {12000, 12001}) {
    SCOPED_TRACE(target);
    // This first service only lends its registry for measuring; the one made below, with the
    // padding tool added, is the one under test.
    MakeService();
    const std::string id = NewConversation();
    // The patterns have to select what the leader's profile grants, or the figure computed here
    // differs from the one the service arrives at.
    std::vector<tool::Definition> granted = service_->Toolchain().Sources().registry->MatchNamespaces(
        {"system.*", "artifact.*", "execute", "plan.suggest", "map.query", "interaction.ask"});
    tool::Definition pad = tool::TestDefinition("system.pad", "system");
    // Emptied so that the first estimate already holds the padding tool's name, description and
    // separators, and only schema characters remain to be added.
    pad.parameters_json.clear();
    std::vector<tool::Definition> with_pad = granted;
    with_pad.push_back(pad);
    // Every two characters of schema add one token.
    const int64_t missing = target - EstimateToolSchemaTokens(with_pad);
    // Also guards the cast below: a negative count would become a huge size.
    ASSERT_GT(missing, 0);
    // An even number of characters raises the estimate exactly, whatever the rounding: a sum of 7
    // gives 4, and 6 more characters make 13, which gives 7.
    pad.parameters_json.assign(static_cast<size_t>(missing * 2), 'x');
    with_pad.back() = pad;
    ASSERT_EQ(EstimateToolSchemaTokens(with_pad), target);
    // The name falls under "system.*", so the leader is granted it. It has no function to run,
    // which is enough as the test only lists tools.
    MakeService({std::make_shared<tool::FuncTool>(pad, nullptr)});
    SessionAgentToolsView view = View(NewConversation());
    // A tenth of 120000 is 12000, and only an estimate above it turns search on.
    const bool on = target > 12000;
    EXPECT_EQ(view.tool_search_active, on);
    auto delivery_of = [&](const std::string& name) {
      for (const auto& t : view.tools) {
        if (t.name == name) return t.delivery;
      }
      // A visible marker, so that a missing tool cannot be confused with one whose delivery is
      // empty.
      return std::string("<absent>");
    };
    EXPECT_EQ(delivery_of("tool_search"), on ? "middleware" : "<absent>");
    // Granted but not pinned, so its delivery follows the switch, unlike the two pinned tools
    // below.
    EXPECT_EQ(delivery_of("system.calc"), on ? "tool_search" : "direct");
    EXPECT_EQ(delivery_of("system.time"), "direct");  // pinned
    EXPECT_EQ(delivery_of("map.query"), "direct");    // pinned
  }
}

TEST_F(AgentToolViewTest, TheHostCommandToolNeedsTheServerSwitchAndTheSessionsPolicy) {
  struct Case {
    const char* name;
    bool server_allows, session_enables, visible;
  } cases[] = {
      {"server off, session on", false, true, false},
      {"server on, session off", true, false, false},
      {"both on", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server switch is fixed when the service is made, so each case needs its own.
    MakeService({}, c.server_allows);
    // The policy is stored by session id; a fresh conversation keeps one case's policy out of the
    // next.
    const std::string id = NewConversation();
    store::SessionExecutionPolicy policy;
    policy.session_id = id;
    // The same in all cases, leaving the host flag as the only part of the policy that varies.
    policy.mode = "full";
    policy.host_execution_enabled = c.session_enables;
    ASSERT_TRUE(store::SessionSettings(*st_).SetSessionExecutionPolicy(policy));
    auto names = Names(View(id));
    EXPECT_EQ(std::find(names.begin(), names.end(), "execute_host") != names.end(), c.visible);
  }
}

TEST_F(AgentToolViewTest, AgentIdsAndSessionsThatDoNotResolveFail) {
  MakeService();
  const std::string id = NewConversation();
  // The resolving id comes first, showing that the service and the conversation work and that the
  // failures below come from the ids alone.
  EXPECT_EQ(View(id, "robot:r1").role, "robot");
  // An empty or blank part after "robot:" does not resolve. Another user's conversation gives the
  // same error as one that does not exist.
  struct Case {
    std::string user, session, agent, error;
  } cases[] = {
      {"u1", id, "robot:", "Agent \"robot:\" 不存在"},           {"u1", id, "robot: ", "Agent \"robot: \" 不存在"},
      {"u1", id, "nobody", "Agent \"nobody\" 不存在"},           {"u2", id, "leader", ErrSessionNotFound.Message()},
      {"u1", "cs-none", "leader", ErrSessionNotFound.Message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent + "@" + c.session);
    // Called directly because View would count the expected error as a test failure.
    auto view = service_->ListSessionAgentTools(core::Context::Background(), c.user, c.session, c.agent);
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace talveron::agent::runtime
