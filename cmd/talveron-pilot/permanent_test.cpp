// talveron-pilot's permanent mode as an operator runs it, against the
// scripted /ws/pilot server of testing/pilotsim: its flags, its start with
// the ability framework down, the stop through its stop event and the stop
// report it leaves.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pilot/records/ability_debug.h"
#include "internal/pilot/records/skill_execution.h"
#include "internal/pilot/skills/installed.h"
#include "internal/pilot/skills/skills_testing.h"
#include "internal/pilot/store/database.h"
#include "internal/pilot/store/sqlite_store.h"
#include "internal/ports/process/process.h"
#include "internal/ports/stop/stop.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"
#include "pkg/core/timeutil.h"
#include "testing/fake-skill-sdk/fake_skill_sdk_testing.h"
#include "testing/pilotsim/pilot_server.h"

// Starts the pilot binary as a child process and judges it from outside: by its exit code, its two
// output files, the messages that reach the scripted server and the stop report. StartPilot
// launches it with a filtered environment and Wait collects the code; the fixture adds a server, a
// profile and, where a test needs one, a data folder seeded before the launch. Order matters: seed
// and close the database, start, wait for "register", request the stop, wait for the exit, and
// only then read the report.
extern char** environ;

namespace talveron::permanent_mode_test {
namespace {

namespace fs = std::filesystem;
namespace skills = pilot::skills;
using core::Json;
using ::testing::HasSubstr;
using ::testing::Not;

// The server is started with this value and the child is given it too. The leak checks search for
// it literally, so it has to be a string that cannot turn up in a log or a path by chance.
constexpr const char* kToken = "pilot_feedfacefeedfacefeedfacefeedface";

// A file that cannot be opened reads as an empty string, not as a failure. A check that some text
// is absent would pass on it, so pair such a check with one for text that must be there.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Drops the TALVERON_ variables of the shell that runs the tests, so that a setting there cannot
// change a result, and keeps the rest.
std::vector<std::string> CleanEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("TALVERON_")) continue;
    env.emplace_back(text);
  }
  // Added after the filter, because the extras themselves carry TALVERON_ names that have to reach
  // the child.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// A pilot that was launched and the files its output goes to. The tree stays null when the launch
// failed, so tests assert on it before they call Wait or RequestStop.
struct Running {
  std::shared_ptr<ports::process::Tree> tree;
  fs::path out;
  fs::path err;
};

