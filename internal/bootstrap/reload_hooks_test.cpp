// The configuration reload hooks on their own: what each changes, that a
// failing one changes nothing, and that each accepts the value in force
// before it again (the reloader's rollback).
#include "internal/bootstrap/reload_hooks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/profile/loader.h"
#include "internal/bootstrap/watchers_testing.h"
#include "internal/mcpregistry/entry.h"
#include "internal/skill/skill_testing.h"
#include "internal/skill/store.h"
#include "internal/store/store_testing.h"
#include "pkg/core/env.h"
#include "pkg/core/json.h"
#include "pkg/llm/llm.h"

namespace talveron::bootstrap {
namespace {

namespace fs = std::filesystem;

// Stands in for the agent runtime and just keeps what the hooks hand it. The fields start out
// empty, so a null pointer or a zero count after a failed hook shows that the hook never got as
// far as the runtime.
class FakeRuntime final : public RuntimeSettings {
 public:
  void InvalidateModelRuntimes() override { ++invalidations; }
  void SetProfiles(std::shared_ptr<agent::profile::Loader> p) override { profiles = std::move(p); }
  std::shared_ptr<skill::Store> SkillStore() const override { return skills; }
  void SetSkillStore(std::shared_ptr<skill::Store> s) override { skills = std::move(s); }
  void SetHostExecutionAllowed(bool allowed) override { allow_host = allowed; }

  int invalidations = 0;
  std::shared_ptr<agent::profile::Loader> profiles;
  // Null at first, which sends ApplySkillsDir down the path that opens a store. A test of the
  // reload path fills it in beforehand.
  std::shared_ptr<skill::Store> skills;
  bool allow_host = false;
};

// Keeps one list per call, so a call with no servers can be told from no call at all.
class FakeMCP final : public MCPServerSet {
 public:
  void Reconcile(const std::vector<mcpregistry::ServerSpec>& servers) override { calls.push_back(servers); }
  std::vector<std::vector<mcpregistry::ServerSpec>> calls;
};

config::LLMProviderConfig Provider(const std::string& component) {
  config::LLMProviderConfig provider;
  provider.Component = component;
  provider.Model = "m";
  return provider;
}

// Builds a section from pairs of endpoint name and component. The default is not checked against
// the names, which lets a test ask for one that is absent.
config::LLMConfig Models(const std::vector<std::pair<std::string, std::string>>& endpoints, std::string def) {
  config::LLMConfig llm;
  llm.Default = std::move(def);
  for (const auto& [name, component] : endpoints) llm.Providers.emplace(name, Provider(component));
  return llm;
}

class ReloadHooksTest : public ::testing::Test {
 protected:
  // Every test begins with a registry of one endpoint, "mock". The hooks get the addresses of the
  // two fakes, so the tests can read the effects directly from the fixture.
  void SetUp() override {
    auto models = llm::Registry::Load(Models({{"mock", "mock"}}, "mock"));
    ASSERT_TRUE(models) << models.error().Message();
    models_ = *models;
    hooks_ = std::make_unique<ReloadHooks>(ReloadTargets{
        .models = models_, .runtime = &runtime_, .mcp = &mcp_, .logger = logger_, .new_watcher = watchers_.Factory()});
  }

  // A skills root with the named skills.
  std::string SkillsRoot(const std::string& name, const std::vector<std::string>& skills) {
    fs::path root = dir_.Path() / name;
    fs::create_directories(root);
    for (const auto& s : skills) skill::WriteFile(root / s / "SKILL.md", skill::SkillText(s, "Does " + s));
    return root.string();
  }

  // The names in the order the store lists them; the tests compare that order as well.
  static std::vector<std::string> Names(const skill::Store& store) {
    std::vector<std::string> out;
    for (const auto& s : store.List()) out.push_back(s.name);
    return out;
  }

