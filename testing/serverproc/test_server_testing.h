// A ready talveron-server for the end-to-end tests of the programs: a
// sandbox of its own (temporary HOME, working folder, SQLite database), the
// listeners on a free port pair, the built-in mock model, a known
// administrator password, and the calls the programs' tests start from
// (login, an enrollment code and its claim).
//
//   auto server = serverproc::TestServer::Start();
//   ASSERT_TRUE(server) << server.error().Message();
//   auto pilot = (*server)->EnrollPilot("pilot-1");  // credential for /ws/pilot
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "testing/serverproc/api_client_testing.h"
#include "testing/serverproc/sandbox_testing.h"
#include "testing/serverproc/server_process_testing.h"

namespace talveron::serverproc {

inline constexpr std::string_view kAdminUser = "admin";
inline constexpr std::string_view kTestAdminPassword = "talveron-test-admin";

struct TestServerOptions {
  // Seeded as the administrator's password (TALVERON_ADMIN_PASSWORD). When
  // empty the server makes one up and writes it beside the database, where
  // Start reads it from.
  std::string admin_password = std::string(kTestAdminPassword);
  // The database, relative to the working folder.
  std::string sqlite_path = "data/talveron.db";
  // More of the configuration file after its store section (YAML).
  std::string config_extra;
  // The mock model's script (TALVERON_MOCK_SCRIPT); empty: its default
  // answer. The configuration's default model endpoint is the mock model.
  std::string mock_script;
  // More "NAME=value" entries of the server's environment.
  std::vector<std::string> env;
  std::chrono::milliseconds ready_limit = std::chrono::seconds(60);
  // Whether the server announces itself over DNS-SD (ProcessOptions).
  bool announce = false;
};

class TestServer {
 public:
  // Makes the sandbox, writes work/talveron-server.yaml, starts the server
  // with -c on it and waits until it is ready.
  static core::Result<std::unique_ptr<TestServer>> Start(TestServerOptions options = {});
  // Stops the server (SIGTERM, bounded), then removes the sandbox.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  ServerProcess& process() { return *process_; }
  const Sandbox& sandbox() const { return *sandbox_; }
  const std::string& http_addr() const { return process_->http_addr(); }
  const std::string& ws_addr() const { return process_->ws_addr(); }
  std::string base_url() const { return process_->base_url(); }  // "http://127.0.0.1:P"
  std::string ws_url() const { return process_->ws_url(); }      // "ws://127.0.0.1:P+1"
  const std::string& admin_password() const { return admin_password_; }
  std::filesystem::path database_path() const { return sandbox_->work() / sqlite_path_; }
  std::filesystem::path config_path() const { return sandbox_->work() / "talveron-server.yaml"; }
  // The JSON log lines written so far.
  std::string Log() const { return process_->Stdout(); }

  // A fresh token of the administrator.
  core::Result<std::string> Login() const;
  core::Result<Answer> Request(std::string_view method, std::string_view target, std::string_view body = "",
                               std::string_view token = "") const;
  // A new enrollment (join code) made by the administrator.
  core::Result<Enrollment> CreateEnrollment() const;
  core::Result<PilotClaim> ClaimEnrollment(std::string_view join_code, std::string_view pilot_id) const;
  // Login, a new enrollment and its claim for pilot_id: the pilot's
  // credential.
  core::Result<PilotClaim> EnrollPilot(std::string_view pilot_id) const;

  // Sends sig and waits up to limit; the exit status, -1 when it had to be
  // killed.
  int Stop(int sig = SIGTERM, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return process_->Stop(sig, limit);
  }

 private:
  TestServer() = default;

  std::unique_ptr<Sandbox> sandbox_;
  std::unique_ptr<ServerProcess> process_;  // stopped before the sandbox goes
  std::string admin_password_;
  std::string sqlite_path_;
};

}  // namespace talveron::serverproc
