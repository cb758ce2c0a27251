/*
 * Checks how a configuration is put together and written back: the built-in values, the file and
 * environment layers of Load, path resolution, the embedded templates and the YAML writer. Tests
 * that touch variables or files run on the ConfigEnvTest fixture, which starts them from a cleared
 * environment and an own folder, so what they see comes from their own Set and WriteFile calls.
 * Error texts are compared whole where the test knows the full wording and by their start where a
 * lower layer supplies the end. Default() serves as the expected value in several tests, after
 * DefaultTest has pinned it field by field.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "pkg/config/config.h"
#include "pkg/config/file_tree.h"
#include "pkg/core/env.h"
#include "pkg/core/files.h"

namespace talveron::config {

// Failed comparisons print the record as YAML.
void PrintTo(const Config& c, std::ostream* os) {
  // googletest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
  // Config and not move into the unnamed one below. If the record cannot be written as YAML, the
  // error text is printed instead.
  auto text = MarshalYAML(c);
  *os << "\n" << (text ? *text : text.error().Message());
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A variable that Load starts to read belongs in this list too; otherwise a value set in the shell
// running the tests would leak into the results. HOME is here because DefaultPath depends on it
// and ResolvePathRules changes it.
const char* const kVariables[] = {
    "TALVERON_SERVER_HTTP_ADDR",
    "TALVERON_SERVER_WS_ADDR",
    "TALVERON_SERVER_READ_TIMEOUT",
    "TALVERON_SERVER_WRITE_TIMEOUT",
    "TALVERON_LOG_LEVEL",
    "TALVERON_STORE_DRIVER",
    "TALVERON_STORE_SQLITE_PATH",
    "TALVERON_AGENTS_PROFILES_DIR",
    "TALVERON_AGENTS_TEAMS_DIR",
    "TALVERON_SKILLS_DIR",
    "TALVERON_SIMULATION_RUNTIMES_DIR",
    "TALVERON_SIMULATION_CATALOG_DIR",
    "TALVERON_ROBOT_RUNTIME_ENABLED",
    "TALVERON_ROBOT_RUNTIME_BUNDLES_DIR",
    "TALVERON_ROBOT_RUNTIME_DATA_ROOT",
    "TALVERON_ROBOT_RUNTIME_SERVER_HTTP",
    "TALVERON_ROBOT_RUNTIME_SERVER_WS",
    "TALVERON_ROBOT_RUNTIME_PORT_FIRST",
    "TALVERON_ROBOT_RUNTIME_PORT_LAST",
    "TALVERON_LLM_DEFAULT",
    "TALVERON_MCP_SERVERS",
    "TALVERON_CONFIG",
    "HOME",
};

// Clears the variables this package reads and restores them afterwards, and
// gives each test its own temporary folder.
class ConfigEnvTest : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, but googletest still calls TearDown, which then
  // restores just the names saved so far.
  void SetUp() override {
    for (const char* name : kVariables) {
      // The old value must be read before the Unset below, or there would be nothing left to
      // restore.
      saved_[name] = core::env::Lookup(name);
      ASSERT_TRUE(core::env::Unset(name));
    }
    // mkdtemp overwrites the six X characters in place, so it needs this writable string; the
    // folder's real name is known only after the call.
    std::string pattern = (fs::temp_directory_path() / "talveron-config-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Best effort: a failed restore cannot fail a test that already ran.
    for (const auto& [name, value] : saved_) {
      // An unset variable and one set to empty are kept apart, because an empty value counts as an
      // override for Load.
      if (value) {
        (void)core::env::Set(name, *value);
      } else {
        (void)core::env::Unset(name);
      }
    }
    // With an error code, remove_all reports a file system failure there instead of throwing out
    // of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // ASSERT_TRUE returns from this helper only: a failed Set marks the test as failed, but the test
  // body keeps running.
  void Set(const char* name, const std::string& value) { ASSERT_TRUE(core::env::Set(name, value)); }
  // Writes the bytes unchanged, which the size limit test relies on. The temporary stream is
  // destroyed at the end of its statement, so the file is flushed and closed before its path is
  // handed out. Writing the same name again replaces the content.
  std::string WriteFile(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  // One entry for each name SetUp has handled; nullopt means the variable was not set before the
  // test.
  std::map<std::string, std::optional<std::string>> saved_;
  fs::path dir_;
};

// Spells the values out as literals, so changing a default fails here first. The expected text in
// DefaultsAreWrittenInTableOrder has to change along with it.
TEST(DefaultTest, HoldsTheBuiltInValues) {
  Config c = Default();
  EXPECT_EQ(c.Server.HTTPAddr, ":8080");
  EXPECT_EQ(c.Server.WSAddr, ":8081");
  EXPECT_EQ(c.Server.ReadTimeout, 10s);
  EXPECT_EQ(c.Server.WriteTimeout, 10s);
  EXPECT_EQ(c.Log.Level, "info");
  EXPECT_EQ(c.Store.Driver, "sqlite");
  EXPECT_EQ(c.Store.SQLitePath, ".output/talveron.db");
  EXPECT_EQ(c.LLM.Default, "mock");
  // The size check catches an additional default endpoint, which looking up "mock" alone would
  // miss.
  ASSERT_EQ(c.LLM.Providers.size(), 1u);
  const auto& mock = c.LLM.Providers.at("mock");
  EXPECT_EQ(mock.Component, "mock");
  EXPECT_EQ(mock.Model, "mock");
  EXPECT_EQ(mock.Capabilities, (std::vector<std::string>{"text", "tool_call"}));
  EXPECT_EQ(mock.Service, "");
  EXPECT_EQ(mock.BaseURL, "");
  EXPECT_EQ(mock.Options, core::Json::object());
  EXPECT_EQ(mock.Price, (LLMPriceConfig{0, 0}));
  EXPECT_EQ(c.Agents.ProfilesDir, "configs/agents");
  EXPECT_EQ(c.Agents.TeamsDir, "configs/agents/teams");
  EXPECT_EQ(c.Skills.Dir, "configs/skills");
  EXPECT_FALSE(c.Execution.AllowHost);
  EXPECT_EQ(c.Simulation.RuntimesDir, "configs/runtimes.d");
  EXPECT_EQ(c.Simulation.CatalogDir, "configs/scenes.d");
  EXPECT_FALSE(c.RobotRuntime.Enabled);
  EXPECT_EQ(c.RobotRuntime.BundlesDir, ".output/robot-bundles");
  EXPECT_EQ(c.RobotRuntime.DataRoot, ".output");
  EXPECT_EQ(c.RobotRuntime.ServerHTTP, "http://127.0.0.1:8080");
  EXPECT_EQ(c.RobotRuntime.ServerWS, "ws://127.0.0.1:8081/ws/pilot");
  EXPECT_EQ(c.RobotRuntime.PortFirst, 18100);
  EXPECT_EQ(c.RobotRuntime.PortLast, 18199);
  EXPECT_TRUE(c.MCPServers.empty());
}

// Each layer shows in one field: WSAddr is still the default, the log level comes from the file,
// and the driver goes from "other" in the file to "sqlite3" from the environment.
TEST_F(ConfigEnvTest, LoadLayersFileThenEnvironment) {
  std::string path = WriteFile("c.yaml", "log:\n  level: debug\nstore:\n  driver: other\n");
  Set("TALVERON_STORE_DRIVER", "sqlite3");
  Set("TALVERON_SERVER_HTTP_ADDR", "");
  auto cfg = Load(path);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Log.Level, "debug");
  EXPECT_EQ(cfg->Store.Driver, "sqlite3");
  EXPECT_EQ(cfg->Server.HTTPAddr, "");  // present but empty counts
  EXPECT_EQ(cfg->Server.WSAddr, ":8081");
}

// Compares whole records, so a field changed by the mere act of loading would show up.
TEST_F(ConfigEnvTest, EmptyPathSkipsTheFileAndEmptyFileGivesDefaults) {
  auto none = Load("");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, Default());
  auto empty = Load(WriteFile("empty.yaml", ""));
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(*empty, Default());
}

TEST_F(ConfigEnvTest, LoadFailures) {
  std::string missing = (dir_ / "missing.yaml").string();
  auto r = Load(missing);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("读取配置文件 " + missing + " 失败: "));

  // Two mistakes in two sections: a bare 10 is a YAML integer where a duration text is expected,
  // and api_key is not a known key. Both must be reported, in document order, which shows that the
  // check does not stop at its first problem.
  std::string bad =
      WriteFile("bad.yaml", "server:\n  read_timeout: 10\nllm:\n  providers:\n    gpt:\n      api_key: x\n");
  r = Load(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "校验配置文件 " + bad +
                                     " 失败: 配置 schema 校验未通过，共 2 处问题:\n"
                                     "  - server.read_timeout: 类型错误：应为字符串，实际为 !!int\n"
                                     "  - llm.providers.gpt.api_key: 未知配置键");
  // Load puts its own text with the path in front, and As still has to find the ValidationError
  // beneath it.
  EXPECT_NE(r.error().As<ValidationError>(), nullptr);

  std::string syntax = WriteFile("syntax.yaml", "a: [\n");
  r = Load(syntax);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("校验配置文件 " + syntax + " 失败: yaml 语法错误: "));

  // A repeated key passes the schema check and is only refused by the decoder, hence the different
  // inner text behind the same outer prefix.
  std::string dup = WriteFile("dup.yaml", "log: {level: a, level: b}\n");
  r = Load(dup);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("校验配置文件 " + dup + " 失败: 解析配置 YAML 失败: "));
}

// A file over 1 MiB is refused before parsing, by its size, and one whose
// size is not known up front after reading just past the limit.
TEST_F(ConfigEnvTest, FilesOverOneMiBAreRefusedUnparsed) {
  // Unknown keys: parsed, each would be a problem of its own. Long keys
  // fill the mebibyte with a tenth of the nodes short ones would take.
  std::string keys;
  // A line is the 100 letters, the number and four more characters, so 105 bytes for key 0 and 108
  // from key 1000 on. The loop stops after 9720 lines with 1048650 bytes, just over the limit. The
  // cut for at_limit then goes back to the last line break inside the first mebibyte, which leaves
  // 9719 whole lines and 1048542 bytes.
  const std::string long_name(100, 'k');
  for (int i = 0; keys.size() < 1024 * 1024; ++i) keys += long_name + std::to_string(i) + ": 1\n";
  std::string at_limit = keys.substr(0, keys.rfind('\n', 1024 * 1024 - 1) + 1);
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // "" when the file is read and checked
  } cases[] = {
      {"2 MiB", std::string(2 * 1024 * 1024, '#'), "配置文件过大：2097152 字节，上限为 1048576 字节（1 MiB）"},
      {"one byte over", std::string(1024 * 1024 + 1, '#'), "配置文件过大：1048577 字节，上限为 1048576 字节（1 MiB）"},
      {"exactly 1 MiB of comment", "#" + std::string(1024 * 1024 - 1, 'x'), ""},
      {"1 MiB of unknown keys", at_limit, ""},
  };
  // The same file name is used for each case, so the earlier content is overwritten.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = WriteFile("big.yaml", c.text);
    auto r = Load(path);
    // An empty want only says that the size was accepted. The load may succeed or fail, but a
    // failure must carry the prefix of the check and not that of reading.
    if (c.want.empty()) {
      if (!r) {
        EXPECT_THAT(r.error().Message(), StartsWith("校验配置文件 " + path + " 失败: "));
      }
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "读取配置文件 " + path + " 失败: " + c.want);
  }
  // A file without end: reading it whole would never finish.
  auto endless = Load("/dev/zero");
  ASSERT_FALSE(endless);
  // The total size is unknown here, so the message names the limit without a byte count, unlike
  // the table cases above.
  EXPECT_EQ(endless.error().Message(), "读取配置文件 /dev/zero 失败: 配置文件过大：超过上限 1048576 字节（1 MiB）");
  // Bytes handed over directly meet the same limit.
  auto parsed = ParseYAML(std::string(2 * 1024 * 1024, '#'));
  ASSERT_FALSE(parsed);
  // ParseYAML knows no path, so its text comes without the prefix that Load adds.
  EXPECT_EQ(parsed.error().Message(), "配置文件过大：2097152 字节，上限为 1048576 字节（1 MiB）");
}

// Text variables get distinct values, so two overrides wired to each other's field would be
// noticed. A new override needs a Set and an expectation here.
TEST_F(ConfigEnvTest, EveryOverrideReachesItsKey) {
  Set("TALVERON_SERVER_HTTP_ADDR", "a1");
  Set("TALVERON_SERVER_WS_ADDR", "a2");
  // Durations may combine units or carry a fraction: "1m30s" is 60 + 30 = 90 seconds, and "1.5s"
  // is 1500 milliseconds.
  Set("TALVERON_SERVER_READ_TIMEOUT", "1m30s");
  Set("TALVERON_SERVER_WRITE_TIMEOUT", "1.5s");
  Set("TALVERON_LOG_LEVEL", "a5");
  Set("TALVERON_STORE_DRIVER", "a6");
  Set("TALVERON_STORE_SQLITE_PATH", "a7");
  Set("TALVERON_AGENTS_PROFILES_DIR", "a8");
  Set("TALVERON_AGENTS_TEAMS_DIR", "a9");
  Set("TALVERON_SKILLS_DIR", "a10");
  Set("TALVERON_SIMULATION_RUNTIMES_DIR", "a11");
  Set("TALVERON_SIMULATION_CATALOG_DIR", "a12");
  Set("TALVERON_ROBOT_RUNTIME_ENABLED", "T");
  Set("TALVERON_ROBOT_RUNTIME_BUNDLES_DIR", "a14");
  Set("TALVERON_ROBOT_RUNTIME_DATA_ROOT", "a15");
  Set("TALVERON_ROBOT_RUNTIME_SERVER_HTTP", "a16");
  Set("TALVERON_ROBOT_RUNTIME_SERVER_WS", "a17");
  // Port values take an explicit sign, and -5 is accepted as it stands: Load parses the number but
  // does not check that it is a usable port or that first and last are in order.
  Set("TALVERON_ROBOT_RUNTIME_PORT_FIRST", "+100");
  Set("TALVERON_ROBOT_RUNTIME_PORT_LAST", "-5");
  Set("TALVERON_LLM_DEFAULT", "a20");
  // This JSON form is more lenient than the file: the unknown key "extra" is ignored and a null
  // "namespace" is accepted. The second server leaves out "enabled" and must come back disabled.
  Set("TALVERON_MCP_SERVERS",
      R"([{"name":"docs","transport":"http","endpoint":"http://127.0.0.1:1/mcp","enabled":true,"extra":1},)"
      R"({"name":"fs","transport":"stdio","command":"npx","args":["-y","x"],"env":["A=1"],"risk":"high","namespace":null}])");
  std::string path = WriteFile("c.yaml", "mcp_servers:\n  - name: from-file\n");
  auto cfg = Load(path);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  const Config& c = *cfg;
  EXPECT_EQ(c.Server.HTTPAddr, "a1");
  EXPECT_EQ(c.Server.WSAddr, "a2");
  EXPECT_EQ(c.Server.ReadTimeout, 90s);
  EXPECT_EQ(c.Server.WriteTimeout, 1500ms);
  EXPECT_EQ(c.Log.Level, "a5");
  EXPECT_EQ(c.Store.Driver, "a6");
  EXPECT_EQ(c.Store.SQLitePath, "a7");
  EXPECT_EQ(c.Agents.ProfilesDir, "a8");
  EXPECT_EQ(c.Agents.TeamsDir, "a9");
  EXPECT_EQ(c.Skills.Dir, "a10");
  EXPECT_EQ(c.Simulation.RuntimesDir, "a11");
  EXPECT_EQ(c.Simulation.CatalogDir, "a12");
  EXPECT_TRUE(c.RobotRuntime.Enabled);
  EXPECT_EQ(c.RobotRuntime.BundlesDir, "a14");
  EXPECT_EQ(c.RobotRuntime.DataRoot, "a15");
  EXPECT_EQ(c.RobotRuntime.ServerHTTP, "a16");
  EXPECT_EQ(c.RobotRuntime.ServerWS, "a17");
  EXPECT_EQ(c.RobotRuntime.PortFirst, 100);
  EXPECT_EQ(c.RobotRuntime.PortLast, -5);
  EXPECT_EQ(c.LLM.Default, "a20");
  // Two entries and not three: the variable replaces the list from the file instead of adding to
  // it.
  ASSERT_EQ(c.MCPServers.size(), 2u);
  EXPECT_EQ(c.MCPServers[0].Name, "docs");
  EXPECT_EQ(c.MCPServers[0].Transport, "http");
  EXPECT_EQ(c.MCPServers[0].Endpoint, "http://127.0.0.1:1/mcp");
  EXPECT_TRUE(c.MCPServers[0].Enabled);
  EXPECT_EQ(c.MCPServers[1].Command, "npx");
  EXPECT_EQ(c.MCPServers[1].Args, (std::vector<std::string>{"-y", "x"}));
  EXPECT_EQ(c.MCPServers[1].Env, (std::vector<std::string>{"A=1"}));
  EXPECT_EQ(c.MCPServers[1].Risk, "high");
  EXPECT_FALSE(c.MCPServers[1].Enabled);
}

// These twelve spellings are accepted exactly as written; BadOverrideValues shows that "yes" is
// not.
TEST_F(ConfigEnvTest, BooleanOverrideForms) {
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True"}) {
    Set("TALVERON_ROBOT_RUNTIME_ENABLED", v);
    auto cfg = Load("");
    ASSERT_TRUE(cfg) << v;
    EXPECT_TRUE(cfg->RobotRuntime.Enabled) << v;
  }
  for (const char* v : {"0", "f", "F", "FALSE", "false", "False"}) {
    Set("TALVERON_ROBOT_RUNTIME_ENABLED", v);
    auto cfg = Load("");
    ASSERT_TRUE(cfg) << v;
    EXPECT_FALSE(cfg->RobotRuntime.Enabled) << v;
  }
}

// Values that must stop the load. An empty text is an error for a boolean or a duration, although
// it is a valid override for a plain text field. The integers are decimal with nothing after the
// digits, and the twenty nines exceed the int64 range.
TEST_F(ConfigEnvTest, BadOverrideValues) {
  struct Case {
    const char* name;
    const char* value;
    const char* want;
  } cases[] = {
      {"TALVERON_ROBOT_RUNTIME_ENABLED", "yes", "环境变量 TALVERON_ROBOT_RUNTIME_ENABLED 值 \"yes\" 非法: "},
      {"TALVERON_ROBOT_RUNTIME_ENABLED", "", "环境变量 TALVERON_ROBOT_RUNTIME_ENABLED 值 \"\" 非法: "},
      {"TALVERON_SERVER_READ_TIMEOUT", "10", "环境变量 TALVERON_SERVER_READ_TIMEOUT 值 \"10\" 非法: "},
      {"TALVERON_SERVER_WRITE_TIMEOUT", "", "环境变量 TALVERON_SERVER_WRITE_TIMEOUT 值 \"\" 非法: "},
      {"TALVERON_ROBOT_RUNTIME_PORT_FIRST", "18100x",
       "环境变量 TALVERON_ROBOT_RUNTIME_PORT_FIRST 值 \"18100x\" 非法: "},
      {"TALVERON_ROBOT_RUNTIME_PORT_LAST", "99999999999999999999",
       "环境变量 TALVERON_ROBOT_RUNTIME_PORT_LAST 值 \"99999999999999999999\" 非法: "},
      {"TALVERON_ROBOT_RUNTIME_PORT_LAST", "0x10", "环境变量 TALVERON_ROBOT_RUNTIME_PORT_LAST 值 \"0x10\" 非法: "},
      {"TALVERON_MCP_SERVERS", "{}", "环境变量 TALVERON_MCP_SERVERS 不是合法 JSON 数组: "},
      {"TALVERON_MCP_SERVERS", "[", "环境变量 TALVERON_MCP_SERVERS 不是合法 JSON 数组: "},
      {"TALVERON_MCP_SERVERS", R"([{"name": 5}])", "环境变量 TALVERON_MCP_SERVERS 不是合法 JSON 数组: "},
      {"TALVERON_MCP_SERVERS", R"([{"enabled": "yes"}])", "环境变量 TALVERON_MCP_SERVERS 不是合法 JSON 数组: "},
  };
  for (const auto& c : cases) {
    Set(c.name, c.value);
    auto cfg = Load("");
    ASSERT_FALSE(cfg) << c.name << "=" << c.value;
    EXPECT_THAT(cfg.error().Message(), StartsWith(c.want));
    // The variable has to go before the next case: Load stops at the first bad override, so a
    // leftover could be reported in place of the one under test.
    ASSERT_TRUE(core::env::Unset(c.name));
  }
}

TEST_F(ConfigEnvTest, FirstBadOverrideStopsTheRest) {
  // Both are bad; the one earlier in the list is reported and the later
  // one is never read.
  Set("TALVERON_ROBOT_RUNTIME_PORT_FIRST", "18100x");
  Set("TALVERON_MCP_SERVERS", "{}");
  auto cfg = Load("");
  ASSERT_FALSE(cfg);
  EXPECT_THAT(cfg.error().Message(), HasSubstr("TALVERON_ROBOT_RUNTIME_PORT_FIRST"));
  // Rules out a message that joins several failures into one.
  EXPECT_THAT(cfg.error().Message(), ::testing::Not(HasSubstr("TALVERON_MCP_SERVERS")));
}

// JSON null clears the server the file had set. Leaving the variable unset would keep that server,
// and an object such as {} is an error.
TEST_F(ConfigEnvTest, MCPServersNullGivesEmptyList) {
  std::string path = WriteFile("c.yaml", "mcp_servers:\n  - name: a\n");
  Set("TALVERON_MCP_SERVERS", "null");
  auto cfg = Load(path);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_TRUE(cfg->MCPServers.empty());
}

TEST_F(ConfigEnvTest, ResolvePathRules) {
  // SetUp removed HOME, so DefaultPath needs it set again; TearDown puts the original back.
  Set("HOME", dir_.string());
  auto def = DefaultPath();
  ASSERT_TRUE(def);
  EXPECT_EQ(*def, (dir_ / ".talveron" / "configs" / "talveron-server.yaml").string());

  // A path of blanks counts as no path. TALVERON_CONFIG is still unset at this point, so the
  // default path is the answer.
  auto blank = ResolvePath("  \t ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, *def);

  // After trimming, "sub/.." cancels out and the double slash becomes one, which leaves
  // conf/x.yaml below the working folder.
  std::string cwd = fs::current_path().string();
  auto rel = ResolvePath(" sub/../conf//x.yaml ");
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, cwd + "/conf/x.yaml");

  // The "." goes, "b/.." cancels out and the trailing slash is dropped, giving "/a/c".
  auto abs = ResolvePath("/a/./b/../c/");
  ASSERT_TRUE(abs);
  EXPECT_EQ(*abs, "/a/c");

  // Set only now, because it would take precedence over the default path checked above. It is
  // trimmed like an explicit path, and the last case shows that an explicit path still beats it.
  Set("TALVERON_CONFIG", "  /etc/talveron/server.yaml ");
  auto from_env = ResolvePath("");
  ASSERT_TRUE(from_env);
  EXPECT_EQ(*from_env, "/etc/talveron/server.yaml");
  auto explicit_wins = ResolvePath("/x.yaml");
  ASSERT_TRUE(explicit_wins);
  EXPECT_EQ(*explicit_wins, "/x.yaml");
}

TEST(TemplateTest, MatchesTheFileAndLoadsAsDefaultsWithLongerWriteTimeout) {
  auto file = core::ReadFile(TALVERON_CONFIG_TEMPLATE_FILE);
  ASSERT_TRUE(file);
  // Compares byte for byte, so editing the template file without updating the built-in copy fails
  // here.
  EXPECT_EQ(TemplateYAML(), *file);

  auto cfg = ParseYAML(TemplateYAML());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // The template may differ from the defaults in the write timeout alone, 30 seconds against 10.
  // Another default that changes must change in the template as well.
  Config want = Default();
  want.Server.WriteTimeout = 30s;
  EXPECT_EQ(*cfg, want);
}

// Every file of the tree below dir, path to bytes, walked through List.
void Collect(const FileTree& tree, const std::string& dir, std::map<std::string, std::string>& out) {
  // A failed assertion ends only this call, not the caller's; the missing files then show up in
  // the comparison the test makes afterwards.
  auto entries = tree.List(dir);
  ASSERT_TRUE(entries) << entries.error().Message();
  // Starting from the empty string, the strict comparison also rejects an empty name and a name
  // listed twice.
  std::string last;
  for (const FileTree::Entry& e : *entries) {
    EXPECT_LT(last, e.name) << "entries of " << dir << " in name order";
    last = e.name;
    // The root is the empty path, so its entries get no leading slash: "agents", then
    // "agents/leader".
    const std::string path = dir.empty() ? e.name : dir + "/" + e.name;
    if (e.is_dir) {
      Collect(tree, path, out);
    } else {
      auto data = tree.Read(path);
      ASSERT_TRUE(data) << data.error().Message();
      out[path] = *data;
    }
  }
}

TEST(TemplateTest, TheTemplateSetIsTheConfigsFolder) {
  std::map<std::string, std::string> want;
  const fs::path root = TALVERON_CONFIGS_DIR;
  // Builds the expected set from the folder on disk. README.md and files whose name starts with a
  // dot are left out at any depth, and directly in the root only talveron-server.yaml counts. So
  // agents/teams/README.md is skipped, while agents/teams/default.yaml is kept.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = fs::relative(entry.path(), root).generic_string();
    const std::string name = entry.path().filename().string();
    if (name == "README.md" || name.starts_with(".")) continue;
    if (rel.find('/') == std::string::npos && rel != "talveron-server.yaml") continue;
    auto data = core::ReadFile(entry.path());
    ASSERT_TRUE(data);
    want[rel] = *data;
  }
  std::map<std::string, std::string> got;
  Collect(Templates(), "", got);
  EXPECT_EQ(got, want);
  // The comparison alone would also pass if both sides had lost a file, so a few paths are
  // required by name.
  for (const char* path : {"agents/leader/SAFETY.md", "agents/teams/default.yaml", "runtimes.d/native-mujoco.yaml",
                           "scenes.d/mujoco-platforms.yaml", "skills/system/talveron-diagnostics/SKILL.md"}) {
    EXPECT_TRUE(got.contains(path)) << path;
  }
  // A path outside the set must give an error, not empty data or an empty list.
  EXPECT_FALSE(Templates().Read("agents/teams/README.md"));
  EXPECT_FALSE(Templates().List("agents/nobody"));
}

TEST(MarshalYAMLTest, DefaultsAreWrittenInTableOrder) {
  auto text = MarshalYAML(Default());
  ASSERT_TRUE(text) << text.error().Message();
  // The exact text fixes the order of sections and fields, the two-space indentation, the quotes
  // around ":8080" and the way empty values are written: "" for a text, {} for options and [] for
  // the server list.
  EXPECT_EQ(*text,
            "server:\n"
            "  http_addr: \":8080\"\n"
            "  ws_addr: \":8081\"\n"
            "  read_timeout: 10s\n"
            "  write_timeout: 10s\n"
            "log:\n"
            "  level: info\n"
            "store:\n"
            "  driver: sqlite\n"
            "  sqlite_path: .output/talveron.db\n"
            "llm:\n"
            "  default: mock\n"
            "  providers:\n"
            "    mock:\n"
            "      service: \"\"\n"
            "      component: mock\n"
            "      base_url: \"\"\n"
            "      model: mock\n"
            "      capabilities:\n"
            "        - text\n"
            "        - tool_call\n"
            "      options: {}\n"
            "      price:\n"
            "        prompt: 0\n"
            "        completion: 0\n"
            "agents:\n"
            "  profiles_dir: configs/agents\n"
            "  teams_dir: configs/agents/teams\n"
            "skills:\n"
            "  dir: configs/skills\n"
            "execution:\n"
            "  allow_host: false\n"
            "simulation:\n"
            "  runtimes_dir: configs/runtimes.d\n"
            "  catalog_dir: configs/scenes.d\n"
            "robot_runtime:\n"
            "  enabled: false\n"
            "  bundles_dir: .output/robot-bundles\n"
            "  data_root: .output\n"
            "  server_http_url: http://127.0.0.1:8080\n"
            "  server_websocket_url: ws://127.0.0.1:8081/ws/pilot\n"
            "  ability_port_first: 18100\n"
            "  ability_port_last: 18199\n"
            "mcp_servers: []\n");
}

// Writes a record full of difficult values, checks the text against the schema and decodes it,
// expecting the same record back.
TEST(MarshalYAMLTest, RoundTripsAwkwardValues) {
  Config c = Default();
  // Written without quotes, many of these would be read as something else: "8080" as a number, "~"
  // as null, "a: b" as a mapping, and "a #b" would lose its end to a comment.
  const std::vector<std::string> texts = {
      "",     "8080", "1.5",      "true", "yes",   "null", "~",       " lead", "trail ", "a: b",
      "#x",   "- x",  "中文路径", "a\nb", "tab\t", "'q'",  "\"dq\"",  "@x",    "`x",     "0x1F",
      "0o17", ".inf", "1e3",      "+1",   "a #b",  "{x}",  "[x]",     "*x",    "&x",     "!x",
      "%x",   "|",    ">",        "?",    ",",     "a,b",  "C:\\dir", "NULL",  "False",  "-",
  };
  // The indexes pick "8080", "true" and "中文路径", so the order of the list above matters.
  c.Server.HTTPAddr = texts[1];
  c.Log.Level = texts[3];
  c.Store.SQLitePath = texts[12];
  c.LLM.Default = "1.5";
  c.Server.ReadTimeout = 1500ms;
  c.Server.WriteTimeout = 0s;
  LLMProviderConfig p;
  p.Component = "openai";
  p.Capabilities = texts;
  // The keys are deliberately unsorted, and "007" has to stay a text while 1e300 stays a number.
  p.Options = core::Json::parse(
      R"({"z":1,"a":{"deep":[1,2.5,"x",null,true,{}]},"temperature":0.1,"max_tokens":16384,"s":"007","big":1e300})");
  p.Price = {0.000001, 2.5};
  // Map keys need the same care as values: these two must not come back as a boolean and an
  // integer.
  c.LLM.Providers["true"] = p;
  c.LLM.Providers["123"] = p;
  MCPServerConfig s;
  s.Name = "n";
  s.Args = texts;
  s.Env = {"A=1", "B= x"};
  s.Enabled = true;
  // The second server has only empty fields, and the schema check has to accept that as well.
  c.MCPServers = {s, MCPServerConfig{}};
  c.RobotRuntime.PortFirst = -1;
  c.RobotRuntime.PortLast = INT64_MAX;
  c.Execution.AllowHost = true;

  auto text = MarshalYAML(c);
  ASSERT_TRUE(text) << text.error().Message();
  // DecodeYAMLOnto does not check the schema itself, so the written text is checked here first.
  ASSERT_TRUE(ValidateYAML(*text)) << *text;
  // The base is an empty Config and not Default(), so a key the writer left out is not hidden by a
  // default value.
  auto back = DecodeYAMLOnto(*text, Config{});
  ASSERT_TRUE(back) << back.error().Message() << "\n" << *text;
  // Option keys come back sorted; compare them as unordered JSON.
  for (const char* name : {"true", "123"}) {
    auto& opts = back->LLM.Providers.at(name).Options;
    EXPECT_EQ(nlohmann::json::parse(opts.dump()), nlohmann::json::parse(p.Options.dump())) << name;
    // After the comparison that ignores key order, the original options are put back; otherwise
    // the comparison of whole records below could fail on key order alone.
    opts = p.Options;
  }
  EXPECT_EQ(*back, c) << *text;
}

}  // namespace
}  // namespace talveron::config
