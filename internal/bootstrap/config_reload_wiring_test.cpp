// Configuration changes on the running wired server: the configuration
// file is edited and the change reported through the reloader's fake
// watcher, which runs the hooks on the reloader's own task as a real
// change would.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/profile/loader.h"
#include "internal/agent/runtime/service.h"
#include "internal/bootstrap/runtime_wiring_testing.h"
#include "internal/bootstrap/tool_wiring.h"
#include "internal/skill/skill_testing.h"
#include "internal/skill/store.h"
#include "pkg/config/reloader.h"
#include "pkg/core/json.h"
#include "pkg/llm/llm.h"
#include "pkg/mcp/mcp_testing.h"

namespace talveron::bootstrap::runtime_wiring_test::config_reload {
namespace {

class ConfigReloadTest : public ChatServerTest {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "talveron-reload-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "talveron-server.yaml").string();
  }

  // The configuration file: the server's fixed part, then the given
  // sections (YAML, each section at most once).
  std::string Yaml(const std::string& skills_dir, const std::string& more = "",
                   const std::string& profiles_dir = TALVERON_AGENT_TEMPLATES_DIR) const {
    return "server:\n  http_addr: \"127.0.0.1:0\"\n  ws_addr: \"127.0.0.1:0\"\n"
           "store:\n  sqlite_path: \"" +
           (dir_ / "talveron.db").string() + "\"\n" + "agents:\n  profiles_dir: \"" + profiles_dir +
           "\"\n  teams_dir: \"" + (dir_ / "no-teams").string() + "\"\n" + "skills:\n  dir: \"" + skills_dir + "\"\n" +
           more;
  }

  // Writes the file, wires the server on what it says, enables the reload
  // and runs the server.
  void StartOn(const std::string& yaml) {
    std::ofstream(path_) << yaml;
    auto loaded = config::Load(path_);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    before_run_ = [this](App& app) {
      auto enabled = app.EnableConfigReload(path_, {});
      ASSERT_TRUE(enabled) << enabled.error().Message();
    };
    Start([&](config::Config& cfg) { cfg = *loaded; });
  }

  // Rewrites the file and reports the change; returns once the reloader has
  // applied it (or failed to).
  void Edit(const std::string& yaml) {
    std::ofstream(path_, std::ios::trunc) << yaml;
    auto watcher = watchers_.Watching(dir_.string());
    ASSERT_NE(watcher, nullptr);
    watcher->Change(dir_.string(), "talveron-server.yaml");
    ASSERT_TRUE(watcher->WaitIdle());
    watcher->Advance(std::chrono::seconds(1));  // past the reloader's settling time
    ASSERT_TRUE(watcher->WaitIdle());
  }

  // A skills root with the named skills.
  std::string SkillsRoot(const std::string& name, const std::vector<std::string>& skills) {
    fs::path root = dir_ / name;
    fs::create_directories(root);
    for (const auto& s : skills) skill::WriteFile(root / s / "SKILL.md", skill::SkillText(s, "Does " + s));
    return root.string();
  }

  std::vector<std::string> AppliedSections() const {
    std::vector<std::string> out;
    for (const auto& r : capture_->Records("配置热应用成功")) out.push_back(r["section"]);
    return out;
  }

  // The message and its frames, in the conversation id.
  std::vector<core::Json> Say(const std::string& id, const std::string& text) {
    Client client;
    Open(client, id);
    client.Send(Message(id, text));
    return UntilDone(client);
  }

  void Script(const std::vector<core::Json>& replies) {
    core::Json list = core::Json::array();
    for (const auto& r : replies) list.push_back(r);
    ASSERT_TRUE(core::env::Set(agent::kernel::kMockScriptEnv, core::Marshal(list)));
  }

