/*
 * Tests the loading of team files, the registry built from them and the templates that come with
 * the program. The first tests write small YAML files to a temporary folder and compare results or
 * exact error messages. The registry test adds role folders there, while the last test reads the
 * real templates and follows the default team through to its tool definition.
 */
#include "internal/agent/team/team.h"

#include <gtest/gtest.h>

#include "internal/agent/team/registry.h"
#include "internal/store/store_testing.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"

namespace talveron::agent::team {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders as needed. The assertion marks the test as failed but returns only
// from this helper, so the calling test goes on.
void WriteFile(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(core::WriteFileAtomic(path, text, 0644));
}

class TeamTest : public ::testing::Test {
 protected:
  // Must stay before dir_, whose initialiser reads it.
  store::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

TEST_F(TeamTest, FoldersWithoutTeamFilesGiveNoTeams) {
  auto missing = LoadTeams(dir_ / "absent");
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_TRUE(missing->empty());

  // Three entries to skip: a name with another ending, ".yml" in place of ".yaml", and a folder
  // whose name does end in ".yaml". The team.yml text is a valid team, so only its name keeps it
  // out.
  WriteFile(dir_ / "README.md", "# teams\n");
  WriteFile(dir_ / "team.yml", "name: x\nleader: {role: leader}\n");
  fs::create_directories(dir_ / "sub.yaml");
  auto skipped = LoadTeams(dir_);
  ASSERT_TRUE(skipped) << skipped.error().Message();
  EXPECT_TRUE(skipped->empty());
}

TEST_F(TeamTest, LoadsTeamsInNameOrder) {
  // Written in reverse name order. This team leaves out the leader's id to get the default, while
  // the next one sets it and carries an unknown key.
  WriteFile(dir_ / "b.yaml", "name: zeta\nleader: {role: leader}\nmembers:\n  - {id: q, role: query, device: d1}\n");
  WriteFile(dir_ / "a.yaml", "name: alpha\nleader: {id: boss, role: leader}\nextra: ignored\n");
  auto teams = LoadTeams(dir_);
  ASSERT_TRUE(teams) << teams.error().Message();
  EXPECT_EQ(Names(*teams), (std::vector<std::string>{"alpha", "zeta"}));
  const Def& zeta = teams->at("zeta");
  EXPECT_EQ(zeta.leader.id, "leader");  // the role by default
  auto all = zeta.All();
  // The leader comes first, so index 1 is the first entry under members.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].id, "q");
  EXPECT_EQ(all[1].device, "d1");
  EXPECT_EQ(teams->at("alpha").leader.id, "boss");
}

TEST_F(TeamTest, RefusesInvalidTeams) {
  const std::string path = (dir_ / "t.yaml").string();
  struct Case {
    std::string yaml;
    std::string want;
  };
  // Each text breaks one rule. Members are numbered from 1 without the leader, so the third entry
  // without an id is reported as 3. In the fifth case the leader has no id and takes "leader" from
  // its role, which then collides with the member of that id.
  const Case cases[] = {
      {"leader: {role: leader}\n", "Team 定义 " + path + " 缺少 name"},
      {"name: t\nleader: {id: x}\n", "Team \"t\" 缺少 leader.role"},
      {"name: t\nleader: {role: leader}\nmembers:\n  - {id: a, role: r}\n  - {id: b, role: r}\n  - {role: r}\n",
       "Team \"t\" 第 3 个成员缺少 id"},
      {"name: t\nleader: {role: leader}\nmembers:\n  - {id: a, role: r}\n  - {id: b, role: r}\n  - {id: c}\n",
       "Team \"t\" 成员 \"c\" 缺少 role"},
      {"name: t\nleader: {role: leader}\nmembers:\n  - {id: leader, role: leader}\n",
       "Team \"t\" 成员 id \"leader\" 重复"},
      {"name: t\nleader: {role: l}\nmembers:\n  - {id: a, role: r}\n  - {id: a, role: s}\n",
       "Team \"t\" 成员 id \"a\" 重复"},
  };
  for (const Case& c : cases) {
    // The same file is replaced for each case, so the folder holds just the team under test.
    WriteFile(dir_ / "t.yaml", c.yaml);
    auto got = LoadTeams(dir_);
    ASSERT_FALSE(got) << c.yaml;
    EXPECT_EQ(got.error().Message(), c.want) << c.yaml;
  }
  // An unclosed bracket fails in the YAML parser. Only the start of the message is compared, as
  // the cause after it is the parser's own text.
  WriteFile(dir_ / "t.yaml", "name: [t\n");
  auto broken = LoadTeams(dir_);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("解析 Team 定义 " + path + " 失败: ")) << broken.error().Message();
}

TEST_F(TeamTest, RefusesATeamNameDefinedTwice) {
  WriteFile(dir_ / "a.yaml", "name: default\nleader: {role: leader}\n");
  WriteFile(dir_ / "b.yaml", "name: default\nleader: {role: leader}\n");
  auto got = LoadTeams(dir_);
  ASSERT_FALSE(got);
  // Files are read in name order, so b.yaml is the one reported.
  EXPECT_EQ(got.error().Message(), "Team 名 \"default\" 重复定义（" + (dir_ / "b.yaml").string() + "）");
}

// Lays out a role folder for the loader: role.yaml with the name and the extra keys, and an
// AGENT.md holding just the name.
void WriteRole(const fs::path& dir, const std::string& name, const std::string& extra) {
  WriteFile(dir / name / "role.yaml", "name: " + name + "\n" + extra);
  WriteFile(dir / name / "AGENT.md", name);
}

// Four roles load, but only the two with an enabled subagent section become entries.
TEST_F(TeamTest, RegistryHoldsTheDelegableMembers) {
  WriteRole(dir_, "lead", "mode: coordinator\n");
  WriteRole(dir_, "work", "mode: worker\n");
  WriteRole(dir_, "svc",
            "mode: service\ndescription: answers\ntools: {namespaces: [system.*]}\nlimits: {max_turns: 7}\n"
            "subagent: {enabled: true, tool_name: ask_svc, tool_description: ask it}\n");
  WriteRole(dir_, "svc2",
            "mode: service\nsubagent: {enabled: true, tool_name: ask2, tool_description: d, max_turns: 3}\n");
  // Members are given as z-1, w-1, a-1, while the list must come out as a-1, z-1. For z-1 the
  // subagent section sets no limit, so the role's 7 applies; for a-1 the section's own 3 does.
  Def team{"t", {"lead", "lead", ""}, {{"z-1", "svc", ""}, {"w-1", "work", ""}, {"a-1", "svc2", ""}}};
  profile::Loader loader(dir_);
  auto registry = Registry::New(team, loader);
  ASSERT_TRUE(registry) << registry.error().Message();
  auto list = registry->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "a-1");
  EXPECT_EQ(list[0].max_turns, 3);
  EXPECT_EQ(list[1].id, "z-1");
  EXPECT_EQ(list[1].role, "svc");
  EXPECT_EQ(list[1].description, "answers");
  EXPECT_EQ(list[1].tool_name, "ask_svc");
  EXPECT_EQ(list[1].tool_description, "ask it");
  EXPECT_EQ(list[1].namespaces, (std::vector<std::string>{"system.*"}));
  EXPECT_EQ(list[1].max_turns, 7);
  EXPECT_FALSE(registry->Get("w-1"));
  EXPECT_FALSE(registry->Get("lead"));

