/*
 * Runs test servers as child processes and gives tests the probes to observe them. HttpServer
 * builds on TestProcess, which starts a child and reads one of its pipes until a marker appears;
 * the text read then yields the port and so the endpoint. StdioServer only fills in a
 * configuration and starts nothing. Temporary files, process exit and captured log lines are what
 * tests can check afterwards.
 */
#include "pkg/mcp/mcp_testing.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/core/mutex.h"
#include "pkg/mcp/child_env.h"

namespace talveron::mcp::mcptest {

std::string Python() { return TALVERON_MCP_PYTHON3; }
std::string ServerScript() { return TALVERON_MCP_TEST_SERVER; }

ServerConfig StdioServer(std::string name, std::vector<std::string> extra_args) {
  ServerConfig config;
  config.name = std::move(name);
  config.transport = "stdio";
  config.command = Python();
  // The script must come first: Python hands the arguments after it to the script instead of
  // taking them as its own options.
  config.args.push_back(ServerScript());
  for (auto& a : extra_args) config.args.push_back(std::move(a));
  return config;
}

core::Result<std::unique_ptr<TestProcess>> TestProcess::Start(const ChildSpec& child_def, std::string_view marker) {
  ChildPipes pipes;
  auto child = ChildProcess::Start(child_def, pipes);
  if (!child) return core::Fail(child.error());
  int fd = child_def.pipe_stderr ? pipes.stderr_fd.Get() : pipes.stdout_fd.Get();
  std::string output;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The whole accumulated text is searched, so a marker split across two reads is still found. A
  // read may also bring in bytes past the marker, and these stay in Output().
  while (output.find(marker) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return core::Fail(fmt::format("{} did not show {:?} in time: {}", child_def.program, marker, output));
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return core::Fail(fmt::format("{} ended before showing {:?}: {}", child_def.program, marker, output));
    output.append(buf, static_cast<size_t>(n));
  }
  return std::unique_ptr<TestProcess>(new TestProcess(std::move(*child), std::move(pipes), std::move(output)));
}

// The body runs before the members are destroyed, so the child is ended while pipes_ is still
// held.
TestProcess::~TestProcess() { child_->End(core::Duration::zero()); }

core::Result<std::unique_ptr<HttpServer>> HttpServer::Start(bool sse, std::vector<std::string> extra_args) {
  ChildSpec child_def;
  child_def.program = Python();
  child_def.args = {ServerScript(), "--http"};
  if (sse) child_def.args.push_back("--sse");
  for (auto& a : extra_args) child_def.args.push_back(std::move(a));
  child_def.env = ChildEnvironment({});
  // The first line is "PORT <n>".
  auto process = TestProcess::Start(child_def, "\n");
  if (!process) return core::Fail(process.error());
  const std::string& line = (*process)->Output();
  if (!line.starts_with("PORT ")) return core::Fail("test MCP server did not report its port: " + line);
  int port = std::atoi(line.substr(5).c_str());
  std::string endpoint = fmt::format("http://127.0.0.1:{}/mcp", port);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(*process), std::move(endpoint)));
}

ServerConfig HttpServer::Config(std::string name) const {
  ServerConfig config;
  config.name = std::move(name);
  config.transport = "http";
  config.endpoint = endpoint_;
  return config;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "mcp-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer. On failure path_ stays empty
  // and the destructor removes nothing.
  char* made = ::mkdtemp(pattern.data());
  path_ = made ? made : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

// Opening truncates an existing file, so CountLines gives 1 however often a name is touched.
void TempDir::Touch(std::string_view name) const { std::ofstream(File(name)).put('\n'); }

void TempDir::Remove(std::string_view name) const {
  std::error_code ec;
  std::filesystem::remove(File(name), ec);
}

int TempDir::CountLines(std::string_view name) const { return static_cast<int>(Lines(name).size()); }

std::vector<std::string> TempDir::Lines(std::string_view name) const {
  std::ifstream in(File(name));
  std::vector<std::string> lines;
  // A last line without a newline counts too: "a\nb" gives two lines. A missing file fails the
  // first getline and gives none.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool WaitGone(pid_t pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return true;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means no such process exists, which counts as gone; other failures report false.
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  // A pidfd becomes readable when its process terminates, even before it is reaped, and this works
  // for processes that are not children of the caller.
  int r = ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(fd);
  return r > 0;
}

int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back; listen is never
  // called on the socket.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

void LogCapture::Write(std::string_view line) {
  core::MutexLock lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> LogCapture::Lines() const {
  core::MutexLock lock(mu_);
  // The copy is made before the lock is released, so callers can inspect it while other threads
  // keep logging.
  return lines_;
}

std::string NodePath() { return TALVERON_MCP_NODE; }

std::string EverythingEntry() {
  std::string entry =
      std::string(TALVERON_MCP_EVERYTHING_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  return std::filesystem::exists(entry) ? entry : "";
}

}  // namespace talveron::mcp::mcptest
