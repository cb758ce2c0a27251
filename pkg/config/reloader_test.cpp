#include "pkg/config/reloader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/core/env.h"
#include "pkg/core/files.h"
#include "pkg/core/ids.h"

namespace talveron::config {
namespace {

namespace fs = std::filesystem;
using core::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using namespace std::chrono_literals;

// How long a test waits for something that must happen, and how long it
// watches for something that must not.
constexpr auto kWaitLimit = 10s;
constexpr auto kQuietWindow = 1500ms;

// Collects log records as parsed JSON objects.
class CaptureWriter : public log::Writer {
 public:
  void Write(std::string_view line) override {
    auto v = core::Parse(line);
    std::lock_guard lock(mu_);
    records_.push_back(v ? *v : Json(std::string(line)));
  }
  std::vector<Json> Records(std::string_view msg) const {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& r : records_) {
      if (r.is_object() && r.value("msg", "") == msg) out.push_back(r);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Json> records_;
};

// The hooks' calls in order, as "hook:value" texts.
class Calls {
 public:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Get() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Size() const { return Get().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = kWaitLimit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Each test runs in a folder of its own: "work" is the working folder (with
// its .env), "conf" holds the configuration file.
class ReloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The overrides the tests' configurations rely on come from the files.
    for (const char* name : {"TALVERON_LOG_LEVEL", "TALVERON_SERVER_HTTP_ADDR", "TALVERON_LLM_DEFAULT",
                             "TALVERON_MCP_SERVERS", "TALVERON_SKILLS_DIR", "TALVERON_AGENTS_PROFILES_DIR"}) {
      ASSERT_TRUE(core::env::Unset(name));
    }
    std::string pattern = (fs::temp_directory_path() / "talveron-reload-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "work");
    fs::create_directories(dir_ / "conf");
    old_cwd_ = fs::current_path();
    fs::current_path(dir_ / "work");
    path_ = (dir_ / "conf" / "talveron-server.yaml").string();
    writer_ = std::make_shared<CaptureWriter>();
    logger_ = log::Logger::New(log::Level::Debug, writer_);
  }

  void TearDown() override {
    reloader_.reset();
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    for (const auto& name : env_) (void)core::env::Unset(name);
  }

  // Hooks that record every call; the ones named in fail answer with an
  // error for the given value.
  Hooks RecordingHooks() {
    Hooks h;
    h.OnLLMChanged = [this](const LLMConfig& v) -> core::Status {
      calls_.Add("llm:" + v.Default);
      return Result("llm:" + v.Default);
    };
    h.OnLogLevelChanged = [this](const std::string& v) { calls_.Add("log:" + v); };
    h.OnProfilesDirChanged = [this](const std::string& v) -> core::Status {
      calls_.Add("profiles:" + v);
      return Result("profiles:" + v);
    };
    h.OnSkillsDirChanged = [this](const std::string& v) -> core::Status {
      calls_.Add("skills:" + v);
      return Result("skills:" + v);
    };
    h.OnMCPServersChanged = [this](const std::vector<MCPServerConfig>& v) -> core::Status {
      std::string call = "mcp:" + std::to_string(v.size());
      calls_.Add(call);
      return Result(call);
    };
    h.OnExecutionChanged = [this](const ExecutionConfig& v) {
      calls_.Add(std::string("execution:") + (v.AllowHost ? "true" : "false"));
    };
    return h;
  }
  core::Status Result(const std::string& call) {
    auto it = fail_.find(call);
    if (it == fail_.end()) return core::Ok();
    return core::Fail(it->second);
  }

  void Create(const Config& initial, Hooks hooks, std::vector<std::string> dotenv_keys = {}) {
    auto r = NewReloader(path_, initial, dotenv_keys, logger_, std::move(hooks));
    ASSERT_TRUE(r) << r.error().Message();
    reloader_ = std::move(*r);
  }

  // Writes the configuration file in place (truncate and write).
  void Save(const std::string& text) {
    std::ofstream out(path_, std::ios::trunc);
    out << text;
  }

  void SetEnv(const std::string& name, const std::string& value) {
    ASSERT_TRUE(core::env::Set(name, value));
    env_.push_back(name);
  }

  static std::string Yaml(const std::string& level, const std::string& http_addr = ":8080") {
    return "server:\n  http_addr: \"" + http_addr + "\"\nlog:\n  level: " + level + "\n";
  }

  std::vector<std::string> Sections() const {
    std::vector<std::string> out;
    for (const auto& r : writer_->Records("配置热应用成功")) out.push_back(r.value("section", ""));
    return out;
  }
  std::vector<std::string> RestartWarnings() const {
    std::vector<std::string> out;
    for (const auto& r : writer_->Records("配置项已变更，需重启生效")) {
      EXPECT_EQ(r["level"], "WARN");
      out.push_back(r.value("key", ""));
    }
    return out;
  }

  fs::path dir_, old_cwd_;
  std::string path_;
  std::shared_ptr<CaptureWriter> writer_;
  log::Logger logger_;
  Calls calls_;
  std::map<std::string, core::Error> fail_;
  std::vector<std::string> env_;
  std::unique_ptr<Reloader> reloader_;
};

LLMProviderConfig Endpoint(std::string component, std::string model) {
  LLMProviderConfig p;
  p.Component = std::move(component);
  p.Model = std::move(model);
  return p;
}

MCPServerConfig StdioServer(std::string name) {
  MCPServerConfig s;
  s.Name = std::move(name);
  s.Transport = "stdio";
  s.Command = "mcp-fs";
  return s;
}

// ---- Applying a new configuration ----

TEST_F(ReloaderTest, OnlyChangedSectionsAreApplied) {
  Config old = Default();
  Create(old, RecordingHooks());

  ASSERT_TRUE(reloader_->ApplyExternal(old));
  EXPECT_THAT(calls_.Get(), IsEmpty());
  EXPECT_THAT(Sections(), IsEmpty());

  Config next = old;
  next.LLM.Providers["gpt"] = Endpoint("openai", "gpt-4o");
  next.LLM.Default = "gpt";
  ASSERT_TRUE(reloader_->ApplyExternal(next));
  EXPECT_THAT(calls_.Get(), ElementsAre("llm:gpt"));
  EXPECT_THAT(Sections(), ElementsAre("llm.*"));
  EXPECT_EQ(reloader_->Current()->LLM, next.LLM);
  auto rec = writer_->Records("配置热应用成功");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["level"], "INFO");
}

TEST_F(ReloaderTest, AllSectionsInOrder) {
  Config old = Default();
  Create(old, RecordingHooks());
  Config next = old;
  next.Execution.AllowHost = true;
  next.MCPServers.push_back(StdioServer("fs"));
  next.Skills.Dir = "skills2";
  next.Agents.ProfilesDir = "profiles2";
  next.Log.Level = "debug";
  next.LLM.Default = "gpt";
  next.LLM.Providers["gpt"] = Endpoint("openai", "gpt-4o");
  ASSERT_TRUE(reloader_->ApplyExternal(next));
  EXPECT_THAT(calls_.Get(),
              ElementsAre("llm:gpt", "log:debug", "profiles:profiles2", "skills:skills2", "mcp:1", "execution:true"));
  EXPECT_THAT(Sections(),
              ElementsAre("llm.*", "log.level", "agents.profiles_dir", "skills.dir", "mcp_servers", "execution.*"));
  EXPECT_EQ(*reloader_->Current(), next);
}

TEST_F(ReloaderTest, FailureRestoresAppliedSectionsInOrder) {
  Config old = Default();
  Create(old, RecordingHooks());
  fail_.emplace("mcp:1", core::Error::New("boom"));
  Config next = old;
  next.LLM.Default = "gpt";
  next.LLM.Providers["gpt"] = Endpoint("openai", "gpt-4o");
  next.Log.Level = "debug";
  next.MCPServers.push_back(StdioServer("fs"));
  next.Execution.AllowHost = true;

  auto st = reloader_->ApplyExternal(next);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "配置段 mcp_servers 热应用失败: boom");
  EXPECT_THAT(calls_.Get(), ElementsAre("llm:gpt", "log:debug", "mcp:1", "llm:mock", "log:info"));
  EXPECT_EQ(*reloader_->Current(), old);
  EXPECT_THAT(Sections(), IsEmpty());
}

TEST_F(ReloaderTest, SectionWithoutHookFails) {
  Config old = Default();
  Hooks hooks = RecordingHooks();
  hooks.OnSkillsDirChanged = nullptr;
  Create(old, std::move(hooks));
  Config next = old;
  next.LLM.Default = "gpt";
  next.LLM.Providers["gpt"] = Endpoint("openai", "gpt-4o");
  next.Skills.Dir = "other";

  auto st = reloader_->ApplyExternal(next);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "配置段 skills.dir 热应用失败: 配置段 skills.dir 无热应用钩子，需重启生效");
  EXPECT_THAT(calls_.Get(), ElementsAre("llm:gpt", "llm:mock"));
  EXPECT_EQ(*reloader_->Current(), old);
}

TEST_F(ReloaderTest, FailedRestoreKeepsTheRunningValue) {
  Config old = Default();
  Create(old, RecordingHooks());
  fail_.emplace("mcp:1", core::Error::New("boom"));
  fail_.emplace("llm:mock", core::Error::New("stuck"));
  Config next = old;
  next.LLM.Default = "gpt";
  next.LLM.Providers["gpt"] = Endpoint("openai", "gpt-4o");
  next.Log.Level = "debug";
  next.MCPServers.push_back(StdioServer("fs"));

  auto st = reloader_->ApplyExternal(next);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "配置段 mcp_servers 热应用失败: boom\n配置段 llm.* 回滚失败: stuck");
  EXPECT_THAT(calls_.Get(), ElementsAre("llm:gpt", "log:debug", "mcp:1", "llm:mock", "log:info"));
  auto rec = writer_->Records("配置回滚失败，快照保留该段实际生效值");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["level"], "ERROR");
  EXPECT_EQ(rec[0]["error"], "配置段 llm.* 回滚失败: stuck");
  // The llm section really runs with the new value; the level was restored.
  EXPECT_EQ(reloader_->Current()->LLM, next.LLM);
  EXPECT_EQ(reloader_->Current()->Log.Level, "info");
  EXPECT_TRUE(reloader_->Current()->MCPServers.empty());
}

