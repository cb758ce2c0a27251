// Runs the built fake uv with the argument forms the programs use and shows
// what it records and makes.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

struct Outcome {
  int status = -1;
  std::string out;  // standard output and standard error together
};

// Runs program with args in cwd, the test's environment plus env (later
// entries win), and returns its status and output.
Outcome Start(const std::string& program, const Args& args, const std::string& cwd, const Args& env = {}) {
  int pipefd[2];
  EXPECT_EQ(::pipe(pipefd), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both streams share one pipe, so a test sees messages and program output in the order they were
  // written.
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  // The change of folder takes place in the child, before the program is executed. The test
  // process keeps its own working folder, and a relative program path would be looked up from cwd.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // Keyed by variable name with the whole NAME=value entry as the value, so a later entry replaces
  // an earlier one instead of leaving the name in the environment twice.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    merged[entry.substr(0, entry.find('='))] = entry;
  }
  for (const auto& entry : env) merged[entry.substr(0, entry.find('='))] = entry;
  std::vector<std::string> env_strings;
  for (auto& [name, entry] : merged) env_strings.push_back(entry);
  // The pointers are taken only once env_strings is complete, since growing the vector could move
  // the strings and leave earlier pointers dangling.
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0) << program;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  // The parent's write end had to be closed before this loop: read reports the end of the output
  // only when no process holds that end open.
  Outcome run;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  // Waiting comes after the pipe is drained. A child that writes more than the pipe holds would
  // otherwise block on its write while the parent blocks here.
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  // A death by signal is reported the way shells do it, so signal 9 gives 137 and cannot be taken
  // for a plain exit with 9.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The file type is checked too, because folders usually carry the execute permission as well.
bool IsExecutable(const fs::path& path) { return fs::is_regular_file(path) && ::access(path.c_str(), X_OK) == 0; }

// Gives each test its own temporary folder, which is both the working folder of the fake uv and
// the place of its log, so tests running side by side do not see each other's calls.
class FakeUvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "fake-uv-test-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so dir_ can be set only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    log_ = dir_ / "uv.jsonl";
  }
  void TearDown() override {
    // The error_code form keeps a failed cleanup from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs the fake uv in the test folder with FAKE_UV_LOG set.
  Outcome Uv(const Args& args, Args env = {}) {
    // The defaults go in front so that a test's own entries can override them. The empty
    // VIRTUAL_ENV hides an environment active in the developer's shell; the fake treats empty as
    // unset and falls back to .venv.
    env.insert(env.begin(), {"FAKE_UV_LOG=" + log_.string(), "VIRTUAL_ENV="});
    return Start(FAKE_UV_BIN, args, dir_.string(), env);
  }

  // One entry per call in call order, so index 1 is the second Uv call of the test. A malformed
  // line throws and fails the test instead of being skipped.
  std::vector<nlohmann::json> Log() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  fs::path dir_;
  fs::path log_;
};

// The skill environment of the pilot: venv, the SDK from a source folder,
// the skill's locked requirements, all from a wheelhouse.
TEST_F(FakeUvTest, SkillEnvironmentForms) {
  const fs::path env = dir_ / "skills" / "environments" / "pick" / "1.0.0";
  const fs::path wheels = dir_ / "wheels";
  fs::create_directories(wheels);
  // The package lies below src, so the install has to put sdk/src, not sdk, on the import path for
  // the import further down to work.
  WriteFile(dir_ / "sdk" / "src" / "fake_skill_sdk" / "__init__.py", "NAME = 'sdk-from-source'\n");
  WriteFile(dir_ / "skill" / "requirements.lock", "numpy==1.26.4\n");
  const std::string python = (env / "bin" / "python").string();

  Outcome r =
      Uv({"--no-config", "venv", "--allow-existing", "--system-site-packages", "--python", "python", env.string()},
         {"TALVERON_MARK=venv-call"});
  ASSERT_EQ(r.status, 0) << r.out;
  r = Uv({"--no-config", "pip", "install", "--python", python, "--no-index", "--find-links", wheels.string(),
          (dir_ / "sdk").string()});
  ASSERT_EQ(r.status, 0) << r.out;
  r = Uv({"--no-config", "pip", "install", "--python", python, "--no-index", "--find-links", wheels.string(), "-r",
          (dir_ / "skill" / "requirements.lock").string()});
  ASSERT_EQ(r.status, 0) << r.out;

  const auto log = Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["args"], nlohmann::json({"--no-config", "venv", "--allow-existing", "--system-site-packages",
                                            "--python", "python", env.string()}));
  EXPECT_EQ(log[0]["env"]["TALVERON_MARK"], "venv-call");
  EXPECT_EQ(log[0]["cwd"], dir_.string());
  EXPECT_EQ(log[2]["args"].back(), (dir_ / "skill" / "requirements.lock").string());
  // The mark was given to the first call alone; its absence here shows that the log holds each
  // call's own environment.
  EXPECT_FALSE(log[2]["env"].contains("TALVERON_MARK"));

  // The environment's interpreter runs python3 and imports the installed SDK.
  ASSERT_TRUE(IsExecutable(python));
  r = Start(python, {"-c", "import fake_skill_sdk, sys; print(fake_skill_sdk.NAME, sys.version_info[0])"},
            dir_.string());
  EXPECT_EQ(r.status, 0) << r.out;
  // An exact match on the joined streams, so a stray warning from the interpreter would fail the
  // test too.
  EXPECT_EQ(r.out, "sdk-from-source 3\n");
  EXPECT_TRUE(IsExecutable(env / "bin" / "plugin-mujoco"));
  // Only venv writes this file; the two installs after it must leave the setting as it was.
  std::ifstream cfg(env / "pyvenv.cfg");
  const std::string cfg_text((std::istreambuf_iterator<char>(cfg)), std::istreambuf_iterator<char>());
  EXPECT_NE(cfg_text.find("include-system-site-packages = true"), std::string::npos) << cfg_text;
}

