// Start-up checks of the wired server: sections that stop the start with
// their messages, what only warns, the skill store and the links of the
// robot service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/bootstrap/robot_links.h"
#include "internal/bootstrap/runtime_wiring_testing.h"
#include "internal/robot/service.h"
#include "internal/simulation/wire.h"
#include "internal/skill/store.h"
#include "internal/store/runtime_instances.h"
#include "pkg/core/json.h"
#include "pkg/llm/llm.h"

namespace talveron::bootstrap::runtime_wiring_test::startup_checks {
namespace {

// The component is the part the cases vary; the model is a fixed filler.
config::LLMProviderConfig Endpoint(const std::string& component) {
  config::LLMProviderConfig provider;
  provider.Component = component;
  provider.Model = "m";
  return provider;
}

// An stdio server whose command exits at once with success. Risk is passed on as written, so a
// case can give it a wrong spelling or leave it empty.
config::MCPServerConfig MCP(const std::string& name, bool enabled, const std::string& risk = "") {
  config::MCPServerConfig server;
  server.Name = name;
  server.Transport = "stdio";
  server.Command = "/bin/true";
  server.Enabled = enabled;
  server.Risk = risk;
  return server;
}

// Adds to the chat server fixture a way to compare the order of log records, and a writer for
// small team files.
class StartupChecksTest : public ChatServerTest {
 protected:
  // The position of the first record with msg among the captured lines;
  // -1 when there is none.
  int Position(const std::string& msg) const {
    auto lines = capture_->Lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      // With exceptions turned off, a line that isn't JSON parses to a discarded value, which
      // is_object() rejects. Such lines are skipped but still counted in the index.
      auto rec = core::Json::parse(lines[i], nullptr, false);
      if (rec.is_object() && rec.value("msg", "") == msg) return static_cast<int>(i);
    }
    return -1;
  }