  std::string path_;
};

TEST_F(ConfigReloadTest, ASkillsFolderMadeUsableGivesTheServerItsSkills) {
  StartOn(Yaml((dir_ / "later").string()));
  EXPECT_EQ(capture_->Records("技能目录不可用，按无技能形态运行").size(), 1u);
  ASSERT_EQ(app_->SkillStore(), nullptr);
  const std::string id = CreateSession()["id"];
  EXPECT_EQ(Type(Say(id, "你好").back()), "message.done");

  // Requests read the store while the hook installs it: each reader sees
  // none or the whole new store, never anything in between.
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::vector<std::set<skill::Store*>> seen(4);
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      while (!done.load()) {
        if (auto store = app_->SkillStore()) {
          EXPECT_FALSE(store->List().empty());
          seen[i].insert(store.get());
        }
      }
    });
  }
  Edit(Yaml(TALVERON_SKILL_TEMPLATES_DIR));
  done = true;
  for (auto& r : readers) r.join();

  auto made = capture_->Records("技能存储已补建");
  ASSERT_EQ(made.size(), 1u) << core::Marshal(core::Json(capture_->Lines()));
  EXPECT_EQ(made[0]["skills_dir"], TALVERON_SKILL_TEMPLATES_DIR);
  std::shared_ptr<skill::Store> store = app_->SkillStore();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(made[0]["skills"], static_cast<int64_t>(store->List().size()));
  for (const auto& s : seen) {
    for (skill::Store* p : s) EXPECT_EQ(p, store.get());
  }
  EXPECT_EQ(AppliedSections(), std::vector<std::string>{"skills.dir"});
  EXPECT_EQ(app_->ConfigReloader()->Current()->Skills.Dir, TALVERON_SKILL_TEMPLATES_DIR);
  // The new store's folders are watched.
  auto watcher = watchers_.Watching(TALVERON_SKILL_TEMPLATES_DIR);
  ASSERT_NE(watcher, nullptr);

  // The next run of the same conversation offers the skill tool.
  Script({{{"content", ""},
           {"tool_calls",
            core::Json::array({{{"id", "k1"}, {"name", "skill"}, {"arguments", R"({"skill":"echo-guide"})"}}})}},
          {{"content", "看过了"}}});
  auto frames = Say(id, "怎么检查工具");
  std::string result;
  for (const auto& f : frames) {
    if (Type(f) == "tool.result" && f["payload"].value("call_id", "") == "k1")
      result = f["payload"].value("result", "");
  }
  EXPECT_EQ(result.rfind("技能 echo-guide 已加载。", 0), 0u) << core::Marshal(core::Json(frames));
  EXPECT_EQ(frames.back()["payload"]["text"], "看过了");

  // The shutdown stops the watcher of the store made later too.
  StopServer();
  EXPECT_TRUE(watcher->Closed());
}

TEST_F(ConfigReloadTest, AFailingSectionRollsBackTheSectionsAppliedBeforeIt) {
  const std::string first = SkillsRoot("skills-a", {"alpha"});
  const std::string second = SkillsRoot("skills-b", {"beta"});
  StartOn(Yaml(first, "log:\n  level: info\n"));
  std::shared_ptr<skill::Store> store = app_->SkillStore();
  ASSERT_NE(store, nullptr);

  Edit(Yaml(second,
            "log:\n  level: debug\n"
            "llm:\n  default: mock\n  providers:\n"
            "    mock:\n      component: mock\n      model: mock\n"
            "    extra:\n      component: mock\n      model: extra\n"
            "mcp_servers:\n  - name: fs\n    transport: stdio\n    command: /bin/true\n    enabled: true\n"
            "    risk: High\n"
            "execution:\n  allow_host: true\n"));

  auto failed = capture_->Records("配置热重载失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"],
            "配置段 mcp_servers 热应用失败: mcp_servers[fs].risk \"High\" 非法（low|medium|high|critical）");
  // Host execution was never switched on; what came before is as it was.
  EXPECT_FALSE(app_->Runtime().HostExecutionIsAllowed());
  EXPECT_EQ(logger_.GetLevel(), log::Level::kInfo);
  EXPECT_EQ(app_->LLMRegistry()->Names(), std::vector<std::string>{"mock"});
  EXPECT_EQ(app_->SkillStore(), store);
  EXPECT_EQ(store->Dir(), first);
  ASSERT_EQ(store->List().size(), 1u);
  EXPECT_EQ(store->List()[0].name, "alpha");
  EXPECT_TRUE(AppliedSections().empty());
  auto current = app_->ConfigReloader()->Current();
  EXPECT_EQ(current->Log.Level, "info");
  EXPECT_EQ(current->Skills.Dir, first);
  EXPECT_TRUE(current->MCPServers.empty());
  EXPECT_FALSE(current->Execution.AllowHost);
  EXPECT_EQ(current->LLM.Providers.size(), 1u);
  EXPECT_TRUE(capture_->Records("配置回滚失败，快照保留该段实际生效值").empty());
}

