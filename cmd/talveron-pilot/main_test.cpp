// talveron-pilot as an operator runs it: "talveron-pilot skill run" on a
// skill folder the test writes, run by the fake skill SDK worker (python3)
// against the fake ability framework.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/talveron-pilot/arm_framework_testing.h"
#include "internal/pilot/skills/skills_testing.h"
#include "internal/ports/process/process.h"
#include "pkg/core/env.h"
#include "pkg/core/json.h"
#include "testing/fake-ability-framework/fake_ability_framework_testing.h"
#include "testing/fake-skill-sdk/fake_skill_sdk_testing.h"

// POSIX leaves this declaration to the program. A null pointer ends the array, and the loop in
// CleanEnvironment stops there.
extern char** environ;

namespace talveron {
namespace {

namespace fs = std::filesystem;
namespace skills = pilot::skills;
using core::Json;
using ::testing::HasSubstr;

// What main prints before the message of a failed local run. The tests build whole expected
// outputs on it, so the space at its end counts.
constexpr const char* kFailure = "talveron-pilot 本地 Skill 调试失败: ";

// The code stays -1 when the program could not be started or waited for, which no test takes for
// an expected exit code.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Returns the bytes unchanged; a file that cannot be opened gives an empty string.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// This process's environment without the variables the command reads.
std::vector<std::string> CleanEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // A setting from the developer's shell would otherwise reach the pilot and change what the
    // tests find.
    if (text.starts_with("TALVERON_ROBOT_")) continue;
    env.emplace_back(text);
  }
  // A Python process that inherits this writes no .pyc files beside the sources it imports.
  env.emplace_back("PYTHONDONTWRITEBYTECODE=1");
  return env;
}

// Runs talveron-pilot with args, stdin fed from input, and waits for it.
Outcome RunPilot(const std::vector<std::string>& args, const std::string& input = "") {
  // Files stand in for pipes, so an input of more than 4 MiB and outputs of any size need no
  // thread to move them, and a full pipe cannot block the pilot while Wait runs.
  skills::TestFolder io;
  const fs::path in_path = io.path() / "stdin", out_path = io.path() / "stdout", err_path = io.path() / "stderr";
  std::ofstream(in_path, std::ios::binary) << input;
  const int in_fd = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ports::process::Command cmd;
  cmd.path = TALVERON_PILOT_BIN;
  cmd.args = args;
  cmd.env = CleanEnvironment();
  cmd.stdin_fd = in_fd;
  cmd.stdout_fd = out_fd;
  cmd.stderr_fd = err_fd;
  auto tree = ports::process::Start(cmd);
  ::close(in_fd);
  ::close(out_fd);
  ::close(err_fd);
  Outcome outcome;
  // ASSERT_ macros need a function that returns void, so the failure is recorded here and the
  // untouched outcome is returned below.
  EXPECT_TRUE(tree) << tree.error().Message();
  if (!tree) return outcome;
  auto exit = (*tree)->Wait(core::Context::Background());
  EXPECT_TRUE(exit) << exit.error().Message();
  if (exit) outcome.code = exit->code;
  outcome.out = ReadAll(out_path);
  outcome.err = ReadAll(err_path);
  return outcome;
}

// The JSON lines of text (each must parse).
std::vector<Json> Lines(const std::string& text) {
  std::vector<Json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // A line that does not parse fails the test but is left out of the result, so text that is not
    // JSON has to be cut off before the call.
    auto parsed = core::Parse(line);
    EXPECT_TRUE(parsed) << line;
    if (parsed) lines.push_back(*parsed);
  }
  return lines;
}