// Runs the pilot with folder as its working directory; env holds only the additions to the
// filtered environment.
Running StartPilot(const fs::path& folder, const std::vector<std::string>& args,
                   const std::vector<std::string>& env = {}) {
  Running run{nullptr, folder / "stdout", folder / "stderr"};
  const int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // O_TRUNC lets one folder serve several runs in turn: each run's files hold only its own output.
  const int out_fd = ::open(run.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(run.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ports::process::Command cmd;
  cmd.path = TALVERON_PILOT_BIN;
  cmd.args = args;
  cmd.env = CleanEnvironment(env);
  cmd.dir = folder.string();
  cmd.stdin_fd = in_fd;
  cmd.stdout_fd = out_fd;
  cmd.stderr_fd = err_fd;
  // The child has its own copies of the descriptors once this returns, so the parent closes its
  // three whether or not the start worked.
  auto tree = ports::process::Start(cmd);
  ::close(in_fd);
  ::close(out_fd);
  ::close(err_fd);
  // The streamed text is evaluated only when the check fails, so error() is not called on a
  // successful start.
  EXPECT_TRUE(tree) << tree.error().Message();
  if (tree) run.tree = *tree;
  return run;
}

// Sets no time limit of its own, so call it when the pilot is due to end. A failed wait gives -1,
// a code no test here expects.
int Wait(const Running& run) {
  auto exit = run.tree->Wait(core::Context::Background());
  EXPECT_TRUE(exit) << exit.error().Message();
  return exit ? exit->code : -1;
}

// The mask drops the file type and keeps the permission bits: 0100640 becomes 0640. A path that
// cannot be read gives 0, which matches none of the modes expected here.
unsigned ModeOf(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(PilotPermanent, CommandLineErrors) {
  skills::TestFolder folder;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // exact, when not empty
  };
  // Wrong usage of a known kind gives 1, an unknown flag 2, help 0. In the second case "run"
  // stands before --profile, and the expected message is the same as with no arguments at all: the
  // flag after that word does not count.
  const std::vector<Case> cases = {
      {{}, 1, "talveron-pilot 启动失败: --profile 必填\n"},
      {{"run", "--profile", "x.yaml"}, 1, "talveron-pilot 启动失败: --profile 必填\n"},
      {{"--nope"}, 2, ""},
      {{"-h"}, 0, ""},
      {{"--profile", (folder.path() / "missing.yaml").string()}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto run = StartPilot(folder.path(), c.args);
    ASSERT_TRUE(run.tree);
    EXPECT_EQ(Wait(run), c.code);
    const std::string err = ReadAll(run.err);
    // Only the first two cases fix the whole text. The unknown flag and the help are checked for
    // one substring below, and the missing profile for its code alone.
    if (!c.err.empty()) {
      EXPECT_EQ(err, c.err);
    }
    if (c.code == 2) {
      EXPECT_THAT(err, HasSubstr("--nope"));
    }
    if (c.code == 0) {
      EXPECT_THAT(err, HasSubstr("--access-token"));
    }
  }
}

class PilotPermanentRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = talveron::pilotsim::PilotServer::Start(kToken);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    // The unnamed stream that writes the profile is destroyed at the end of its statement, so the
    // file is complete before a pilot is started. The short worker timeout and heartbeat interval
    // keep the tests that wait for them short.
    profile_ = folder_.path() / "robot.yaml";
    // Nothing listens on port 1: the ability framework is down.
    std::ofstream(profile_) << "api_version: 1\n"
                               "robot:\n  id: r1\n  model: m1\n  backend: sim\n"
                               "ability_framework:\n  endpoint: http://127.0.0.1:1\n"
                               "pilot:\n  id: pilot-r1\n  worker_timeout_seconds: 2\n"
                               "  heartbeat_interval_seconds: 1\n";
    // The fixture does not create the "run" folder, yet the report is expected inside it.
    report_ = folder_.path() / "run" / "stop-result.json";
  }

  // The credential goes by --access-token, or by the environment as the
  // launcher gives it.
  Running Start(const std::string& sdk_source = "", bool token_in_env = false) {
    // The two slashes added to the HTTP address make these runs cover a base URL with trailing
    // slashes.
    std::vector<std::string> args = {
        "--profile",          profile_.string(),
        "--server-ws",        server_->ws_url(),
        "--server-http",      server_->http_url() + "//",
        "--data-dir",         data_dir().string(),
        "--skill-sdk-source", sdk_source.empty() ? (folder_.path() / "sdk").string() : sdk_source};
    std::vector<std::string> env = {"TALVERON_PILOT_STOP_REPORT=" + report_.string(),
                                    std::string("TALVERON_SKILL_UV=") + FAKE_UV_BIN, "FAKE_UV_LOG=" + uv_log().string(),
                                    "PYTHONDONTWRITEBYTECODE=1"};
    // The credential takes just one of the two routes. An inherited variable was filtered out, so
    // a run with the flag cannot succeed through the environment, nor the other way round.
    if (token_in_env) {
      env.push_back(std::string("TALVERON_PILOT_ACCESS_TOKEN=") + kToken);
    } else {
      args.insert(args.end(), {"--access-token", kToken});
    }
    return StartPilot(folder_.path(), args, env);
  }
  fs::path uv_log() const { return folder_.path() / "uv.log"; }
  fs::path data_dir() const { return folder_.path() / "data"; }

  // Sets the pilot's stop event, as the launcher does.
  static void RequestStop(const Running& run) {
    // The request takes the pid together with the identity read for it, so both must come from the
    // same running process. ASSERT_ macros return from the function they stand in, which is why
    // this helper returns void.
    auto identity = ports::stop::Identity(run.tree->Pid());
    ASSERT_TRUE(identity) << identity.error().Message();
    auto requested = ports::stop::Request(run.tree->Pid(), *identity);
    ASSERT_TRUE(requested) << requested.error().Message();
  }

  // An enabled skill pick@1.0.0 whose worker follows worker_script, and an
  // execution "exec-held" an earlier run left "running"; the skill's folder.
  fs::path HoldExecution(const std::string& worker_script) {
    const fs::path skills_dir = data_dir() / "skills";
    for (const char* sub : {"active", "packages", "environments", "staging"}) {
      EXPECT_TRUE(core::MkdirAll(skills_dir / sub, 0750));
    }
    skills::SkillFiles files = skills::ValidSkillFiles("pick", "1.0.0");
    // The script travels inside the package, so it is installed with the skill.
    files["fake_worker.json"] = worker_script;
    const fs::path package = folder_.path() / "pick.zip";
    std::ofstream(package, std::ios::binary) << skills::SkillPackageZip(files);
    skills::InstalledSkillManager manager;
    manager.base_directory = skills_dir.string();
    manager.catalog = std::make_shared<skills::SkillCatalog>();
    manager.installer = std::make_shared<skills::RecordingInstaller>();  // the pilot makes the environment
    auto installed = manager.Install(core::Context::Background(), package.string(), "pick", "1.0.0");
    EXPECT_TRUE(installed) << installed.error().Message();
    EXPECT_TRUE(manager.Enable("pick", "1.0.0"));

    // This is the file the pilot opens later through --data-dir. The store is built on the
    // database and declared after it, so it is destroyed first; both are gone when this function
    // returns, before the pilot starts.
    auto db = talveron::pilot::store::Database::Open(data_dir() / "pilot.db");
    EXPECT_TRUE(db) << db.error().Message();
    // ASSERT_ cannot be used in a function that returns a value. The empty path goes back with the
    // failure recorded, and callers check HasFailure() before they use it.
    if (!db) return {};
    auto local = talveron::pilot::store::SQLiteStore::New(**db);
    EXPECT_TRUE(local);
    if (!local) return {};
    talveron::pilot::records::SkillExecution held;
    // The robot id must match the profile and the name and version the skill enabled above. The
    // input, checkpoint and cursor values are compared again later, in the resumed "skill.run" and
    // in the reconcile answer.
    held.id = "exec-held";
    held.robot_id = "r1";
    held.skill_name = "pick";
    held.skill_version = "1.0.0";
    held.status = "running";
    held.input = Json{{"target", "cup"}};
    held.checkpoint = Json{{"stage", "reach"}};
    held.feedback_cursors = {{"move_arm@1", 4}};
    held.created_at = held.updated_at = core::Time::FromUnix(1800000000, 0);
    EXPECT_TRUE((*local)->SaveSkillExecution(held));
    return skills_dir / "packages" / "pick" / "1.0.0";
  }

  // The params of the worker's first "skill.run" in skill_dir (null when
  // none came within 30 s).
  static Json AwaitRun(const fs::path& skill_dir) {
    // Polls what the worker has received every 50 ms, against a clock that changes to the system
    // time do not move.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& message : fake_skill_sdk::Received(skill_dir)) {
        // value() yields "" for a message that has no method, so such a message is passed over.
        if (message.value("method", "") == "skill.run") return message["params"];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Json();
  }
  // Looks once and does not wait, so call it after the pilot has exited, when the messages of the
  // stop are already in.
  static bool Told(const fs::path& skill_dir, std::string_view method) {
    for (const auto& message : fake_skill_sdk::Received(skill_dir)) {
      if (message.value("method", "") == method) return true;
    }
    return false;
  }

  // Declared first and so destroyed last: the folder outlives the server.
  skills::TestFolder folder_;
  std::unique_ptr<talveron::pilotsim::PilotServer> server_;
  fs::path profile_;
  fs::path report_;
};

TEST_F(PilotPermanentRun, StartsOfflineRegistersAndStopsSafely) {
  auto run = Start();
  ASSERT_TRUE(run.tree);
  // Once "register" has come, an upgrade request has been made too, so front() below has an entry
  // to read.
  auto reg = server_->NextOfType("register", "", std::chrono::seconds(30));
  ASSERT_TRUE(reg) << ReadAll(run.err) << ReadAll(run.out);
  const Json pilot = Json::parse(reg->text)["pilot"];
  EXPECT_EQ(pilot["pilot_instance_id"], "pilot-r1");
  EXPECT_EQ(pilot["ability_framework_status"], "offline");
  EXPECT_EQ(server_->UpgradeAuthorizations().front(), std::string("Bearer ") + kToken);
  for (const char* sub : {"active", "packages", "environments", "staging"}) {
    EXPECT_EQ(ModeOf(data_dir() / "skills" / sub), 0750u) << sub;
  }
  EXPECT_EQ(ModeOf(data_dir()), 0750u);
  // The credential is blanked from the process's arguments.
  const std::string cmdline = ReadAll(fs::path("/proc") / std::to_string(run.tree->Pid()) / "cmdline");
  // Finding the flag proves the arguments were really read; otherwise the next check would pass on
  // an empty text. Both need the process alive, so they come before the stop.
  EXPECT_THAT(cmdline, HasSubstr("--access-token"));
  EXPECT_THAT(cmdline, Not(HasSubstr(kToken)));

  RequestStop(run);
  EXPECT_EQ(Wait(run), 0) << ReadAll(run.err);
  const std::string out = ReadAll(run.out);
  EXPECT_THAT(out, HasSubstr("AbilityFramework 尚未就绪，Pilot 将以 offline 状态注册并继续轮询"));
  EXPECT_THAT(out, HasSubstr("talveron-pilot 已启动"));
  EXPECT_THAT(out + ReadAll(run.err), Not(HasSubstr(kToken)));

  const std::string report = ReadAll(report_);
  ASSERT_FALSE(report.empty());
  const Json parsed = Json::parse(report);
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  // Compares the keys as a sequence, so their order in the report counts as well as their names.
  // There is no "execution_id" here, since no skill was running.
  EXPECT_EQ(keys, (std::vector<std::string>{"safe", "hold_confirmed", "active_invocations", "reason", "finished_at"}));
  EXPECT_EQ(parsed["safe"], true);
  EXPECT_EQ(parsed["active_invocations"], Json::array());
  EXPECT_EQ(parsed["reason"], "Robot 已进入 hold，或已确认没有活动物理动作");
  EXPECT_TRUE(report.starts_with("{\n  \"safe\": true,\n"));
  EXPECT_TRUE(report.ends_with("}\n") && !report.ends_with("}\n\n"));
  EXPECT_EQ(ModeOf(report_), 0640u);
  // One entry means the report alone: no temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(report_.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(PilotPermanentRun, AnUnconfirmedStopExitsOne) {
  {
    // A debug run a person has to check, left by an earlier run.
    ASSERT_TRUE(core::MkdirAll(data_dir(), 0750));
    // The enclosing block closes the database before the pilot opens the same file.
    auto db = talveron::pilot::store::Database::Open(data_dir() / "pilot.db");
    ASSERT_TRUE(db) << db.error().Message();
    auto local = talveron::pilot::store::SQLiteStore::New(**db);
    ASSERT_TRUE(local);
    talveron::pilot::records::AbilityDebugExecution run;
    run.id = "debug-1";
    run.robot_id = "r1";
    run.ability_instance_id = "inst-1";
    run.task_name = "Pick";
    run.invocation_id = "debug-1";
    // This status is what keeps the stop from being confirmed: the error text expected below ends
    // with it, after the id of the run.
    run.status = "interrupted";
    run.revision = 3;
    ASSERT_TRUE((*local)->SaveAbilityDebug(run));
  }
  auto run = Start();
  ASSERT_TRUE(run.tree);
  ASSERT_TRUE(server_->NextOfType("register", "", std::chrono::seconds(30))) << ReadAll(run.err);
  RequestStop(run);
  EXPECT_EQ(Wait(run), 1);
  EXPECT_THAT(ReadAll(run.out), HasSubstr("talveron-pilot 未能确认 Robot 安全停止"));
  EXPECT_THAT(ReadAll(run.err),
              HasSubstr("talveron-pilot 启动失败: 停止 Ability debug debug-1 未确认安全状态: interrupted"));
  const Json parsed = Json::parse(ReadAll(report_));
  EXPECT_EQ(parsed["safe"], false);
  EXPECT_EQ(parsed["hold_confirmed"], false);
}

TEST_F(PilotPermanentRun, AHeldExecutionIsResumedBeforeRegisterAndReconciled) {
  // An unanswered "skill.run" keeps the execution running until the stop, and the safe answer to
  // "skill.stop" is what lets the pilot exit with 0.
  const fs::path skill_dir =
      HoldExecution(R"({"calls": {"skill.run": {"no_answer": true}, "skill.stop": {"result": {"safe": true}}}})");
  ASSERT_FALSE(HasFailure());

  auto run = Start(fake_skill_sdk::SourceDirectory(), /*token_in_env=*/true);
  ASSERT_TRUE(run.tree);
  // Allows 60 s instead of 30, because the environment is made and the worker started before the
  // pilot registers.
  auto reg = server_->NextOfType("register", "", std::chrono::seconds(60));
  ASSERT_TRUE(reg) << ReadAll(run.err) << ReadAll(run.out);
  EXPECT_EQ(server_->UpgradeAuthorizations().front(), std::string("Bearer ") + kToken);
  // The worker was started again before the pilot registered.
  EXPECT_EQ(fake_skill_sdk::LogEvents(skill_dir, "start").size(), 1u) << ReadAll(run.out);
  EXPECT_EQ(Json::parse(reg->text)["skills"],
            Json::parse(R"([{"pilot_instance_id":"","name":"pick","version":"1.0.0","enabled":true,
                            "status":"installed","updated_at":"0001-01-01T00:00:00Z"}])"));

  ASSERT_TRUE(server_->SendCommand("reconcile.request", "cmd-r", ""));
  auto reconcile = server_->NextOfType("reconcile");
  ASSERT_TRUE(reconcile);
  // The checkpoint and the cursor 4 are the values HoldExecution stored, so they came through the
  // restart unchanged.
  EXPECT_EQ(Json::parse(reconcile->text)["executions"],
            Json::parse(R"([{"execution_id":"exec-held","status":"running","checkpoint":{"stage":"reach"},
                            "feedback_cursors":{"move_arm@1":4}}])"));
  auto beat = server_->NextOfType("heartbeat", "", std::chrono::seconds(30));
  ASSERT_TRUE(beat);
  EXPECT_EQ(Json::parse(beat->text)["payload"]["current_execution_id"], "exec-held");
  EXPECT_EQ(Json::parse(beat->text)["payload"]["robot_status"], "busy");

  // The resumed run got its input and checkpoint back.
  const Json resumed = AwaitRun(skill_dir);
  EXPECT_EQ(resumed["execution_id"], "exec-held");
  EXPECT_EQ(resumed["input"], (Json{{"target", "cup"}}));
  EXPECT_EQ(resumed["checkpoint"], (Json{{"stage", "reach"}}));

  // The stop stops it safely and the report names it.
  RequestStop(run);
  EXPECT_EQ(Wait(run), 0) << ReadAll(run.err) << ReadAll(run.out);
  const Json parsed = Json::parse(ReadAll(report_));
  EXPECT_EQ(parsed["execution_id"], "exec-held");
  EXPECT_EQ(parsed["safe"], true);
  EXPECT_TRUE(Told(skill_dir, "skill.stop"));
  // Nothing the pilot started (uv for the environment, the worker) got the
  // credential.
  const std::string uv_calls = ReadAll(uv_log());
  // Shows that the fake uv ran and wrote its log, so the absence checked next means something.
  EXPECT_THAT(uv_calls, HasSubstr("venv"));
  EXPECT_THAT(uv_calls, Not(HasSubstr(kToken)));
  EXPECT_THAT(ReadAll(skill_dir / "fake_worker.log"), Not(HasSubstr(kToken)));
  EXPECT_THAT(ReadAll(run.out) + ReadAll(run.err), Not(HasSubstr(kToken)));
}