// The runtime pack environment: venv with the pack's Python version, the
// locked dependencies, the pack's wheels; the runners start the fake
// simulation runtime.
TEST_F(FakeUvTest, RuntimePackEnvironmentForms) {
  const fs::path env = dir_ / "runtime-envs" / "local-native-mujoco" / "1.2.3";
  const fs::path pack = dir_ / "pack";
  WriteFile(pack / "requirements.lock", "mujoco==3.1.0\n");
  // The content does not matter: the fake checks that the wheel's path exists and never opens it.
  WriteFile(pack / "wheels" / "plugin_mujoco-1.2.3-py3-none-any.whl", "PK");
  const std::string python = (env / "bin" / "python").string();

  ASSERT_EQ(Uv({"venv", "--python", "3.11", env.string()}).status, 0);
  // A bare venv holds only the interpreter. The runners come with the pip steps, which is what the
  // loop below relies on.
  EXPECT_FALSE(fs::exists(env / "bin" / "plugin-mujoco"));
  Outcome r = Uv({"pip", "sync", "--python", python, "--no-index", "--find-links", (pack / "wheels").string(),
                  (pack / "requirements.lock").string()});
  ASSERT_EQ(r.status, 0) << r.out;
  r = Uv({"pip", "install", "--python", python, "--no-index", "--find-links", (pack / "wheels").string(), "--no-deps",
          (pack / "wheels" / "plugin_mujoco-1.2.3-py3-none-any.whl").string()});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Log().size(), 3u);

  for (const char* runner : {"plugin-mujoco", "talveron-sim-runtime"}) {
    SCOPED_TRACE(runner);
    ASSERT_TRUE(IsExecutable(env / "bin" / runner));
    r = Start((env / "bin" / runner).string(), {"--help"}, dir_.string());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Stand-in simulation runtime"), std::string::npos) << r.out;
  }
}