  skill::TempDir dir_;
  // Declared before the logger, whose initializer uses it. The logger starts at info level, so
  // debug lines are dropped until the level hook lowers it.
  std::shared_ptr<store::CaptureWriter> capture_ = std::make_shared<store::CaptureWriter>();
  log::Logger logger_ = log::Logger::New(log::Level::kInfo, capture_);
  FakeWatchers watchers_;
  std::shared_ptr<llm::Registry> models_;
  FakeRuntime runtime_;
  FakeMCP mcp_;
  // Declared last and so destroyed first, while the fakes it points to still exist.
  std::unique_ptr<ReloadHooks> hooks_;
};

// Two sections that fail at different stages, one that passes, and the return to the first. The
// count of invalidations rises only with the two that pass.
TEST_F(ReloadHooksTest, TheModelRegistryChangesOnlyWhenTheWholeSectionPasses) {
  // The variable is removed so that the warning about a missing key appears even on a machine that
  // has one set.
  const std::string key_env = llm::APIKeyEnv("gpt");
  ASSERT_TRUE(core::env::Unset(key_env));
  // An unknown component: the registry keeps its endpoints, nothing is
  // invalidated or logged.
  auto bad = hooks_->ApplyLLMConfig(Models({{"mock", "mock"}, {"x", "mocky"}}, "mock"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "配置校验失败:\n  - llm.providers.x.component: unknown component \"mocky\"");
  // A default the providers lack fails in the registry itself.
  EXPECT_FALSE(hooks_->ApplyLLMConfig(Models({{"mock", "mock"}}, "absent")));
  // Checked after both failures, so neither the unknown component nor the absent default has left
  // a trace in the registry, the runtime or the log.
  EXPECT_EQ(models_->Names(), std::vector<std::string>{"mock"});
  EXPECT_EQ(runtime_.invalidations, 0);
  EXPECT_TRUE(capture_->Records("LLM 注册表已热更新").empty());

  ASSERT_TRUE(hooks_->ApplyLLMConfig(Models({{"mock", "mock"}, {"gpt", "openai"}}, "gpt")));
  // The names come back as gpt, mock although they were given the other way round.
  EXPECT_EQ(models_->Names(), (std::vector<std::string>{"gpt", "mock"}));
  EXPECT_EQ(models_->Default().Name, "gpt");
  EXPECT_EQ(runtime_.invalidations, 1);
  auto warned = capture_->Records("模型端点缺少 API key，该模型暂不可用");
  // One warning for two endpoints: the mock one has no key either but is not reported.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["provider"], "gpt");
  EXPECT_EQ(warned[0]["component"], "openai");
  EXPECT_EQ(warned[0]["env"], key_env);
  auto done = capture_->Records("LLM 注册表已热更新");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["default"], "gpt");
  EXPECT_EQ(done[0]["providers"], core::Json::parse(R"(["gpt","mock"])"));

  // The value before, again: the rollback.
  ASSERT_TRUE(hooks_->ApplyLLMConfig(Models({{"mock", "mock"}}, "mock")));
  EXPECT_EQ(models_->Names(), std::vector<std::string>{"mock"});
  EXPECT_EQ(runtime_.invalidations, 2);
}

// Tries a folder that does not exist, one whose leader names an unknown model, and the plain
// templates. The second folder is then tried again once its model is there.
TEST_F(ReloadHooksTest, AProfilesFolderIsUsedOnlyWithALeaderOnAKnownModel) {
  // A copy of the role templates whose leader names a model.
  const fs::path named = dir_.Path() / "named";
  fs::copy(TALVERON_AGENT_TEMPLATES_DIR, named, fs::copy_options::recursive);
  // The line is appended, so the copied role keeps the rest of its settings and differs only in
  // naming a model.
  std::ofstream(named / "leader" / "role.yaml", std::ios::app) << "model: gpt\n";

  auto missing = hooks_->ApplyProfilesDir((dir_.Path() / "none").string());
  ASSERT_FALSE(missing);
  // Only the start of the message is compared, since the rest depends on how the folder failed to
  // load. A position of 0 means the text begins with this prefix.
  EXPECT_EQ(missing.error().Message().rfind("加载 leader 角色 profile 失败: ", 0), 0u) << missing.error().Message();
  // Here the leader itself loads; it is refused because the registry holds only "mock" at this
  // point.
  auto unknown = hooks_->ApplyProfilesDir(named.string());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "leader 角色的 model \"gpt\" 不在 LLM 注册表: 模型端点 \"gpt\" 不存在于 llm.providers");
  // Still null after both attempts, so no half-checked loader reached the runtime.
  EXPECT_EQ(runtime_.profiles, nullptr);
  EXPECT_TRUE(capture_->Records("角色 profile 加载器已重建").empty());

