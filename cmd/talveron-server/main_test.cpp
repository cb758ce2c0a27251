// Runs the built talveron-server the way an operator would and checks what it
// prints and how it exits when its configuration cannot be loaded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/ports/process/process.h"
#include "internal/ports/stop/stop.h"
#include "internal/server/http/http_testing.h"
#include "internal/simulation/runtime_testing.h"
#include "internal/simulation/simulation_testing.h"
#include "pkg/core/json.h"
#include "testing/serverproc/api_client_testing.h"
#include "testing/serverproc/server_process_testing.h"
#include "testing/serverproc/test_server_testing.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::Not;

using talveron::serverproc::RunResult;
using talveron::serverproc::ServerProcess;
using talveron::serverproc::WaitForText;

std::string Slurp(const fs::path& p) { return talveron::serverproc::ReadFile(p); }

// "host:port" as an endpoint.
tcp::endpoint Endpoint(const std::string& addr) {
  const auto colon = addr.rfind(':');
  // make_address takes a numeric address and does no name lookup, so "localhost:80" throws here
  // rather than being resolved.
  return {asio::ip::make_address(addr.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))};
}

// Connects ws to the event stream (/ws/agent-events) of the WebSocket
// listener at ws_addr as the holder of token and sends "sync"; the answer.
std::string OpenEventStream(websocket::stream<tcp::socket>& ws, const std::string& ws_addr, const std::string& token) {
  // These calls are the overloads without an error code, so a refused connection or handshake
  // throws and GoogleTest reports it as the calling test's failure.
  ws.next_layer().connect(Endpoint(ws_addr));
  // The token travels in the query string of the upgrade request, not in a header, so it is part
  // of the request target that the listener sees.
  ws.handshake(ws_addr, "/ws/agent-events?token=" + token);
  // The temporary string lives until the end of this statement, which is long enough because write
  // blocks until the message is sent. An asynchronous write would need a string that outlives the
  // call.
  ws.write(asio::buffer(std::string(R"({"type":"sync"})")));
  beast::flat_buffer buffer;
  // One read returns one whole message, so the result is the first answer the server sends on this
  // stream.
  ws.read(buffer);
  return beast::buffers_to_string(buffer.data());
}

// Fixture that gives each test a sandbox folder of its own and owns every server the test starts
// through StartServer. Tests write their configuration under dir_/work, start a server or run it
// to its end, then check exit codes, captured output and the files left behind.
class ServerRun : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes GoogleTest skip the test body, so tests can use sandbox_ and
  // dir_ without checking them. TearDown still runs then, and clearing an empty list and resetting
  // a null pointer do nothing.
  void SetUp() override {
    auto sandbox = talveron::serverproc::Sandbox::Create();
    ASSERT_TRUE(sandbox) << sandbox.error().Message();
    sandbox_ = std::move(*sandbox);
    dir_ = sandbox_->dir();
  }
  void TearDown() override {
    servers_.clear();  // each stopped before the folder goes
    sandbox_.reset();
  }

  // The ASSERT returns from this helper alone. A failed write is recorded as a failure, but the
  // calling test goes on to its next line.
  void Write(const fs::path& p, const std::string& text) { ASSERT_TRUE(sandbox_->Write(p, text)); }

  // Starts the server in the background in dir_/work with HOME=dir_/home,
  // only the given extra variables in its environment and free loopback
  // ports unless they name them. Its output goes to dir_/stdout<tag>.txt
  // and dir_/stderr<tag>.txt.
  ServerProcess& StartServer(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                             const std::string& tag = "") {
    // The tag keeps the output files apart when one test starts several servers. Two servers with
    // the same tag in one test would share the same file names.
    auto started = ServerProcess::Start(*sandbox_, {.args = args, .env = extra_env, .tag = tag});
    // A test cannot go on without its server; GoogleTest reports the throw
    // as the test's failure.
    if (!started) throw std::runtime_error(started.error().Message());
    servers_.push_back(std::move(*started));
    // The reference stays valid after later StartServer calls, because the vector holds pointers
    // and its growth moves those pointers, not the ServerProcess objects.
    return *servers_.back();
  }

  // Runs the server as StartServer does and waits for it to exit.
  RunResult Run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    // The output comes back in the RunResult, so tests that use Run check r.out and r.err, while
    // tests that use StartServer read the stdout and stderr files in dir_.
    return talveron::serverproc::Run(*sandbox_, {.args = args, .env = extra_env, .tag = ""});
  }

  std::unique_ptr<talveron::serverproc::Sandbox> sandbox_;
  // Root of the sandbox, copied in SetUp. The server works in dir_/work, has dir_/home as its
  // home, and its captured output lies directly in dir_.
  fs::path dir_;
  // Declared after sandbox_, so even plain member destruction, which runs in reverse order, ends
  // the servers before the sandbox is released.
  std::vector<std::unique_ptr<ServerProcess>> servers_;
};

// Both problems of one file must appear in a single report: a timeout written as the number 10
// where a string is expected, and a provider key the schema does not know. Stopping at the first
// would break the expected count of 2.
TEST_F(ServerRun, SchemaProblemsArePrintedWithAdvice) {
  fs::path cfg = dir_ / "work" / "bad.yaml";
  Write(cfg, "server:\n  read_timeout: 10\nllm:\n  providers:\n    gpt:\n      api_key: x\n");
  // A relative -c path is resolved against the working folder.
  RunResult r = Run({"-c", "bad.yaml"});
  EXPECT_EQ(r.exit_code, 1);
  // The expected message carries the full path although the command line gave only "bad.yaml",
  // which is how the resolution against the working folder becomes visible.
  EXPECT_THAT(r.err, HasSubstr("校验配置文件 " + cfg.string() +
                               " 失败: 配置 schema 校验未通过，共 2 处问题:\n"
                               "  - server.read_timeout: 类型错误：应为字符串，实际为 !!int\n"
                               "  - llm.providers.gpt.api_key: 未知配置键"));
  // Besides the problems themselves, the message has to point the operator to the init command and
  // to the -c flag.
  EXPECT_THAT(r.err, HasSubstr("talveron init"));
  EXPECT_THAT(r.err, HasSubstr("-c"));
}

// Table of inputs that must each end the program with status 1 and a message on stderr naming the
// cause. The rows cover the file itself, overrides from the environment and from .env, and the
// default path under the home folder.
TEST_F(ServerRun, EveryBadInputEndsWithStatusOne) {
  Write(dir_ / "work" / "good.yaml", "log:\n  level: debug\n");
  Write(dir_ / "work" / "syntax.yaml", "server: [1\n");
  // The length is given because the first byte is a zero. Without it the string constructor would
  // stop there and the file would be empty.
  Write(dir_ / "work" / "binary.yaml", std::string("\x00\xff\xfe\x01", 4));
  // Unknown keys, each of which would be a problem of its own.
  std::string big;
  for (int i = 0; big.size() < 2 * 1024 * 1024; ++i) big += "key_" + std::to_string(i) + ": 1\n";
  // The loop may overshoot by part of a line, so the text is cut to exactly 2 * 1024 * 1024 =
  // 2097152 bytes, the size the expected message states.
  big.resize(2 * 1024 * 1024);
  Write(dir_ / "work" / "big.yaml", big);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string dotenv;  // written to the working folder's .env when set
    // Text that must occur somewhere in stderr. It is a substring check, so the cases can leave
    // out parts of the message that vary.
    std::string want;
  } cases[] = {
      {"missing file", {"-c", "nope.yaml"}, {}, "", "读取配置文件 " + (dir_ / "work" / "nope.yaml").string() + " 失败"},
      {"syntax error", {"-c", "syntax.yaml"}, {}, "", "yaml 语法错误"},
      {"binary file", {"-c", "binary.yaml"}, {}, "", "校验配置文件"},
      {"folder as file", {"-c", "."}, {}, "", "读取配置文件"},
      {"file over 1 MiB",
       {"-c", "big.yaml"},
       {},
       "",
       "读取配置文件 " + (dir_ / "work" / "big.yaml").string() +
           " 失败: 配置文件过大：2097152 字节，上限为 1048576 字节（1 MiB）"},
      {"bad override",
       {"-c", "good.yaml"},
       {"TALVERON_SERVER_READ_TIMEOUT=abc"},
       "",
       "环境变量 TALVERON_SERVER_READ_TIMEOUT 值 \"abc\" 非法"},
      {"override from .env",
       {"-c", "good.yaml"},
       {},
       "# local\nTALVERON_ROBOT_RUNTIME_ENABLED=yes\n",
       "环境变量 TALVERON_ROBOT_RUNTIME_ENABLED 值 \"yes\" 非法"},
      {"bad .env line", {"-c", "good.yaml"}, {}, "A=1\nnot a pair\n", "解析 .env 文件 .env 第 2 行失败"},
      {"default path missing",
       {},
       {},
       "",
       "读取配置文件 " + (dir_ / "home" / ".talveron" / "configs" / "talveron-server.yaml").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The .env of an earlier case would otherwise change the result of the next one. Removing a
    // file that is not there is no error.
    fs::remove(dir_ / "work" / ".env");
    if (!c.dotenv.empty()) Write(dir_ / "work" / ".env", c.dotenv);
    RunResult r = Run(c.args, c.env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.want));
  }
}