TEST_F(ConfigReloadTest, AStoreMadeInAFailedPassIsKeptWhenItsOldFolderIsStillUnusable) {
  const std::string later = (dir_ / "later").string();
  StartOn(Yaml(later));
  ASSERT_EQ(app_->SkillStore(), nullptr);
  const std::string root = SkillsRoot("skills-a", {"alpha"});

  Edit(Yaml(root,
            "mcp_servers:\n  - name: fs\n    transport: stdio\n    command: /bin/true\n    risk: High\n"
            "execution:\n  allow_host: true\n"));

  // The store the skills hook made cannot go back to a folder that is
  // still missing: it stays, and the configuration in force says so.
  EXPECT_EQ(capture_->Records("技能存储已补建").size(), 1u);
  auto rollback = capture_->Records("配置回滚失败，快照保留该段实际生效值");
  ASSERT_EQ(rollback.size(), 1u);
  EXPECT_EQ(rollback[0]["error"].get<std::string>().rfind("配置段 skills.dir 回滚失败: 技能目录 " + later, 0), 0u)
      << rollback[0]["error"];
  auto failed = capture_->Records("配置热重载失败");
  ASSERT_EQ(failed.size(), 1u);
  const std::string error = failed[0]["error"];
  EXPECT_EQ(
      error.rfind("配置段 mcp_servers 热应用失败: mcp_servers[fs].risk \"High\" 非法（low|medium|high|critical）\n"
                  "配置段 skills.dir 回滚失败: ",
                  0),
      0u)
      << error;
  std::shared_ptr<skill::Store> store = app_->SkillStore();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->Dir(), root);
  ASSERT_EQ(store->List().size(), 1u);
  EXPECT_EQ(store->List()[0].name, "alpha");
  EXPECT_FALSE(app_->Runtime().HostExecutionIsAllowed());
  auto current = app_->ConfigReloader()->Current();
  EXPECT_EQ(current->Skills.Dir, root);
  EXPECT_TRUE(current->MCPServers.empty());
  EXPECT_FALSE(current->Execution.AllowHost);
  EXPECT_TRUE(AppliedSections().empty());

  // The shutdown stops that store's watcher too.
  auto watcher = watchers_.Watching(root);
  ASSERT_NE(watcher, nullptr);
  StopServer();
  EXPECT_TRUE(watcher->Closed());
}

TEST_F(ConfigReloadTest, TheLogLevelAloneTakesEffectAtOnce) {
  StartOn(Yaml(TALVERON_SKILL_TEMPLATES_DIR, "log:\n  level: info\n"));
  Edit(Yaml(TALVERON_SKILL_TEMPLATES_DIR, "log:\n  level: debug\n"));
  EXPECT_EQ(AppliedSections(), std::vector<std::string>{"log.level"});
  EXPECT_EQ(logger_.GetLevel(), log::Level::kDebug);
  const size_t applied_at = capture_->Lines().size();

  // Components log their debug lines from now on.
  const std::string id = CreateSession()["id"];
  EXPECT_EQ(Type(Say(id, "你好").back()), "message.done");
  auto lines = capture_->Lines();
  int debug = 0;
  for (size_t i = applied_at; i < lines.size(); ++i) {
    if (core::Json::parse(lines[i], nullptr, false).value("level", "") == "DEBUG") ++debug;
  }
  EXPECT_GT(debug, 0);
}