TEST_F(ReloaderTest, RestartOnlyKeysWarnAndKeepTheirValues) {
  Config old = Default();
  Create(old, RecordingHooks());
  Config next = old;
  next.Server.HTTPAddr = ":9090";
  next.Log.Level = "debug";
  ASSERT_TRUE(reloader_->ApplyExternal(next));
  EXPECT_THAT(calls_.Get(), ElementsAre("log:debug"));
  EXPECT_THAT(RestartWarnings(), ElementsAre("server.http_addr"));
  EXPECT_EQ(reloader_->Current()->Server.HTTPAddr, ":8080");
  EXPECT_EQ(reloader_->Current()->Log.Level, "debug");

  // Still pending at the next application.
  ASSERT_TRUE(reloader_->ApplyExternal(next));
  EXPECT_THAT(calls_.Get(), ElementsAre("log:debug"));
  EXPECT_THAT(RestartWarnings(), ElementsAre("server.http_addr", "server.http_addr"));
}

TEST_F(ReloaderTest, EveryRestartOnlyKeyInOrder) {
  Config old = Default();
  Create(old, Hooks{});
  Config next = old;
  next.Agents.TeamsDir = "teams2";
  next.Store.SQLitePath = "x.db";
  next.Store.Driver = "other";
  next.Server.WriteTimeout = 1s;
  next.Server.ReadTimeout = 2s;
  next.Server.WSAddr = ":1";
  next.Server.HTTPAddr = ":2";
  ASSERT_TRUE(reloader_->ApplyExternal(next));
  EXPECT_THAT(RestartWarnings(), ElementsAre("server.http_addr", "server.ws_addr", "server.read_timeout",
                                             "server.write_timeout", "store.driver", "store.sqlite_path",
                                             "agents.teams_dir"));
  EXPECT_EQ(*reloader_->Current(), old);
}