// The development runtime: sync of a project folder, into .venv or the
// folder UV_PROJECT_ENVIRONMENT names; run starts a program of it.
TEST_F(FakeUvTest, ProjectSyncAndRun) {
  const fs::path project = dir_ / "plugin-mujoco" / "profiles" / "robosuite";
  WriteFile(project / "pyproject.toml", "[project]\nname = \"robosuite-profile\"\n");

  Outcome r = Uv({"sync", "--project", project.string(), "--frozen"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(IsExecutable(project / ".venv" / "bin" / "python"));
  EXPECT_TRUE(IsExecutable(project / ".venv" / "bin" / "talveron-sim-runtime"));
  EXPECT_TRUE(IsExecutable(project / ".venv" / "bin" / "plugin-mujoco"));

  // The relative folder is resolved against the project, not the working folder, so envs/dev lands
  // below robosuite. FAKE_UV_PROGRAMS replaces the default list of two, which leaves plugin-mujoco
  // out.
  r = Uv({"sync", "--project", project.string(), "--frozen"},
         {"UV_PROJECT_ENVIRONMENT=envs/dev", "FAKE_UV_PROGRAMS=talveron-sim-runtime"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(IsExecutable(project / "envs" / "dev" / "bin" / "talveron-sim-runtime"));
  EXPECT_FALSE(fs::exists(project / "envs" / "dev" / "bin" / "plugin-mujoco"));
  EXPECT_EQ(Log()[1]["env"]["UV_PROJECT_ENVIRONMENT"], "envs/dev");

  // Option reading stops at the program name, so --help goes to the program instead of being
  // refused as unknown. The fake then replaces itself with the program, whose status and output
  // are what the test sees.
  r = Uv({"run", "--project", project.string(), "--frozen", "talveron-sim-runtime", "--help"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Stand-in simulation runtime"), std::string::npos) << r.out;
  EXPECT_EQ(Log().back()["args"].back(), "--help");
}

// Told failures act after the command line is read and before the step does any work.
TEST_F(FakeUvTest, ToldFailureMakesNothing) {
  const fs::path env = dir_ / "env";
  const std::string python = (env / "bin" / "python").string();
  // Items are trimmed and inner spaces become dashes, so "pip install" names the step pip-install.
  // Names are compared whole: sync does not cover pip-sync.
  const Args fail = {"FAKE_UV_FAIL=sync, pip install", "FAKE_UV_FAIL_OUTPUT=error: no wheel for mujoco\n"};
  // venv is not among the failing steps.
  ASSERT_EQ(Uv({"venv", env.string()}, fail).status, 0);

  Outcome r = Uv({"pip", "install", "--python", python, "--no-deps", "mujoco"}, fail);
  EXPECT_EQ(r.status, 2);
  // The told text comes out unchanged, without the "fake uv: " prefix that refusals carry.
  EXPECT_EQ(r.out, "error: no wheel for mujoco\n");
  EXPECT_FALSE(fs::exists(env / "bin" / "plugin-mujoco"));

  // An empty file is enough, as only its existence is checked. Without the told failure this sync
  // would succeed and make .venv.
  WriteFile(dir_ / "p" / "pyproject.toml", "");
  r = Uv({"sync", "--project", "p", "--frozen"},
         {"FAKE_UV_FAIL=sync", "FAKE_UV_FAIL_OUTPUT=lock out of date", "FAKE_UV_FAIL_STATUS=7"});
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, "lock out of date");
  EXPECT_FALSE(fs::exists(dir_ / "p" / ".venv"));

  // Every call is recorded, the failed ones too.
  const auto log = Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1]["args"][1], "install");
  EXPECT_EQ(log[2]["env"]["FAKE_UV_FAIL"], "sync");
}

TEST_F(FakeUvTest, WrongFormsAreRefused) {
  // This folder has the configuration file but no bin/python, so the first case gets past the form
  // of the path and fails on the missing interpreter.
  WriteFile(dir_ / "env" / "pyvenv.cfg", "");
  // Each case breaks a single rule. The third names no interpreter and VIRTUAL_ENV is empty, so
  // the fake looks for .venv in the test folder and finds none.
  const struct {
    Args args;
    std::string message;
  } cases[] = {
      {{"pip", "install", "--python", "env/bin/python", "x"}, "no Python interpreter at"},
      {{"pip", "install", "--python", "python3", "x"}, "pip needs the interpreter of an environment"},
      {{"pip", "install", "x"}, "no virtual environment at"},
      {{"venv", "--python"}, "option --python needs a value"},
      {{"venv", "--bogus", "e"}, "unknown option --bogus"},
      {{"pip", "list"}, "unknown command pip list"},
      {{"sync", "--project", "missing"}, "no pyproject.toml in"},
      {{"run", "--frozen"}, "run needs a program"},
      {{}, "no command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Outcome r = Uv(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("fake uv: " + c.message), std::string::npos) << r.out;
  }
  // A missing requirement file or wheelhouse after a good venv.
  ASSERT_EQ(Uv({"venv", "e2"}).status, 0);
  Outcome r = Uv({"pip", "install", "--python", "e2/bin/python", "-r", "missing.lock"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("requirement file missing.lock does not exist"), std::string::npos) << r.out;
  // x.lock is missing as well, but the wheelhouse is checked before the positional files, so it is
  // the one reported.
  r = Uv({"pip", "sync", "--python", "e2/bin/python", "--find-links", "nowhere", "x.lock"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("--find-links nowhere is not a folder"), std::string::npos) << r.out;
}

}  // namespace
