/*
 * Drives the configuration reloader and checks its hooks, its log records and its current
 * snapshot. A test either hands a Config straight to ApplyExternal, or saves a file, reports the
 * change through the fake watcher and moves that watcher's clock past the debounce time. Hooks
 * leave short texts in a shared call list, and the logger feeds a writer that keeps parsed
 * records. Both are locked, because the watch task may fill them while the test reads. The fixture
 * changes the working folder and environment of the whole process, so its tests must not run side
 * by side in one process.
 */
#include "pkg/config/reloader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/core/env.h"
#include "pkg/core/files.h"
#include "pkg/core/ids.h"
#include "pkg/fswatch/inotify_watcher.h"
#include "pkg/fswatch/watcher_testing.h"

namespace talveron::config {
namespace {

namespace fs = std::filesystem;
using core::Json;
using fswatch::FakeWatcher;
using fswatch::kWatchChmod;
using fswatch::kWatchCreate;
using fswatch::kWatchRemove;
using fswatch::kWatchRename;
using fswatch::kWatchWrite;
using fswatch::NewInotifyWatcher;
using fswatch::Watcher;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using namespace std::chrono_literals;

// How long a test waits for something that must happen in real time.
constexpr auto kWaitLimit = 10s;

// Collects log records as parsed JSON objects.
class CaptureWriter : public log::Writer {
 public:
  // A line that does not parse is kept as a JSON string rather than dropped; RecordsLocked then
  // passes over it because it is not an object.
  void Write(std::string_view line) override {
    auto v = core::Parse(line);
    {
      // The inner block releases the mutex before the notification, so a woken waiter does not run
      // straight into a lock still held here.
      std::lock_guard lock(mu_);
      records_.push_back(v ? *v : Json(std::string(line)));
    }
    written_.notify_all();
  }
  std::vector<Json> Records(std::string_view msg) const {
    std::lock_guard lock(mu_);
    return RecordsLocked(msg);
  }
  // Waits until count records with the message have been written.
  bool WaitForRecords(std::string_view msg, size_t count = 1) {
    std::unique_lock lock(mu_);
    // The predicate runs with mu_ already held, so it has to use RecordsLocked; calling Records
    // there would lock a non-recursive mutex twice. The result is false when the time limit passes
    // first.
    return written_.wait_for(lock, kWaitLimit, [&] { return RecordsLocked(msg).size() >= count; });
  }

 private:
  // Expects the caller to hold mu_. The message must match in full, and a record without "msg"
  // counts as having an empty one.
  std::vector<Json> RecordsLocked(std::string_view msg) const {
    std::vector<Json> out;
    for (const auto& r : records_) {
      if (r.is_object() && r.value("msg", "") == msg) out.push_back(r);
    }
    return out;
  }

