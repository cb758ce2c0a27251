// talveron init and talveron doctor, run as a user runs them: the built
// program with a temporary HOME of its own, and the real talveron-server
// started on what init wrote.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/talveron/init.h"
#include "cmd/talveron/program_testing.h"
#include "internal/ports/filelock/filelock.h"
#include "internal/store/store.h"
#include "internal/store/users.h"
#include "pkg/config/config.h"
#include "pkg/config/file_tree.h"
#include "pkg/core/clock.h"
#include "pkg/core/json.h"
#include "pkg/log/log.h"
#include "testing/serverproc/api_client_testing.h"
#include "testing/serverproc/ports_testing.h"
#include "testing/serverproc/sandbox_testing.h"
#include "testing/serverproc/server_process_testing.h"

#if !defined(TALVERON_CLI_BIN)
#error "TALVERON_CLI_BIN must name the built talveron program"
#endif

namespace talveron::cli::install_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::Program;
using testing::ProgramOptions;
using testing::RunResult;
using ::testing::StartsWith;

// The first line expected in a configuration written from the template. A configuration that was
// only completed keeps its own beginning and does not get it.
const std::string kHeader = "# 本文件由 talveron init 从内置模板生成；前端设置与热重载只修改本安装副本。\n";
// Expected at the top of doctor's report when neither environment file exists. It is a warning:
// the fresh installation test sees this line together with exit status 0.
const std::string kNoDotEnv = "! 未找到 .env 文件（./.env 与 ~/.talveron/.env），密钥需由进程环境变量提供\n";
// The last line of doctor's report for an installed configuration, whose template brings an
// endpoint named mock. Tests append it to their own expectation to show that the endpoint checks
// ran to the end.
const std::string kMockLine = "✓ 模型端点 mock（组件 mock）无需密钥\n";

// The mask keeps the setuid, setgid and sticky bits besides the permissions, so comparing with
// 0700 or 0600 also shows that none of those is set.
unsigned Mode(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Creates missing parent folders and replaces the whole file, so tests can lay out an
// installation, or overwrite part of one, without running init first.
void Write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The built-in template files below folder ("agents", "skills"), by their
// path relative to it.
void Walk(const std::string& dir, const std::string& rel, std::map<std::string, std::string>& out) {
  // Descends through the built-in tree: dir is the full template path used for reading, while rel,
  // the part below the starting folder, becomes the key. It returns void because ASSERT_TRUE can
  // only be used in a function without a result.
  auto entries = config::Templates().List(dir);
  ASSERT_TRUE(entries) << entries.error().Message();
  for (const auto& e : *entries) {
    const std::string path = dir + "/" + e.name;
    const std::string sub = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.is_dir) {
      Walk(path, sub, out);
    } else {
      out[sub] = *config::Templates().Read(path);
    }
  }
}
// The keys have the same form as those of Snapshot, for example "general/echo-guide/SKILL.md", so
// a template folder and its installed copy can be compared as whole maps.
std::map<std::string, std::string> TemplateFiles(const std::string& folder) {
  std::map<std::string, std::string> out;
  Walk(folder, "", out);
  return out;
}
// The number init reports as kept when every agent and skill file is already there. Deriving it
// from the templates keeps the tests valid when a template is added.
size_t TemplateCount() { return TemplateFiles("agents").size() + TemplateFiles("skills").size(); }

// Gives each test its own sandbox with a home and a working folder, plus a reserved pair of ports.
// The helpers run the real program inside it, so tests neither see the user's installation nor
// share state with one another.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto box = serverproc::Sandbox::Create();
    ASSERT_TRUE(box) << box.error().Message();
    box_ = std::move(*box);
    auto ports = serverproc::FreePortPair();
    ASSERT_TRUE(ports) << ports.error().Message();
    ports_ = std::move(*ports);
  }

  // Builds a run with a small fixed environment, to which env is added. The working folder is the
  // sandbox's work folder, which is where doctor looks for ./.env. TZ=CST-8 is a POSIX zone eight
  // hours ahead of UTC, so local time and UTC differ in these runs.
  ProgramOptions Options(std::vector<std::string> args, std::vector<std::string> env = {}) {
    ProgramOptions o;
    o.binary = TALVERON_CLI_BIN;
    o.args = std::move(args);
    o.dir = box_->work().string();
    o.env = {"HOME=" + box_->home().string(), "PATH=/usr/bin:/bin", "TZ=CST-8"};
    o.env.insert(o.env.end(), env.begin(), env.end());
    return o;
  }
  RunResult Run(std::vector<std::string> args, std::vector<std::string> env = {}, std::string_view input = "") {
    return testing::Run(Options(std::move(args), std::move(env)), input);
  }
  // The listeners of the configuration moved onto the free pair held by
  // the test (never the fixed 8080 of the template, which another program
  // of the machine may hold).
  std::vector<std::string> PortEnv() const {
    return {"TALVERON_SERVER_HTTP_ADDR=" + HTTPAddr(), "TALVERON_SERVER_WS_ADDR=" + WSAddr()};
  }
  std::string HTTPAddr() const { return "127.0.0.1:" + std::to_string(ports_.port(0)); }
  std::string WSAddr() const { return "127.0.0.1:" + std::to_string(ports_.port(1)); }

  // These paths mirror the default layout: the configuration lies in a folder named configs, so
  // the installation root is that folder's parent, ~/.talveron.
  fs::path Root() const { return box_->home() / ".talveron"; }
  fs::path Configs() const { return Root() / "configs"; }
  fs::path ConfigPath() const { return Configs() / "talveron-server.yaml"; }
  std::string ReadConfig() const { return serverproc::ReadFile(ConfigPath()); }

  // Brings the installation to its starting state for tests about something else. Arguments given
  // are placed after the init command, and a failing run shows both output streams.
  void Init(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "init");
    RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
  }

  // Every file below dir with its bytes.
  static std::map<std::string, std::string> Snapshot(const fs::path& dir) {
    // Only regular files are recorded, under paths relative to dir. Folders, modes and times are
    // not part of the map, so tests that care about modes check them separately with Mode.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = serverproc::ReadFile(e.path());
    }
    return out;
  }

  std::unique_ptr<serverproc::Sandbox> box_;
  serverproc::PortReservation ports_;
};