TEST_F(ReloaderTest, SectionsWithoutHooksTakeTheirNewValuesSilently) {
  Config old = Default();
  Create(old, Hooks{});
  Config next = old;
  next.Simulation.RuntimesDir = "runtimes2";
  next.RobotRuntime.Enabled = true;
  next.RobotRuntime.PortLast = 18150;
  ASSERT_TRUE(reloader_->ApplyExternal(next));
  EXPECT_EQ(reloader_->Current()->Simulation.RuntimesDir, "runtimes2");
  EXPECT_EQ(reloader_->Current()->RobotRuntime, next.RobotRuntime);
  EXPECT_THAT(Sections(), IsEmpty());
  EXPECT_THAT(RestartWarnings(), IsEmpty());
}

TEST_F(ReloaderTest, SnapshotsAreNeverChangedInPlace) {
  Config old = Default();
  Create(old, RecordingHooks());
  auto first = reloader_->Current();
  Config next = old;
  next.Log.Level = "warn";
  ASSERT_TRUE(reloader_->ApplyExternal(next));
  EXPECT_EQ(first->Log.Level, "info");
  EXPECT_NE(first, reloader_->Current());
}

TEST_F(ReloaderTest, MissingFolderFailsCreation) {
  auto r = NewReloader((dir_ / "nowhere" / "c.yaml").string(), Default(), {}, logger_, Hooks{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "监听配置目录 " + (dir_ / "nowhere").string() + " 失败: No such file or directory");
}

// ---- The running watch task ----

TEST_F(ReloaderTest, StartLogsAndStopEndsTheTask) {
  Save(Yaml("info"));
  auto initial = Load(path_);
  ASSERT_TRUE(initial) << initial.error().Message();
  Create(*initial, RecordingHooks());
  reloader_->Start();
  auto rec = writer_->Records("配置热重载已启动");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["config"], path_);
  EXPECT_EQ(rec[0]["dotenv"], ".env");
  EXPECT_EQ(rec[0]["debounce"], "500ms");

  reloader_->Stop();
  reloader_->Stop();
  Save(Yaml("debug"));
  std::this_thread::sleep_for(kQuietWindow);
  EXPECT_THAT(calls_.Get(), IsEmpty());

  // Applying still works after Stop.
  Config next = *initial;
  next.Log.Level = "warn";
  ASSERT_TRUE(reloader_->ApplyExternal(next));
  EXPECT_THAT(calls_.Get(), ElementsAre("log:warn"));
}