  mutable std::mutex mu_;
  std::condition_variable written_;
  std::vector<Json> records_;
};

// The hooks' calls in order, as "hook:value" texts.
class Calls {
 public:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Hands out a copy, so a test can compare the list while the watch task may still be adding to
  // it.
  std::vector<std::string> Get() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Size() const { return Get().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Each test runs in a folder of its own: "work" is the working folder (with
// its .env), "conf" holds the configuration file. The reloader watches
// through a fake watcher that the test drives, unless a test asks for the
// real one.
class ReloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The overrides the tests' configurations rely on come from the files.
    for (const char* name : {"TALVERON_LOG_LEVEL", "TALVERON_SERVER_HTTP_ADDR", "TALVERON_LLM_DEFAULT",
                             "TALVERON_MCP_SERVERS", "TALVERON_SKILLS_DIR", "TALVERON_AGENTS_PROFILES_DIR"}) {
      ASSERT_TRUE(core::env::Unset(name));
    }
    // mkdtemp replaces the trailing X characters in place, so it needs a writable string;
    // afterwards the same string holds the name of the new folder.
    std::string pattern = (fs::temp_directory_path() / "talveron-reload-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "work");
    fs::create_directories(dir_ / "conf");
    // Has to be read before the switch below, since TearDown returns here. From then on "." and
    // ".env" in the tests mean the work folder.
    old_cwd_ = fs::current_path();
    fs::current_path(dir_ / "work");
    path_ = (dir_ / "conf" / "talveron-server.yaml").string();
    writer_ = std::make_shared<CaptureWriter>();
    // The lowest level the tests compare against is INFO, and logging from debug upwards keeps
    // those records from being filtered out.
    logger_ = log::Logger::New(log::Level::kDebug, writer_);
  }

  void TearDown() override {
    // The hooks point back into this fixture, so the reloader goes first, while the call list, the
    // failure table and the folder still exist.
    reloader_.reset();
    // The process must leave the folder before it is deleted. Deletion reports through ec instead
    // of throwing, so leftovers do not fail a test.
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    for (const auto& name : env_) (void)core::env::Unset(name);  // best effort clean-up
  }

  // Hooks that record every call; the ones named in fail answer with an
  // error for the given value.
  Hooks RecordingHooks() {
    // Each hook records its call before it consults fail_, so a call that is made to fail still
    // shows up in the list. The log level and execution hooks return nothing and therefore cannot
    // be made to fail.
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
      // Only the number of servers goes into the text: one server gives "mcp:1", an empty list
      // "mcp:0".
      std::string call = "mcp:" + std::to_string(v.size());
      calls_.Add(call);
      return Result(call);
    };
    h.OnExecutionChanged = [this](const ExecutionConfig& v) {
      calls_.Add(std::string("execution:") + (v.AllowHost ? "true" : "false"));
    };
    return h;
  }
  // Looks up the whole call text, so an entry for "mcp:1" fails that call and leaves "mcp:0"
  // working. fail_ has no lock, so entries must be added while no hook can be running.
  core::Status Result(const std::string& call) {
    auto it = fail_.find(call);
    if (it == fail_.end()) return core::Ok();
    return core::Fail(it->second);
  }

  // Makes the reloader without starting it. The raw pointer is taken before the factory moves the
  // watcher out, because fake is empty after that; for the same reason the factory can deliver a
  // watcher only once.
  void Create(const Config& initial, Hooks hooks, std::vector<std::string> dotenv_keys = {}) {
    auto fake = std::make_unique<FakeWatcher>();
    watcher_ = fake.get();
    auto r = NewReloader(path_, initial, dotenv_keys, logger_, std::move(hooks),
                         [&fake]() -> core::Result<std::unique_ptr<Watcher>> { return std::move(fake); });
    ASSERT_TRUE(r) << r.error().Message();
    reloader_ = std::move(*r);
  }
  void CreateWithInotify(const Config& initial, Hooks hooks) {
    // There is no fake to drive here, so Changed and Pass must not be called; the test waits for
    // log records in real time instead.
    watcher_ = nullptr;
    auto r = NewReloader(path_, initial, {}, logger_, std::move(hooks), NewInotifyWatcher);
    ASSERT_TRUE(r) << r.error().Message();
    reloader_ = std::move(*r);
  }

  // Creates the reloader over the configuration file as saved now and starts
  // it.
  void StartWith(const std::string& yaml, std::vector<std::string> dotenv_keys = {}) {
    // The file is saved before it is loaded, so the first snapshot equals what is on disk and a
    // later save is judged by its difference from this text.
    Save(yaml);
    auto initial = Load(path_);
    ASSERT_TRUE(initial) << initial.error().Message();
    Create(*initial, RecordingHooks(), std::move(dotenv_keys));
    reloader_->Start();
  }

  // Reports a change of a file to the watch task and waits until the task
  // has taken it.
  void Changed(const std::string& folder, const std::string& name, uint32_t ops = kWatchWrite) {
    // Waiting before the clock moves matters: the debounce counts from the moment the change is
    // taken, and a clock moved too early would shift the time at which the reload is due.
    watcher_->Change(folder, name, ops);
    ASSERT_TRUE(watcher_->WaitIdle());
  }
  void ConfigChanged(uint32_t ops = kWatchWrite) { Changed(ConfDir(), "talveron-server.yaml", ops); }
  // The working folder is watched under the text ".", so the change has to be reported under that
  // same text and not under the absolute path.
  void DotEnvChanged(uint32_t ops = kWatchWrite) { Changed(".", ".env", ops); }
  // Moves the watcher's clock and waits until the watch task has done what
  // was due by then.
  void Pass(std::chrono::nanoseconds d) {
    watcher_->Advance(d);
    ASSERT_TRUE(watcher_->WaitIdle());
  }
  std::string ConfDir() const { return (dir_ / "conf").string(); }

  // Writes the configuration file in place (truncate and write).
  void Save(const std::string& text) {
    // The stream closes at the end of the function, so the full text is in the file before a test
    // reports the change.
    std::ofstream out(path_, std::ios::trunc);
    out << text;
  }

  // The name is remembered for TearDown, which unsets it; a value it had before the test is not
  // put back.
  void SetEnv(const std::string& name, const std::string& value) {
    ASSERT_TRUE(core::env::Set(name, value));
    env_.push_back(name);
  }

  // The default address equals the one in Default(), so a file made with just a level does not
  // raise a restart warning against a default snapshot.
  static std::string Yaml(const std::string& level, const std::string& http_addr = ":8080") {
    return "server:\n  http_addr: \"" + http_addr + "\"\nlog:\n  level: " + level + "\n";
  }

  // One entry for each success record, in the order of logging, collected since the start of the
  // test and not since the last reload.
  std::vector<std::string> Sections() const {
    std::vector<std::string> out;
    for (const auto& r : writer_->Records("配置热应用成功")) out.push_back(r.value("section", ""));
    return out;
  }
  // Also checks the level of each record. Warnings add up over a test, so a key that stays pending
  // appears once per reload.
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
  // Maps a full call text, such as "skills:bad", to the error that call answers with.
  std::map<std::string, core::Error> fail_;
  std::vector<std::string> env_;
  FakeWatcher* watcher_ = nullptr;  // owned by reloader_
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

  // An equal configuration must pass through without a hook call or a success record.
  ASSERT_TRUE(reloader_->ApplyExternal(old));
  EXPECT_THAT(calls_.Get(), IsEmpty());
  EXPECT_THAT(Sections(), IsEmpty());

  Config next = old;
  // Two fields change, but both belong to the llm section, which is compared as a whole and so
  // leads to a single hook call.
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

// The fields are set in exactly the reverse of the expected order, so a pass shows that the
// sequence comes from the reloader and not from the order of the edits.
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

// The llm and log sections are applied before mcp_servers fails, and execution is never reached.
// The two applied sections are then called again with their old values, in the order they were
// applied and not backwards. The failed section gets no restoring call.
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
  // Two hooks did succeed, yet nothing is logged for them: success is reported only once the whole
  // application has gone through.
  EXPECT_THAT(Sections(), IsEmpty());
}

TEST_F(ReloaderTest, SectionWithoutHookFails) {
  Config old = Default();
  Hooks hooks = RecordingHooks();
  // A changed section without a hook counts as a failure, not as something to skip. The llm
  // section comes before it and is therefore applied and then restored.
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
  // "llm:mock" is the restoring call, since "mock" is the default provider of the old
  // configuration. The first "llm:gpt" call still succeeds.
  fail_.emplace("llm:mock", core::Error::New("stuck"));
  Config next = old;
  next.LLM.Default = "gpt";
  next.LLM.Providers["gpt"] = Endpoint("openai", "gpt-4o");
  next.Log.Level = "debug";
  next.MCPServers.push_back(StdioServer("fs"));

  auto st = reloader_->ApplyExternal(next);
  ASSERT_FALSE(st);
  // Both errors reach the caller, the original one first and the failed restore on a line of its
  // own. The failed restore does not stop the next one, so "log:info" still follows.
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

// One application can mix both kinds of change: the level takes effect at once, while the address
// is only warned about and keeps its running value in the snapshot.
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
  // The level now equals the snapshot, so its hook stays quiet. The address is still compared with
  // the kept ":8080", so the same warning comes a second time.
  EXPECT_THAT(calls_.Get(), ElementsAre("log:debug"));
  EXPECT_THAT(RestartWarnings(), ElementsAre("server.http_addr", "server.http_addr"));
}

TEST_F(ReloaderTest, EveryRestartOnlyKeyInOrder) {
  Config old = Default();
  // Empty hooks are enough, because restart-only keys do not go through a hook. The edits below
  // again run in the reverse of the expected order.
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
  EXPECT_THAT(RestartWarnings(),
              ElementsAre("server.http_addr", "server.ws_addr", "server.read_timeout", "server.write_timeout",
                          "store.driver", "store.sqlite_path", "agents.teams_dir"));
  EXPECT_EQ(*reloader_->Current(), old);
}

// Unlike skills.dir, which fails without its hook, these sections have none to call: their values
// go into the snapshot with neither a success record nor a warning.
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
  // Whoever took the snapshot earlier goes on reading "info"; the new level lives in a separate
  // object, which the next check confirms by comparing the handles themselves.
  EXPECT_EQ(first->Log.Level, "info");
  EXPECT_NE(first, reloader_->Current());
}

// Uses the real watcher, because the end of the expected message is the system's own text for a
// missing folder.
TEST_F(ReloaderTest, MissingFolderFailsCreation) {
  auto r = NewReloader((dir_ / "nowhere" / "c.yaml").string(), Default(), {}, logger_, Hooks{}, NewInotifyWatcher);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "监听配置目录 " + (dir_ / "nowhere").string() + " 失败: No such file or directory");
}

TEST_F(ReloaderTest, WatcherThatCannotBeMadeFailsCreation) {
  auto r = NewReloader(path_, Default(), {}, logger_, Hooks{},
                       []() -> core::Result<std::unique_ptr<Watcher>> { return core::Fail("Too many open files"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "创建配置文件监听器失败: Too many open files");
}

// The configuration's folder and the working folder, each once.
TEST_F(ReloaderTest, WatchedFolders) {
  struct Case {
    std::string path;
    std::vector<std::string> folders;
  };
  const Case cases[] = {
      {path_, {ConfDir(), "."}},
      {"talveron-server.yaml", {"."}},
      {"./conf/../talveron-server.yaml", {"."}},
      {"conf/talveron-server.yaml", {"conf", "."}},
  };
  for (const auto& c : cases) {
    auto fake = std::make_unique<FakeWatcher>();
    // The reloader in r owns the watcher and lives until the end of this round of the loop, so the
    // pointer is valid for the check on the folders.
    FakeWatcher* watcher = fake.get();
    auto r = NewReloader(c.path, Default(), {}, logger_, Hooks{},
                         [&fake]() -> core::Result<std::unique_ptr<Watcher>> { return std::move(fake); });
    ASSERT_TRUE(r) << c.path << ": " << r.error().Message();
    EXPECT_EQ(watcher->Folders(), c.folders) << c.path;
  }

  auto fake = std::make_unique<FakeWatcher>();
  // The configuration's folder is added without trouble and only the second one is refused;
  // creation fails all the same, and the message names the refused folder.
  fake->FailAdd(".", core::Error::New("Permission denied"));
  auto r = NewReloader(path_, Default(), {}, logger_, Hooks{},
                       [&fake]() -> core::Result<std::unique_ptr<Watcher>> { return std::move(fake); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "监听配置目录 . 失败: Permission denied");
}

// ---- The running watch task ----

TEST_F(ReloaderTest, StartLogsAndStopEndsTheTask) {
  ASSERT_NO_FATAL_FAILURE(StartWith(Yaml("info")));
  auto initial = reloader_->Current();
  auto rec = writer_->Records("配置热重载已启动");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["config"], path_);
  EXPECT_EQ(rec[0]["dotenv"], ".env");
  EXPECT_EQ(rec[0]["debounce"], "500ms");

  reloader_->Stop();
  // The second call checks that stopping twice does no harm. The watcher can still be asked
  // afterwards, because the reloader goes on owning it.
  reloader_->Stop();
  EXPECT_TRUE(watcher_->Closed());
  // The task has ended: nothing takes a change any more, and Start does not
  // begin again.
  Save(Yaml("debug"));
  // Goes to the watcher directly instead of through Changed, since no task is left that could take
  // the change and be waited for.
  watcher_->Change(ConfDir(), "talveron-server.yaml", kWatchWrite);
  watcher_->Advance(1s);
  reloader_->Start();
  EXPECT_THAT(calls_.Get(), IsEmpty());
  EXPECT_EQ(writer_->Records("配置热重载已启动").size(), 1u);

  // Applying still works after Stop.
  Config next = *initial;
  next.Log.Level = "warn";
  ASSERT_TRUE(reloader_->ApplyExternal(next));
  EXPECT_THAT(calls_.Get(), ElementsAre("log:warn"));
}

TEST_F(ReloaderTest, BurstOfSavesReloadsOnce) {
  ASSERT_NO_FATAL_FAILURE(StartWith(Yaml("info")));

  // Three saves within 200 ms; the reload comes 500 ms after the last.
  Save(Yaml("debug"));
  // Every change starts the wait afresh. With saves at 0, 100 and 200 ms the reload is due at 700
  // ms; the 499 ms step ends at 699 ms and the last millisecond completes it.
  ConfigChanged();
  Pass(100ms);
  Save(Yaml("warn"));
  ConfigChanged();
  Pass(100ms);
  Save(Yaml("error"));
  ConfigChanged();
  Pass(499ms);
  EXPECT_THAT(calls_.Get(), IsEmpty());

  Pass(1ms);
  // Only the text on disk at the time of the reload counts, so "debug" and "warn" never reach the
  // hook.
  EXPECT_THAT(calls_.Get(), ElementsAre("log:error"));
  EXPECT_THAT(Sections(), ElementsAre("log.level"));
  EXPECT_EQ(reloader_->Current()->Log.Level, "error");

  // Once done, nothing more is due.
  Pass(10s);
  EXPECT_THAT(calls_.Get(), ElementsAre("log:error"));
}

TEST_F(ReloaderTest, SavingWithoutChangeCallsNoHook) {
  ASSERT_NO_FATAL_FAILURE(StartWith(Yaml("info")));

  Save(Yaml("info"));
  ConfigChanged();
  Pass(500ms);
  // The reload is due here, but the file still says the same as the snapshot, so there is no
  // section to apply.
  EXPECT_THAT(calls_.Get(), IsEmpty());
  EXPECT_THAT(Sections(), IsEmpty());

  // An atomic replace (rename over the file) is a change too.
  ASSERT_TRUE(core::WriteFileAtomic(path_, Yaml("debug")));
  // A rename puts a new file under the old name, which the folder's watcher sees as a creation and
  // not as a write.
  ConfigChanged(kWatchCreate);
  Pass(500ms);
  EXPECT_THAT(calls_.Get(), ElementsAre("log:debug"));
  auto rec = writer_->Records("配置热应用成功");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["level"], "INFO");
  EXPECT_EQ(rec[0]["section"], "log.level");
}

TEST_F(ReloaderTest, RestartOnlyChangeInTheFileIsWarned) {
  ASSERT_NO_FATAL_FAILURE(StartWith(Yaml("info")));

  Save(Yaml("info", ":9999"));
  ConfigChanged();
  Pass(500ms);
  EXPECT_THAT(RestartWarnings(), ElementsAre("server.http_addr"));
  EXPECT_EQ(reloader_->Current()->Server.HTTPAddr, ":8080");
  EXPECT_THAT(calls_.Get(), IsEmpty());
}

TEST_F(ReloaderTest, InvalidFileKeepsTheSnapshot) {
  ASSERT_NO_FATAL_FAILURE(StartWith(Yaml("info")));
  auto before = reloader_->Current();

  // The open bracket makes the text invalid YAML, so loading fails before a hook can be called.
  Save("log: [unclosed\n");
  ConfigChanged();
  Pass(500ms);
  auto rec = writer_->Records("配置热重载失败，保持现有配置");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["level"], "ERROR");
  EXPECT_EQ(rec[0]["path"], path_);
  // Only the start of the message is compared, because what follows is the detail of the YAML
  // error.
  EXPECT_TRUE(rec[0].value("error", "").starts_with("校验配置文件 " + path_ + " 失败: ")) << rec[0];
  // The very same snapshot must remain, not merely an equal one. The later check, after an
  // application that failed, compares contents only.
  EXPECT_EQ(reloader_->Current(), before);
  EXPECT_THAT(calls_.Get(), IsEmpty());

  // A file that loads but cannot be applied.
  fail_.emplace("skills:bad", core::Error::New("no such folder"));
  Save(Yaml("info") + "skills:\n  dir: bad\n");
  ConfigChanged();
  Pass(500ms);
  // A file that loads but cannot be applied is logged under a different message from one that
  // cannot be loaded.
  rec = writer_->Records("配置热重载失败");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["error"], "配置段 skills.dir 热应用失败: no such folder");
  EXPECT_EQ(rec[0]["path"], path_);
  EXPECT_EQ(*reloader_->Current(), *before);

