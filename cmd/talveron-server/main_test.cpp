// Runs the built talveron-server the way an operator would and checks what it
// prints and how it exits when its configuration cannot be loaded.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>

#include "internal/ports/stop/stop.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts the server in the background; returns its pid.
pid_t StartServer(const fs::path& dir, const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  std::vector<std::string> argv_s = {TALVERON_SERVER_BIN};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = {"HOME=" + (dir / "home").string(), "PATH=/usr/bin:/bin"};
  env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string work = (dir / "work").string();
  std::string out_file = (dir / "stdout.txt").string();
  std::string err_file = (dir / "stderr.txt").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(work.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

class ServerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "talveron-server-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "work");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void Write(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
  }

  // Runs the server in dir_/work with HOME=dir_/home and only the given
  // extra variables in its environment, and waits for it to exit.
  RunResult Run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    pid_t pid = StartServer(dir_, args, extra_env);
    RunResult r;
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = Slurp(dir_ / "stdout.txt");
    r.err = Slurp(dir_ / "stderr.txt");
    return r;
  }

  fs::path dir_;
};

TEST_F(ServerRun, SchemaProblemsArePrintedWithAdvice) {
  fs::path cfg = dir_ / "work" / "bad.yaml";
  Write(cfg, "server:\n  read_timeout: 10\nllm:\n  providers:\n    gpt:\n      api_key: x\n");
  // A relative -c path is resolved against the working folder.
  RunResult r = Run({"-c", "bad.yaml"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("校验配置文件 " + cfg.string() +
                               " 失败: 配置 schema 校验未通过，共 2 处问题:\n"
                               "  - server.read_timeout: 类型错误：应为字符串，实际为 !!int\n"
                               "  - llm.providers.gpt.api_key: 未知配置键"));
  EXPECT_THAT(r.err, HasSubstr("talveron init"));
  EXPECT_THAT(r.err, HasSubstr("-c"));
}

TEST_F(ServerRun, EveryBadInputEndsWithStatusOne) {
  Write(dir_ / "work" / "good.yaml", "log:\n  level: debug\n");
  Write(dir_ / "work" / "syntax.yaml", "server: [1\n");
  Write(dir_ / "work" / "binary.yaml", std::string("\x00\xff\xfe\x01", 4));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string dotenv;  // written to the working folder's .env when set
    std::string want;
  } cases[] = {
      {"missing file", {"-c", "nope.yaml"}, {}, "", "读取配置文件 " + (dir_ / "work" / "nope.yaml").string() + " 失败"},
      {"syntax error", {"-c", "syntax.yaml"}, {}, "", "yaml 语法错误"},
      {"binary file", {"-c", "binary.yaml"}, {}, "", "校验配置文件"},
      {"folder as file", {"-c", "."}, {}, "", "读取配置文件"},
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
    fs::remove(dir_ / "work" / ".env");
    if (!c.dotenv.empty()) Write(dir_ / "work" / ".env", c.dotenv);
    RunResult r = Run(c.args, c.env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.want));
  }
}

// Waits up to limit for the child to exit; returns its exit status, or -1
// when it is still running (then it is killed).
int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

bool WaitForText(const fs::path& file, const std::string& text, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (Slurp(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(ServerRun, RunsOnAGoodConfigurationUntilItsStopEventIsSet) {
  Write(dir_ / "work" / "good.yaml", "server:\n  http_addr: \":9090\"\nstore:\n  sqlite_path: data/talveron.db\n");
  fs::create_directories(dir_ / "work" / "data");
  Write(dir_ / "work" / ".env", "TALVERON_LOG_LEVEL=debug\n");
  pid_t pid = StartServer(dir_, {"-c", "good.yaml"}, {});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitForText(dir_ / "stdout.txt", "talveron-server 已启动", std::chrono::seconds(30)))
      << Slurp(dir_ / "stderr.txt");

  // The database and the runtime log exist, private, beside each other.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "work" / "data" / "talveron.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "work" / "logs" / "talveron-server.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(Slurp(dir_ / "work" / "logs" / "talveron-server.jsonl"), HasSubstr("元数据存储已连接"));

  // Another process sets the stop event: two lines of Python.
  auto identity = talveron::ports::stop::Identity(pid);
  ASSERT_TRUE(identity) << identity.error().Message();
  std::string script = "import socket; socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(b'1', "
                       "'\\0Ostrevane.Talveron.Stop." +
                       std::to_string(pid) + "." + *identity + "')";
  std::string cmd = "python3 -c \"" + script + "\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(WaitExit(pid, std::chrono::seconds(10)), 0) << Slurp(dir_ / "stderr.txt");
  EXPECT_EQ(Slurp(dir_ / "stderr.txt"), "");
  EXPECT_THAT(Slurp(dir_ / "stdout.txt"), HasSubstr("服务已停止"));
}

TEST_F(ServerRun, StopsCleanlyOnSigterm) {
  Write(dir_ / "work" / "good.yaml", "store:\n  sqlite_path: talveron.db\n");
  // TALVERON_CONFIG stands in for -c.
  pid_t pid = StartServer(dir_, {}, {"TALVERON_CONFIG= " + (dir_ / "work" / "good.yaml").string() + " "});
  ASSERT_TRUE(WaitForText(dir_ / "stdout.txt", "talveron-server 已启动", std::chrono::seconds(30)))
      << Slurp(dir_ / "stderr.txt");
  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid, std::chrono::seconds(10)), 0);
  EXPECT_TRUE(fs::exists(dir_ / "work" / "talveron.db"));
}

TEST_F(ServerRun, AppliesConfigurationChangesWhileRunning) {
  fs::path cfg = dir_ / "work" / "live.yaml";
  Write(cfg, "store:\n  sqlite_path: talveron.db\nlog:\n  level: info\n");
  pid_t pid = StartServer(dir_, {"-c", "live.yaml"}, {});
  ASSERT_TRUE(WaitForText(dir_ / "stdout.txt", "talveron-server 已启动", std::chrono::seconds(30)))
      << Slurp(dir_ / "stderr.txt");
  Write(cfg, "store:\n  sqlite_path: talveron.db\nlog:\n  level: debug\n");
  EXPECT_TRUE(WaitForText(dir_ / "stdout.txt", "配置热应用成功", std::chrono::seconds(20)));
  EXPECT_THAT(Slurp(dir_ / "stdout.txt"), HasSubstr("\"section\":\"log.level\""));
  ::kill(pid, SIGINT);
  EXPECT_EQ(WaitExit(pid, std::chrono::seconds(10)), 0);
}

TEST_F(ServerRun, UnusableStoreEndsWithStatusOne) {
  Write(dir_ / "work" / "bad-store.yaml", "store:\n  driver: SQLite\n  sqlite_path: talveron.db\n");
  RunResult r = Run({"-c", "bad-store.yaml"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("不支持的存储驱动 \"SQLite\"：首版仅支持 \"sqlite\""));
  EXPECT_FALSE(fs::exists(dir_ / "work" / "talveron.db"));
}

TEST_F(ServerRun, UnknownFlagIsAUsageError) {
  RunResult r = Run({"--bogus"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err, "");
}

}  // namespace