  // A member whose role folder is missing fails only here.
  team.members.push_back({"m", "r", ""});
  auto failed = Registry::New(team, loader);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("加载成员 \"m\" 的角色 \"r\" 失败: 读取角色配置 "))
      << failed.error().Message();
}

// Pins the values of the built-in roles, so a change to a template's mode, limits or tools has to
// be made in this table as well.
TEST(BuiltInTemplatesTest, SixRolesAndTheDefaultTeam) {
  const fs::path dir = TALVERON_AGENT_TEMPLATES_DIR;
  profile::Loader loader(dir);
  struct Want {
    std::string role, mode;
    int max_turns, context_tokens;
    bool tool_search, safety;
  };
  const Want wants[] = {
      {"leader", "coordinator", 10, 120000, true, true}, {"query", "service", 6, 60000, false, false},
      {"developer", "worker", 20, 120000, true, false},  {"map", "worker", 16, 80000, true, false},
      {"monitor", "worker", 12, 80000, true, false},     {"robot", "worker", 20, 60000, false, false},
  };
  for (const Want& w : wants) {
    auto p = loader.Load(w.role);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ((*p)->mode, w.mode) << w.role;
    EXPECT_EQ((*p)->model, "") << w.role;
    EXPECT_EQ((*p)->limits.max_turns, w.max_turns) << w.role;
    EXPECT_EQ((*p)->limits.context_tokens, w.context_tokens) << w.role;
    EXPECT_EQ((*p)->tools.tool_search, w.tool_search) << w.role;
    // The table's last column says whether the role has a safety text; only the leader does.
    EXPECT_EQ(!(*p)->safety_doc.empty(), w.safety) << w.role;
    EXPECT_FALSE((*p)->instruction.empty()) << w.role;
  }

  auto teams = LoadTeams(dir / "teams");
  ASSERT_TRUE(teams) << teams.error().Message();
  EXPECT_EQ(Names(*teams), (std::vector<std::string>{"default"}));
  auto registry = Registry::New(teams->at("default"), loader);
  ASSERT_TRUE(registry) << registry.error().Message();
  auto list = registry->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "query-1");
  EXPECT_EQ(list[0].tool_name, "ask_query");
  // The same 6 as the query role's own turn limit in the table above.
  EXPECT_EQ(list[0].max_turns, 6);

  const tool::Definition def = ToolDefinition(list[0]);
  EXPECT_EQ(def.name, "ask_query");
  EXPECT_EQ(def.namespace_name, "ask_query");
  EXPECT_EQ(def.description, list[0].tool_description);
  // The size is in bytes, so each Chinese character counts for several. An edit that changes the
  // length of the schema fails here.
  EXPECT_EQ(def.parameters_json.size(), 319u);
  EXPECT_TRUE(core::Parse(def.parameters_json)) << def.parameters_json;
  EXPECT_EQ(def.annotations.risk, "low");
  EXPECT_EQ(def.annotations.timeout, std::chrono::seconds(120));
  // ToolDefinition does not set these two, so this checks the defaults of the annotations.
  EXPECT_FALSE(def.annotations.streaming);
  EXPECT_FALSE(def.annotations.idempotent);
}

}  // namespace
}  // namespace talveron::agent::team