// Follows one server from start to stop: the files it creates and their permissions, then a stop
// requested by another process through a socket, with no signal involved.
TEST_F(ServerRun, RunsOnAGoodConfigurationUntilItsStopEventIsSet) {
  Write(dir_ / "work" / "good.yaml", "server:\n  http_addr: \":9090\"\nstore:\n  sqlite_path: data/talveron.db\n");
  fs::create_directories(dir_ / "work" / "data");
  Write(dir_ / "work" / ".env", "TALVERON_LOG_LEVEL=debug\n");
  ServerProcess& server = StartServer({"-c", "good.yaml"}, {});
  ASSERT_GT(server.pid(), 0);
  // A start counts as done once this line is in stdout. If it does not come within thirty seconds,
  // the failure shows stderr, where configuration errors are printed.
  ASSERT_TRUE(WaitForText(dir_ / "stdout.txt", "talveron-server 已启动", std::chrono::seconds(30)))
      << Slurp(dir_ / "stderr.txt");

  // The database and the runtime log exist, private, beside each other.
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "work" / "data" / "talveron.db").c_str(), &st), 0);
  // The mask drops the file type bits: a regular file with mode 0100600 becomes 0600. Any access
  // for group or others would leave further bits set and fail the comparison.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "work" / "logs" / "talveron-server.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(Slurp(dir_ / "work" / "logs" / "talveron-server.jsonl"), HasSubstr("元数据存储已连接"));

  // Another process sets the stop event: two lines of Python.
  auto identity = talveron::ports::stop::Identity(server.pid());
  // The identity is the last part of the socket name below, so the name cannot be built when this
  // call fails.
  ASSERT_TRUE(identity) << identity.error().Message();
  // The name passes through three readers. C++ turns the double backslash into one, the shell
  // leaves backslash-zero alone inside double quotes, and Python turns it into a zero byte. On
  // Linux a Unix socket name that starts with a zero byte is an abstract one, with no file on
  // disk.
  std::string script =
      "import socket; socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(b'1', "
      "'\\0Ostrevane.Talveron.Stop." +
      std::to_string(server.pid()) + "." + *identity + "')";
  // The script uses single quotes throughout, so the shell can take it as one argument in double
  // quotes.
  std::string cmd = "python3 -c \"" + script + "\"";
  // sendto raises an exception in Python when nothing is bound to the name, and the interpreter
  // then exits with a non-zero status. A zero here therefore means that the datagram reached a
  // bound socket.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(server.WaitExit(std::chrono::seconds(10)), 0) << Slurp(dir_ / "stderr.txt");
  // A stop through the event is a normal end, so nothing may have been written to stderr during
  // the whole run.
  EXPECT_EQ(Slurp(dir_ / "stderr.txt"), "");
  EXPECT_THAT(Slurp(dir_ / "stdout.txt"), HasSubstr("服务已退出"));
}

// SIGTERM has to lead to an orderly end with status 0. A process killed by the signal itself would
// not exit with that status.
TEST_F(ServerRun, StopsCleanlyOnSigterm) {
  Write(dir_ / "work" / "good.yaml", "store:\n  sqlite_path: talveron.db\n");
  // TALVERON_CONFIG stands in for -c.
  ServerProcess& server = StartServer({}, {"TALVERON_CONFIG= " + (dir_ / "work" / "good.yaml").string() + " "});
  ASSERT_TRUE(WaitForText(dir_ / "stdout.txt", "talveron-server 已启动", std::chrono::seconds(30)))
      << Slurp(dir_ / "stderr.txt");
  EXPECT_TRUE(server.Signal(SIGTERM));
  EXPECT_EQ(server.WaitExit(std::chrono::seconds(10)), 0);
  EXPECT_TRUE(fs::exists(dir_ / "work" / "talveron.db"));
}

// Only the file name is configured and neither fresh nor fresh/data exists beforehand, unlike the
// tests that create data themselves. The server has to make both levels.
TEST_F(ServerRun, ADatabaseInAFolderNotYetMadeIsCreatedThere) {
  Write(dir_ / "work" / "fresh.yaml", "store:\n  sqlite_path: fresh/data/talveron.db\n");
  ServerProcess& server = StartServer({"-c", "fresh.yaml"}, {});
  ASSERT_TRUE(WaitForText(dir_ / "stdout.txt", "talveron-server 已启动", std::chrono::seconds(30)))
      << Slurp(dir_ / "stderr.txt");
  EXPECT_TRUE(server.Signal(SIGTERM));
  EXPECT_EQ(server.WaitExit(std::chrono::seconds(10)), 0);
  EXPECT_TRUE(fs::exists(dir_ / "work" / "fresh" / "data" / "talveron.db"));
}

// Rewrites the configuration file under a running server and waits for the server to notice by
// itself; no signal or request tells it to look.
TEST_F(ServerRun, AppliesConfigurationChangesWhileRunning) {
  fs::path cfg = dir_ / "work" / "live.yaml";
  Write(cfg, "store:\n  sqlite_path: talveron.db\nlog:\n  level: info\n");
  ServerProcess& server = StartServer({"-c", "live.yaml"}, {});
  ASSERT_TRUE(WaitForText(dir_ / "stdout.txt", "talveron-server 已启动", std::chrono::seconds(30)))
      << Slurp(dir_ / "stderr.txt");
  // Only log.level differs from the first text. The store section is repeated unchanged, so the
  // level is the one section the server can report as changed.
  Write(cfg, "store:\n  sqlite_path: talveron.db\nlog:\n  level: debug\n");
  EXPECT_TRUE(WaitForText(dir_ / "stdout.txt", "配置热应用成功", std::chrono::seconds(20)));
  // Each log record is a line of JSON, so the changed section can be matched as a quoted name and
  // value.
  EXPECT_THAT(Slurp(dir_ / "stdout.txt"), HasSubstr("\"section\":\"log.level\""));
  // Stops with SIGINT where other tests use SIGTERM; both must end with status 0.
  EXPECT_TRUE(server.Signal(SIGINT));
  EXPECT_EQ(server.WaitExit(std::chrono::seconds(10)), 0);
}

// The driver name is compared with its case, so "SQLite" is refused where "sqlite" is accepted.
TEST_F(ServerRun, UnusableStoreEndsWithStatusOne) {
  Write(dir_ / "work" / "bad-store.yaml", "store:\n  driver: SQLite\n  sqlite_path: talveron.db\n");
  RunResult r = Run({"-c", "bad-store.yaml"});
  EXPECT_EQ(r.exit_code, 1);
  // This failure is looked for on stdout, in a log record, whereas the configuration errors of the
  // earlier tests are looked for on stderr.
  EXPECT_THAT(r.out, HasSubstr("应用装配失败"));
  // The message quotes the driver names and sits inside a JSON string, so the output holds a
  // backslash before each quote, which the literal has to spell out.
  EXPECT_THAT(r.out, HasSubstr("不支持的存储驱动 \\\"SQLite\\\"：首版仅支持 \\\"sqlite\\\""));
  // The refusal must come before the database is opened, so no file may have been created.
  EXPECT_FALSE(fs::exists(dir_ / "work" / "talveron.db"));
}

// A process runtime manifest with the given installation id.
std::string RuntimeManifest(const std::string& id) {
  // Only the installation id varies. Two files written with the same id are therefore identical in
  // content and collide on that id alone.
  return "schema_version: 1\ninstallation_id: " + id +
         "\nprofile:\n  runtime_profile_id: dev-profile\n  name: Dev\n  engine: mujoco\n  loader: native\n"
         "  api_version: v1\nlaunch_mode: process\nendpoint: http://127.0.0.1:18090/\nworkdir: /srv/runtime\n"
         "command:\n  - /srv/runtime/bin/run\nenabled: true\n";
}