unsigned CurrentUmask() {
  // The mask can be read only by setting another one, so it is 0 for a moment and then put back.
  // It belongs to the whole process: a file made by another thread in between would get wider
  // rights.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// The tests compare the whole list, so a key too many fails them as much as a missing one. The
// order is that of the object's own iteration.
std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

std::vector<Json> EventsNamed(const std::vector<Json>& lines, std::string_view name) {
  std::vector<Json> found;
  for (const auto& line : lines) {
    // The empty defaults let lines without these keys, such as log lines, which have no "event",
    // pass by without an error.
    if (line.value("kind", "") == "event" && line.value("event", "") == name) found.push_back(line);
  }
  return found;
}

TEST(PilotProgram, UsageAndInputErrors) {
  const std::string usage =
      "用法: talveron-pilot skill run --profile <robot-deployment.yaml> --skill <name@version> --input <input.json>";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string message;
  };
  // The last three cases name a profile that does not exist, yet expect an error about the input:
  // the input is read before the profile. The longest one has 4194304 letters and 11 characters of
  // JSON around them, 4194315 bytes in all, just over 4 MiB.
  const std::vector<Case> cases = {
      {{"skill"}, "", usage},
      {{"skill", "list"}, "", usage},
      {{"skill", "run", "--skill", "a@1", "--input", "-"}, "{}", "--profile、--skill 和 --input 必填"},
      {{"skill", "run", "--profile", "p.yaml", "--skill", "a", "--input", "-"},
       "{}",
       "--skill 必须使用 name@version，例如 grasp-object@0.2.0"},
      {{"skill", "run", "--profile", "/nonexistent.yaml", "--skill", "a@1", "--input", "-"},
       "null",
       "读取 Skill 输入: 输入必须是 JSON object"},
      {{"skill", "run", "--profile", "/nonexistent.yaml", "--skill", "a@1", "--input", "-"},
       "[1]",
       "读取 Skill 输入: 解析 JSON 失败: 输入是 JSON array，不是 object"},
      {{"skill", "run", "--profile", "/nonexistent.yaml", "--skill", "a@1", "--input", "-"},
       R"({"pad": ")" + std::string(4 << 20, 'x') + R"("})",
       "读取 Skill 输入: 输入超过 4 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto outcome = RunPilot(c.args, c.input);
    EXPECT_EQ(outcome.code, 1);
    // The whole of standard error is compared, so a usage or input error may print nothing besides
    // its one message.
    EXPECT_EQ(outcome.err, kFailure + c.message + "\n");
    EXPECT_EQ(outcome.out, "");
  }

  // A help request prints the flag list and fails as the parser says.
  auto help = RunPilot({"skill", "run", "-h"});
  EXPECT_EQ(help.code, 1);
  EXPECT_THAT(help.err, HasSubstr("执行最长时间；超时后请求安全停止"));
  EXPECT_THAT(help.err, HasSubstr(std::string(kFailure) + "已显示帮助\n"));

  // A flag error prints the parser's complaint and the flag list.
  auto bad = RunPilot({"skill", "run", "--python-path", " ", "--skill", "a@1"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.err, HasSubstr("路径不能为空"));
  EXPECT_THAT(bad.err, HasSubstr("skill run"));
  EXPECT_THAT(bad.err, HasSubstr("python-path"));
}

// Gives each test a fake framework of its own, a catalog with pick 1.0.0 and a profile that names
// the framework. A test first sets the fake worker's answers with Script, then runs the pilot with
// Args, and afterwards reads the worker's log in the skill folder through Received.
class SkillRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before WriteProfile, which writes the endpoint of the running fake into the profile.
    auto fake = fake_ability_framework::FakeAbilityFramework::Start(pilot_testing::kArmFrameworkScript);
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
    skill_dir_ = folder_.path() / "catalog" / "pick";
    skills::WriteSkillFiles(skill_dir_, skills::ValidSkillFiles("pick", "1.0.0"));
    WriteProfile("");
  }

  // Replaces the whole profile. The text in pilot lands at the end of the "pilot:" section, so it
  // needs two spaces of indentation and a newline of its own.
  void WriteProfile(const std::string& pilot) {
    profile_ = folder_.path() / "robot.yaml";
    std::ofstream(profile_) << fmt::format(
        "api_version: 1\n"
        "robot:\n  id: r1\n  model: m1\n  backend: sim\n"
        "ability_framework:\n  endpoint: {}/\n"
        "abilities:\n  arm: {{}}\n"
        "pilot:\n  worker_timeout_seconds: 2\n{}",
        fake_->endpoint(), pilot);
  }

  // A failed ASSERT leaves only this helper; the test goes on after the call, already marked as
  // failed.
  void Script(std::string_view json) { ASSERT_TRUE(fake_skill_sdk::WriteScript(skill_dir_, json)); }

  // Tests append their own flags, so a second --skill or --input has to win over the one given
  // here, while a second --python-path adds a folder. Two tests also cut flags out by position, so
  // the order of this list matters to them.
  std::vector<std::string> Args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"skill",           "run",
                                     "--profile",       profile_.string(),
                                     "--skill",         "pick@1.0.0",
                                     "--input",         "-",
                                     "--skill-catalog", (folder_.path() / "catalog").string(),
                                     "--python",        fake_skill_sdk::Python(),
                                     "--python-path",   fake_skill_sdk::SourceDirectory()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  std::vector<Json> Received(std::string_view method) const {
    std::vector<Json> found;
    for (const auto& m : fake_skill_sdk::Received(skill_dir_)) {
      // Answers carry no method and are passed over; a test that looks for one goes through the
      // whole log.
      if (m.value("method", "") == method) found.push_back(m);
    }
    return found;
  }

  skills::TestFolder folder_;
  fs::path skill_dir_;
  fs::path profile_;
  std::unique_ptr<fake_ability_framework::FakeAbilityFramework> fake_;
};

