// The pilot's server link against the real talveron-server (started on free
// ports in a sandbox, the pilot enrolled through the claim route). Prints
// three figures:
//   - idle_rss_mib: resident memory of talveron-pilot registered with
//     nothing running (aim: at most 40 MiB);
//   - skill_log_per_second: "skill.log" events of 1 KiB written through the
//     link to the server, each write waited for (aim: at least 5,000/s);
//   - reregister_ms: from a restarted server (same ports, same database)
//     answering to the link's next register (aim: at most 1.5 s).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/pilot/link/remote_client.h"
#include "internal/pilot/store/memory_stores.h"
#include "internal/ports/process/process.h"
#include "internal/ports/stop/stop.h"
#include "pkg/core/clock.h"
#include "pkg/core/json.h"
#include "pkg/httpstream/global_init.h"
#include "testing/serverproc/ports_testing.h"
#include "testing/serverproc/server_process_testing.h"
#include "testing/serverproc/test_server_testing.h"

// Runs three measurements in sequence against one server, which main starts in a sandbox. The idle
// figure comes from a separate pilot process, polled over HTTP until the server reports it online;
// that process is finished with before the other two figures begin. Those two share one
// RemoteClient running on its own thread in this process: it first sends the timed events, then
// stays alive while the server is stopped and started again, so the last figure times the same
// client coming back. Setup errors and timeouts end the run with exit code 1, while a figure that
// misses its aim is only printed.
extern char** environ;