  // The task goes on after failures.
  Save(Yaml("debug"));
  ConfigChanged();
  Pass(500ms);
  // The skills entry is gone from this file, so the folder is back at its running value and the
  // level is the only section that differs.
  EXPECT_THAT(Sections(), ElementsAre("log.level"));
  EXPECT_EQ(reloader_->Current()->Log.Level, "debug");
}

TEST_F(ReloaderTest, WatcherTroubleIsLoggedAndTheTaskGoesOn) {
  ASSERT_NO_FATAL_FAILURE(StartWith(Yaml("info")));

  watcher_->Fail(core::Error::New("inotify event queue overflow"));
  // The record is written by the watch task, so the test waits for the task before it reads the
  // log.
  ASSERT_TRUE(watcher_->WaitIdle());
  auto rec = writer_->Records("配置文件监听异常");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["level"], "WARN");
  EXPECT_EQ(rec[0]["error"], "inotify event queue overflow");

  Save(Yaml("debug"));
  ConfigChanged();
  Pass(500ms);
  EXPECT_THAT(calls_.Get(), ElementsAre("log:debug"));
}

TEST_F(ReloaderTest, DotEnvChangesAreSynchronised) {
  // A random tag keeps these names apart from variables the process may already have.
  const std::string tag = core::NewUUID().substr(0, 8);
  const std::string keep = "TALVERON_TEST_KEEP_" + tag, drop = "TALVERON_TEST_DROP_" + tag,
                    add = "TALVERON_TEST_ADD_" + tag, same = "TALVERON_TEST_SAME_" + tag;
  SetEnv(keep, "1");
  SetEnv(drop, "2");
  SetEnv(same, "3");
  // The reloader is expected not to set this name, but it is listed for clean-up in case it does.
  env_.push_back(add);
  ASSERT_TRUE(core::WriteFileAtomic(".env", keep + "=1\n" + drop + "=2\n" + same + "=3\n"));
  // The listed names are the variables that the .env file owns at the start; only these may be
  // updated or removed later.
  ASSERT_NO_FATAL_FAILURE(StartWith(Yaml("info"), {keep, drop, same}));

  // The first occurrence of a name counts; a name the file gains is not set.
  ASSERT_TRUE(core::WriteFileAtomic(".env", keep + "=changed\n" + keep + "=later\n" + same + "=3\n" + add + "=4\n"));
  DotEnvChanged(kWatchCreate);
  Pass(500ms);
  auto rec = writer_->Records(".env 变更已热应用");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["level"], "INFO");
  // The name whose value stayed "3" is in neither list, and the gained name is left out as well.
  EXPECT_EQ(rec[0]["updated"], Json::array({keep}));
  EXPECT_EQ(rec[0]["removed"], Json::array({drop}));
  EXPECT_EQ(core::env::Lookup(keep), "changed");
  EXPECT_EQ(core::env::Lookup(drop), std::nullopt);
  EXPECT_EQ(core::env::Lookup(add), std::nullopt);
  EXPECT_EQ(core::env::Lookup(same), "3");

  // A removed name is no longer owned: adding it back sets nothing. A bad
  // line keeps the environment as it is.
  ASSERT_TRUE(core::WriteFileAtomic(".env", "not a line\n"));
  DotEnvChanged(kWatchCreate);
  Pass(500ms);
  EXPECT_EQ(writer_->Records(".env 热重载解析失败，保持现有环境").size(), 1u);
  EXPECT_EQ(core::env::Lookup(keep), "changed");

  ASSERT_TRUE(core::WriteFileAtomic(".env", keep + "=changed\n" + drop + "=back\n" + same + "=3\n"));
  DotEnvChanged(kWatchCreate);
  Pass(500ms);
  EXPECT_EQ(core::env::Lookup(drop), std::nullopt);
  // The dropped name is ignored and the other two values are unchanged, so the count stays at one:
  // a synchronisation that changes nothing writes no record.
  EXPECT_EQ(writer_->Records(".env 变更已热应用").size(), 1u);

  // Removing the file removes every owned variable.
  fs::remove(".env");
  DotEnvChanged(kWatchRemove);
  Pass(500ms);
  // Has to be an assertion that ends the test, because the next line reads the second record by
  // its index.
  ASSERT_EQ(writer_->Records(".env 变更已热应用").size(), 2u);
  EXPECT_EQ(writer_->Records(".env 变更已热应用")[1]["removed"], Json::array({keep, same}));
  EXPECT_EQ(core::env::Lookup(keep), std::nullopt);
}