// --- init ------------------------------------------------------------------------------

TEST_F(InstallTest, FlagErrorsPrintTheCommandsFlags) {
  // Asking for help ends with status 2, like a wrong flag, and prints the flags on standard error.
  // Standard output stays empty.
  RunResult init_help = Run({"init", "-h"});
  EXPECT_EQ(init_help.status, 2);
  EXPECT_EQ(init_help.out, "");
  EXPECT_THAT(init_help.err, StartsWith("init 的参数:\n"));
  for (const char* help : {"安装配置文件路径（默认 ~/.talveron/configs/talveron-server.yaml）",
                           "覆盖已有配置文件（Agent/Skill 文件仍不覆盖）", "备份并重建数据库、Artifact 与工作区数据"}) {
    EXPECT_THAT(init_help.err, HasSubstr(help));
  }
  // doctor does not know init's --force flag, so it prints its own list of flags, recognised here
  // by its description of the configuration path.
  RunResult doctor_bad = Run({"doctor", "--force"});
  EXPECT_EQ(doctor_bad.status, 2);
  EXPECT_THAT(doctor_bad.err, HasSubstr("配置文件路径（默认读取 talveron init 的安装配置）"));
  // Neither command got as far as creating the installation folder.
  EXPECT_FALSE(fs::exists(Root()));
}

