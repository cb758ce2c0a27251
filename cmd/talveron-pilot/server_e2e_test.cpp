// talveron-pilot against the real talveron-server: enrolled through the
// public claim route, it connects with its credential and registers; the
// server has it install and enable a published skill (its environment made
// by the fake uv, its worker the fake skill SDK, its abilities served by the
// fake ability framework), and an execution started through the API ends
// "completed" on the server. The credential never shows in the pilot's
// argument list or its log, and the pilot stops cleanly.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "internal/ports/stop/stop.h"
#include "pkg/core/json.h"
#include "testing/fake-ability-framework/fake_ability_framework_testing.h"
#include "testing/fake-skill-sdk/fake_skill_sdk_testing.h"
#include "testing/serverproc/test_server_testing.h"

extern char** environ;

namespace talveron::pilot_server_e2e_test {
namespace {

namespace fs = std::filesystem;
namespace skills = pilot::skills;
using core::Json;
using ::testing::HasSubstr;
using ::testing::Not;

// The fake worker's script, shipped in the package: the run reports a stage
// and a log line, then completes.
constexpr const char* kWorkerScript = R"({"calls": {"skill.run": {"steps": [
    {"request": {"method": "event.report", "params": {"event": "stage.running", "stage": "reach"}}},
    {"notify": {"method": "log", "params": {"level": "info", "message": "reaching for the cup"}}}],
  "result": {"status": "completed", "result": {"picked": true}}}}})";

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class PilotWithServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = fake_ability_framework::FakeAbilityFramework::Start(pilot_testing::kArmFrameworkScript);
    ASSERT_TRUE(fake) << fake.error().Message();
    framework_ = std::move(*fake);
    auto started = serverproc::TestServer::Start();
    ASSERT_TRUE(started) << started.error().Message();
    server_ = std::move(*started);
    auto token = server_->Login();
    ASSERT_TRUE(token) << token.error().Message();
    token_ = *token;
  }
  void TearDown() override {
    if (tree_ && !stopped_) {
      // A failed test still ends the pilot before the server goes.
      if (auto identity = ports::stop::Identity(tree_->Pid())) (void)ports::stop::Request(tree_->Pid(), *identity);
      (void)tree_->Wait(core::Context::Background());
    }
  }

  // Starts the pilot with the credential on its command line, as an
  // operator may.
  void StartPilot(const std::string& credential) {
    std::ofstream(profile()) << fmt::format(
        "api_version: 1\n"
        "robot:\n  id: robot-e2e\n  model: arm-7\n  backend: sim\n"
        "ability_framework:\n  endpoint: {}\n"
        "abilities:\n  arm: {{}}\n"
        "pilot:\n  heartbeat_interval_seconds: 1\n  worker_timeout_seconds: 5\n",
        framework_->endpoint());
    const int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out_fd = ::open(out().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = ::open(err().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ports::process::Command cmd;
    cmd.path = TALVERON_PILOT_BIN;
    cmd.args = {"--profile",          profile().string(),
                "--server-ws",        server_->ws_url() + "/ws/pilot",
                "--server-http",      server_->base_url(),
                "--access-token",     credential,
                "--pilot-id",         "pilot-e2e",
                "--data-dir",         data_dir().string(),
                "--skill-sdk-source", fake_skill_sdk::SourceDirectory()};
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (!std::string_view(*entry).starts_with("TALVERON_")) env.emplace_back(*entry);
    }
    env.push_back("TALVERON_PILOT_STOP_REPORT=" + report().string());
    env.push_back(std::string("TALVERON_SKILL_UV=") + FAKE_UV_BIN);
    env.push_back("PYTHONDONTWRITEBYTECODE=1");
    cmd.env = env;
    cmd.stdin_fd = in_fd;
    cmd.stdout_fd = out_fd;
    cmd.stderr_fd = err_fd;
    auto tree = ports::process::Start(cmd);
    ::close(in_fd);
    ::close(out_fd);
    ::close(err_fd);
    ASSERT_TRUE(tree) << tree.error().Message();
    tree_ = *tree;
  }

  // Stops the pilot through its stop event; its exit status.
  int StopPilot() {
    auto identity = ports::stop::Identity(tree_->Pid());
    EXPECT_TRUE(identity) << identity.error().Message();
    if (!identity) return -1;
    EXPECT_TRUE(ports::stop::Request(tree_->Pid(), *identity));
    auto exit = tree_->Wait(core::Context::Background());
    stopped_ = true;
    EXPECT_TRUE(exit);
    return exit ? exit->code : -1;
  }

  // The answer of an API call with the administrator's token, as JSON.
  Json Call(std::string_view method, const std::string& target, std::string_view body, int want) {
    auto answer = server_->Request(method, target, body, token_);
    EXPECT_TRUE(answer) << answer.error().Message();
    if (!answer) return Json();
    EXPECT_EQ(answer->status, want) << method << " " << target << ": " << answer->body;
    auto parsed = core::Parse(answer->body);
    return parsed ? *parsed : Json();
  }

  // Reads target until done holds for its answer (each read is an answer
  // of the server; the whole wait is bounded); the last answer.
  Json AwaitAnswer(const std::string& target, const std::function<bool(const Json&)>& done) {
    Json last;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto answer = server_->Request("GET", target, "", token_);
      if (!answer) {
        ADD_FAILURE() << answer.error().Message();
        return last;
      }
      if (answer->status == 200) {
        last = Json::parse(answer->body);
        if (done(last)) return last;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << target << " never reached the awaited state: " << last.dump() << "\n"
                  << ReadAll(out()) << ReadAll(err());
    return last;
  }

  fs::path profile() const { return folder_.path() / "robot.yaml"; }
  fs::path data_dir() const { return folder_.path() / "data"; }
  fs::path out() const { return folder_.path() / "stdout"; }
  fs::path err() const { return folder_.path() / "stderr"; }
  fs::path report() const { return folder_.path() / "run" / "stop-result.json"; }

  skills::TestFolder folder_;
  std::unique_ptr<fake_ability_framework::FakeAbilityFramework> framework_;
  std::unique_ptr<serverproc::TestServer> server_;
  std::string token_;
  std::shared_ptr<ports::process::Tree> tree_;
  bool stopped_ = false;
};

TEST_F(PilotWithServer, InstallsAPublishedSkillAndCompletesAnExecution) {
  auto claim = server_->EnrollPilot("pilot-e2e");
  ASSERT_TRUE(claim) << claim.error().Message();
  ASSERT_FALSE(claim->credential.empty());

  skills::SkillFiles files = skills::ValidSkillFiles("pick", "1.0.0");
  files["fake_worker.json"] = kWorkerScript;
  Call("POST", "/api/v1/robot-skills", skills::SkillPackageZip(files), 201);

  StartPilot(claim->credential);
  ASSERT_FALSE(HasFatalFailure());
  Json device = AwaitAnswer("/api/v1/devices/robot-e2e", [](const Json& a) {
    return a["device"]["pilot"]["status"] == "online" && a["device"]["ability_framework"]["status"] == "ready";
  })["device"];
  ASSERT_EQ(device["pilot"]["status"], "online");
  EXPECT_EQ(device["pilot"]["instance_id"], "pilot-e2e");
  EXPECT_EQ(device["status"], "idle");
  EXPECT_EQ(device["model"], "arm-7");
  EXPECT_EQ(device["ability_framework"]["status"], "ready");

  // The server has the pilot install and enable the skill.
  Call("POST", "/api/v1/devices/robot-e2e/skills/pick/1.0.0/install", "{}", 202);
  device = AwaitAnswer("/api/v1/devices/robot-e2e", [](const Json& a) {
    for (const auto& skill : a["device"]["installed_skills"]) {
      if (skill["name"] == "pick" && skill["version"] == "1.0.0" && skill["enabled"] == true &&
          skill["status"] == "installed") {
        return true;
      }
    }
    return false;
  })["device"];
  ASSERT_FALSE(HasFailure()) << server_->Log();
  EXPECT_TRUE(fs::exists(data_dir() / "skills" / "active" / "pick.skill-ref"));

  const Json project = Call("POST", "/api/v1/projects", R"({"name":"pilot e2e"})", 201)["project"];
  ASSERT_TRUE(project["id"].is_string()) << project.dump();
  const Json started =
      Call("POST", "/api/v1/projects/" + project["id"].get<std::string>() + "/robots/robot-e2e/skill-executions",
           R"({"skill_name":"pick","skill_version":"1.0.0","request_key":"e2e-1",
                                "input":{"target":"cup"}})",
           202);
  ASSERT_TRUE(started["execution"]["id"].is_string()) << started.dump() << ReadAll(out());
  const std::string execution_id = started["execution"]["id"];
  const Json finished = AwaitAnswer("/api/v1/robot-executions/" + execution_id, [](const Json& a) {
    const Json& status = a["execution"]["status"];
    return status == "completed" || status == "failed" || status == "stopped" || status == "interrupted";
  });
  EXPECT_EQ(finished["execution"]["status"], "completed") << finished.dump() << ReadAll(out());

  // The worker ran in the environment the fake uv made, with the input the
  // server gave.
  const fs::path installed = data_dir() / "skills" / "packages" / "pick" / "1.0.0";
  bool ran = false;
  for (const auto& message : fake_skill_sdk::Received(installed)) {
    if (message.value("method", "") == "skill.run") {
      EXPECT_EQ(message["params"]["input"], (Json{{"target", "cup"}}));
      ran = true;
    }
  }
  EXPECT_TRUE(ran) << installed;

  const std::string cmdline = ReadAll(fs::path("/proc") / std::to_string(tree_->Pid()) / "cmdline");
  EXPECT_THAT(cmdline, HasSubstr("--access-token"));
  EXPECT_THAT(cmdline, Not(HasSubstr(claim->credential)));

  EXPECT_EQ(StopPilot(), 0) << ReadAll(err());
  const Json stop_report = Json::parse(ReadAll(report()));
  EXPECT_EQ(stop_report["safe"], true);
  EXPECT_FALSE(stop_report.contains("execution_id"));
  const std::string log = ReadAll(out()) + ReadAll(err());
  EXPECT_THAT(log, HasSubstr("talveron-pilot 已启动"));
  EXPECT_THAT(log, Not(HasSubstr(claim->credential)));
}

}  // namespace
}  // namespace talveron::pilot_server_e2e_test