// The YAML file stays as it is and only .env changes. The hook sees "warn" only if the variable is
// updated before the configuration is loaded again.
TEST_F(ReloaderTest, DotEnvOverridesTakePartInTheReload) {
  ASSERT_TRUE(core::WriteFileAtomic(".env", "TALVERON_LOG_LEVEL=info\n"));
  SetEnv("TALVERON_LOG_LEVEL", "info");
  ASSERT_NO_FATAL_FAILURE(StartWith(Yaml("info"), {"TALVERON_LOG_LEVEL"}));

  ASSERT_TRUE(core::WriteFileAtomic(".env", "TALVERON_LOG_LEVEL=warn\n"));
  DotEnvChanged(kWatchCreate);
  Pass(500ms);
  EXPECT_THAT(calls_.Get(), ElementsAre("log:warn"));
}

TEST_F(ReloaderTest, OnlyTargetEventsReload) {
  // The file differs from the snapshot in a restart-only key, so any reload
  // shows as a warning.
  Save(Yaml("info", ":9999"));
  auto initial = Load(path_);
  ASSERT_TRUE(initial);
  Config start = *initial;
  // Puts the snapshot's address at odds with the ":9999" in the file. The difference is never
  // resolved, so the number of warnings equals the number of reloads.
  start.Server.HTTPAddr = ":8080";
  Create(start, RecordingHooks());
  reloader_->Start();

  Changed(ConfDir(), "other.yaml");
  Changed(".", "notes.txt");
  Changed(".", "talveron-server.yaml");  // the name, in the other folder
  Changed(ConfDir(), ".env");            // the name, in the other folder
  ConfigChanged(kWatchChmod);            // attributes alone
  // Far longer than the 500 ms debounce, so an event accepted by mistake would have led to a
  // reload by now.
  Pass(10s);
  EXPECT_THAT(RestartWarnings(), IsEmpty());

  for (uint32_t op : {kWatchCreate, kWatchWrite, kWatchRemove, kWatchRename}) {
    // An attribute change alone is ignored, but its bit must not hide another operation in the
    // same event. The file itself stays in place, even for the reported removal, so each of the
    // four rounds loads it and warns once.
    ConfigChanged(op | kWatchChmod);
    Pass(500ms);
  }
  EXPECT_THAT(RestartWarnings(),
              ElementsAre("server.http_addr", "server.http_addr", "server.http_addr", "server.http_addr"));
  EXPECT_THAT(calls_.Get(), IsEmpty());
}

// The real watcher, end to end, with the configuration file in the working
// folder: the folder is watched under two texts (its absolute path and
// "."), which the kernel counts as one.
TEST_F(ReloaderTest, ConfigurationInTheWorkingFolder) {
  // Changed before the first save, because Save, Load and the creation of the reloader all go by
  // path_.
  path_ = (dir_ / "work" / "talveron-server.yaml").string();
  Save(Yaml("info"));
  auto initial = Load(path_);
  ASSERT_TRUE(initial);
  CreateWithInotify(*initial, RecordingHooks());
  reloader_->Start();

  Save(Yaml("debug"));
  // Real time passes here, so the test waits for the record. Success is logged after the hooks
  // have run, which makes the call list complete by the next line.
  ASSERT_TRUE(writer_->WaitForRecords("配置热应用成功"));
  EXPECT_THAT(calls_.Get(), ElementsAre("log:debug"));
  reloader_->Stop();
}

}  // namespace
}  // namespace talveron::config