  void WriteTeam(const fs::path& teams, const std::string& name) {
    fs::create_directories(teams);
    // The stream is a temporary, so the file is flushed and closed when the statement ends and is
    // complete before any wiring reads it.
    std::ofstream(teams / (name + ".yaml")) << "name: " << name << "\nleader:\n  role: leader\n";
  }
};

TEST_F(StartupChecksTest, BadSectionsStopTheStartWithTheirMessages) {
  ASSERT_TRUE(Wire());  // makes the folder
  app_.reset();
  const std::string skills = TALVERON_SKILL_TEMPLATES_DIR;
  const fs::path named = dir_ / "named-leader";
  // The copy creates the target folder itself but not its parent, so dir_ has to exist by now.
  fs::copy(TALVERON_AGENT_TEMPLATES_DIR, named, fs::copy_options::recursive);
  // Appending keeps the rest of the template profile intact, so the case gets past profile loading
  // and fails on the model lookup.
  std::ofstream(named / "leader" / "role.yaml", std::ios::app) << "model: gpt\n";
  // Written in the order beta, alpha, while the expected message lists [alpha beta]: the names
  // come out sorted, whatever the order of creation.
  WriteTeam(dir_ / "teams", "beta");
  WriteTeam(dir_ / "teams", "alpha");
  fs::create_directories(dir_ / "no-roles");

  // Rows are filled by position, so one that sets after_skills must also spell out want_prefix,
  // even when it is empty. Only the two registry cases set it to false: they fail before a skill
  // store exists.
  struct Case {
    const char* name;
    std::function<void(config::Config&)> adjust;
    std::string want;  // the whole message; empty: want_prefix
    std::string want_prefix = "";
    bool after_skills = true;  // the skill store existed when the start failed
  } cases[] = {
      {"an unknown component", [](config::Config& cfg) { cfg.LLM.Providers.emplace("x", Endpoint("mocky")); },
       "LLM 注册表加载失败: 配置校验失败:\n  - llm.providers.x.component: unknown component \"mocky\"", "", false},
      {"two unknown components",
       [](config::Config& cfg) {
         // z goes in before b, yet the message must name b first. Both faults are expected in one
         // message, so checking can't stop at the first bad provider.
         cfg.LLM.Providers.emplace("z", Endpoint("gpt"));
         cfg.LLM.Providers.emplace("b", Endpoint("Mock"));
       },
       "LLM 注册表加载失败: 配置校验失败:\n  - llm.providers.b.component: unknown component \"Mock\"\n"
       "  - llm.providers.z.component: unknown component \"gpt\"",
       "", false},
      {"two servers of one name, one disabled",
       [](config::Config& cfg) { cfg.MCPServers = {MCP("fs", true), MCP("fs", false)}; },
       "mcp_servers 配置校验失败: mcp_servers 存在重名 server \"fs\""},
      {"a risk with a capital letter", [](config::Config& cfg) { cfg.MCPServers = {MCP("fs", true, "High")}; },
       "mcp_servers 配置校验失败: mcp_servers[fs].risk \"High\" 非法（low|medium|high|critical）"},
      {"a server without name", [](config::Config& cfg) { cfg.MCPServers = {MCP("", false)}; },
       "mcp_servers 配置校验失败: mcp_servers[0] 缺少 name"},
      {"no leader role", [&](config::Config& cfg) { cfg.Agents.ProfilesDir = (dir_ / "no-roles").string(); }, "",
       "加载 leader 角色 profile 失败: "},
      {"a leader model the registry lacks", [&](config::Config& cfg) { cfg.Agents.ProfilesDir = named.string(); },
       "leader 角色的 model \"gpt\" 不在 LLM 注册表: 模型端点 \"gpt\" 不存在于 llm.providers"},
      {"teams without default", [&](config::Config& cfg) { cfg.Agents.TeamsDir = (dir_ / "teams").string(); },
       "Team 定义 \"default\" 不存在（已加载: [alpha beta]）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // watchers_ keeps the watchers of earlier cases, so each case is judged by the growth of the
    // list and not by its length.
    const size_t watchers_before = watchers_.All().size();
    // The valid skills folder is set before the case's own change, so each failure comes from that
    // change and a store can be made whenever wiring gets that far.
    auto wired = Wire([&](config::Config& cfg) {
      cfg.Skills.Dir = skills;
      c.adjust(cfg);
    });
    ASSERT_FALSE(wired);
    if (!c.want.empty()) {
      EXPECT_EQ(wired.error().Message(), c.want);
    } else {
      // rfind with position 0 can match only at the start, so a result of 0 means that the message
      // begins with the prefix.
      EXPECT_EQ(wired.error().Message().rfind(c.want_prefix, 0), 0u) << wired.error().Message();
    }
    // A failure after the skill store was made has stopped its watcher.
    auto made = watchers_.All();
    // With n watchers before, a late failure must leave n + 1 and a registry failure n. This has
    // to be fatal, because back() below relies on the new watcher being last.
    ASSERT_EQ(made.size(), watchers_before + (c.after_skills ? 1 : 0));
    if (c.after_skills) {
      EXPECT_TRUE(made.back()->Closed());
    }
  }
}

TEST_F(StartupChecksTest, KeysSkillsAndTeamsThatAreMissingOnlyWarn) {
  const std::string env = llm::APIKeyEnv("gpt");
  // A key set in the environment of the machine running the test would suppress the warning
  // expected below.
  ASSERT_TRUE(core::env::Unset(env));
  Start([&](config::Config& cfg) {
    cfg.LLM.Providers.emplace("gpt", Endpoint("openai"));
    cfg.MCPServers = {MCP("fs", false, "")};  // an empty risk passes
    // Nothing in this test creates the folder, so opening the store fails and the server must
    // start without one.
    cfg.Skills.Dir = (dir_ / "no-skills").string();
  });

  auto keys = capture_->Records("模型端点缺少 API key，该模型暂不可用");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0]["level"], "WARN");
  EXPECT_EQ(keys[0]["provider"], "gpt");
  EXPECT_EQ(keys[0]["component"], "openai");
  EXPECT_EQ(keys[0]["env"], env);
  auto loaded = capture_->Records("LLM 注册表已加载");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]["default"], "mock");
  EXPECT_EQ(loaded[0]["providers"], core::Json::parse(R"(["gpt","mock"])"));
  // Position gives -1 for a missing record, which would pass this comparison; the two size checks
  // above rule that out.
  EXPECT_LT(Position("模型端点缺少 API key，该模型暂不可用"), Position("LLM 注册表已加载"));

  auto skills = capture_->Records("技能目录不可用，按无技能形态运行");
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0]["skills_dir"], (dir_ / "no-skills").string());
  EXPECT_EQ(app_->SkillStore(), nullptr);

  auto leader = capture_->Records("角色 profile 已加载");
  ASSERT_EQ(leader.size(), 1u);
  EXPECT_EQ(leader[0]["role"], "leader");
  EXPECT_EQ(leader[0]["mode"], "coordinator");
  // The same name as the registry default checked above, and the next field marks it as inherited.
  EXPECT_EQ(leader[0]["model"], "mock");
  EXPECT_EQ(leader[0]["default_inherited"], true);
  EXPECT_EQ(leader[0]["max_turns"], 10);
  EXPECT_EQ(leader[0]["context_tokens"], 120000);
  EXPECT_EQ(leader[0]["tool_namespaces"][0], "system.*");
  EXPECT_EQ(leader[0]["approval_required"], core::Json::parse(R"(["artifact.put"])"));

  auto single = capture_->Records("未配置 Team，按单 leader 模式运行");
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0]["teams_dir"], (dir_ / "no-teams").string());

  // The server runs: a conversation answers.
  const std::string id = CreateSession()["id"];
  Client client;
  Open(client, id);
  client.Send(Message(id, "你好"));
  auto frames = UntilDone(client);
  EXPECT_EQ(Type(frames.back()), "message.done");
}