namespace {

using namespace talveron;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using core::Json;
using Clock = std::chrono::steady_clock;

// At the aimed rate of 5,000 events per second, this many take 4 seconds.
constexpr int kEvents = 20000;

// The link never runs a skill here.
class NoRuntime final : public pilot::link::SkillRuntimePort {
 public:
  // The client's dependencies need a runtime object, so the calls that return a result answer with
  // an error instead of starting or checking anything.
  core::Result<pilot::records::SkillExecution> Start(const core::Context&,
                                                     const pilot::runtime::SkillStartRequest&) override {
    return core::Fail("no runtime");
  }
  core::Result<pilot::records::SkillExecution> Stop(const core::Context&, std::string_view, std::string_view,
                                                    std::string_view, std::string_view) override {
    return core::Fail("no runtime");
  }
  core::Result<Json> ValidateInput(const core::Context&, const std::string&, const std::string&, const Json&) override {
    return core::Fail("no runtime");
  }
  // Nothing is kept, since no skill here produces artifacts.
  void SetArtifactService(pilot::artifacts::ArtifactService*) override {}
};

// VmRSS of pid in KiB, 0 when unreadable.
long RssKiB(pid_t pid) {
  std::ifstream status(fs::path("/proc") / std::to_string(pid) / "status");
  for (std::string line; std::getline(status, line);) {
    // The line has the form "VmRSS:", blanks, a number and "kB". The 6 skips the label; stol
    // passes over the blanks and stops after the digits.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Waits until the link has a registered connection (a heartbeat goes out).
bool AwaitRegistered(pilot::link::RemoteClient& client, const Json& pilot, Clock::duration limit) {
  // The limit is checked only between writes, so a write that takes long can carry the wait past
  // it.
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (client.Write(Json{{"type", "heartbeat"}, {"payload", pilot}}.dump())) return true;
    // A short pause keeps the polling from adding more than about a millisecond to reregister_ms,
    // which is timed through this function.
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Returns the exit code, so that main can report and leave in one statement.
int Fail(const std::string& what) {
  std::fprintf(stderr, "bench_pilot_link: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  if (auto curl = httpstream::GlobalInit(); !curl) return Fail(curl.error().Message());
  auto ports = serverproc::FreePortPair();
  if (!ports) return Fail(ports.error().Message());
  serverproc::TestServerOptions options;
  // Kept in a variable of its own because the restarted server gets the same addresses; the link
  // goes on using the URLs it was configured with.
  const std::vector<std::string> addrs = {"TALVERON_SERVER_HTTP_ADDR=127.0.0.1:" + std::to_string(ports->port(0)),
                                          "TALVERON_SERVER_WS_ADDR=127.0.0.1:" + std::to_string(ports->port(1))};
  options.env = addrs;
  ports->Release();  // the server takes them
  auto started = serverproc::TestServer::Start(options);
  if (!started) return Fail(started.error().Message());
  auto& server = **started;

  // 1. Idle memory of the program, registered.
  {
    auto claim = server.EnrollPilot("pilot-idle");
    if (!claim) return Fail(claim.error().Message());
    const fs::path dir = server.sandbox().dir() / "pilot-idle";
    fs::create_directories(dir);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the pilot that reads it starts.
    std::ofstream(dir / "robot.yaml") << "api_version: 1\nrobot:\n  id: robot-idle\n  model: m\n  backend: sim\n"
                                         "ability_framework:\n  endpoint: http://127.0.0.1:1\n";
    ports::process::Command cmd;
    cmd.path = TALVERON_PILOT_BIN;
    cmd.args = {"--profile",          (dir / "robot.yaml").string(),
                "--server-ws",        server.ws_url() + "/ws/pilot",
                "--server-http",      server.base_url(),
                "--pilot-id",         "pilot-idle",
                "--data-dir",         (dir / "data").string(),
                "--skill-sdk-source", (dir / "sdk").string()};
    std::vector<std::string> env;
    // Copies the environment without its TALVERON_ entries, so settings from the calling shell
    // can't change the measured pilot. The token is added after the filter, which would otherwise
    // drop it.
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (!std::string_view(*entry).starts_with("TALVERON_")) env.emplace_back(*entry);
    }
    env.push_back("TALVERON_PILOT_ACCESS_TOKEN=" + claim->credential);
    cmd.env = env;
    // One descriptor serves all three streams, keeping the pilot's output out of the printed
    // figures. This process closes its copy right after the start, before the result is checked,
    // so both outcomes release it.
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    cmd.stdin_fd = null_fd;
    cmd.stdout_fd = null_fd;
    cmd.stderr_fd = null_fd;
    auto tree = ports::process::Start(cmd);
    ::close(null_fd);
    if (!tree) return Fail(tree.error().Message());
    auto token = server.Login();
    if (!token) return Fail(token.error().Message());
    bool online = false;
    const auto deadline = Clock::now() + 30s;
    while (!online && Clock::now() < deadline) {
      // The device is looked up by the robot id from robot.yaml, not by the pilot id. A failed
      // request or a status other than 200 counts as not online yet and is tried again until the
      // deadline.
      auto answer = server.Request("GET", "/api/v1/devices/robot-idle", "", *token);
      if (answer && answer->status == 200) {
        online = Json::parse(answer->body)["device"]["pilot"]["status"] == "online";
      }
      if (!online) std::this_thread::sleep_for(100ms);
    }
    if (!online) return Fail("talveron-pilot did not register");
    std::this_thread::sleep_for(2s);  // a few heartbeats and discovery passes: the idle state
    const long rss = RssKiB((*tree)->Pid());
    // KiB to MiB: a reading of 40960 prints as 40.0.
    std::printf("idle_rss_mib %.1f (aim <= 40)\n", static_cast<double>(rss) / 1024.0);
    auto identity = ports::stop::Identity((*tree)->Pid());
    if (identity) (void)ports::stop::Request((*tree)->Pid(), *identity);  // the figure is taken; best effort
    (void)(*tree)->Wait(core::Context::Background());
  }

  // 2. and 3. The link in this process.
  auto claim = server.EnrollPilot("pilot-bench");
  if (!claim) return Fail(claim.error().Message());
  // The runtime and the execution store are declared before the client, so they are destroyed
  // after it.
  NoRuntime runtime;
  pilot::store::MemorySkillExecutionStore executions;
  pilot::link::RemoteClientConfig config;
  config.server_websocket_url = server.ws_url() + "/ws/pilot";
  config.server_http_base_url = server.base_url();
  config.access_token = claim->credential;
  config.pilot = Json{{"pilot_instance_id", "pilot-bench"},
                      {"robot_id", "robot-bench"},
                      {"robot_model", "m"},
                      {"backend", "sim"},
                      {"pilot_version", "bench"},
                      {"ability_framework_status", "ready"}};
  pilot::link::RemoteClient client(
      pilot::link::RemoteClientDeps{
          .runtime = runtime, .executions = executions, .logger = log::Logger(), .clock = core::SystemClock()},
      config);
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // The thread uses the client by reference, so it must be joined before the client goes away; the
  // context is copied into the lambda.
  std::thread link([&client, ctx = ctx] { client.Run(ctx); });
  // Ends the link on every return below. Destroying a std::thread that is still joinable
  // terminates the program, so this guard is declared after the thread and the client and runs
  // before their destructors. Cancelling comes first, as the join waits for Run to return.
  struct StopLink {
    core::CancelFunc& cancel;
    std::thread& thread;
    ~StopLink() {
      cancel();
      thread.join();
    }
  } stop_link{cancel, link};
  if (!AwaitRegistered(client, config.pilot, 30s)) return Fail("the link did not register");

  // Built once, outside the timed part.
  const Json payload{{"execution_id", "exe-bench"}, {"level", "info"}, {"message", std::string(1024, 'x')}};
  const auto began = Clock::now();
  int sent = 0;
  for (int i = 0; i < kEvents; ++i) {
    if (client.SendEvent("skill.log", payload)) ++sent;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  // Only successful sends count, but the time covers all attempts: 19,000 written in 4 s gives
  // 4750.
  std::printf("skill_log_per_second %.0f (aim >= 5000; %d of %d written)\n", sent / seconds, sent, kEvents);

  // Restart on the same ports and database.
  server.Stop();
  // The first server's config file and addresses are used again while the link thread keeps
  // running.
  serverproc::ProcessOptions again{.args = {"-c", server.config_path().string()}, .env = addrs, .tag = "-again"};
  again.env.push_back("TALVERON_ADMIN_PASSWORD=" + server.admin_password());
  auto restarted = serverproc::ServerProcess::Start(server.sandbox(), again);
  if (!restarted) return Fail(restarted.error().Message());
  if (auto ready = (*restarted)->WaitReady(); !ready) return Fail(ready.error().Message());
  // The clock starts once the server is ready, so its own startup time is left out of the figure.
  const auto ready_at = Clock::now();
  if (!AwaitRegistered(client, config.pilot, 10s)) return Fail("the link did not register again");
  std::printf("reregister_ms %.0f (aim <= 1500)\n",
              std::chrono::duration<double, std::milli>(Clock::now() - ready_at).count());
  return 0;
}