TEST_F(PilotPermanentRun, AHeldExecutionWhoseStopIsNeverAnsweredExitsOne) {
  const fs::path skill_dir =
      HoldExecution(R"({"calls": {"skill.run": {"no_answer": true}, "skill.stop": {"no_answer": true}}})");
  ASSERT_FALSE(HasFailure());
  auto run = Start(fake_skill_sdk::SourceDirectory());
  ASSERT_TRUE(run.tree);
  ASSERT_TRUE(server_->NextOfType("register", "", std::chrono::seconds(60))) << ReadAll(run.err);
  // The worker must have the run before the stop is requested; otherwise the test would not cover
  // stopping a skill at work.
  ASSERT_FALSE(AwaitRun(skill_dir).is_null()) << ReadAll(run.out);
  // The stop budget (worker_timeout_seconds: 2) runs out.
  RequestStop(run);
  EXPECT_EQ(Wait(run), 1) << ReadAll(run.err);
  EXPECT_TRUE(Told(skill_dir, "skill.stop"));
  EXPECT_THAT(ReadAll(run.out), HasSubstr("talveron-pilot 未能确认 Robot 安全停止"));
  const Json parsed = Json::parse(ReadAll(report_));
  EXPECT_EQ(parsed["execution_id"], "exec-held");
  // The report is written for a failed stop too, and names the execution whose state is
  // unconfirmed.
  EXPECT_EQ(parsed["safe"], false);
  EXPECT_EQ(parsed["hold_confirmed"], false);
  EXPECT_THAT(parsed["reason"].get<std::string>(), HasSubstr("停止 Skill exec-held"));
}

}  // namespace
}  // namespace talveron::permanent_mode_test
