/*
 * Starts a server process inside its own sandbox and wraps the HTTP helpers so that they go to
 * that server. Start builds the object step by step: sandbox, configuration file, process,
 * readiness, then the administrator password. The calls after it rely on all of these, since they
 * take the address from the process and Login uses the stored password. Errors from each step are
 * handed back to the caller as a failed result.
 */
#include "testing/serverproc/test_server_testing.h"

#include <utility>

namespace talveron::serverproc {

namespace fs = std::filesystem;

core::Result<std::unique_ptr<TestServer>> TestServer::Start(TestServerOptions options) {
  // The constructor is private, so std::make_unique cannot be used. From here each early return
  // destroys s, which tears down whatever has been set so far.
  std::unique_ptr<TestServer> s(new TestServer());
  auto sandbox = Sandbox::Create();
  if (!sandbox) return core::Fail(sandbox.error());
  s->sandbox_ = std::move(*sandbox);
  s->sqlite_path_ = options.sqlite_path;

  // The path is written as a YAML double-quoted text.
  std::string quoted;
  for (char c : options.sqlite_path) {
    // A backslash goes before each quote or backslash, so a"b\c is written as a\"b\\c. Other
    // characters, line breaks included, pass unchanged.
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  const std::string config = "store:\n  sqlite_path: \"" + quoted + "\"\n" + options.config_extra;
  if (auto written = s->sandbox_->Write(s->config_path(), config); !written) return core::Fail(written.error());

  ProcessOptions process{.args = {"-c", s->config_path().string()}, .env = {}, .tag = "", .announce = options.announce};
  if (!options.admin_password.empty()) process.env.push_back("TALVERON_ADMIN_PASSWORD=" + options.admin_password);
  if (!options.mock_script.empty()) process.env.push_back("TALVERON_MOCK_SCRIPT=" + options.mock_script);
  process.env.insert(process.env.end(), options.env.begin(), options.env.end());
  auto started = ServerProcess::Start(*s->sandbox_, std::move(process));
  if (!started) return core::Fail(started.error());
  s->process_ = std::move(*started);
  if (auto ready = s->process_->WaitReady(options.ready_limit); !ready) return core::Fail(ready.error());

  s->admin_password_ = options.admin_password;
  // Must follow WaitReady, because the server itself writes this file. With the default
  // sqlite_path it is data/initial-admin-password.txt under the working folder.
  if (s->admin_password_.empty()) {
    // Seeded on the first start: eight characters and a newline, beside
    // the database.
    const fs::path file = s->database_path().parent_path() / "initial-admin-password.txt";
    std::string text = ReadFile(file);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return core::Fail("no generated administrator password in " + file.string());
    s->admin_password_ = std::move(text);
  }
  return s;
}

TestServer::~TestServer() {
  process_.reset();  // stops the server before its folder goes
  sandbox_.reset();
}

core::Result<std::string> TestServer::Login() const {
  return serverproc::Login(http_addr(), kAdminUser, admin_password_);
}

core::Result<Answer> TestServer::Request(std::string_view method, std::string_view target, std::string_view body,
                                         std::string_view token) const {
  return serverproc::Request(http_addr(), method, target, body, token);
}

core::Result<Enrollment> TestServer::CreateEnrollment() const {
  // Logs in anew on each call, so no token is kept between calls.
  auto token = Login();
  if (!token) return core::Fail(token.error());
  return serverproc::CreateEnrollment(http_addr(), *token);
}

core::Result<PilotClaim> TestServer::ClaimEnrollment(std::string_view join_code, std::string_view pilot_id) const {
  return serverproc::ClaimEnrollment(http_addr(), join_code, pilot_id);
}

core::Result<PilotClaim> TestServer::EnrollPilot(std::string_view pilot_id) const {
  auto enrollment = CreateEnrollment();
  if (!enrollment) return core::Fail(enrollment.error());
  return ClaimEnrollment(enrollment->code, pilot_id);
}

}  // namespace talveron::serverproc