  ASSERT_TRUE(hooks_->ApplyProfilesDir(TALVERON_AGENT_TEMPLATES_DIR));
  ASSERT_NE(runtime_.profiles, nullptr);
  EXPECT_EQ(runtime_.profiles->Dir(), fs::path(TALVERON_AGENT_TEMPLATES_DIR));
  auto logged = capture_->Records("角色 profile 加载器已重建");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["profiles_dir"], TALVERON_AGENT_TEMPLATES_DIR);
  EXPECT_EQ(logged[0]["role"], "leader");
  EXPECT_EQ(logged[0]["model"], "mock");
  // The template's leader names no model, so it takes the registry's default, "mock", and the log
  // says that it was inherited.
  EXPECT_EQ(logged[0]["default_inherited"], true);

  // The model the leader names arrives with the endpoints of the same edit.
  ASSERT_TRUE(hooks_->ApplyLLMConfig(Models({{"mock", "mock"}, {"gpt", "mock"}}, "mock")));
  // The very folder refused above. Nothing in it has changed; the registry now has "gpt".
  ASSERT_TRUE(hooks_->ApplyProfilesDir(named.string()));
  EXPECT_EQ(runtime_.profiles->Dir(), named);
  EXPECT_EQ(capture_->Records("角色 profile 加载器已重建").back()["default_inherited"], false);
}

// Puts a store in place first, so the hook reloads it. A bad folder must leave everything as it
// was, a good one changes the content, and the first folder must be accepted again.
TEST_F(ReloadHooksTest, AStoreReloadsFromAUsableFolderAndKeepsItsSnapshotOtherwise) {
  const std::string first = SkillsRoot("first", {"alpha"});
  const std::string second = SkillsRoot("second", {"beta", "gamma"});
  auto store = skill::NewStore(first, logger_, watchers_.Factory());
  ASSERT_TRUE(store) << store.error().Message();
  // Set directly on the fake, as if the server had started with skills.
  runtime_.skills = *store;

  auto missing = hooks_->ApplySkillsDir((dir_.Path() / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("技能目录 " + (dir_.Path() / "none").string() + " 不可读", 0), 0u);
  // Store, folder and skill list are checked separately: a failed reload could keep the store and
  // still lose its folder or its snapshot.
  EXPECT_EQ(runtime_.skills, *store);
  EXPECT_EQ((*store)->Dir(), first);
  EXPECT_EQ(Names(**store), std::vector<std::string>{"alpha"});

  ASSERT_TRUE(hooks_->ApplySkillsDir(second));
  EXPECT_EQ(runtime_.skills, *store);  // the same store, reloaded
  EXPECT_EQ(Names(**store), (std::vector<std::string>{"beta", "gamma"}));
  auto logged = capture_->Records("技能快照已热更新");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["skills_dir"], second);
  EXPECT_EQ(logged[0]["skills"], 2);

  ASSERT_TRUE(hooks_->ApplySkillsDir(first));  // the rollback
  EXPECT_EQ(Names(**store), std::vector<std::string>{"alpha"});
}

// The runtime starts without a store. A failed attempt leaves it so, and the same folder works on
// the second attempt, once it exists.
TEST_F(ReloadHooksTest, WithoutAStoreOneIsMadeOnceTheFolderIsUsable) {
  // Only a path so far. SkillsRoot creates this same folder further down, between the two
  // attempts.
  const fs::path missing = dir_.Path() / "later";
  auto failed = hooks_->ApplySkillsDir(missing.string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(runtime_.skills, nullptr);
  EXPECT_TRUE(watchers_.All().empty());  // nothing was opened

  const std::string root = SkillsRoot("later", {"alpha"});
  ASSERT_TRUE(hooks_->ApplySkillsDir(root));
  ASSERT_NE(runtime_.skills, nullptr);
  EXPECT_EQ(Names(*runtime_.skills), std::vector<std::string>{"alpha"});
  // Its folder watcher runs.
  ASSERT_NE(watchers_.Watching(root), nullptr);
  // A store opened by the hook also follows later edits of its folder, which needs a watcher that
  // is still open.
  EXPECT_FALSE(watchers_.Watching(root)->Closed());
  auto logged = capture_->Records("技能存储已补建");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["skills_dir"], root);
  EXPECT_EQ(logged[0]["skills"], 1);
  runtime_.skills->Stop();
}