// Each case spoils the runtimes folder in one way, and the server must then refuse to start rather
// than carry on without the bad entry.
TEST_F(ServerRun, BadRuntimeInstallationsEndStartUp) {
  Write(dir_ / "work" / "sim.yaml", "store:\n  sqlite_path: talveron.db\nsimulation:\n  runtimes_dir: runtimes\n");
  const fs::path runtimes = dir_ / "work" / "runtimes";
  struct Case {
    const char* name;
    // Runs inside the loop after the folder has been emptied and made anew, so a case describes
    // only what it adds or takes away.
    std::function<void()> arrange;
    // All of these must occur in stdout, in any order, in addition to the two messages common to
    // every case.
    std::vector<std::string> texts;
  } cases[] = {
      {"symlink",
       [&] {
         // The link's target is a valid manifest kept outside the runtimes folder. What can be
         // refused is thus the link itself and not the content behind it.
         Write(dir_ / "work" / "real.yaml", RuntimeManifest("lab-1"));
         fs::create_symlink(dir_ / "work" / "real.yaml", runtimes / "x.yaml");
       },
       {"runtimes/x.yaml", "Runtime 安装清单必须是普通文件，不能是目录或符号链接"}},
      {"duplicate",
       [&] {
         Write(runtimes / "a.yaml", RuntimeManifest("lab-1"));
         Write(runtimes / "b.yaml", RuntimeManifest("lab-1"));
       },
       {"Runtime installation_id 重复: lab-1"}},
      {"missing folder", [&] { fs::remove_all(runtimes); }, {"runtimes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left. remove_all deletes a symbolic link without following it,
    // so real.yaml survives.
    fs::remove_all(runtimes);
    fs::create_directories(runtimes);
    c.arrange();
    RunResult r = Run({"-c", "sim.yaml"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.out, HasSubstr("应用装配失败"));
    EXPECT_THAT(r.out, HasSubstr("装配仿真 Runtime 与场景目录失败: "));
    for (const auto& text : c.texts) EXPECT_THAT(r.out, HasSubstr(text));
  }
}

// Every row of every table, as text, to compare a database before and after.
std::string DumpRows(const fs::path& db) {
  sqlite3* h = nullptr;
  // Opened read-only so that taking the dump cannot alter the database being compared.
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite normally hands back a handle even when opening fails, and it has to be closed as
    // well. Closing a null handle does nothing.
    sqlite3_close(h);
    return "<cannot open>";
  }
  // A running server may hold a lock on the file, so a query retries for up to five seconds before
  // it reports the database as busy.
  sqlite3_busy_timeout(h, 5000);
  std::vector<std::string> tables;
  // A lambda without captures converts to the plain function pointer sqlite3_exec wants. The
  // string to append to therefore arrives as the untyped first argument, and returning 0 tells
  // SQLite to go on with the next row.
  auto collect = [](void* out, int n, char** values, char**) {
    auto* text = static_cast<std::string*>(out);
    // SQLite passes a null pointer for an SQL NULL. Every value is followed by a bar, so a row of
    // 1 and NULL becomes "1|NULL|".
    for (int i = 0; i < n; ++i) *text += (values[i] ? values[i] : "NULL") + std::string("|");
    *text += "\n";
    return 0;
  };
  std::string names;
  sqlite3_exec(h, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", collect, &names, nullptr);
  std::string dump;
  std::istringstream lines(names);
  for (std::string line; std::getline(lines, line);) {
    // The table names went through the same callback and end in a bar, so "kept|" is cut back to
    // "kept".
    std::string table = line.substr(0, line.size() - 1);
    dump += "== " + table + "\n";
    // The fixed order makes two dumps of unchanged tables equal as text. A table without a rowid
    // fails this query and is marked unreadable in the dump.
    std::string sql = "SELECT * FROM \"" + table + "\" ORDER BY rowid";
    if (sqlite3_exec(h, sql.c_str(), collect, &dump, nullptr) != SQLITE_OK) dump += "<unreadable>\n";
  }
  sqlite3_close(h);
  return dump;
}

// Runs one or more statements separated by semicolons and returns true only if all succeed.
// sqlite3_open creates a missing file, which the read-only test relies on to make its database.
// The handle is closed on success and on failure alike.
bool ExecSQL(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  bool ok = sqlite3_open(db.c_str(), &h) == SQLITE_OK;
  if (ok) {
    sqlite3_busy_timeout(h, 5000);
    ok = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3_close(h);
  return ok;
}

// A second server must find the database in use and leave without touching it. The test compares
// all rows and the runtime log before and after, then shows that the database can be used again
// once the first server has ended.
TEST_F(ServerRun, ASecondServerOnTheSameDatabaseLeavesTheFirstUntouched) {
  Write(dir_ / "work" / "good.yaml", "store:\n  sqlite_path: data/talveron.db\n");
  fs::create_directories(dir_ / "work" / "data");
  const fs::path db = dir_ / "work" / "data" / "talveron.db";
  ServerProcess& first = StartServer({"-c", "good.yaml"}, {}, "-first");
  ASSERT_TRUE(WaitForText(dir_ / "stdout-first.txt", "talveron-server 已启动", std::chrono::seconds(30)))
      << Slurp(dir_ / "stderr-first.txt");
  // A run the first server is carrying out.
  ASSERT_TRUE(ExecSQL(db,
                      "INSERT INTO run_sessions (id, chat_session_id, status, started_at, updated_at) VALUES "
                      "('run-live', 'chat-1', 'running', '2026-12-16 12:00:00 +0000 UTC', "
                      "'2026-12-16 12:00:00 +0000 UTC')"));
  const std::string before = DumpRows(db);
  // Makes sure that the dump really holds the inserted row. Two dumps that both failed to open
  // would otherwise compare as equal later.
  ASSERT_THAT(before, HasSubstr("run-live|"));
  // The log is captured after the first server has started and before the second is launched, so
  // any line written in between by either of them would show up in the comparison.
  const std::string first_log = Slurp(dir_ / "work" / "logs" / "talveron-server.jsonl");

  ServerProcess& second = StartServer({"-c", "good.yaml"}, {}, "-second");
  EXPECT_EQ(second.WaitExit(std::chrono::seconds(10)), 1);
  // The whole of stderr is compared, not a part of it. The message has to name the process id of
  // the first server, the lock file beside the database and the path as configured.
  EXPECT_EQ(Slurp(dir_ / "stderr-second.txt"), "数据库 data/talveron.db 正由另一个 talveron-server 使用（进程 " +
                                                   std::to_string(first.pid()) +
                                                   "，实例锁 data/talveron.db.lock），同一数据库只能运行一个服务\n");
  // Nothing at all may reach stdout, so the second server has to give up before it prints its
  // first log record.
  EXPECT_EQ(Slurp(dir_ / "stdout-second.txt"), "");

  // The first server runs on, its rows and its log as they were.
  EXPECT_FALSE(first.ExitCode().has_value());
  EXPECT_EQ(DumpRows(db), before);
  EXPECT_EQ(Slurp(dir_ / "work" / "logs" / "talveron-server.jsonl"), first_log);
  EXPECT_TRUE(first.Signal(SIGTERM));
  EXPECT_EQ(first.WaitExit(std::chrono::seconds(10)), 0);

  // The lock ends with the process: the next server starts.
  ServerProcess& next = StartServer({"-c", "good.yaml"}, {}, "-next");
  EXPECT_TRUE(WaitForText(dir_ / "stdout-next.txt", "talveron-server 已启动", std::chrono::seconds(30)))
      << Slurp(dir_ / "stderr-next.txt");
  EXPECT_TRUE(next.Signal(SIGTERM));
  EXPECT_EQ(next.WaitExit(std::chrono::seconds(10)), 0);
}

// Twenty servers race for a database that does not exist yet. Exactly one may win; the others must
// report that the database is in use and must not fail halfway through setting it up.
TEST_F(ServerRun, TwentyFirstStartsTogetherGiveOneServer) {
  Write(dir_ / "work" / "good.yaml", "store:\n  sqlite_path: fresh.db\n");
  constexpr int kServers = 20;
  std::vector<ServerProcess*> servers;
  // The index serves as the tag, so server 7 writes stdout7.txt and stderr7.txt. The stored
  // pointers stay good because the fixture holds each process through a pointer of its own.
  for (int i = 0; i < kServers; ++i) servers.push_back(&StartServer({"-c", "good.yaml"}, {}, std::to_string(i)));
  // All but one give up at once; the one left runs.
  std::vector<int> exit_codes(kServers, -1);
  int running = kServers;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Ends as soon as one server is left or after a minute. In the second case several entries still
  // hold -1, and the loop below reports them.
  while (running > 1 && std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < kServers; ++i) {
      if (exit_codes[i] != -1) continue;
      // Waits at most about five milliseconds for each server in turn, so one slow process does
      // not hold up the collection of the others' exit codes, and the loop does not spin at full
      // speed.
      if (auto code = servers[i]->AwaitExit(std::chrono::milliseconds(5))) {
        exit_codes[i] = *code;
        --running;
      }
    }
  }
  int winner = -1;
  for (int i = 0; i < kServers; ++i) {
    std::string err = Slurp(dir_ / ("stderr" + std::to_string(i) + ".txt"));
    // Checked for the winner as well as the losers: none may mention a migration on stderr.
    EXPECT_THAT(err, ::testing::Not(HasSubstr("迁移"))) << i;
    if (exit_codes[i] == -1) {
      // The first server still running is taken as the winner. Each further one is reported as a
      // failure and killed, and the loop goes on so that all twenty are examined.
      if (winner == -1) {
        winner = i;
      } else {
        ADD_FAILURE() << "servers " << winner << " and " << i << " both running";
        servers[i]->Stop(SIGKILL);
      }
      continue;
    }
    EXPECT_EQ(exit_codes[i], 1) << i;
    EXPECT_THAT(err, HasSubstr("数据库 fresh.db 正由另一个 talveron-server 使用")) << i;
  }
  // If every server has exited, winner is still -1 and must not be used as an index below.
  ASSERT_NE(winner, -1);
  EXPECT_TRUE(WaitForText(dir_ / ("stdout" + std::to_string(winner) + ".txt"), "talveron-server 已启动",
                          std::chrono::seconds(30)))
      << Slurp(dir_ / ("stderr" + std::to_string(winner) + ".txt"));
  EXPECT_TRUE(servers[winner]->Signal(SIGTERM));
  EXPECT_EQ(servers[winner]->WaitExit(std::chrono::seconds(10)), 0);
}

// The file's own permissions forbid writing. The server must say so and end, and must neither
// change the mode nor leave files beside the database.
TEST_F(ServerRun, AReadOnlyDatabaseIsRefusedAndKeptAsItIs) {
  const fs::path db = dir_ / "work" / "talveron.db";
  // In WAL mode SQLite keeps two side files next to the database while it is open. Closing the
  // last connection, as ExecSQL does, removes them, so any that exist at the end of the test come
  // from the server.
  ASSERT_TRUE(ExecSQL(db, "PRAGMA journal_mode = WAL; CREATE TABLE kept (x INTEGER); INSERT INTO kept VALUES (1)"));
  ASSERT_EQ(::chmod(db.c_str(), 0444), 0);
  Write(dir_ / "work" / "ro.yaml", "store:\n  sqlite_path: talveron.db\n");
  ServerProcess& server = StartServer({"-c", "ro.yaml"}, {});
  EXPECT_EQ(server.WaitExit(std::chrono::seconds(10)), 1);
  EXPECT_THAT(Slurp(dir_ / "stdout.txt"),
              HasSubstr("\"msg\":\"应用装配失败\",\"error\":\"连接 SQLite talveron.db 失败: "
                        "数据库文件只读（权限 0444）"));
  struct stat st{};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  // The mask covers the permission bits and the three special bits above them, so the mode must be
  // 0444 exactly.
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_FALSE(fs::exists(dir_ / "work" / "talveron.db-wal"));
  EXPECT_FALSE(fs::exists(dir_ / "work" / "talveron.db-shm"));
}

// A wrong command line gives status 2, which sets it apart from the status 1 of a configuration
// that cannot be used. Asking for help is no error and gives 0.
TEST_F(ServerRun, UnknownFlagIsAUsageError) {
  RunResult r = Run({"--bogus"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err, "");
  RunResult help = Run({"-h"});
  EXPECT_EQ(help.exit_code, 0);
  // The two streams are joined because the test does not care which of them the help text goes to.
  EXPECT_THAT(help.out + help.err, HasSubstr("配置文件路径"));
  // Arguments after the flags are ignored: the missing file is the failure.
  RunResult extra = Run({"-c", "nope.yaml", "extra", "words"});
  EXPECT_EQ(extra.exit_code, 1);
  EXPECT_THAT(extra.err, HasSubstr("nope.yaml"));
}

// The address a started server's listener reports in its log.
std::string ListenAddr(const std::string& out, const std::string& which) {
  std::smatch m;
  // The part that excludes newlines keeps the match within one log line, so the address belongs to
  // the record of the named listener. With "WS" the pattern skips the HTTP record and captures the
  // address from the WS one.
  std::regex re("\"msg\":\"" + which + " 服务已启动\"[^\n]*\"listen_addr\":\"([^\"]+)\"");
  // The match refers into out, so the address is copied into a new string before returning.
  // Callers may pass a temporary, which lives until the call is over.
  return std::regex_search(out, m, re) ? m[1].str() : "";
}

// The position of each text in out, in order; -1 for one missing or out of
// order.
std::vector<long> Positions(const std::string& out, const std::vector<std::string>& texts) {
  std::vector<long> at;
  size_t from = 0;
  for (const auto& t : texts) {
    // Each search starts after the end of the last text found. For "a b c" and the texts "a", "c",
    // "b" the result is 0, 4, -1, because "b" lies before "c".
    size_t p = out.find(t, from);
    at.push_back(p == std::string::npos ? -1 : static_cast<long>(p));
    // A missing text leaves the starting point where it was, so the later texts can still be found
    // and a failure shows which one is absent.
    if (p != std::string::npos) from = p + t.size();
  }
  return at;
}

// The log records of out whose "msg" is msg, parsed.
std::vector<talveron::core::Json> Records(const std::string& out, const std::string& msg) {
  std::vector<talveron::core::Json> found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // With exceptions turned off, a line that is not JSON gives a discarded value, which is not an
    // object and is passed over below.
    auto record = talveron::core::Json::parse(line, nullptr, false);
    // The object check has to come first, because reading a member by name from any other kind of
    // value throws.
    if (record.is_object() && record.value("msg", "") == msg) found.push_back(std::move(record));
  }
  return found;
}

// Each case has one faulty section in an otherwise usable configuration and must end with a single
// fatal record. Its error text is compared as a whole, so extra or reordered problems fail the
// test too.
TEST_F(ServerRun, BadLLMTeamAndMCPSectionsEndStartUpWithTheirMessage) {
  // The files are written with beta first, while the expected message lists alpha first, so the
  // order of writing must not matter.
  Write(dir_ / "work" / "teams" / "beta.yaml", "name: beta\nleader:\n  role: leader\n");
  Write(dir_ / "work" / "teams" / "alpha.yaml", "name: alpha\nleader:\n  role: leader\n");
  const std::string store = "store:\n  sqlite_path: talveron.db\n";
  // A valid provider that the default points to, so the faulty providers are the only thing to
  // complain about. The indentation places it directly under providers.
  const std::string mock = "    mock:\n      component: mock\n      model: mock\n";
  struct Case {
    const char* name;
    std::string yaml;
    // Exact value of the record's error field after JSON parsing, so quotes and line breaks appear
    // here unescaped. With two bad providers x is reported before y, though the file lists y
    // first.
    std::string error;
  } cases[] = {
      {"an unknown component",
       store + "llm:\n  default: mock\n  providers:\n" + mock + "    x:\n      component: mocky\n      model: x\n",
       "LLM 注册表加载失败: 配置校验失败:\n  - llm.providers.x.component: unknown component \"mocky\""},
      {"two unknown components",
       store + "llm:\n  default: mock\n  providers:\n" + mock +
           "    y:\n      component: gpt\n      model: y\n    x:\n      component: mocky\n      model: x\n",
       "LLM 注册表加载失败: 配置校验失败:\n  - llm.providers.x.component: unknown component \"mocky\"\n"
       "  - llm.providers.y.component: unknown component \"gpt\""},
      {"teams without default", store + "agents:\n  teams_dir: teams\n",
       "Team 定义 \"default\" 不存在（已加载: [alpha beta]）"},
      {"one name twice",
       store + "mcp_servers:\n  - name: fs\n    transport: stdio\n    command: /bin/true\n    enabled: true\n"
               "  - name: fs\n    transport: stdio\n    command: /bin/true\n    enabled: false\n",
       "mcp_servers 配置校验失败: mcp_servers 存在重名 server \"fs\""},
      {"a risk in capitals",
       store + "mcp_servers:\n  - name: fs\n    transport: stdio\n    command: /bin/true\n    risk: High\n",
       "mcp_servers 配置校验失败: mcp_servers[fs].risk \"High\" 非法（low|medium|high|critical）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(dir_ / "work" / "checks.yaml", c.yaml);
    RunResult r = Run({"-c", "checks.yaml"});
    EXPECT_EQ(r.exit_code, 1);
    auto fatal = Records(r.out, "应用装配失败");
    // Must hold before the first element is used below, and also rules out that the failure is
    // logged twice.
    ASSERT_EQ(fatal.size(), 1u) << r.out;
    EXPECT_EQ(fatal[0]["level"], "FATAL");
    EXPECT_EQ(fatal[0]["error"], c.error);
  }
}

// Counterpart to the previous test: a provider without a key, a skills folder and a teams folder
// that do not exist and an empty risk must not keep the server from starting.
TEST_F(ServerRun, AMissingKeyMissingSkillsAndNoTeamsOnlyWarn) {
  Write(dir_ / "work" / "warn.yaml",
        "store:\n  sqlite_path: talveron.db\n"
        "llm:\n  default: mock\n  providers:\n    mock:\n      component: mock\n      model: mock\n"
        "    gpt:\n      component: openai\n      model: gpt-4o\n"
        "agents:\n  teams_dir: no-teams\n"
        "mcp_servers:\n  - name: fs\n    transport: stdio\n    command: /bin/true\n    risk: \"\"\n");
  ServerProcess& server = StartServer({"-c", "warn.yaml"}, {});
  ASSERT_TRUE(WaitForText(dir_ / "stdout.txt", "talveron-server 已启动", std::chrono::seconds(30)))
      << Slurp(dir_ / "stdout.txt") << Slurp(dir_ / "stderr.txt");
  const std::string out = Slurp(dir_ / "stdout.txt");
  auto key = Records(out, "模型端点缺少 API key，该模型暂不可用");
  ASSERT_EQ(key.size(), 1u);
  EXPECT_EQ(key[0]["level"], "WARN");
  EXPECT_EQ(key[0]["provider"], "gpt");
  // The warning tells the operator which variable to set; its last part is the provider's name
  // "gpt" in capitals.
  EXPECT_EQ(key[0]["env"], "TALVERON_LLM_API_KEY_GPT");
  auto at =
      Positions(out, {"模型端点缺少 API key，该模型暂不可用", "LLM 注册表已加载", "技能目录不可用，按无技能形态运行",
                      "角色 profile 已加载", "未配置 Team，按单 leader 模式运行", "talveron-server 已启动"});
  // Positions gives -1 for a text that is absent or comes too early, so this loop checks the
  // presence and the order of the start-up messages at once.
  for (long p : at) EXPECT_GE(p, 0) << out;
  // The configuration names no skills folder, so the value reported here is the server's default,
  // relative to the working folder.
  EXPECT_EQ(Records(out, "技能目录不可用，按无技能形态运行")[0]["skills_dir"], "configs/skills");
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// Covers a whole life of the server over HTTP and WebSocket: health, login, event stream, orderly
// stop and a restart on the same database.
TEST_F(ServerRun, ServesTheAPIAndShutsDownInOrderOnSigterm) {
  Write(dir_ / "work" / "good.yaml", "store:\n  sqlite_path: data/talveron.db\n");
  ServerProcess& server = StartServer({"-c", "good.yaml"}, {"TALVERON_ADMIN_PASSWORD=first-secret"});
  // Waits for the WebSocket listener's line because that address is read from the same output
  // below.
  ASSERT_TRUE(WaitForText(dir_ / "stdout.txt", "WS 服务已启动", std::chrono::seconds(30)))
      << Slurp(dir_ / "stderr.txt");
  std::string addr = ListenAddr(Slurp(dir_ / "stdout.txt"), "HTTP");
  ASSERT_FALSE(addr.empty());
  std::string token;
  {
    talveron::server::http::TestClient client(addr);
    auto health = client.Get("/api/v1/system/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
    auto login = client.Post("/api/v1/auth/login", R"({"username":"admin","password":"first-secret"})");
    EXPECT_EQ(login.status, 200) << login.body;
    std::smatch m;
    // Without a match the token stays empty, and the ASSERT after this block ends the test.
    if (std::regex_search(login.body, m, std::regex("\"token\":\"([^\"]+)\""))) token = m[1].str();
  }
  ASSERT_FALSE(token.empty());
  // The WebSocket listener answers paths it has no endpoint for with 404.
  std::string ws_addr = ListenAddr(Slurp(dir_ / "stdout.txt"), "WS");
  ASSERT_FALSE(ws_addr.empty());
  EXPECT_EQ(talveron::server::http::TestClient(ws_addr).Get("/ws/no-such-endpoint").status, 404);

  // A client of the event stream, logged in, is closed normally by the stop.
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  // A new database has no events to replay, so the answer to the sync request reports a count of
  // zero.
  EXPECT_EQ(OpenEventStream(ws, ws_addr, token), R"({"type":"sync.done","count":0})");

  EXPECT_TRUE(server.Signal(SIGTERM));
  beast::flat_buffer buffer;
  beast::error_code read_error;
  // Taking the error as a value keeps the expected close from being thrown as an exception.
  ws.read(buffer, read_error);
  // This error means that a close frame arrived and the closing handshake was done. A connection
  // that simply dropped would give a different one.
  EXPECT_EQ(read_error, websocket::error::closed) << read_error.message();
  EXPECT_EQ(ws.reason().code, websocket::close_code::normal);
  EXPECT_EQ(server.WaitExit(std::chrono::seconds(20)), 0);
  std::string out = Slurp(dir_ / "stdout.txt");
  // The timeout in the first text is the default, since the configuration sets none. The store
  // must be closed after the shutdown begins and before the program reports its end.
  auto at = Positions(out, {"\"开始优雅退出\",\"timeout\":\"5s\"", "\"元数据存储已关闭\"", "\"服务已退出\""});
  for (long p : at) EXPECT_GE(p, 0) << out;
  EXPECT_THAT(out, Not(HasSubstr("优雅退出失败")));
  EXPECT_EQ(Slurp(dir_ / "stderr.txt"), "");

  // A restart with another password keeps the first.
  ServerProcess& restarted = StartServer({"-c", "good.yaml"}, {"TALVERON_ADMIN_PASSWORD=second-secret"}, "-2");
  ASSERT_TRUE(WaitForText(dir_ / "stdout-2.txt", "WS 服务已启动", std::chrono::seconds(30)));
  {
    talveron::server::http::TestClient client(ListenAddr(Slurp(dir_ / "stdout-2.txt"), "HTTP"));
    // The account already exists in the database from the first run, so the password in the new
    // environment must neither replace the stored one nor work beside it.
    EXPECT_EQ(client.Post("/api/v1/auth/login", R"({"username":"admin","password":"second-secret"})").status, 401);
    EXPECT_EQ(client.Post("/api/v1/auth/login", R"({"username":"admin","password":"first-secret"})").status, 200);
  }
  EXPECT_TRUE(restarted.Signal(SIGINT));
  EXPECT_EQ(restarted.WaitExit(std::chrono::seconds(20)), 0);
}

// The settings routes on the program: a change is written to the
// configuration file (its permissions kept) and in force at once, and a
// managed key never reaches the output or the runtime log.
TEST_F(ServerRun, SettingsChangeTheFileAndTheRunningServer) {
  const fs::path cfg = dir_ / "work" / "live.yaml";
  // The comment at the top of the file gives a later check something to miss: the rewritten file
  // must no longer contain it.
  Write(cfg, "# written by hand\nstore:\n  sqlite_path: data/talveron.db\nlog:\n  level: info\n");
  // Set explicitly, so that a file rewritten with some other default mode would be noticed.
  ASSERT_EQ(::chmod(cfg.c_str(), 0640), 0);
  ServerProcess& server = StartServer({"-c", "live.yaml"}, {"TALVERON_ADMIN_PASSWORD=settings-secret"});
  ASSERT_TRUE(server.WaitReady()) << server.Stderr();
  auto token = talveron::serverproc::Login(server.http_addr(), "admin", "settings-secret");
  ASSERT_TRUE(token) << token.error().Message();
  // A request that fails outright is recorded as a failure and yields an empty answer, so callers
  // can look at the status without handling an error value.
  auto call = [&](std::string_view method, std::string_view target, std::string_view body = "") {
    auto answer = talveron::serverproc::Request(server.http_addr(), method, target, body, *token,
                                                {{"Content-Type", "application/json"}});
    EXPECT_TRUE(answer) << answer.error().Message();
    return answer ? *answer : talveron::serverproc::Answer{};
  };

  auto got = call("GET", "/api/v1/settings");
  ASSERT_EQ(got.status, 200) << got.body;
  auto view = talveron::core::Parse(got.body);
  ASSERT_TRUE(view);
  // The path was given as "live.yaml", but the settings view must show it absolute and normalized.
  EXPECT_EQ((*view)["config_path"], fs::absolute(cfg).lexically_normal().string());
  EXPECT_EQ((*view)["key_sources"], talveron::core::Json::object({{"mock", "none"}}));
  // Stands for the state of the file that this client has read. A change must carry it, which lets
  // the server detect that the file has moved on in the meantime.
  const std::string hash = (*view)["base_hash"];

  auto patched =
      call("PATCH", "/api/v1/settings", R"({"base_hash":")" + hash + R"(","patch":{"log":{"level":"debug"}}})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  const std::string file = Slurp(cfg);
  EXPECT_TRUE(file.starts_with("# 本文件由 settings API（PATCH /api/v1/settings）重写，原有手写注释不保留。\n"))
      << file;
  EXPECT_THAT(file, HasSubstr("\nlog:\n  level: debug\n"));
  EXPECT_THAT(file, Not(HasSubstr("written by hand")));
  struct stat st{};
  ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The first PATCH has changed the file, so the same hash is now out of date and the second
  // change is refused as a conflict instead of overwriting the first.
  EXPECT_EQ(
      call("PATCH", "/api/v1/settings", R"({"base_hash":")" + hash + R"(","patch":{"log":{"level":"warn"}}})").status,
      409);

  const std::string key = "sk-e2e-0a1b2c3d4e5f";
  EXPECT_EQ(call("PUT", "/api/v1/settings/keys/mock", R"({"key_value":")" + key + R"("})").status, 200);
  auto keys = call("GET", "/api/v1/settings/keys");
  // The listing shows the first six characters of the key followed by three asterisks, never the
  // rest.
  EXPECT_THAT(keys.body, HasSubstr(R"("key_value":"sk-e2e***")"));
  auto after = talveron::core::Parse(call("GET", "/api/v1/settings").body);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["key_sources"]["mock"], "store");
  EXPECT_EQ(call("DELETE", "/api/v1/settings/keys/mock").status, 204);

  // Stopped before the output is searched, so that records written during the shutdown are covered
  // by the checks as well.
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  const std::string out = Slurp(dir_ / "stdout.txt");
  // The level in force at once: the debug line of the settings read after it.
  EXPECT_THAT(out, HasSubstr("\"设置快照已读取\""));
  EXPECT_THAT(out, HasSubstr("\"托管密钥已写入\""));
  EXPECT_THAT(out, Not(HasSubstr(key)));
  EXPECT_THAT(Slurp(dir_ / "stderr.txt"), Not(HasSubstr(key)));
  const fs::path runtime_log = dir_ / "work" / "logs" / "talveron-server.jsonl";
  // Confirms that there is a log to search; checking that something is absent would prove nothing
  // about a missing file.
  ASSERT_TRUE(fs::exists(runtime_log));
  EXPECT_THAT(Slurp(runtime_log), Not(HasSubstr(key)));
  EXPECT_THAT(Slurp(runtime_log), HasSubstr("\"配置 PATCH 已生效\""));
}

// Fields too long for the parser (header value or name, a chunked body's
// trailer, a WebSocket subprotocol) and a 1 MiB header, sent without a token
// to either listener: each is refused or closed, and the same process
// answers on both listeners right after.
TEST_F(ServerRun, FieldsTooLongNeverStopTheServer) {
  Write(dir_ / "work" / "good.yaml", "store:\n  sqlite_path: talveron.db\n");
  ServerProcess& server = StartServer({"-c", "good.yaml"}, {"TALVERON_ADMIN_PASSWORD=field-secret"});
  ASSERT_TRUE(server.WaitReady()) << server.Stderr();
  const std::string http_addr = server.http_addr();
  const std::string ws_addr = server.ws_addr();
  using talveron::server::http::TestClient;
  for (const auto& request :
       talveron::server::http::OversizedRequests("/api/v1/system/healthz", "/api/v1/auth/login", "/ws/agent-events")) {
    // Each request goes to both listeners, and the health and 404 checks after it use new clients,
    // so they do not depend on the connection that was just refused.
    for (const std::string& addr : {http_addr, ws_addr}) {
      SCOPED_TRACE(request.name + (addr == ws_addr ? " to the WebSocket listener" : " to the HTTP listener"));
      std::string answer = TestClient(addr).Raw(request.bytes);
      EXPECT_TRUE(talveron::server::http::RefusedOversized(request, answer)) << answer.substr(0, 200);
      // Ends the test at the first request that brings the process down, so the trace names the
      // culprit and stderr is shown.
      ASSERT_FALSE(server.ExitCode()) << server.Stderr();
      EXPECT_EQ(TestClient(http_addr).Get("/api/v1/system/healthz").status, 200);
      EXPECT_EQ(TestClient(ws_addr).Get("/ws/no-such-endpoint").status, 404);
    }
  }

  // The whole server still works: a login, then the event stream.
  std::string token;
  {
    TestClient client(http_addr);
    auto login = client.Post("/api/v1/auth/login", R"({"username":"admin","password":"field-secret"})");
    ASSERT_EQ(login.status, 200) << login.body;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(login.body, m, std::regex("\"token\":\"([^\"]+)\"")));
    token = m[1].str();
  }
  {
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    EXPECT_EQ(OpenEventStream(ws, ws_addr, token), R"({"type":"sync.done","count":0})");
  }

  EXPECT_EQ(server.Stop(SIGTERM, std::chrono::seconds(20)), 0);
  EXPECT_EQ(server.Stderr(), "");
  // An exception caught in an I/O thread would not stop the process, so the log is searched for
  // its message too.
  EXPECT_THAT(server.Stdout(), Not(HasSubstr("I/O 线程处理发生异常")));
}

// A listening socket of this test on a free loopback port; -1 on failure.
int HoldPort(std::string* addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port is left at zero, so the system picks a free one.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // getsockname writes the chosen port back into sa, which is why it has to come after bind. The
  // first step that fails skips the rest and leads to the close below.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  // The caller owns the socket and has to close it. The port stays taken for as long as it is
  // open.
  return fd;
}

// Counts matches that do not overlap, since each search resumes after the previous match: "aa" is
// found twice in "aaaa". The text searched for must not be empty, or the position would never
// advance.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

// A listener that cannot bind must lead to one complete shutdown and then status 1. With both
// ports taken there are two possible failures, but still a single shutdown.
TEST_F(ServerRun, ATakenPortEndsWithStatusOneAfterOneShutdown) {
  Write(dir_ / "work" / "good.yaml", "store:\n  sqlite_path: talveron.db\n");
  struct Case {
    const char* name;
    bool take_http, take_ws;
  } cases[] = {{"HTTP port", true, false}, {"both ports", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Port 0 asks for any free port. HoldPort replaces the text with a real address when the case
    // takes that port.
    std::string http_addr = "127.0.0.1:0", ws_addr = "127.0.0.1:0";
    int http_fd = c.take_http ? HoldPort(&http_addr) : -1;
    int ws_fd = c.take_ws ? HoldPort(&ws_addr) : -1;
    // Compares whether a port was to be taken with whether it was, so a HoldPort that failed ends
    // the test before it can mislead.
    ASSERT_EQ(c.take_http, http_fd >= 0);
    ASSERT_EQ(c.take_ws, ws_fd >= 0);
    RunResult r = Run({"-c", "good.yaml"}, {"TALVERON_SERVER_HTTP_ADDR=" + http_addr,
                                            "TALVERON_SERVER_WS_ADDR=" + ws_addr, "TALVERON_ADMIN_PASSWORD=pw"});
    if (http_fd >= 0) ::close(http_fd);
    if (ws_fd >= 0) ::close(ws_fd);
    EXPECT_EQ(r.exit_code, 1);
    // The same message appears twice, first as an error when the listener fails and last as a
    // fatal record once the shutdown is complete. The level in the text tells them apart.
    auto at =
        Positions(r.out, {"\"level\":\"ERROR\",\"msg\":\"服务异常退出\"", "\"开始优雅退出\"", "\"元数据存储已关闭\"",
                          "\"服务已退出\"", "\"level\":\"FATAL\",\"msg\":\"服务异常退出\""});
    for (long p : at) EXPECT_GE(p, 0) << r.out;
    // Only the first failure is acted on: one shutdown.
    EXPECT_EQ(Count(r.out, "\"level\":\"ERROR\",\"msg\":\"服务异常退出\""), 1u) << r.out;
    EXPECT_EQ(Count(r.out, "\"开始优雅退出\""), 1u);
    // The HTTP port is taken in both cases, and it is the failure that must be reported even when
    // the WebSocket port is taken too.
    EXPECT_THAT(r.out, HasSubstr("监听 " + http_addr + " 失败"));
  }
}

// No password is set in the environment, so the server has to make one up. It may appear in the
// file beside the database but in neither log.
TEST_F(ServerRun, AGeneratedAdminPasswordGoesToAPrivateFileAndNeverToTheLog) {
  Write(dir_ / "work" / "good.yaml", "store:\n  sqlite_path: data/talveron.db\n");
  ServerProcess& server = StartServer({"-c", "good.yaml"}, {});
  ASSERT_TRUE(WaitForText(dir_ / "stdout.txt", "WS 服务已启动", std::chrono::seconds(30)))
      << Slurp(dir_ / "stderr.txt");
  const fs::path file = dir_ / "work" / "data" / "initial-admin-password.txt";
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string password = Slurp(file);
  ASSERT_EQ(password.size(), 9u);  // eight characters and a newline
  // Drops the newline, since it is not part of the password.
  password.pop_back();
  std::string token;
  {
    talveron::server::http::TestClient client(ListenAddr(Slurp(dir_ / "stdout.txt"), "HTTP"));
    auto login = client.Post("/api/v1/auth/login", R"({"username":"admin","password":")" + password + "\"}");
    ASSERT_EQ(login.status, 200);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(login.body, m, std::regex("\"token\":\"([0-9a-f]{64})\"")));
    token = m[1].str();
    // The token is sent in the query string as well as separately, so a request log that copied
    // the full target would give it away in the checks below.
    EXPECT_EQ(client.Get("/api/v1/system/ping?token=" + token, token).status, 200);
  }
  EXPECT_TRUE(server.Signal(SIGTERM));
  EXPECT_EQ(server.WaitExit(std::chrono::seconds(20)), 0);
  std::string runtime_log = Slurp(dir_ / "work" / "data" / "logs" / "talveron-server.jsonl");
  // Tries the second place when the first yields nothing, so the checks hold for a log folder
  // beside the database or in the working folder.
  if (runtime_log.empty()) runtime_log = Slurp(dir_ / "work" / "logs" / "talveron-server.jsonl");
  // The absence checks below mean something only if the log has recorded requests, which this line
  // makes certain.
  ASSERT_THAT(runtime_log, HasSubstr("HTTP 请求完成"));
  EXPECT_THAT(runtime_log, HasSubstr("\"password_file\":\"data/initial-admin-password.txt\""));
  EXPECT_THAT(runtime_log, Not(HasSubstr(password)));
  EXPECT_THAT(runtime_log, Not(HasSubstr(token)));
  EXPECT_THAT(Slurp(dir_ / "stdout.txt"), Not(HasSubstr(password)));
}

}  // namespace

// A signed-in client of a running server: POSTs and GETs with the token.
struct SignedIn {
  // A constructor cannot use ASSERT, so a failed login is recorded and leaves the token empty. A
  // test that depends on it has to check the token itself.
  SignedIn(const std::string& addr, const std::string& password) : client(addr) {
    auto login = client.Post("/api/v1/auth/login", R"({"username":"admin","password":")" + password + "\"}");
    EXPECT_EQ(login.status, 200) << login.body;
    std::smatch m;
    if (std::regex_search(login.body, m, std::regex("\"token\":\"([^\"]+)\""))) token = m[1].str();
  }
  talveron::server::http::ClientResponse Post(const std::string& target) {
    talveron::server::http::ClientResponse r;
    // The answer is filled in through the pointer. When the request fails, the caller gets a
    // default response and the failure is already recorded.
    EXPECT_TRUE(client.Do("POST", target, {{"Authorization", "Bearer " + token}}, "", &r));
    return r;
  }
  talveron::server::http::TestClient client;
  std::string token;
};

// The server starts two runtimes itself and finds a third already running. On SIGTERM it must end
// the first two along with their child processes and leave the third alone.
TEST_F(ServerRun, SigtermStopsTheManagedRuntimesButNotOnesItDidNotStart) {
  namespace simtest = talveron::simulation::testing;
  // A runtime left running by an earlier run of the server.
  auto earlier = simtest::FakeRuntime::Start();
  ASSERT_TRUE(earlier) << earlier.error().Message();
  const fs::path runtimes = dir_ / "work" / "runtimes";
  fs::create_directories(runtimes);
  for (std::string id : {"one", "two"}) {
    // Each of the two runtimes starts a child of its own and writes both process ids to a file,
    // which is how the test learns whom to look for after the stop.
    Write(runtimes / (id + ".yaml"),
          simtest::FakeRuntimeProcessManifest(id, simtest::FreeLoopbackPort(), runtimes.string(),
                                              {"--child", "--pid-file", (runtimes / (id + ".pids")).string()}));
  }
  // This manifest points to the port of the runtime that is already running but names a program
  // that does not exist. The server cannot have started it, so a good answer has to come from the
  // earlier one.
  Write(runtimes / "left.yaml",
        simtest::Edit(simtest::FakeRuntimeProcessManifest("left", (*earlier)->port(), runtimes.string(), {}),
                      simtest::FakeRuntimeCommand().front(), "talveron-no-such-runtime"));
  Write(dir_ / "work" / "sim.yaml", "store:\n  sqlite_path: talveron.db\nsimulation:\n  runtimes_dir: runtimes\n");
  ServerProcess& server = StartServer({"-c", "sim.yaml"}, {"TALVERON_ADMIN_PASSWORD=sim-secret"});
  ASSERT_TRUE(WaitForText(dir_ / "stdout.txt", "WS 服务已启动", std::chrono::seconds(30)))
      << Slurp(dir_ / "stdout.txt") << Slurp(dir_ / "stderr.txt");

  std::vector<int> managed;
  {
    SignedIn api(ListenAddr(Slurp(dir_ / "stdout.txt"), "HTTP"), "sim-secret");
    for (std::string id : {"one", "two"}) {
      auto r = api.Post("/api/v1/simulation/runtime-installations/" + id + "/start-test");
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_THAT(r.body, HasSubstr("\"managed\":true"));
      auto pids = simtest::ReadJsonFile((runtimes / (id + ".pids")).string());
      ASSERT_TRUE(pids) << pids.error().Message();
      // Two ids for each of two runtimes, four in all.
      managed.push_back((*pids)["pid"].get<int>());
      managed.push_back((*pids)["child"].get<int>());
    }
    for (const char* action : {"/probe", "/start-test"}) {
      auto r = api.Post(std::string("/api/v1/simulation/runtime-installations/left") + action);
      EXPECT_EQ(r.status, 200) << action << " " << r.body;
      EXPECT_THAT(r.body, HasSubstr("\"managed\":false"));
    }
  }
  // Shows that the processes were alive before the stop; without it, finding them gone later would
  // prove little.
  for (int p : managed) ASSERT_TRUE(talveron::ports::process::Alive(p)) << p;

  EXPECT_TRUE(server.Signal(SIGTERM));
  // Both groups are gone by the time the server says it has ended.
  EXPECT_TRUE(WaitForText(dir_ / "stdout.txt", "\"服务已退出\"", std::chrono::seconds(60)));
  for (int p : managed) EXPECT_FALSE(talveron::ports::process::Alive(p)) << p;
  EXPECT_EQ(server.WaitExit(std::chrono::seconds(60)), 0);
  EXPECT_THAT(Slurp(dir_ / "stdout.txt"), Not(HasSubstr("优雅退出失败")));
  // A successful request to the earlier runtime shows that it survived the shutdown.
  EXPECT_TRUE((*earlier)->Reset());  // still running and answering
}

// A user's records through the running program: an image uploaded and
// downloaded, a workspace file registered (a page comes back as a
// download), the artifact list, interactions and usage.
TEST(ServerRecords, ArtifactsInteractionsAndUsageOverHTTP) {
  auto server = talveron::serverproc::TestServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto token = (*server)->Login();
  ASSERT_TRUE(token) << token.error().Message();
  const std::string addr = (*server)->http_addr();
  // Sends requests with the signed-in user's token. A request that fails is recorded and gives an
  // empty answer, so the checks that follow fail instead of crashing.
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = "",
                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    auto answer = talveron::serverproc::Request(addr, method, target, body, *token, headers);
    EXPECT_TRUE(answer) << answer.error().Message();
    return answer ? *answer : talveron::serverproc::Answer{};
  };
  auto json = [](const talveron::serverproc::Answer& a) {
    auto parsed = talveron::core::Parse(a.body);
    EXPECT_TRUE(parsed) << a.body;
    return parsed ? *parsed : talveron::core::Json();
  };

  // The length of 16 is given because the data contains zero bytes: eight bytes of PNG signature,
  // four of chunk length and the four letters of the chunk type.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // The part claims to be a JPEG and its file name contains a backslash. The checks below expect
  // "a.jpg" without the folder and the type image/png, which follows from the bytes and not from
  // the claim.
  const std::string form =
      "--edge\r\nContent-Disposition: form-data; name=\"file\"; filename=\"shots\\a.jpg\"\r\n"
      "Content-Type: image/jpeg\r\n\r\n" +
      png + "\r\n--edge--\r\n";
  auto uploaded =
      call("POST", "/api/v1/chat/attachments", form, {{"Content-Type", "multipart/form-data; boundary=edge"}});
  ASSERT_EQ(uploaded.status, 201) << uploaded.body;
  auto attachment = json(uploaded)["attachment"];
  EXPECT_EQ(attachment["name"], "a.jpg");
  EXPECT_EQ(attachment["media_type"], "image/png");
  auto image = call("GET", attachment["content_url"].get<std::string>());
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.body, png);
  EXPECT_EQ(image.headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(image.headers.Get("Cache-Control"), "private, max-age=3600");

  auto made = call("POST", "/api/v1/projects", R"({"name":"Records"})");
  ASSERT_EQ(made.status, 201) << made.body;
  auto projects = json(call("GET", "/api/v1/projects"))["projects"];
  ASSERT_FALSE(projects.empty());
  const std::string project_id = projects[0]["id"];
  // A relative workspace lies in the server's working folder.
  const fs::path workspace = (*server)->sandbox().work() / projects[0]["workspace_root"].get<std::string>();
  fs::create_directories(workspace / "out");
  {
    // The unnamed stream is destroyed at the end of the statement, which writes the file out and
    // closes it before the server is asked to register it.
    std::ofstream(workspace / "out" / "report.html") << "<script>alert(1)</script>";
  }
  auto registered = call("POST", "/api/v1/chat/artifacts/register",
                         R"({"project_id":")" + project_id + R"(","path":"out/report.html"})");
  ASSERT_EQ(registered.status, 201) << registered.body;
  auto artifact = json(registered)["artifact"];
  EXPECT_EQ(artifact["summary"], "report.html");
  EXPECT_EQ(artifact["metadata"]["workspace_path"], "out/report.html");
  auto page = call("GET", artifact["content_url"].get<std::string>());
  EXPECT_EQ(page.status, 200);
  // The page contains a script. Sent as an attachment and with type sniffing turned off, it is
  // saved by a browser instead of being shown and run.
  EXPECT_EQ(page.headers.Get("Content-Disposition"), "attachment");
  EXPECT_EQ(page.headers.Get("X-Content-Type-Options"), "nosniff");
  // The path climbs out of the workspace and must be refused for that, whether or not such a file
  // exists.
  auto outside =
      call("POST", "/api/v1/chat/artifacts/register", R"({"project_id":")" + project_id + R"(","path":"../x"})");
  EXPECT_EQ(outside.status, 400);
  EXPECT_EQ(json(outside)["error"]["message"], "路径必须是 Project workspace 内的相对路径");

  auto listed = json(call("GET", "/api/v1/chat/artifacts"));
  // The uploaded image and the registered page are listed together.
  EXPECT_EQ(listed["artifacts"].size(), 2u);
  EXPECT_FALSE(listed.contains("total"));
  EXPECT_EQ(call("DELETE", "/api/v1/chat/artifacts/" + attachment["id"].get<std::string>()).status, 204);

  EXPECT_EQ(call("GET", "/api/v1/interactions?status=Pending").status, 400);
  // The request asks for 150 and is cut to the limit of 100 without an error.
  EXPECT_EQ(json(call("GET", "/api/v1/interactions?page_size=150"))["page_size"], 100);
  auto usage = json(call("GET", "/api/v1/metering/summary?window=90m"));
  // The window is echoed in normalized form, ninety minutes as one hour and thirty.
  EXPECT_EQ(usage["window"], "1h30m0s");
  // A day is not an accepted unit, so the request is refused rather than read as some other
  // length.
  EXPECT_EQ(call("GET", "/api/v1/metering/summary?window=1d").status, 400);
  EXPECT_EQ(call("GET", "/api/v1/metering/traces/none").body, R"({"page":1,"page_size":50,"records":[],"total":0})"
                                                              "\n");
}

// The agents and what they use through the running program: the roster
// and a refused role default, the skills, the tools and the trace routes.
TEST(ServerAgents, RosterSkillsToolsAndTracesOverHTTP) {
  auto server = talveron::serverproc::TestServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto token = (*server)->Login();
  ASSERT_TRUE(token) << token.error().Message();
  const std::string addr = (*server)->http_addr();
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    auto answer = talveron::serverproc::Request(addr, method, target, body, *token, {});
    EXPECT_TRUE(answer) << answer.error().Message();
    return answer ? *answer : talveron::serverproc::Answer{};
  };
  auto json = [](const talveron::serverproc::Answer& a) {
    auto parsed = talveron::core::Parse(a.body);
    EXPECT_TRUE(parsed) << a.body;
    return parsed ? *parsed : talveron::core::Json();
  };

  auto roster = call("GET", "/api/v1/agents");
  EXPECT_EQ(roster.status, 200) << roster.body;
  EXPECT_TRUE(json(roster)["agents"].is_array());
  auto nope = call("PUT", "/api/v1/agents/nope/models", "{}");
  // An unknown agent gives 400 on this route, unlike the unknown skill further down, which gives
  // 404.
  EXPECT_EQ(nope.status, 400);
  EXPECT_EQ(nope.body, R"({"error":{"code":"BAD_REQUEST","message":"Agent \"nope\" 不存在"}})"
                       "\n");

  EXPECT_TRUE(json(call("GET", "/api/v1/skills"))["skills"].is_array());
  auto missing = call("GET", "/api/v1/skills/missing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json(missing)["error"]["code"], "SKILL_NOT_FOUND");

  auto sources = json(call("GET", "/api/v1/tools"))["sources"];
  // Both sources are listed although no MCP server is configured by this test; the built-in one
  // comes first.
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0]["kind"], "builtin");
  EXPECT_FALSE(sources[0]["tools"].empty());
  EXPECT_EQ(sources[1]["kind"], "mcp");

  // Values out of range are adjusted, not refused: page 0 becomes 1 and a size of 500 becomes 100.
  // The comparison covers the whole body, including the final newline.
  EXPECT_EQ(call("GET", "/api/v1/traces?page=0&page_size=500").body,
            R"({"page":1,"page_size":100,"total":0,"traces":[]})"
            "\n");
  EXPECT_EQ(call("GET", "/api/v1/traces?project_id=none").status, 404);
  // Zero is a number but not a valid span id, so it meets the same refusal as text that is no
  // number.
  auto span = call("GET", "/api/v1/traces/t/spans/0/io");
  EXPECT_EQ(span.status, 400);
  EXPECT_EQ(json(span)["error"]["message"], "span_id 不是合法整数");
}

