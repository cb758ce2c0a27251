// talveron-pilot against the real talveron-server: enrolled through the
// public claim route, it connects with its credential, registers and
// heartbeats until the server shows it online, and stops cleanly; the
// credential never shows in its argument list or its log.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pilot/skills/skills_testing.h"
#include "internal/ports/process/process.h"
#include "internal/ports/stop/stop.h"
#include "pkg/core/json.h"
#include "testing/serverproc/test_server_testing.h"

extern char** environ;

namespace talveron::pilot_server_e2e_test {
namespace {

namespace fs = std::filesystem;
using core::Json;
using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PilotWithServer, EnrolsRegistersAndStopsCleanly) {
  auto started = serverproc::TestServer::Start();
  ASSERT_TRUE(started) << started.error().Message();
  auto& server = **started;
  auto claim = server.EnrollPilot("pilot-e2e");
  ASSERT_TRUE(claim) << claim.error().Message();
  ASSERT_FALSE(claim->credential.empty());

  skills::TestFolder folder;
  const fs::path profile = folder.path() / "robot.yaml";
  std::ofstream(profile) << "api_version: 1\n"
                            "robot:\n  id: robot-e2e\n  model: arm-7\n  backend: sim\n"
                            "ability_framework:\n  endpoint: http://127.0.0.1:1\n"
                            "pilot:\n  heartbeat_interval_seconds: 1\n  worker_timeout_seconds: 2\n";
  const fs::path out = folder.path() / "stdout", err = folder.path() / "stderr";
  const fs::path report = folder.path() / "stop-result.json";
  const int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ports::process::Command cmd;
  cmd.path = TALVERON_PILOT_BIN;
  cmd.args = {"--profile", profile.string(), "--server-ws", server.ws_url() + "/ws/pilot", "--server-http",
              server.base_url(), "--access-token", claim->credential, "--pilot-id", "pilot-e2e", "--data-dir",
              (folder.path() / "data").string(), "--skill-sdk-source", (folder.path() / "sdk").string()};
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("TALVERON_")) env.emplace_back(*entry);
  }
  env.push_back("TALVERON_PILOT_STOP_REPORT=" + report.string());
  cmd.env = env;
  cmd.stdin_fd = in_fd;
  cmd.stdout_fd = out_fd;
  cmd.stderr_fd = err_fd;
  auto tree = ports::process::Start(cmd);
  ::close(in_fd);
  ::close(out_fd);
  ::close(err_fd);
  ASSERT_TRUE(tree) << tree.error().Message();

  auto token = server.Login();
  ASSERT_TRUE(token) << token.error().Message();
  // The server shows the robot once the pilot's register and heartbeat
  // went through; each read is an answer of the server, bounded overall.
  Json device;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    auto answer = server.Request("GET", "/api/v1/devices/robot-e2e", "", *token);
    ASSERT_TRUE(answer) << answer.error().Message();
    if (answer->status == 200) {
      device = Json::parse(answer->body)["device"];
      if (device["pilot"]["status"] == "online") break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(device["pilot"]["status"], "online") << ReadAll(out) << ReadAll(err) << server.Log();
  EXPECT_EQ(device["pilot"]["instance_id"], "pilot-e2e");
  EXPECT_EQ(device["status"], "idle");
  EXPECT_EQ(device["model"], "arm-7");
  EXPECT_EQ(device["ability_framework"]["status"], "offline");

  const std::string cmdline = ReadAll(fs::path("/proc") / std::to_string((*tree)->Pid()) / "cmdline");
  EXPECT_THAT(cmdline, Not(HasSubstr(claim->credential)));

  auto identity = ports::stop::Identity((*tree)->Pid());
  ASSERT_TRUE(identity) << identity.error().Message();
  ASSERT_TRUE(ports::stop::Request((*tree)->Pid(), *identity));
  auto exit = (*tree)->Wait(core::Context::Background());
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0) << ReadAll(err);
  EXPECT_EQ(Json::parse(ReadAll(report))["safe"], true);
  EXPECT_THAT(ReadAll(out) + ReadAll(err), Not(HasSubstr(claim->credential)));
}

}  // namespace
}  // namespace talveron::pilot_server_e2e_test