// Three runs over one home: the first creates everything, the second must change no byte, and the
// third must restore a deleted file while keeping an edited one.
TEST_F(InstallTest, InitInstallsAFreshHomeAndASecondRunKeepsEverything) {
  RunResult r = Run({"init"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "初始化完成：" + ConfigPath().string() + "\n");

  // Parents are listed as well as leaves, because a folder created only on the way to another must
  // have mode 0700 too.
  for (const fs::path& dir :
       {Root(), Configs(), Configs() / "agents", Configs() / "agents" / "teams", Configs() / "skills", Root() / "data",
        Root() / "runtimes.d", Root() / "content", Root() / "content" / "scene-catalogs"}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_EQ(Mode(dir), 0700u) << dir;
  }
  // The backup folder belongs to --reset-data; a plain init does not make it.
  EXPECT_FALSE(fs::exists(Root() / "backups"));
  // Comparing whole maps catches missing and altered files as well as extra ones that no template
  // accounts for.
  for (const char* folder : {"agents", "skills"}) {
    const auto want = TemplateFiles(folder);
    EXPECT_EQ(Snapshot(Configs() / folder), want) << folder;
    for (const auto& [rel, bytes] : want) EXPECT_EQ(Mode(Configs() / folder / rel), 0600u) << rel;
  }
  EXPECT_TRUE(fs::exists(Configs() / "skills" / "data" / "data-profile" / "scripts" / "profile.py"));

  const std::string text = ReadConfig();
  EXPECT_THAT(text, StartsWith(kHeader));
  EXPECT_EQ(Mode(ConfigPath()), 0600u);
  // Loading the written file shows that it passes the real loader, and that its paths are absolute
  // ones below this home rather than the template's.
  auto cfg = config::Load(ConfigPath().string());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Store.SQLitePath, (Root() / "data" / "talveron.db").string());
  EXPECT_EQ(cfg->Agents.ProfilesDir, (Configs() / "agents").string());
  EXPECT_EQ(cfg->Agents.TeamsDir, (Configs() / "agents" / "teams").string());
  EXPECT_EQ(cfg->Skills.Dir, (Configs() / "skills").string());
  EXPECT_EQ(cfg->Simulation.RuntimesDir, (Root() / "runtimes.d").string());
  EXPECT_EQ(cfg->Simulation.CatalogDir, (Root() / "content" / "scene-catalogs").string());
  // Apart from the paths, the template's values.
  auto tmpl = config::ParseYAML(config::TemplateYAML());
  ASSERT_TRUE(tmpl);
  // The four sections that hold installation paths are overwritten with the template's, so that
  // one comparison covers all the remaining settings, including any added later.
  config::Config other = *cfg;
  other.Store = tmpl->Store;
  other.Agents = tmpl->Agents;
  other.Skills = tmpl->Skills;
  other.Simulation = tmpl->Simulation;
  EXPECT_TRUE(other == *tmpl);

  // Taken over the whole root, so a second run that touched the configuration, an agent file or a
  // skill file would show up in the comparison.
  const auto before = Snapshot(Root());
  RunResult again = Run({"init"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "主配置已存在，保持不变：" + ConfigPath().string() + "\n保留了 " +
                           std::to_string(TemplateCount()) + " 个已有 Agent/Skill 文件\n");
  EXPECT_EQ(Snapshot(Root()), before);

  // A user's changes stay; only a missing file comes back.
  Write(Configs() / "agents" / "leader" / "AGENT.md", "my leader\n");
  // One file is edited and another deleted. The edited one still counts as kept and the deleted
  // one is copied anew, which is why the expected count is one less than the number of templates.
  fs::remove(Configs() / "skills" / "general" / "echo-guide" / "SKILL.md");
  RunResult third = Run({"init"});
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_THAT(third.out, HasSubstr("保留了 " + std::to_string(TemplateCount() - 1) + " 个已有 Agent/Skill 文件\n"));
  EXPECT_EQ(serverproc::ReadFile(Configs() / "agents" / "leader" / "AGENT.md"), "my leader\n");
  EXPECT_EQ(serverproc::ReadFile(Configs() / "skills" / "general" / "echo-guide" / "SKILL.md"),
            TemplateFiles("skills")["general/echo-guide/SKILL.md"]);
}

// --force applies to the configuration alone. The edited AGENT.md survives, and the count of kept
// files is the full number of templates, since none had to be copied.
TEST_F(InstallTest, InitForceRewritesOnlyTheConfiguration) {
  Init();
  const std::string written = ReadConfig();
  Write(ConfigPath(), "# my comment\nlog:\n  level: debug\n");
  Write(Configs() / "agents" / "leader" / "AGENT.md", "my leader\n");
  RunResult r = Run({"init", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "初始化完成：" + ConfigPath().string() + "\n保留了 " + std::to_string(TemplateCount()) +
                       " 个已有 Agent/Skill 文件\n");
  EXPECT_EQ(ReadConfig(), written);  // the comment and the change are gone
  EXPECT_EQ(serverproc::ReadFile(Configs() / "agents" / "leader" / "AGENT.md"), "my leader\n");
}

// Each case starts from a configuration the user already has and checks the exact bytes
// afterwards, so that comments, spacing and other sections are shown to survive the completion.
TEST_F(InstallTest, InitCompletesTheSimulationPathsOfAnExistingConfiguration) {
  const std::string runtimes = (Root() / "runtimes.d").string();
  const std::string catalogs = (Root() / "content" / "scene-catalogs").string();
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // "" when the file stays as it was
  };
  // A missing section is appended at the end with both paths. Within an existing section an empty
  // string is filled, but an explicit null counts as the user's choice and stays, so the second
  // case gains only runtimes_dir and the last case gains nothing.
  const Case cases[] = {
      {"no simulation section", "# 我的配置\nlog:\n  level: debug # 调试\n",
       "# 我的配置\nlog:\n  level: debug # 调试\nsimulation:\n  runtimes_dir: " + runtimes +
           "\n  catalog_dir: " + catalogs + "\n"},
      {"an empty runtimes_dir is filled, null is left", "simulation:\n  runtimes_dir: \"\"\n  catalog_dir: null\n",
       "simulation:\n  runtimes_dir: " + runtimes + "\n  catalog_dir: null\n"},
      {"both set", "simulation:\n  runtimes_dir: /a\n  catalog_dir: /b\n", ""},
      {"null kept, the other set", "simulation:\n  runtimes_dir: null\n  catalog_dir: /b\n", ""},
  };
  for (const Case& c : cases) {
    Write(ConfigPath(), c.in);
    RunResult r = Run({"init"});
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    // The message follows from whether the file was rewritten: a completed configuration is
    // announced like a new one, an untouched one as already present.
    const std::string head = c.want.empty() ? "主配置已存在，保持不变：" : "初始化完成：";
    EXPECT_THAT(r.out, StartsWith(head + ConfigPath().string() + "\n")) << c.name;
    EXPECT_EQ(ReadConfig(), c.want.empty() ? c.in : c.want) << c.name;
    // Results that still contain a null are compared as text only; the others must also load as a
    // valid configuration.
    if (ReadConfig().find("null") == std::string::npos) {
      auto cfg = config::Load(ConfigPath().string());
      EXPECT_TRUE(cfg) << c.name << ": " << cfg.error().Message();
    }
  }
}

// Every refusal must leave the configuration byte for byte as it was, print nothing on standard
// output and exit with status 1, even though agent and skill files have been copied by then.
TEST_F(InstallTest, InitRefusesConfigurationsItCannotComplete) {
  struct Case {
    const char* name;
    std::string text;
    std::string err;  // the start of standard error
  };
  const Case cases[] = {
      {"a top-level list", "- a\n- b\n", "初始化失败: 已有配置顶层必须是 YAML 对象\n"},
      {"an empty file", "", "初始化失败: 已有配置顶层必须是 YAML 对象\n"},
      {"a simulation that is no mapping", "simulation: 3\n", "初始化失败: 已有配置 simulation 必须是 YAML 对象\n"},
      {"not YAML", "a: [1, 2\n", "初始化失败: 解析已有配置失败: "},
      {"invalid UTF-8", "log:\n  level: \xff\xfe\n", "初始化失败: 解析已有配置失败: "},
  };
  for (const Case& c : cases) {
    // The cases share one home, so from the second on the agent and skill files already exist. The
    // kept-files line must still not appear, because the run fails.
    Write(ConfigPath(), c.text);
    RunResult r = Run({"init"});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_THAT(r.err, StartsWith(c.err)) << c.name;
    EXPECT_EQ(ReadConfig(), c.text) << c.name;
  }

  // A -c path that names a folder: nothing is written in its place.
  const fs::path folder = box_->work() / "conf" / "talveron-server.yaml";
  // The folder is created at the very path where the configuration file is expected. Its parent is
  // not named configs, so the installation root here is work/conf itself.
  fs::create_directories(folder);
  RunResult dir = Run({"init", "-c", folder.string()});
  EXPECT_EQ(dir.status, 1);
  EXPECT_THAT(dir.err, StartsWith("初始化失败: 读取已有配置失败: "));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
}

// Installs the current files first and then puts old defaults back one at a time, so each run has
// just the upgrades under test to make and its output can be checked from the first line.
TEST_F(InstallTest, InitUpgradesTheDefaultTeamAndLeaderOfOlderVersions) {
  const fs::path team = Configs() / "agents" / "teams" / "default.yaml";
  const fs::path monitor = Configs() / "agents" / "monitor" / "role.yaml";
  const fs::path leader = Configs() / "agents" / "leader" / "role.yaml";
  auto templ = [](const std::string& path) { return *config::Templates().Read(path); };
  Init();

  // The v0.2 team, with other key order, quoting and comments.
  Write(team, "# 旧团队\nmembers:\n  - role: query\n    id: \"query-1\"\nleader: {role: leader}\nname: default\n");
  // The file differs from the stored v0.2 text in every way that must not matter: a comment, the
  // order of keys, quotes and the flow style of the leader.
  RunResult v02 = Run({"init"});
  ASSERT_EQ(v02.status, 0) << v02.err;
  // Matching the upgrade line and the configuration line right after it also shows that no other
  // file was upgraded in this run.
  EXPECT_THAT(v02.out,
              StartsWith("已为 v0.2 默认 Team 增加持久 Task Worker：" + team.string() + "\n主配置已存在，保持不变："));
  EXPECT_EQ(serverproc::ReadFile(team), templ("agents/teams/default.yaml"));

  // The first version's team and its observer monitor go together.
  Write(team,
        "name: default\nleader:\n  role: leader\nmembers:\n  - {id: monitor-1, role: monitor}\n"
        "  - {id: query-1, role: query}\nblackboard:\n  retention_days: 7\n");
  // Init has already installed the current monitor, so the observer profile is put back by hand,
  // here with its two keys swapped.
  Write(monitor, "mode: observer\nname: monitor\n");
  RunResult old = Run({"init"});
  ASSERT_EQ(old.status, 0) << old.err;
  EXPECT_THAT(old.out, StartsWith("已将旧默认 Team 更新为 v0.3 配置：" + team.string() + "\n"));
  EXPECT_EQ(serverproc::ReadFile(team), templ("agents/teams/default.yaml"));
  EXPECT_EQ(serverproc::ReadFile(monitor), templ("agents/monitor/role.yaml"));

  // The v0.3 team, and the v0.2 leader.
  Write(team,
        "name: default\nleader:\n  role: leader\nmembers:\n  - id: query-1\n    role: query\n"
        "  - id: developer-1\n    role: developer\n");
  const std::string v02_leader =
      "name: leader\nmode: coordinator\ndescription: 团队指挥官：接收用户目标、预规划、分派执行并如实汇报结果\n"
      "instruction_file: AGENT.md\ntools:\n  namespaces:\n    - system.*\n    - artifact.*\n    - execute\n"
      "    - execute_host\n  pinned: [system.time]\n  tool_search: true\nlimits: {max_turns: 10, "
      "context_tokens: 120000}\ninterrupt:\n  approval_required: [artifact.put]\nmemory:\n  long_term: false\n"
      "skills:\n  allowlist: [artifact-usage, echo-guide, data-profile, talveron-diagnostics]\n";
  // The same values as the stored v0.2 leader, with some lists and mappings written in the other
  // YAML style. It must still be recognised.
  Write(leader, v02_leader);
  RunResult v03 = Run({"init"});
  ASSERT_EQ(v03.status, 0) << v03.err;
  // Both upgrades happen in one run, and their lines come in a fixed order, team before leader.
  EXPECT_THAT(v03.out, StartsWith("已为 v0.3 默认 Team 增加 Map 与 Monitor Worker：" + team.string() +
                                  "\n已为 v0.2 默认 Leader 增加 Plan 建议工具：" + leader.string() + "\n"));
  EXPECT_EQ(serverproc::ReadFile(team), templ("agents/teams/default.yaml"));
  EXPECT_EQ(serverproc::ReadFile(leader), templ("agents/leader/role.yaml"));

  // Close is not equal: one more member, or a decimal where the old file
  // had an integer, makes a user's file.
  const std::string mine =
      "name: default\nleader:\n  role: leader\nmembers:\n  - id: query-1\n    role: query\n"
      "  - id: query-2\n    role: query\n";
  Write(team, mine);
  std::string my_leader = v02_leader;
  // The 13 characters of "max_turns: 10" are replaced by the same setting written as 10.0. The
  // number is equal but its type is not, which is enough to make the profile the user's own.
  my_leader.replace(my_leader.find("max_turns: 10"), 13, "max_turns: 10.0");
  Write(leader, my_leader);
  RunResult kept = Run({"init"});
  ASSERT_EQ(kept.status, 0) << kept.err;
  // The output starts with the configuration line, so no upgrade was announced; the two
  // comparisons below confirm that neither file was rewritten.
  EXPECT_THAT(kept.out, StartsWith("主配置已存在，保持不变："));
  EXPECT_EQ(serverproc::ReadFile(leader), my_leader);
  EXPECT_EQ(serverproc::ReadFile(team), mine);
}

// Both the role name and the mode are written with spaces around them, so the refusal also depends
// on trimming: untrimmed, the role's folder would not be found and the mode would not equal
// observer.
TEST_F(InstallTest, InitRefusesATeamThatNamesAnObserverRole) {
  const fs::path team = Configs() / "agents" / "teams" / "ops.yaml";
  const fs::path role = Configs() / "agents" / "watcher" / "role.yaml";
  Write(team, "name: ops\nleader:\n  role: leader\nmembers:\n  - id: w\n    role: \" watcher \"\n");
  Write(role, "name: watcher\nmode: \" observer \"\n");
  // A team file that is not YAML does not stop the check.
  Write(Configs() / "agents" / "teams" / "broken.yaml", "members: [\n");
  // Team files are checked in name order, so broken.yaml is met before ops.yaml. Reaching the
  // expected error shows that the broken one was skipped and did not end the check.
  RunResult r = Run({"init"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "初始化失败: Team 配置 " + team.string() + " 仍引用已移除的 observer 角色（" + role.string() +
                       "）；请从 members 中删除该角色引用，不要把 mode 改成其他值\n");
  // The teams are checked before the configuration is written, so a refused installation leaves
  // none behind.
  EXPECT_FALSE(fs::exists(ConfigPath()));

  // Once the role has a mode other than observer the same team passes. broken.yaml is still there
  // and still does not matter.
  Write(role, "name: watcher\nmode: worker\n");
  RunResult fixed = Run({"init"});
  EXPECT_EQ(fixed.status, 0) << fixed.err;
  EXPECT_TRUE(fs::exists(ConfigPath()));
}

TEST_F(InstallTest, ResetDataMovesTheDataFolderAside) {
  // On an empty home the flag has no data folder to move: no backup line is printed, no backup
  // folder appears, and the data folder is simply created.
  RunResult first = Run({"init", "--reset-data"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "初始化完成：" + ConfigPath().string() + "\n");  // nothing to back up
  EXPECT_TRUE(fs::is_directory(Root() / "data"));
  EXPECT_FALSE(fs::exists(Root() / "backups"));

  // A file at the top and one in a subfolder, so the backup is seen to carry the whole tree.
  Write(Root() / "data" / "talveron.db", "db");
  Write(Root() / "data" / "artifacts" / "a.txt", "artifact");
  RunResult r = Run({"init", "--reset-data"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_THAT(r.out,
              MatchesRegex("旧数据已备份：.*\n主配置已存在，保持不变：.*\n保留了 [0-9]+ 个已有 Agent/Skill 文件\n"));
  // Cuts the backup path out of the first line. The full-width colon takes three bytes in UTF-8:
  // with six characters of three bytes before it, it stands at byte 18, and the path runs from
  // byte 21 to the line break.
  const std::string backup = r.out.substr(r.out.find("：") + 3, r.out.find('\n') - r.out.find("：") - 3);
  // The stamp has a fixed width, eight digits for the date, six for the time and nine for the
  // fraction, so backup names sort by time.
  EXPECT_THAT(backup, MatchesRegex((Root() / "backups").string() + "/data-[0-9]{8}T[0-9]{6}\\.[0-9]{9}Z"));
  EXPECT_EQ(serverproc::ReadFile(fs::path(backup) / "artifacts" / "a.txt"), "artifact");
  // The old folder was moved, not copied, and an empty one with the private mode took its place.
  EXPECT_TRUE(fs::is_empty(Root() / "data"));
  EXPECT_EQ(Mode(Root() / "data"), 0700u);
  EXPECT_EQ(Mode(Root() / "backups"), 0700u);
}

// Calls ResetRuntimeData directly instead of running the program, which lets the test choose the
// time and so know the whole name of the backup folder.
TEST_F(InstallTest, ResetDataIsRefusedWhileAServerHoldsTheDatabase) {
  Init();
  const fs::path db = Root() / "data" / "talveron.db";
  Write(db, "db");
  const std::string lock_path = db.string() + ".lock";
  // Stands in for a running server by holding the lock on the database's .lock file. The database
  // itself holds only the text "db", so the refusal cannot depend on opening it.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(ports::filelock::TryLock(fd, lock_path));

  // The refusal must come before anything is moved: the database keeps its content and no backup
  // folder is made.
  auto refused = ResetRuntimeData(ConfigPath().string(), core::Time::FromUnix(1767323045, 7));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "数据库 " + db.string() + " 正被 talveron-server 使用，请先停止服务");
  EXPECT_EQ(serverproc::ReadFile(db), "db");
  EXPECT_FALSE(fs::exists(Root() / "backups"));

  ::close(fd);  // the server has gone
  // With the descriptor closed the lock is gone and the same call succeeds. The time given is
  // 2026-01-02 03:04:05 UTC plus 7 nanoseconds, and the 7 is padded to nine digits in the folder's
  // name.
  auto moved = ResetRuntimeData(ConfigPath().string(), core::Time::FromUnix(1767323045, 7));
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(*moved, (Root() / "backups" / "data-20260102T030405.000000007Z").string());
  EXPECT_EQ(serverproc::ReadFile(fs::path(*moved) / "talveron.db"), "db");
}

TEST(InitHelpersTest, RuntimeRootAndYAMLEquivalence) {
  // Only a folder named exactly configs is stepped over. For configs.d, or any other name, the
  // configuration's own folder is the root.
  EXPECT_EQ(RuntimeRoot("/home/u/.talveron/configs/talveron-server.yaml"), "/home/u/.talveron");
  EXPECT_EQ(RuntimeRoot("/srv/talveron/server.yaml"), "/srv/talveron");
  EXPECT_EQ(RuntimeRoot("/srv/configs.d/server.yaml"), "/srv/configs.d");

  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // The true rows differ in layout, key order, number notation or spelling of null. The false rows
  // cover types, item order and an extra key, as well as texts that are refused whole: the
  // unclosed list, which does not even equal itself, and the repeated key.
  const Case cases[] = {
      {"a: 1\nb: [x, y]\n", "# c\nb:\n  - x\n  - \"y\"\na: 1\n", true},
      {"a: 12\n", "a: 12.0\n", false},
      {"a: 12\n", "a: 0xC\n", true},
      {"a: true\n", "a: \"true\"\n", false},
      {"a: null\n", "a: \"\"\n", false},
      {"a: ~\n", "a:\n", true},
      {"a: [x, y]\n", "a: [y, x]\n", false},
      {"a: {b: 1}\n", "a: {b: 1, c: 2}\n", false},
      {"a: [1\n", "a: [1\n", false},
      {"a: 1\na: 1\n", "a: 1\n", false},
  };
  for (const Case& c : cases) {
    // Each pair is tried both ways round. A comparison that only looked up the keys of the first
    // text would accept {b: 1} against {b: 1, c: 2} in one direction and be caught in the other.
    EXPECT_EQ(YAMLEquivalent(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(YAMLEquivalent(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

// --- doctor ------------------------------------------------------------------------------

TEST_F(InstallTest, DoctorPassesAFreshInstallation) {
  Init();
  // The listener addresses come from the environment and override the template's, so the result
  // does not depend on what else is running on the machine.
  RunResult r = Run({"doctor"}, PortEnv());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kNoDotEnv + "✓ 配置文件 " + ConfigPath().string() + " 可加载，schema 校验通过\n✓ 端口 " +
                       HTTPAddr() + " 空闲\n✓ 端口 " + WSAddr() + " 空闲\n" + kMockLine);

  // The environment files that were read, with the keys each set.
  ASSERT_TRUE(box_->Write(".env", "TALVERON_A=1\nexport TALVERON_B='2'\nPATH=/nowhere\n"));
  Write(Root() / ".env", "TALVERON_A=9\n");
  // The counts are of keys actually set. PATH is already in the environment, so ./.env sets 2 of
  // its 3 keys; TALVERON_A was then set by ./.env, so the file in the home sets 0 and its value 9
  // is not used.
  RunResult env = Run({"doctor"}, PortEnv());
  EXPECT_EQ(env.status, 0) << env.out;
  EXPECT_THAT(env.out, StartsWith("✓ .env 已加载 .env（2 个键）\n✓ .env 已加载 " + (Root() / ".env").string() +
                                  "（0 个键）\n✓ 配置文件 "));
}

TEST_F(InstallTest, DoctorReportsWhatIsWrong) {
  Init();
  // Kept so that each later part can start from a valid configuration with one change of its own,
  // whatever the part before it wrote.
  const std::string ok_config = ReadConfig();

  // A broken ./.env fails the command, the other checks still run.
  ASSERT_TRUE(box_->Write(".env", "TALVERON_A=1\nbroken line\n"));
  RunResult env = Run({"doctor"}, PortEnv());
  EXPECT_EQ(env.status, 1);
  EXPECT_THAT(env.out,
              StartsWith("✗ .env 加载失败: 解析 .env 文件 .env 第 2 行失败：非法行 \"broken line\"（缺少 KEY=）\n"
                         "  修复建议：检查 .env 文件格式（每行 KEY=VALUE，# 为注释）\n✓ 配置文件 "));
  // The mock line stands at the end of the report, so finding it shows that the broken .env did
  // not cut the run short.
  EXPECT_THAT(env.out, HasSubstr(kMockLine));
  fs::remove(box_->work() / ".env");

  // An unknown key: the problems, the hint, no port lines.
  const std::string unknown = ok_config + "extra_section: 1\n";
  Write(ConfigPath(), unknown);
  // The expected problem text is taken from the validator itself. The test thus pins how doctor
  // presents a problem and not the wording of the problem.
  auto problems = config::ValidateYAML(unknown);
  ASSERT_FALSE(problems);
  const auto* invalid = problems.error().As<config::ValidationError>();
  ASSERT_NE(invalid, nullptr);
  ASSERT_EQ(invalid->Problems.size(), 1u);
  RunResult schema = Run({"doctor"}, PortEnv());
  EXPECT_EQ(schema.status, 1);
  EXPECT_EQ(schema.out, kNoDotEnv + "✗ 配置 schema 校验失败（1 处问题）:\n    - " + invalid->Problems[0] +
                            "\n  修复建议：对照 docs/developer/06-configuration-reference.md 检查键名拼写与字段类型\n");

  // A missing configuration.
  const std::string missing = (box_->work() / "none.yaml").string();
  RunResult none = Run({"doctor", "-c", missing}, PortEnv());
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.out, HasSubstr("✗ 配置文件 " + missing + " 加载失败: 读取配置文件 " + missing + " 失败: "));
  // Without a loaded configuration there are no addresses to test, so the report must not mention
  // ports at all.
  EXPECT_THAT(none.out, Not(HasSubstr("端口")));

  // A claude endpoint without a key only warns; with one it passes; an
  // unknown component fails.
  std::string with_claude = ok_config;
  const std::string providers = "  providers:\n";
  // Inserts the endpoint directly below the providers key, which keeps the rest of the
  // configuration, mock included, as init wrote it.
  with_claude.insert(with_claude.find(providers) + providers.size(),
                     "    c:\n      component: claude\n      model: claude-test\n");
  Write(ConfigPath(), with_claude);
  RunResult warn = Run({"doctor"}, PortEnv());
  EXPECT_EQ(warn.status, 0) << warn.out;
  EXPECT_THAT(
      warn.out,
      HasSubstr("空闲\n! 模型端点 c 密钥 TALVERON_LLM_API_KEY_C 未设置，该模型暂不可用（可后续配置）\n" + kMockLine));
  auto keyed_env = PortEnv();
  // The variable's name ends in the endpoint's name in capitals: endpoint c reads
  // TALVERON_LLM_API_KEY_C.
  keyed_env.push_back("TALVERON_LLM_API_KEY_C=sk-test-123456");
  RunResult keyed = Run({"doctor"}, keyed_env);
  EXPECT_EQ(keyed.status, 0);
  EXPECT_THAT(keyed.out, HasSubstr("✓ 模型端点 c 密钥 TALVERON_LLM_API_KEY_C 已设置\n"));
  // doctor may say that a key is set but must not print its value on either stream.
  EXPECT_THAT(keyed.out + keyed.err, Not(HasSubstr("sk-test-123456")));

  std::string bogus = ok_config;
  bogus.insert(bogus.find(providers) + providers.size(), "    b:\n      component: bogus\n      model: m\n");
  Write(ConfigPath(), bogus);
  RunResult unsupported = Run({"doctor"}, PortEnv());
  EXPECT_EQ(unsupported.status, 1);
  // The unknown component is an error of that one endpoint. The mock endpoint after it is still
  // checked and reported.
  EXPECT_THAT(
      unsupported.out,
      HasSubstr("✗ llm.providers.b.component: unknown component \"bogus\"（当前支持 openai/mock）\n" + kMockLine));

  // A registry that cannot be built.
  auto bad_default = Run({"doctor"}, [&] {
    // The default model names an endpoint that does not exist. This fails the registry as a whole,
    // so no line about a single endpoint is expected.
    auto e = PortEnv();
    e.push_back("TALVERON_LLM_DEFAULT=nobody");
    return e;
  }());
  EXPECT_EQ(bad_default.status, 1);
  EXPECT_THAT(bad_default.out, HasSubstr("✗ LLM 注册表加载失败: "));
  EXPECT_THAT(bad_default.out, Not(HasSubstr("模型端点")));
}

// --- the server on what init wrote -------------------------------------------------------------

TEST_F(InstallTest, TheServerRunsOnWhatInitWroteAndDoctorAndResetRespectIt) {
  // Runs init, server, login, chat, doctor and reset on one installation. The order matters: the
  // refusal needs the server running, while the key check and the final reset need it stopped.
  Init();
  // A claude endpoint whose key only the server's store will hold.
  std::string text = ReadConfig();
  const std::string providers = "  providers:\n";
  text.insert(text.find(providers) + providers.size(), "    c:\n      component: claude\n      model: claude-test\n");
  Write(ConfigPath(), text);

  // The test has to let go of its reserved ports first; from here on the addresses are those the
  // server reports.
  ports_.Release();  // the server takes its own pair
  auto server = serverproc::ServerProcess::Start(
      *box_, {.args = {"-c", ConfigPath().string()}, .env = {"TALVERON_ADMIN_PASSWORD=init-test-admin"}, .tag = ""});
  ASSERT_TRUE(server) << server.error().Message();
  // Nothing may connect before the server is ready. Its output is shown on failure, since the
  // cause would be in there.
  ASSERT_TRUE((*server)->WaitReady()) << (*server)->Stdout() << (*server)->Stderr();
  const std::string http = (*server)->http_addr();
  const std::string ws = (*server)->ws_addr();
  EXPECT_TRUE(fs::exists(Root() / "data" / "talveron.db"));

  // It chats with the installed team.
  auto token = serverproc::Login(http, "admin", "init-test-admin");
  ASSERT_TRUE(token) << token.error().Message();
  RunResult login =
      Run({"login", "--username", "admin", "--password", "init-test-admin", "--server", "http://" + http});
  ASSERT_EQ(login.status, 0) << login.err;
  // chat gets neither an address nor a password, so it has to work from what the login command
  // left in the sandbox's home.
  auto chat = Program::Start(Options({"chat"}));
  ASSERT_TRUE(chat);
  ASSERT_TRUE((*chat)->WaitOutput("you> ")) << (*chat)->Output() << (*chat)->Error();
  ASSERT_TRUE((*chat)->Write("hello\n"));
  // This marker ends a turn. Waiting for it before /quit makes sure that the installed team has
  // answered.
  ASSERT_TRUE((*chat)->WaitOutput("\n[done] turns=")) << (*chat)->Output() << (*chat)->Error() << (*server)->Stdout();
  ASSERT_TRUE((*chat)->Write("/quit\n"));
  EXPECT_EQ((*chat)->Wait(), 0);

  // doctor: both ports are the server's.
  RunResult doctor = Run({"doctor"}, {"TALVERON_SERVER_HTTP_ADDR=" + http, "TALVERON_SERVER_WS_ADDR=" + ws});
  EXPECT_EQ(doctor.status, 1);
  // MatchesRegex has to match the whole output, so the leading group takes in the lines before the
  // ports. The busy ports cause status 1; the missing key of c is only a warning.
  EXPECT_THAT(
      doctor.out,
      MatchesRegex(
          "(.|\n)*✗ 端口 " + http + " 已被占用: bind: .+\n✗ 端口 " + ws +
          " 已被占用: bind: .+\n! 模型端点 c 密钥 TALVERON_LLM_API_KEY_C 未设置，该模型暂不可用（可后续配置）\n" +
          kMockLine));

  // --reset-data leaves a running server's data alone.
  RunResult refused = Run({"init", "--reset-data"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "重置数据失败: 数据库 " + (Root() / "data" / "talveron.db").string() +
                             " 正被 talveron-server 使用，请先停止服务\n");
  // The refusal comes before any folder is made or moved, so there is no backup folder and the
  // server's database is still in place.
  EXPECT_FALSE(fs::exists(Root() / "backups"));
  EXPECT_TRUE(fs::exists(Root() / "data" / "talveron.db"));

  // The server must have ended before the test opens its database and before the reset below,
  // which its instance lock would refuse.
  EXPECT_EQ((*server)->Stop(), 0);

  // A key that only the server's store holds is not seen: doctor reads the
  // environment alone.
  {
    // Opens the database the server has just left and stores a key for endpoint c. The store is
    // closed again inside this block, so that doctor and the reset find it unused.
    auto store = store::Store::Open("sqlite", (Root() / "data" / "talveron.db").string(),
                                    log::Logger::New(log::Level::kError), core::SystemClock());
    ASSERT_TRUE(store) << store.error().Message();
    ASSERT_TRUE(store::Users(**store).SetKey("c", "sk-stored-0001"));
    ASSERT_TRUE((*store)->Close());
  }
  RunResult after = Run({"doctor"}, {"TALVERON_SERVER_HTTP_ADDR=" + http, "TALVERON_SERVER_WS_ADDR=" + ws});
  // With the ports free again doctor passes. The warning about c stays although the store now
  // holds a key for it, because only the environment variable counts.
  EXPECT_EQ(after.status, 0) << after.out;
  EXPECT_THAT(after.out,
              HasSubstr("✓ 端口 " + http + " 空闲\n✓ 端口 " + ws +
                        " 空闲\n! 模型端点 c 密钥 TALVERON_LLM_API_KEY_C 未设置，该模型暂不可用（可后续配置）\n"));

  // The same command that was refused above now succeeds, because the stopped server no longer
  // holds the lock. The real database moves to the backup and an empty data folder remains.
  RunResult reset = Run({"init", "--reset-data"});
  ASSERT_EQ(reset.status, 0) << reset.err;
  EXPECT_THAT(reset.out, StartsWith("旧数据已备份：" + (Root() / "backups").string() + "/data-"));
  EXPECT_TRUE(fs::is_empty(Root() / "data"));
}

}  // namespace
}  // namespace talveron::cli::install_test