TEST_F(ConfigReloadTest, FailingSectionsChangeNothingAndStopThePass) {
  const std::string first = SkillsRoot("skills-a", {"alpha"});
  StartOn(Yaml(first));
  std::shared_ptr<skill::Store> store = app_->SkillStore();
  auto profiles = app_->Runtime().ProfileLoader();

  // An unknown component: no later section of the edit is applied.
  Edit(Yaml(SkillsRoot("skills-b", {"beta"}),
            "llm:\n  default: mock\n  providers:\n    mock:\n      component: mock\n      model: mock\n"
            "    x:\n      component: mocky\n      model: x\n"));
  auto failed = capture_->Records("配置热重载失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"],
            "配置段 llm.* 热应用失败: 配置校验失败:\n  - llm.providers.x.component: unknown component \"mocky\"");
  EXPECT_EQ(app_->LLMRegistry()->Names(), std::vector<std::string>{"mock"});
  EXPECT_EQ(store->Dir(), first);

  // A skills folder that cannot be used: the store keeps its snapshot.
  Edit(Yaml((dir_ / "gone").string()));
  failed = capture_->Records("配置热重载失败");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1]["error"].get<std::string>().rfind("配置段 skills.dir 热应用失败: 技能目录 ", 0), 0u);
  EXPECT_EQ(app_->SkillStore(), store);
  EXPECT_EQ(store->Dir(), first);

  // A profiles folder without a leader: the runtime keeps its loader.
  Edit(Yaml(first, "", (dir_ / "no-roles").string()));
  failed = capture_->Records("配置热重载失败");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[2]["error"].get<std::string>().rfind(
                "配置段 agents.profiles_dir 热应用失败: 加载 leader 角色 profile 失败: ", 0),
            0u)
      << failed[2]["error"];
  EXPECT_EQ(app_->Runtime().ProfileLoader(), profiles);
  EXPECT_TRUE(AppliedSections().empty());

  // A usable one replaces it.
  const fs::path roles = dir_ / "roles";
  fs::copy(TALVERON_AGENT_TEMPLATES_DIR, roles, fs::copy_options::recursive);
  Edit(Yaml(first, "", roles.string()));
  EXPECT_EQ(app_->Runtime().ProfileLoader()->Dir(), roles);
  auto rebuilt = capture_->Records("角色 profile 加载器已重建");
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_EQ(rebuilt[0]["profiles_dir"], roles.string());
  EXPECT_EQ(rebuilt[0]["model"], "mock");
  EXPECT_EQ(AppliedSections(), std::vector<std::string>{"agents.profiles_dir"});
}

// The state folder's "starts" file lists the process id of every start.
std::vector<pid_t> Starts(const fs::path& state) {
  std::vector<pid_t> pids;
  std::ifstream in(state / "starts");
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

TEST_F(ConfigReloadTest, DisablingAnMCPServerStopsItsProcess) {
  const fs::path state_a = dir_ / "state-a", state_b = dir_ / "state-b";
  fs::create_directories(state_a);
  fs::create_directories(state_b);
  auto servers = [&](bool b_enabled) {
    std::string out = "mcp_servers:\n";
    for (const auto& [name, state, enabled] :
         {std::tuple{std::string("a"), state_a, true}, std::tuple{std::string("b"), state_b, b_enabled}}) {
      out += "  - name: " + name + "\n    transport: stdio\n    command: \"" + mcp::mcptest::Python() +
             "\"\n    args: [\"" + mcp::mcptest::ServerScript() + "\", \"--state-dir\", \"" + state.string() +
             "\"]\n    enabled: " + (enabled ? "true" : "false") + "\n";
    }
    return out;
  };
  StartOn(Yaml((dir_ / "no-skills").string(), servers(true)));
  app_->Tools().SyncNow(core::Context::Background());
  auto a = Starts(state_a), b = Starts(state_b);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());

  Edit(Yaml((dir_ / "no-skills").string(), servers(false)));
  auto applied = capture_->Records("mcp_servers 已热应用");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0]["servers"], 2);
  EXPECT_EQ(AppliedSections(), std::vector<std::string>{"mcp_servers"});
  // Every process of b has ended; a's runs on.
  for (pid_t pid : b) EXPECT_TRUE(mcp::mcptest::WaitGone(pid)) << pid;
  EXPECT_EQ(::kill(a.back(), 0), 0);
  EXPECT_EQ(Starts(state_a).size(), a.size());  // a was not restarted
}

}  // namespace
}  // namespace talveron::bootstrap::runtime_wiring_test::config_reload