TEST_F(ReloaderTest, BurstOfSavesReloadsOnce) {
  Save(Yaml("info"));
  auto initial = Load(path_);
  ASSERT_TRUE(initial);
  Create(*initial, RecordingHooks());
  reloader_->Start();

  Save(Yaml("debug"));
  std::this_thread::sleep_for(50ms);
  Save(Yaml("warn"));
  std::this_thread::sleep_for(50ms);
  Save(Yaml("error"));

  ASSERT_TRUE(WaitFor([&] { return calls_.Size() > 0; }));
  std::this_thread::sleep_for(kQuietWindow);
  EXPECT_THAT(calls_.Get(), ElementsAre("log:error"));
  EXPECT_THAT(Sections(), ElementsAre("log.level"));
  EXPECT_EQ(reloader_->Current()->Log.Level, "error");
}

TEST_F(ReloaderTest, SavingWithoutChangeCallsNoHook) {
  Save(Yaml("info"));
  auto initial = Load(path_);
  ASSERT_TRUE(initial);
  Create(*initial, RecordingHooks());
  reloader_->Start();

  Save(Yaml("info"));
  std::this_thread::sleep_for(kQuietWindow);
  EXPECT_THAT(calls_.Get(), IsEmpty());
  EXPECT_THAT(Sections(), IsEmpty());

  // An atomic replace (rename over the file) is a change too.
  ASSERT_TRUE(core::WriteFileAtomic(path_, Yaml("debug")));
  ASSERT_TRUE(WaitFor([&] { return !Sections().empty(); }));
  EXPECT_THAT(calls_.Get(), ElementsAre("log:debug"));
  auto rec = writer_->Records("配置热应用成功");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["level"], "INFO");
  EXPECT_EQ(rec[0]["section"], "log.level");
}

