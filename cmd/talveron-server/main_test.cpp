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
  // extra variables in its environment.
  RunResult Run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    fs::path out_file = dir_ / "stdout.txt";
    fs::path err_file = dir_ / "stderr.txt";
    std::vector<std::string> argv_s = {TALVERON_SERVER_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = {"HOME=" + (dir_ / "home").string(), "PATH=/usr/bin:/bin"};
    env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string work = (dir_ / "work").string();

    pid_t pid = ::fork();
    if (pid == 0) {
      int o = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(work.c_str()) != 0) ::_exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    RunResult r;
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = Slurp(out_file);
    r.err = Slurp(err_file);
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

TEST_F(ServerRun, GoodConfigurationExitsZero) {
  Write(dir_ / "work" / "good.yaml", "server:\n  http_addr: \":9090\"\n");
  Write(dir_ / "work" / ".env", "TALVERON_LOG_LEVEL=debug\n");
  RunResult r = Run({"-c", "good.yaml"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // TALVERON_CONFIG stands in for -c.
  r = Run({}, {"TALVERON_CONFIG= " + (dir_ / "work" / "good.yaml").string() + " "});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(ServerRun, UnknownFlagIsAUsageError) {
  RunResult r = Run({"--bogus"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err, "");
}

}  // namespace