namespace {

// The rows of a query, each as its columns joined by "|".
std::vector<std::string> QueryRows(const fs::path& db, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* h = nullptr;
  // If the database cannot be opened the result is empty, so callers should check the number of
  // rows before they use any.
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 5000);
    auto collect = [](void* out, int n, char** values, char**) {
      std::string row;
      // The bar goes between columns only, unlike in DumpRows: 1 and NULL give "1|NULL". A single
      // column comes back unchanged, so a JSON payload can be parsed straight from the row.
      for (int i = 0; i < n; ++i) row += (i > 0 ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
      static_cast<std::vector<std::string>*>(out)->push_back(std::move(row));
      return 0;
    };
    if (sqlite3_exec(h, sql.c_str(), collect, &rows, nullptr) != SQLITE_OK) rows.push_back("<unreadable>");
  }
  sqlite3_close(h);
  return rows;
}

// The fake runtime's snapshot answer: one crate at x.
std::string CrateSnapshot(const std::string& x) {
  // The value is pasted in without quotes and has to be a valid JSON number: "0.5" puts the crate
  // at [0.5,0,0.4]. Everything else stays the same between two snapshots, so a new x is the only
  // change the server can see.
  return R"({"routes":{"GET /api/v1/scene-instances/{id}/snapshot":{"body":{"scene_key":"k","instance_id":"i",)"
         R"("generation":1,"coordinate_frame":"world","objects":[{"source_id":"crate","name":"Crate","pose":)"
         R"({"position":[)" +
         x +
         R"(,0,0.4],"quaternion_xyzw":[0,0,0,1]},"extent":[1,2,3]}],"regions":[],"robots":[],"sensors":[],)"
         R"("observed_at":"2026-12-16T12:00:00Z"}}}})";
}