TEST_F(ReloaderTest, RestartOnlyChangeInTheFileIsWarned) {
  Save(Yaml("info"));
  auto initial = Load(path_);
  ASSERT_TRUE(initial);
  Create(*initial, RecordingHooks());
  reloader_->Start();

  Save(Yaml("info", ":9999"));
  ASSERT_TRUE(WaitFor([&] { return !RestartWarnings().empty(); }));
  EXPECT_THAT(RestartWarnings(), ElementsAre("server.http_addr"));
  EXPECT_EQ(reloader_->Current()->Server.HTTPAddr, ":8080");
  EXPECT_THAT(calls_.Get(), IsEmpty());
}

TEST_F(ReloaderTest, InvalidFileKeepsTheSnapshot) {
  Save(Yaml("info"));
  auto initial = Load(path_);
  ASSERT_TRUE(initial);
  Create(*initial, RecordingHooks());
  reloader_->Start();
  auto before = reloader_->Current();

  Save("log: [unclosed\n");
  ASSERT_TRUE(WaitFor([&] { return !writer_->Records("配置热重载失败，保持现有配置").empty(); }));
  auto rec = writer_->Records("配置热重载失败，保持现有配置");
  EXPECT_EQ(rec[0]["level"], "ERROR");
  EXPECT_EQ(rec[0]["path"], path_);
  EXPECT_TRUE(rec[0].value("error", "").starts_with("校验配置文件 " + path_ + " 失败: ")) << rec[0];
  EXPECT_EQ(reloader_->Current(), before);
  EXPECT_THAT(calls_.Get(), IsEmpty());

  // A file that loads but cannot be applied.
  fail_.emplace("skills:bad", core::Error::New("no such folder"));
  Save(Yaml("info") + "skills:\n  dir: bad\n");
  ASSERT_TRUE(WaitFor([&] { return !writer_->Records("配置热重载失败").empty(); }));
  rec = writer_->Records("配置热重载失败");
  EXPECT_EQ(rec[0]["error"], "配置段 skills.dir 热应用失败: no such folder");
  EXPECT_EQ(rec[0]["path"], path_);
  EXPECT_EQ(*reloader_->Current(), *before);

  // The task goes on after failures.
  Save(Yaml("debug"));
  ASSERT_TRUE(WaitFor([&] { return !Sections().empty(); }));
  EXPECT_EQ(reloader_->Current()->Log.Level, "debug");
}

// The configuration file in the working folder: the folder is watched under
// two texts (its absolute path and "."), which the kernel counts as one.
TEST_F(ReloaderTest, ConfigurationInTheWorkingFolder) {
  path_ = (dir_ / "work" / "talveron-server.yaml").string();
  Save(Yaml("info"));
  auto initial = Load(path_);
  ASSERT_TRUE(initial);
  Create(*initial, RecordingHooks());
  reloader_->Start();

  Save(Yaml("debug"));
  ASSERT_TRUE(WaitFor([&] { return calls_.Size() > 0; }));
  EXPECT_THAT(calls_.Get(), ElementsAre("log:debug"));
}

