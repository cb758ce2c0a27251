// The checks of the llm and mcp_servers sections.
#include "internal/bootstrap/config_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/mcpregistry/entry.h"
#include "pkg/config/config.h"

namespace talveron::bootstrap {
namespace {

// Takes pairs in the order a case lists them, so a case can hand over b before a. The model is a
// filler, as CheckLLMComponents reads only the name and the component.
config::LLMConfig Endpoints(const std::vector<std::pair<std::string, std::string>>& components) {
  config::LLMConfig llm;
  for (const auto& [name, component] : components) {
    config::LLMProviderConfig provider;
    provider.Component = component;
    provider.Model = "m";
    llm.Providers.emplace(name, provider);
  }
  return llm;
}

// Each case compares the complete error text. "mocky" and "Mock" show that neither a prefix nor
// another letter case matches, and the name a"b shows that a quote inside a component comes out
// escaped.
TEST(CheckLLMComponents, NamesEveryUnknownComponentInSortedOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> components;
    std::string want;  // empty: passes
  } cases[] = {
      {"the three known ones", {{"a", "mock"}, {"b", "openai"}, {"c", "claude"}}, ""},
      {"one unknown", {{"x", "mocky"}}, "配置校验失败:\n  - llm.providers.x.component: unknown component \"mocky\""},
      // Sorted as texts: "…a.component…" before "…b.component…" whatever
      // the components.
      {"two unknown",
       {{"b", "Mock"}, {"a", "gpt"}, {"c", "mock"}},
       "配置校验失败:\n  - llm.providers.a.component: unknown component \"gpt\"\n"
       "  - llm.providers.b.component: unknown component \"Mock\""},
      {"empty and quoted",
       {{"e", ""}, {"q", "a\"b"}},
       "配置校验失败:\n  - llm.providers.e.component: unknown component \"\"\n"
       "  - llm.providers.q.component: unknown component \"a\\\"b\""},
  };
  for (const auto& c : cases) {
    // Names the case in any failure reported until the end of this iteration.
    SCOPED_TRACE(c.name);
    auto checked = CheckLLMComponents(Endpoints(c.components));
    if (c.want.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a passing status.
      EXPECT_TRUE(checked) << checked.error().Message();
    } else {
      // ASSERT leaves the test at once, so error() below is not reached on a passing status; the
      // remaining cases are then skipped.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().Message(), c.want);
    }
  }
}

// Name, risk and enabled are parameters because the checks and the filter decide on these alone;
// transport and command are the same for every entry.
config::MCPServerConfig Server(std::string name, std::string risk = "", bool enabled = true) {
  config::MCPServerConfig server;
  server.Name = std::move(name);
  server.Transport = "stdio";
  server.Command = "/bin/true";
  server.Risk = std::move(risk);
  server.Enabled = enabled;
  return server;
}

// The cases also fix the order of the checks. The entry with no name and risk "bogus" is reported
// as nameless at index 1, because the name is tested before the risk. With risk "x" on the first
// entry and no name on the second, the loop returns at the first and does not reach the second.
TEST(ValidateMCPServers, GivesTheFirstProblemOfAllEntriesEnabledOrNot) {
  struct Case {
    const char* name;
    std::vector<config::MCPServerConfig> servers;
    std::string want;  // empty: passes
  } cases[] = {
      {"none", {}, ""},
      {"every risk",
       {Server("a", ""), Server("b", "low"), Server("c", "medium"), Server("d", "high"), Server("e", "critical")},
       ""},
      {"a name missing", {Server("a"), Server("", "bogus")}, "mcp_servers[1] 缺少 name"},
      {"a name twice, once disabled", {Server("fs"), Server("fs", "", false)}, "mcp_servers 存在重名 server \"fs\""},
      {"a capital letter", {Server("fs", "High")}, "mcp_servers[fs].risk \"High\" 非法（low|medium|high|critical）"},
      {"a disabled entry's risk",
       {Server("off", "extreme", false)},
       "mcp_servers[off].risk \"extreme\" 非法（low|medium|high|critical）"},
      {"the first problem wins",
       {Server("a", "x"), Server("")},
       "mcp_servers[a].risk \"x\" 非法（low|medium|high|critical）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto valid = ValidateMCPServers(c.servers);
    if (c.want.empty()) {
      EXPECT_TRUE(valid) << valid.error().Message();
    } else {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().Message(), c.want);
    }
  }
}

// Listing b before a tells list order apart from sorting by name, and the disabled entry between
// them must drop out without leaving a gap.
TEST(EnabledMCPServerSpecs, KeepsTheEnabledEntriesInListOrder) {
  auto specs = EnabledMCPServerSpecs({Server("b", "high"), Server("off", "", false), Server("a", "low")});
  // Must hold before the indexing below, which would otherwise read past the end of a shorter
  // vector.
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].config.name, "b");
  EXPECT_EQ(specs[0].risk, "high");
  EXPECT_EQ(specs[0].config.command, "/bin/true");
  EXPECT_EQ(specs[1].config.name, "a");
}

}  // namespace
}  // namespace talveron::bootstrap