// A missing watcher costs only the automatic reload, so the hook still succeeds and the skills are
// usable.
TEST_F(ReloadHooksTest, AStoreWhoseWatcherCannotStartIsKeptWithoutHotReload) {
  const std::string root = SkillsRoot("skills", {"alpha"});
  // Makes the next watcher fail to be created, which is the one the hook asks for while it opens
  // the store.
  watchers_.FailNext(core::Error::New("没有 inotify"));
  ASSERT_TRUE(hooks_->ApplySkillsDir(root));
  ASSERT_NE(runtime_.skills, nullptr);
  auto warned = capture_->Records("技能目录热更监听启动失败，技能热更不生效");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["skills_dir"], root);
  // The cause given above appears at the end of the logged error, behind a prefix that says which
  // step failed.
  EXPECT_EQ(warned[0]["error"], "创建技能目录监听器失败: 没有 inotify");
  // The usual success line is logged as well, next to the warning.
  EXPECT_EQ(capture_->Records("技能存储已补建").size(), 1u);
}

// An entry that passes validation as it stands, so a test spoils just the one field it is about.
// The command is never started here, because FakeMCP only records what it is given.
config::MCPServerConfig Server(std::string name, bool enabled, std::string risk = "") {
  config::MCPServerConfig server;
  server.Name = std::move(name);
  server.Transport = "stdio";
  server.Command = "/bin/true";
  server.Enabled = enabled;
  server.Risk = std::move(risk);
  return server;
}

TEST_F(ReloadHooksTest, MCPServersAreReconciledWithTheEnabledEntriesOfAValidList) {
  // The second entry is disabled and still counts as a duplicate: names are checked over the whole
  // list, before the enabled entries are picked out.
  auto bad = hooks_->ApplyMCPServers({Server("fs", true), Server("fs", false)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "mcp_servers 存在重名 server \"fs\"");
  // The risk "High" is refused, while "low" in the valid list below and an empty risk are
  // accepted.
  EXPECT_FALSE(hooks_->ApplyMCPServers({Server("fs", true, "High")}));
  EXPECT_TRUE(mcp_.calls.empty());

  // Three entries with b disabled: the servers are reconciled with a and c, in that order, and the
  // log line reports 3.
  ASSERT_TRUE(hooks_->ApplyMCPServers({Server("a", true), Server("b", false), Server("c", true, "low")}));
  ASSERT_EQ(mcp_.calls.size(), 1u);
  ASSERT_EQ(mcp_.calls[0].size(), 2u);
  EXPECT_EQ(mcp_.calls[0][0].config.name, "a");
  EXPECT_EQ(mcp_.calls[0][1].config.name, "c");
  EXPECT_EQ(mcp_.calls[0][1].risk, "low");
  auto logged = capture_->Records("mcp_servers 已热应用");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["servers"], 3);

  // An empty list is valid and is still passed on, since that call is what stops the servers that
  // were running.
  ASSERT_TRUE(hooks_->ApplyMCPServers({}));  // the rollback to none
  ASSERT_EQ(mcp_.calls.size(), 2u);
  EXPECT_TRUE(mcp_.calls[1].empty());
}

// Calls the hooks through the object given to the reloader instead of the Apply methods, so the
// binding of the callbacks is tested too.
TEST_F(ReloadHooksTest, TheLogLevelAndHostExecutionHooks) {
  config::Hooks hooks = hooks_->Hooks();
  hooks.OnLogLevelChanged("debug");
  // The hooks hold a copy of this logger, yet the fixture's own one changes: copies share one
  // level.
  EXPECT_EQ(logger_.GetLevel(), log::Level::kDebug);
  // Loggers made from the root one follow.
  logger_.WithField("component", "x").Debug("调试行");
  EXPECT_EQ(capture_->Records("调试行").size(), 1u);
  hooks.OnLogLevelChanged("warn");
  EXPECT_EQ(logger_.GetLevel(), log::Level::kWarn);

  // Switched on first because the fake starts with false; the other order could pass without the
  // hook doing anything.
  hooks.OnExecutionChanged(config::ExecutionConfig{.AllowHost = true});
  EXPECT_TRUE(runtime_.allow_host);
  hooks.OnExecutionChanged(config::ExecutionConfig{.AllowHost = false});
  EXPECT_FALSE(runtime_.allow_host);
  // Every section has its hook.
  EXPECT_TRUE(hooks.OnLLMChanged && hooks.OnProfilesDirChanged && hooks.OnSkillsDirChanged &&
              hooks.OnMCPServersChanged);
}

}  // namespace
}  // namespace talveron::bootstrap