TEST_F(ReloaderTest, DotEnvChangesAreSynchronised) {
  const std::string tag = core::NewUUID().substr(0, 8);
  const std::string keep = "TALVERON_TEST_KEEP_" + tag, drop = "TALVERON_TEST_DROP_" + tag,
                    add = "TALVERON_TEST_ADD_" + tag, same = "TALVERON_TEST_SAME_" + tag;
  SetEnv(keep, "1");
  SetEnv(drop, "2");
  SetEnv(same, "3");
  env_.push_back(add);
  ASSERT_TRUE(core::WriteFileAtomic(".env", keep + "=1\n" + drop + "=2\n" + same + "=3\n"));
  Save(Yaml("info"));
  auto initial = Load(path_);
  ASSERT_TRUE(initial);
  Create(*initial, RecordingHooks(), {keep, drop, same});
  reloader_->Start();

  // The first occurrence of a name counts; a name the file gains is not set.
  ASSERT_TRUE(core::WriteFileAtomic(".env", keep + "=changed\n" + keep + "=later\n" + same + "=3\n" + add + "=4\n"));
  ASSERT_TRUE(WaitFor([&] { return !writer_->Records(".env 变更已热应用").empty(); }));
  auto rec = writer_->Records(".env 变更已热应用");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["level"], "INFO");
  EXPECT_EQ(rec[0]["updated"], Json::array({keep}));
  EXPECT_EQ(rec[0]["removed"], Json::array({drop}));
  EXPECT_EQ(core::env::Lookup(keep), "changed");
  EXPECT_EQ(core::env::Lookup(drop), std::nullopt);
  EXPECT_EQ(core::env::Lookup(add), std::nullopt);
  EXPECT_EQ(core::env::Lookup(same), "3");

  // A removed name is no longer owned: adding it back sets nothing. A bad
  // line keeps the environment as it is.
  ASSERT_TRUE(core::WriteFileAtomic(".env", "not a line\n"));
  ASSERT_TRUE(WaitFor([&] { return !writer_->Records(".env 热重载解析失败，保持现有环境").empty(); }));
  EXPECT_EQ(core::env::Lookup(keep), "changed");

  ASSERT_TRUE(core::WriteFileAtomic(".env", keep + "=changed\n" + drop + "=back\n" + same + "=3\n"));
  std::this_thread::sleep_for(kQuietWindow);
  EXPECT_EQ(core::env::Lookup(drop), std::nullopt);
  EXPECT_EQ(writer_->Records(".env 变更已热应用").size(), 1u);

  // Removing the file removes every owned variable.
  fs::remove(".env");
  ASSERT_TRUE(WaitFor([&] { return writer_->Records(".env 变更已热应用").size() == 2; }));
  EXPECT_EQ(writer_->Records(".env 变更已热应用")[1]["removed"], Json::array({keep, same}));
  EXPECT_EQ(core::env::Lookup(keep), std::nullopt);
}

TEST_F(ReloaderTest, DotEnvOverridesTakePartInTheReload) {
  ASSERT_TRUE(core::WriteFileAtomic(".env", "TALVERON_LOG_LEVEL=info\n"));
  SetEnv("TALVERON_LOG_LEVEL", "info");
  Save(Yaml("info"));
  auto initial = Load(path_);
  ASSERT_TRUE(initial);
  Create(*initial, RecordingHooks(), {"TALVERON_LOG_LEVEL"});
  reloader_->Start();

  ASSERT_TRUE(core::WriteFileAtomic(".env", "TALVERON_LOG_LEVEL=warn\n"));
  ASSERT_TRUE(WaitFor([&] { return calls_.Size() > 0; }));
  EXPECT_THAT(calls_.Get(), ElementsAre("log:warn"));
}

TEST_F(ReloaderTest, OnlyTargetEventsReload) {
  // The file differs from the snapshot in a restart-only key, so any reload
  // shows as a warning.
  Save(Yaml("info", ":9999"));
  auto initial = Load(path_);
  ASSERT_TRUE(initial);
  Config start = *initial;
  start.Server.HTTPAddr = ":8080";
  Create(start, RecordingHooks());
  reloader_->Start();

  std::ofstream(dir_ / "conf" / "other.yaml") << "x";
  std::ofstream(dir_ / "work" / "notes.txt") << "x";
  std::ofstream(dir_ / "work" / "talveron-server.yaml") << "x";
  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  std::this_thread::sleep_for(kQuietWindow);
  EXPECT_THAT(RestartWarnings(), IsEmpty());

  Save(Yaml("info", ":9999"));
  ASSERT_TRUE(WaitFor([&] { return !RestartWarnings().empty(); }));
  EXPECT_THAT(calls_.Get(), IsEmpty());
}

}  // namespace
}  // namespace talveron::config