TEST_F(StartupChecksTest, TheSkillStoreIsLoadedWatchedAndStoppedAtShutdown) {
  const std::string skills = TALVERON_SKILL_TEMPLATES_DIR;
  Start([&](config::Config& cfg) { cfg.Skills.Dir = skills; });
  // Holding this pointer keeps the store alive through StopServer, so the watcher's closing at the
  // end must come from an explicit stop and not from the store's destructor.
  std::shared_ptr<skill::Store> store = app_->SkillStore();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->Dir(), skills);
  auto loaded = capture_->Records("技能存储已加载");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]["skills_dir"], skills);
  EXPECT_EQ(loaded[0]["skills"], static_cast<int64_t>(store->List().size()));
  // A lower bound, so adding skill templates doesn't break the test.
  EXPECT_GE(store->List().size(), 6u);

  auto watcher = watchers_.Watching(skills);
  ASSERT_NE(watcher, nullptr);
  EXPECT_FALSE(watcher->Closed());
  StopServer();
  EXPECT_TRUE(watcher->Closed());
}

TEST_F(StartupChecksTest, ASkillsFolderWhoseWatcherCannotStartIsStillUsed) {
  // Armed before Start, because the watcher is made during wiring.
  watchers_.FailNext(core::Error::New("没有 inotify"));
  Start([&](config::Config& cfg) { cfg.Skills.Dir = TALVERON_SKILL_TEMPLATES_DIR; });
  auto warned = capture_->Records("技能目录热更监听启动失败，技能热更不生效");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["error"], "创建技能目录监听器失败: 没有 inotify");
  ASSERT_NE(app_->SkillStore(), nullptr);
  // The loaded record follows the warning, since OpenSkillStore still returns the store when its
  // Start fails.
  EXPECT_EQ(capture_->Records("技能存储已加载").size(), 1u);
}

TEST_F(StartupChecksTest, RobotStatesAreReadThroughTheSimulationService) {
  Start();
  // No runtime instance: the reader is installed, nothing to ask it.
  core::Json none = robot::ToJson(app_->Robots().ReadRobotState(core::Context::Background(), "p1", "r1"));
  EXPECT_EQ(none["source"], kSimulationRobotStateSource);
  EXPECT_EQ(none["reason"], robot::kReasonRuntimeStateUnavailable);

  // A scene instance the simulation service does not run: its failure
  // reaches the reading.
  robotruntime::RuntimeInstance instance;
  instance.instance_id = "runtime-1";
  instance.pilot_instance_id = "pilot-1";
  // robot_id and project_id repeat the arguments of the reads, r1 and p1, so that the second read
  // can find this instance.
  instance.robot_id = "r1";
  instance.scene_instance_id = "scene-9";
  instance.project_id = "p1";
  instance.created_at = instance.updated_at = core::Time::Now();
  ASSERT_TRUE(store::RuntimeInstances(app_->Store()).SaveRuntimeInstance(core::Context::Background(), instance));
  core::Json failed = robot::ToJson(app_->Robots().ReadRobotState(core::Context::Background(), "p1", "r1"));
  EXPECT_EQ(failed["source"], "simulation.robot_state");
  EXPECT_EQ(failed["status"], "unavailable");
  // A different reason from the first read: there no instance was found, here one was found and
  // asking for its state failed.
  EXPECT_EQ(failed["reason"], robot::kReasonStateReadFailed);
}

TEST(ObservationOf, KeepsWhatAReadingNeedsAndNoHeldObjectWhenNoneIsNamed) {
  simulation::RobotStateSnapshot snapshot;
  snapshot.robot_id = "r1";
  snapshot.generation = 7;
  snapshot.observed_at = core::Time::FromUnix(1700000000, 5);
  // Set while no object is named, to show that in_hold is carried over by itself and doesn't bring
  // a held object with it.
  snapshot.in_hold = true;
  robot::StateObservation empty = ObservationOf(snapshot);
  EXPECT_EQ(empty.robot_id, "r1");
  EXPECT_EQ(empty.generation, 7);
  EXPECT_EQ(empty.observed_at, snapshot.observed_at);
  EXPECT_TRUE(empty.in_hold);
  EXPECT_FALSE(empty.holding_object.has_value());

  snapshot.holding_object = "cup";
  // Comparing an optional with a value is true only when it holds one, so this checks both
  // presence and content.
  EXPECT_EQ(ObservationOf(snapshot).holding_object, "cup");
}

}  // namespace
}  // namespace talveron::bootstrap::runtime_wiring_test::startup_checks