TEST_F(SkillRunTest, TheHappyPathWritesEventsAndTheResult) {
  // The script makes the skill report an event and ask an agent for a decision before it
  // completes. The angle brackets are there for the check of how the output escapes them.
  Script(R"({"stderr": ["warming <up>"], "calls": {"skill.run": {"steps": [
      {"request": {"method": "event.report", "params": {"event": "stage.running", "stage": "<reach>"}}},
      {"request": {"method": "agent.request", "params": {"key": "grip", "reason": "which side?",
                   "context": {"stage": "approach", "decision_revision": 2}}}}],
    "result": {"status": "completed", "result": {"picked": true}}}}})");
  const std::string extra_path = (folder_.path() / "extra").string();
  // A limit of 0 must not end the run at once: the skill is expected to complete.
  auto outcome = RunPilot(Args({"--timeout", "0", "--python-path", extra_path}), R"({"target": "cup"})");
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  // Both import folders, in their order, first on the worker's path.
  auto starts = fake_skill_sdk::LogEvents(skill_dir_, "start");
  ASSERT_EQ(starts.size(), 1U);
  EXPECT_TRUE(starts[0]["env"]["PYTHONPATH"].get<std::string>().starts_with(fake_skill_sdk::SourceDirectory() + ":" +
                                                                            extra_path + ":"))
      << starts[0]["env"]["PYTHONPATH"];
  EXPECT_EQ(Received("skill.run")[0]["params"]["input"], (Json{{"target", "cup"}}));

  auto result = core::Parse(outcome.out);
  ASSERT_TRUE(result) << outcome.out;
  // The key set is fixed: "error" and "stop_outcome" are present even when the skill completed and
  // was never stopped.
  EXPECT_EQ(Keys(*result),
            (std::vector<std::string>{"created_at", "error", "execution_id", "result", "robot_id", "skill_name",
                                      "skill_version", "status", "stop_outcome", "updated_at"}));
  EXPECT_EQ((*result)["status"], "completed");
  EXPECT_EQ((*result)["result"], (Json{{"picked", true}}));
  EXPECT_EQ((*result)["robot_id"], "r1");
  // Looks at the raw text, because parsing would hide the layout: one key per line, indented by
  // two spaces.
  EXPECT_THAT(outcome.out, HasSubstr("\n  \"status\": \"completed\",\n"));
  EXPECT_EQ(outcome.out.back(), '\n');

  auto lines = Lines(outcome.err);
  ASSERT_FALSE(lines.empty());
  // Standard error holds nothing but JSON lines here, and each has one of two fixed key sets:
  // "status" and "event" belong to events, "level" and "message" to log lines.
  for (const auto& line : lines) {
    if (line["kind"] == "event") {
      EXPECT_EQ(Keys(line),
                (std::vector<std::string>{"event", "execution_id", "fields", "kind", "skill", "status", "time"}));
    } else {
      EXPECT_EQ(Keys(line),
                (std::vector<std::string>{"execution_id", "fields", "kind", "level", "message", "skill", "time"}));
    }
  }
  // Searched in the raw text as well: once parsed, an escaped bracket and a plain one are the same
  // string. The worker's "warming <up>" below is compared after parsing and so has its brackets
  // back.
  EXPECT_THAT(outcome.err, HasSubstr(R"("stage":"\u003creach\u003e")"));
  EXPECT_EQ(EventsNamed(lines, "skill.started").size(), 1U);
  ASSERT_EQ(EventsNamed(lines, "execution.terminal").size(), 1U);
  EXPECT_EQ(EventsNamed(lines, "execution.terminal")[0]["status"], "completed");
  // No artifact service in a local run.
  auto summary = EventsNamed(lines, "artifact.summary.failed");
  ASSERT_EQ(summary.size(), 1U);
  EXPECT_EQ(summary[0]["fields"], (Json{{"error", "artifact workspace is unavailable"}}));
  // The worker's standard error, as warn log lines.
  bool stderr_logged = false;
  for (const auto& line : lines) {
    if (line["kind"] == "log" && line["message"] == "Robot Skill Worker stderr" &&
        line["fields"]["line"] == "warming <up>") {
      EXPECT_EQ(line["level"], "warn");
      EXPECT_EQ(line["skill"], "pick");
      stderr_logged = true;
    }
  }
  EXPECT_TRUE(stderr_logged);

  // The decision cannot be answered here: an event line, then the local
  // message for the skill.
  auto asked = EventsNamed(lines, "agent.requested");
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0]["status"], "waiting_agent");
  EXPECT_EQ(asked[0]["fields"]["decision_key"], "grip");
  EXPECT_EQ(asked[0]["fields"]["stage"], "approach");
  bool refused = false;
  // The refusal is an answer with an "error" and no method, so Received(method) would not find it.
  // Its text is made of the skill's name, the stage from the request's context, the decision key
  // and the reason.
  for (const auto& m : fake_skill_sdk::Received(skill_dir_)) {
    if (m.contains("error") &&
        m["error"]["message"] == "本地 Skill 调试不装配 Agent；pick/approach 请求决策 grip: which side?") {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
}

TEST_F(SkillRunTest, ATimeLimitStopsTheSkillSafely) {
  // skill.run is never answered, so only the time limit can end the run; skill.stop is answered,
  // which confirms the stop.
  Script(R"({"calls": {"skill.run": {"no_answer": true}, "skill.stop": {"result": {"safe": true}}}})");
  auto outcome = RunPilot(Args({"--timeout", "1s"}), "{}");
  EXPECT_EQ(outcome.code, 1);
  EXPECT_THAT(outcome.err, HasSubstr(std::string(kFailure) + "context deadline exceeded\n"));
  auto stops = Received("skill.stop");
  ASSERT_EQ(stops.size(), 1U);
  EXPECT_EQ(stops[0]["params"]["request"]["source"], "local_debug");
  EXPECT_EQ(stops[0]["params"]["request"]["reason"], "context deadline exceeded");
  EXPECT_EQ(stops[0]["params"]["request"]["mode"], "safe");
  auto result = core::Parse(outcome.out);
  ASSERT_TRUE(result) << outcome.out;
  // The run fails with code 1, yet the result is still written, and a confirmed stop makes its
  // status "stopped".
  EXPECT_EQ((*result)["status"], "stopped");
  EXPECT_EQ((*result)["stop_outcome"], (Json{{"safe", true}}));
  // The last line of standard error is the failure message, not JSON. Cutting at the last kFailure
  // leaves only lines that parse.
  auto finalized = EventsNamed(Lines(outcome.err.substr(0, outcome.err.rfind(kFailure))), "skill.stop.finalized");
  ASSERT_EQ(finalized.size(), 1U);
  EXPECT_EQ(finalized[0]["fields"]["error_code"], "");
}

TEST_F(SkillRunTest, AnUnconfirmedStopIsInterrupted) {
  // The worker never answers its stop; the deployment's 2 s budget ends it.
  Script(R"({"calls": {"skill.run": {"no_answer": true}, "skill.stop": {"no_answer": true}}})");
  // An empty --events keeps the event lines off standard error, so the two error lines below can
  // be compared as its whole content.
  auto outcome = RunPilot(Args({"--timeout", "500ms", "--events", ""}), "{}");
  EXPECT_EQ(outcome.code, 1);
  // Both the wait's error and the stop's, one per line.
  EXPECT_EQ(outcome.err,
            std::string(kFailure) + "context deadline exceeded\n安全停止失败: context deadline exceeded\n");
  auto result = core::Parse(outcome.out);
  ASSERT_TRUE(result) << outcome.out;
  // Unlike the test above, nothing confirms that the skill stopped, so the status is "interrupted"
  // and the error carries a code for it.
  EXPECT_EQ((*result)["status"], "interrupted");
  EXPECT_EQ((*result)["error"], (Json{{"code", "WORKER_STOP_UNCONFIRMED"}, {"message", "context deadline exceeded"}}));
}

TEST_F(SkillRunTest, AnInterruptStopsTheSkillSafely) {
  Script(R"({"calls": {"skill.run": {"no_answer": true}, "skill.stop": {"result": {"safe": true}}}})");
  const fs::path result_path = folder_.path() / "result.json";
  // Started by hand because RunPilot returns only after the end, which would leave no moment to
  // send the signal.
  ports::process::Command cmd;
  cmd.path = TALVERON_PILOT_BIN;
  // The second --input replaces the "-" from Args, since nothing is fed to standard input here.
  // The result goes to a file because the output is not captured either.
  cmd.args =
      Args({"--input", (folder_.path() / "input.json").string(), "--result", result_path.string(), "--events", ""});
  std::ofstream(folder_.path() / "input.json") << "{}";
  cmd.env = CleanEnvironment();
  auto tree = ports::process::Start(cmd);
  ASSERT_TRUE(tree) << tree.error().Message();
  // Once the skill runs, Ctrl-C.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The signal has to arrive while the skill runs, and the worker's log is what tells. The
  // deadline keeps a worker that never starts from hanging the test; the ASSERT below then reports
  // it.
  while (Received("skill.run").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(Received("skill.run").empty());
  // A positive pid reaches the pilot alone, not the worker, so the stop request that is checked
  // below must come from the pilot.
  ASSERT_EQ(::kill((*tree)->Pid(), SIGINT), 0);
  auto exit = (*tree)->Wait(core::Context::Background());
  ASSERT_TRUE(exit) << exit.error().Message();
  EXPECT_EQ(exit->code, 1);
  auto stops = Received("skill.stop");
  ASSERT_EQ(stops.size(), 1U);
  // An interrupt cancels the run, which gives another reason than the passed deadline of the time
  // limit test.
  EXPECT_EQ(stops[0]["params"]["request"]["reason"], "context canceled");
  auto result = core::Parse(ReadAll(result_path));
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["status"], "stopped");
}

TEST_F(SkillRunTest, AFailedSkillWritesItsResultAndFails) {
  Script(
      R"({"calls": {"skill.run": {"result": {"status": "failed", "error": {"code": "GRIP_LOST", "message": "lost"}}}}})");
  // Neither "out" nor "deep" exists yet; the pilot has to create the folders for both files.
  const fs::path result_path = folder_.path() / "out" / "deep" / "result.json";
  const fs::path events_path = folder_.path() / "out" / "events.jsonl";
  auto outcome = RunPilot(
      Args({"--result", result_path.string(), "--events", events_path.string(), "--execution-id", " ex-7"}), "{}");
  EXPECT_EQ(outcome.code, 1);
  // Result and events both go to files, so standard output stays empty and standard error holds
  // the failure alone.
  EXPECT_EQ(outcome.err, std::string(kFailure) + "Skill 终态为 failed\n");
  EXPECT_EQ(outcome.out, "");
  auto result = core::Parse(ReadAll(result_path));
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["status"], "failed");
  EXPECT_EQ((*result)["execution_id"], " ex-7");
  EXPECT_EQ((*result)["error"], (Json{{"code", "GRIP_LOST"}, {"message", "lost"}}));
  struct stat info{};
  ASSERT_EQ(::stat(result_path.c_str(), &info), 0);
  // The expected rights depend on the umask of whoever runs the test: 0640 stays 0640 under 022
  // and becomes 0600 under 077. The folder's 0750 below becomes 0700 under 077 in the same way.
  EXPECT_EQ(info.st_mode & 0777, 0640U & ~CurrentUmask());
  ASSERT_EQ(::stat(result_path.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0750U & ~CurrentUmask());
  auto events = Lines(ReadAll(events_path));
  EXPECT_EQ(EventsNamed(events, "execution.terminal").size(), 1U);
}

TEST_F(SkillRunTest, ProblemsBeforeTheStart) {
  struct Case {
    std::vector<std::string> extra;
    std::string message;  // a prefix of the failure
  };
  // An endpoint of nothing but slashes counts as missing. The catalog holds only version 1.0.0, so
  // 9.9.9 is not there. Two messages end in a colon because what follows depends on the cause,
  // which is why only the start is compared.
  const std::vector<Case> cases = {
      {{"--ability-framework", "///"}, "RobotDeployment 缺少 ability_framework.endpoint"},
      {{"--ability-framework", "http://127.0.0.1:1"}, "刷新 AbilityFramework 目录: "},
      {{"--skill-catalog", (folder_.path() / "none").string()}, "读取 Robot Skill Catalog: "},
      {{"--skill", "pick@9.9.9"}, "robot skill package is invalid: skill pick version 9.9.9 is unavailable"},
  };
  Script("{}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto outcome = RunPilot(Args(c.extra), "{}");
    EXPECT_EQ(outcome.code, 1);
    EXPECT_TRUE(outcome.err.starts_with(kFailure + c.message)) << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
  // The deployment's skill storage holds the catalog in "active".
  WriteProfile("  robot_skill_directory: " + (folder_.path() / "storage").string() + "\n");
  std::vector<std::string> from_storage = Args();
  // Args has 14 entries, with the flag at index 8 and its value at 9; a change to that list has to
  // be followed here.
  from_storage.erase(from_storage.begin() + 8, from_storage.begin() + 10);  // no --skill-catalog
  auto outcome = RunPilot(from_storage, "{}");
  EXPECT_TRUE(outcome.err.starts_with(kFailure + std::string("读取 Robot Skill Catalog: "))) << outcome.err;
  // The message must name the "active" folder below the configured storage, which shows where the
  // catalog was looked for.
  EXPECT_THAT(outcome.err, HasSubstr((folder_.path() / "storage" / "active").string()));
  WriteProfile("");

  // Without a catalog flag the deployment must name the skill storage.
  std::vector<std::string> args = Args();
  // Dropping the last 6 of the 14 entries leaves everything up to "--input" and its "-".
  args.resize(args.size() - 6);  // no --skill-catalog, --python, --python-path
  outcome = RunPilot(args, "{}");
  EXPECT_EQ(outcome.err,
            std::string(kFailure) + "RobotDeployment 未配置 pilot.robot_skill_directory；开发态请传 --skill-catalog\n");
  // Covers all the runs above, since the fake and the skill folder are shared by them: each
  // problem is found before the fake framework gets a request or a worker starts, the unavailable
  // version included.
  EXPECT_TRUE(fake_->Requests()->empty());
  EXPECT_TRUE(fake_skill_sdk::LogEvents(skill_dir_, "start").empty());
}

}  // namespace
}  // namespace talveron
