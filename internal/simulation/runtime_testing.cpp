/*
 * Supplies tests with a port, a command line and YAML manifests for running or reaching the fake
 * runtime. A test can take a port from FreeLoopbackPort and hand it to FakeRuntimeProcessManifest,
 * which puts it both in the command's --port argument and in the endpoint, so that the two agree.
 * ReadJsonFile reads back what the process wrote.
 */
#include "internal/simulation/runtime_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "pkg/core/json.h"

#ifndef TALVERON_SIM_PYTHON3
#define TALVERON_SIM_PYTHON3 "python3"
#endif
#ifndef TALVERON_FAKE_SIM_RUNTIME
#define TALVERON_FAKE_SIM_RUNTIME "testing/fake-sim-runtime/fake_sim_runtime.py"
#endif

namespace talveron::simulation::testing {

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick a free port, which getsockname reads back; if either call fails,
  // the result stays 0.
  addr.sin_port = 0;
  int port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::vector<std::string> FakeRuntimeCommand() { return {TALVERON_SIM_PYTHON3, TALVERON_FAKE_SIM_RUNTIME}; }

namespace {
// A JSON string is also a valid YAML double-quoted scalar, so spaces, colons or quotes in a path
// cannot change the manifest's structure.
std::string Quoted(std::string_view s) { return core::Json(std::string(s)).dump(); }
}  // namespace

std::string FakeRuntimeProcessManifest(std::string_view installation_id, int port, std::string_view workdir,
                                       const std::vector<std::string>& args, std::string_view extra) {
  std::string command;
  std::vector<std::string> all = FakeRuntimeCommand();
  all.push_back("--port");
  all.push_back(std::to_string(port));
  all.insert(all.end(), args.begin(), args.end());
  // Each item ends with a newline because the template continues with "enabled: true" directly
  // after the list.
  for (const auto& a : all) command += "  - " + Quoted(a) + "\n";
  return fmt::format(R"(schema_version: 1
installation_id: {}
profile:
  runtime_profile_id: native-mujoco
  name: Native MuJoCo
  engine: mujoco
  loader: native
  api_version: v1
launch_mode: process
endpoint: http://127.0.0.1:{}
workdir: {}
command:
{}enabled: true
{})",
                     installation_id, port, Quoted(workdir), command, extra);
}

std::string RemoteRuntimeManifest(std::string_view installation_id, std::string_view endpoint) {
  return fmt::format(R"(schema_version: 1
installation_id: {}
profile:
  runtime_profile_id: native-mujoco
  name: Native MuJoCo
  engine: mujoco
  loader: native
  api_version: v1
launch_mode: remote
endpoint: {}
enabled: true
)",
                     installation_id, Quoted(endpoint));
}

core::Result<core::Json> ReadJsonFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Fail("cannot open " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return core::Parse(ss.str());
}

}  // namespace talveron::simulation::testing