// A viewer of the simulation stream on the server's WebSocket listener.
struct StreamViewer {
  asio::io_context ioc;
  // Built from ioc, which is declared first and therefore destroyed last. Swapping the two members
  // would break that.
  websocket::stream<tcp::socket> ws{ioc};
  // Result of the latest Read, kept so that a test can tell a proper close from any other failure.
  beast::error_code error;

  // "" once open, else the refusal's status and body.
  std::string Open(const std::string& addr, const std::string& query) {
    ws.next_layer().connect(Endpoint(addr));
    timeval limit{20, 0};  // a read gives up after twenty seconds
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    websocket::response_type response;
    beast::error_code ec;
    // This overload also hands back the HTTP response, so a refused upgrade can be reported with
    // its status and body instead of a bare error.
    ws.handshake(response, addr, "/ws/simulation-stream?" + query, ec);
    if (!ec) return "";
    return std::to_string(response.result_int()) + " " + response.body();
  }
  std::optional<std::string> Read() {
    // A new buffer for each call, so the returned text is exactly one message with nothing left
    // from the previous one.
    beast::flat_buffer buffer;
    ws.read(buffer, error);
    if (error) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }
};

}  // namespace

// A catalog scene on a simulation runtime through the built server: its
// map kept in step (only changes written, each announced and journalled),
// its pose stream relayed to a viewer byte for byte, and the relay closed
// with 1001 on both sides when the server stops.
TEST_F(ServerRun, KeepsTheSimulationMapAndRelaysTheSceneStream) {
  namespace simtest = talveron::simulation::testing;
  auto fake = simtest::FakeRuntime::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  ASSERT_TRUE((*fake)->Script(CrateSnapshot("0.5")));
  // Scripts one text and one binary message and leaves the stream open afterwards, so the end seen
  // later has to come from the server's stop and not from the runtime.
  ASSERT_TRUE((*fake)->Script(
      R"({"streams":{"/api/v1/scene-instances/{id}/pose-stream":{"messages":["pose-1",{"binary_base64":"AP8BAg=="}],"close":false}}})"));
  const fs::path runtimes = dir_ / "work" / "runtimes";
  fs::create_directories(runtimes);
  Write(runtimes / "lab.yaml", simtest::RemoteRuntimeManifest("lab", (*fake)->endpoint()));
  Write(dir_ / "work" / "sim.yaml", "store:\n  sqlite_path: talveron.db\nsimulation:\n  runtimes_dir: runtimes\n");
  ServerProcess& server = StartServer({"-c", "sim.yaml"}, {"TALVERON_ADMIN_PASSWORD=map-secret"});
  ASSERT_TRUE(server.WaitReady()) << server.Stderr();

  SignedIn api(server.http_addr(), "map-secret");
  ASSERT_FALSE(api.token.empty());
  const auto call = [&api](const std::string& method, const std::string& target, const std::string& body = "") {
    talveron::server::http::ClientResponse r;
    EXPECT_TRUE(api.client.Do(method, target, {{"Authorization", "Bearer " + api.token}}, body, &r));
    return r;
  };
  auto created = call("POST", "/api/v1/projects", R"({"name":"仿真地图","runtime_profile_id":"native-mujoco"})");
  ASSERT_EQ(created.status, 201) << created.body;
  // The status was checked just before, so the body is expected to be the project's JSON and the
  // parse result is used directly.
  const std::string project = (*talveron::core::Parse(created.body))["project"]["id"];
  const std::string sim = "/api/v1/projects/" + project + "/simulation";
  auto added =
      call("POST", sim + "/project-scenes", R"({"catalog_scene_id":"depalletizing-r1pro","scene_version":"1.0.0"})");
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string scene = (*talveron::core::Parse(added.body))["project_scene"]["project_scene_id"];
  auto started = call("POST", sim + "/project-scenes/" + scene + "/instances", R"({"request_id":"r1"})");
  ASSERT_EQ(started.status, 201) << started.body;
  const std::string instance = (*talveron::core::Parse(started.body))["instance"]["instance_id"];

  // An unchanged scene writes nothing; a moved crate is written once.
  for (int i = 0; i < 2; ++i) {
    // The crate is where it was when the scene started, so both calls must succeed without adding
    // to the map's history.
    auto synced = call("POST", sim + "/instances/" + instance + "/sync-map");
    EXPECT_EQ(synced.status, 200) << synced.body;
  }
  // Moves the crate from 0.5 to 0.9, the one real change in this test.
  ASSERT_TRUE((*fake)->Script(CrateSnapshot("0.9")));
  auto moved = call("POST", sim + "/instances/" + instance + "/sync-map");
  EXPECT_EQ(moved.status, 200) << moved.body;

  const std::string query = "token=" + api.token + "&project_id=" + project + "&instance_id=" + instance;
  StreamViewer video;
  // An unsupported kind is turned down before the upgrade, so the answer is an ordinary HTTP error
  // and no stream is opened.
  EXPECT_EQ(video.Open(server.ws_addr(), query + "&kind=video"),
            R"(400 {"error":{"code":"SIMULATION_STREAM_INVALID","message":"仿真流参数无效"}})"
            "\n");
  StreamViewer viewer;
  ASSERT_EQ(viewer.Open(server.ws_addr(), query + "&kind=pose"), "");
  auto text = viewer.Read();
  ASSERT_TRUE(text) << viewer.error.message();
  EXPECT_EQ(*text, "pose-1");
  // The kind of frame has to survive the relay along with its content; got_text and got_binary
  // refer to the message just read.
  EXPECT_TRUE(viewer.ws.got_text());
  auto bytes = viewer.Read();
  ASSERT_TRUE(bytes) << viewer.error.message();
  // Four bytes with an explicit length, because the first is a zero and would otherwise end the
  // string.
  EXPECT_EQ(*bytes, std::string("\x00\xff\x01\x02", 4));
  EXPECT_TRUE(viewer.ws.got_binary());

  // The stop closes the relay on both sides before the server ends.
  EXPECT_TRUE(server.Signal(SIGTERM));
  // The viewer has received both messages, so this read waits until the server's stop closes the
  // stream and then returns nothing.
  EXPECT_FALSE(viewer.Read());
  EXPECT_EQ(viewer.error, websocket::error::closed) << viewer.error.message();
  EXPECT_EQ(viewer.ws.reason().code, websocket::close_code::going_away);
  // The runtime's own account of how its stream ended, which shows the side of the relay that the
  // viewer cannot see.
  auto ends = (*fake)->StreamEnds(1);
  ASSERT_TRUE(ends) << ends.error().Message();
  ASSERT_EQ(ends->size(), 1u);
  EXPECT_EQ((*ends)[0]["code"], 1001);
  EXPECT_EQ(server.WaitExit(std::chrono::seconds(60)), 0);
  const std::string out = Slurp(dir_ / "stdout.txt");
  EXPECT_THAT(out, Not(HasSubstr("优雅退出失败")));
  EXPECT_THAT(out, Not(HasSubstr("仿真流中继未能全部关闭")));

  // The start opened a generation with the crate in it, the moved crate
  // raised the revision once: two announcements, both journalled.
  auto rows = QueryRows(dir_ / "work" / "talveron.db",
                        "SELECT payload FROM events WHERE type = 'simulation.map.synced' ORDER BY rowid");
  // The start and three manual syncs make four occasions, but only the start and the moved crate
  // changed anything, so two events remain.
  ASSERT_EQ(rows.size(), 2u) << ::testing::PrintToString(rows);
  auto first = talveron::core::Parse(rows[0]);
  auto second = talveron::core::Parse(rows[1]);
  ASSERT_TRUE(first && second) << rows[0] << rows[1];
  EXPECT_EQ((*first)["reason"], "scene_start");
  EXPECT_EQ((*first)["map_id"], "simulation_map");
  EXPECT_EQ((*first)["revision"], 1);
  EXPECT_EQ((*second)["reason"], "manual");
  // The move belongs to the same run of the scene, so the generation stays while the revision goes
  // from 1 to 2.
  EXPECT_EQ((*second)["generation"], (*first)["generation"]);
  EXPECT_EQ((*second)["revision"], 2);
}
