// The real talveron-server of this build, started by a test as a process of
// its own in a Sandbox: its listeners on free loopback ports, its output in
// files for assertions, a readiness wait and a clean stop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "testing/serverproc/ports_testing.h"
#include "testing/serverproc/sandbox_testing.h"

namespace talveron::ports::process {
class Tree;
}

namespace talveron::serverproc {

// The talveron-server program of this build tree. Linking
// talveron::serverproc_testing also builds it before the test.
const char* ServerBinary();

struct ProcessOptions {
  // Arguments after the program name (e.g. {"-c", "server.yaml"}).
  std::vector<std::string> args;
  // "NAME=value" entries. The server sees only these, HOME=<sandbox home>
  // and PATH=/usr/bin:/bin; nothing of the test's own environment. Unless
  // they name TALVERON_SERVER_HTTP_ADDR or TALVERON_SERVER_WS_ADDR, the
  // listeners are 127.0.0.1:P and 127.0.0.1:P+1 on a reserved free pair.
  std::vector<std::string> env;
  // The output goes to <sandbox dir>/stdout<tag>.txt and stderr<tag>.txt.
  std::string tag;
  // Whether the server may announce itself over DNS-SD. Unless set, its
  // environment names a system bus that does not exist
  // (DBUS_SYSTEM_BUS_ADDRESS), so it cannot reach the host's mDNS daemon:
  // it logs the warning of a failed announcement and runs on, and tests
  // that browse the network see only the servers they let announce.
  bool announce = false;
};

class ServerProcess {
 public:
  // Starts the server in sandbox.work() and returns at once (WaitReady
  // waits for it). Unless work/configs/agents exists, the role folders of
  // the tree's templates are copied there first (not the team files): the
  // default configuration's profiles folder, which the server needs for its
  // leader. The sandbox must outlive the process object. Fails when
  // no ports can be reserved or the program cannot be started.
  static core::Result<std::unique_ptr<ServerProcess>> Start(const Sandbox& sandbox, ProcessOptions options);
  // Stops a server still running (Stop with SIGTERM).
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const;
  // The listener addresses, "127.0.0.1:<port>". An address given in the
  // environment with port 0 becomes the one the server reports, once
  // WaitReady has seen it.
  const std::string& http_addr() const { return http_addr_; }
  const std::string& ws_addr() const { return ws_addr_; }
  std::string base_url() const { return "http://" + http_addr_; }
  std::string ws_url() const { return "ws://" + ws_addr_; }

  // Waits until GET /api/v1/system/healthz answers 200 and the WebSocket
  // address takes connections, at most limit in all. Fails when the server
  // ends first or the time passes; the message carries its output.
  core::Status WaitReady(std::chrono::milliseconds limit = std::chrono::seconds(60));

  // The exit status once the server has ended (128 + the signal when a
  // signal ended it); nothing while it runs.
  std::optional<int> ExitCode() const;
  // Waits up to limit for the end; nothing when it still runs.
  std::optional<int> AwaitExit(std::chrono::milliseconds limit) const;
  // Waits up to limit for the end; when it still runs, kills its process
  // group and returns -1.
  int WaitExit(std::chrono::milliseconds limit);
  // Sends sig to the server (SIGTERM and SIGINT ask it to stop).
  core::Status Signal(int sig);
  // Sends sig and waits as WaitExit does; the exit status of a server that
  // had already ended.
  int Stop(int sig = SIGTERM, std::chrono::milliseconds limit = std::chrono::seconds(30));

  const std::filesystem::path& stdout_path() const { return stdout_path_; }
  const std::filesystem::path& stderr_path() const { return stderr_path_; }
  // Everything written so far: the JSON log lines go to standard output.
  std::string Stdout() const { return ReadFile(stdout_path_); }
  std::string Stderr() const { return ReadFile(stderr_path_); }
  // Waits up to limit until standard output contains text; false when the
  // time passes or the server ends without having written it.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  ServerProcess() = default;
  std::string Describe() const;

  std::shared_ptr<ports::process::Tree> tree_;
  PortReservation ports_;  // held while the process object lives
  std::string http_addr_, ws_addr_;
  std::filesystem::path stdout_path_, stderr_path_;
};

struct RunResult {
  int exit_code = -1;  // -1: still running after the limit, then killed
  std::string out;
  std::string err;
};

// Runs the server until it ends (at most limit, then it is killed) and
// returns its exit status and output.
RunResult Run(const Sandbox& sandbox, ProcessOptions options,
              std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace talveron::serverproc
