/*
 * Starts the server program as a child process in a sandbox, settles which addresses it listens
 * on, sends its two output streams to files and follows it to its end. Start fixes the addresses
 * and the environment before the process exists; WaitReady then polls the log, the health route
 * and the WebSocket port, and may replace an address that was given with port 0. The exit state
 * comes from the process tree object: ExitCode looks without waiting, AwaitExit waits, and
 * WaitExit, Stop and the destructor build on these two. Output is read back from the files, so it
 * can still be read after the process has ended, while the sandbox exists.
 */
#include "testing/serverproc/server_process_testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <utility>

#include "internal/ports/process/process.h"
#include "pkg/core/context.h"
#include "testing/serverproc/api_client_testing.h"

#ifndef TALVERON_SERVER_BIN
#error "TALVERON_SERVER_BIN must name the built talveron-server"
#endif

namespace talveron::serverproc {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// The "=" belongs to the name, so the prefix test in EnvValue cannot match a longer variable name,
// and Start can append a value directly.
constexpr std::string_view kHTTPAddrEnv = "TALVERON_SERVER_HTTP_ADDR=";
constexpr std::string_view kWSAddrEnv = "TALVERON_SERVER_WS_ADDR=";

// The value of the entry name= in env, or nothing.
std::optional<std::string> EnvValue(const std::vector<std::string>& env, std::string_view name) {
  std::optional<std::string> value;
  for (const auto& e : env) {  // the last one counts, as in the process
    // {"A=1", "A=2"} with name "A=" gives "2". An entry "A=" gives an empty string, which still
    // counts as set, unlike nothing.
    if (e.starts_with(name)) value = e.substr(name.size());
  }
  return value;
}

// Follows the shell's convention: an end by SIGKILL (9) gives 137, a normal exit its own code.
int ExitStatus(const ports::process::ExitState& state) { return state.signal != 0 ? 128 + state.signal : state.code; }

// The listen address the server reports for a listener ("HTTP" or "WS").
std::string ReportedAddr(const std::string& out, const std::string& which) {
  std::smatch m;
  // [^\n]* keeps the message and its listen_addr within one log line, in that order. which enters
  // the pattern unescaped, so it must hold no regex metacharacters. No match gives "", which
  // HasPort treats as not known yet.
  std::regex re("\"msg\":\"" + which + " 服务已启动\"[^\n]*\"listen_addr\":\"([^\"]+)\"");
  return std::regex_search(out, m, re) ? m[1].str() : "";
}

bool HasPort(const std::string& addr) { return !addr.empty() && !addr.ends_with(":0"); }

// Whether a TCP connection to addr ("host:port", IPv4) is accepted.
bool Accepts(const std::string& addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  std::string host = addr.substr(0, colon);
  // A listener given as ":8080" has no host part; loopback reaches it.
  if (host.empty()) host = "127.0.0.1";
  // Only numeric IPv4 is taken: a host name such as "localhost" gives false, without a lookup.
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

std::string LastLines(const std::string& text, size_t n) {
  size_t start = text.size();
  if (start > 0 && text[start - 1] == '\n') --start;  // the last line's own end
  for (size_t i = 0; i < n; ++i) {
    // For "a\nb\nc\n" and n = 2, start goes from 6 to 5, then 3, then 1, and the result is
    // "b\nc\n". The test for 0 keeps start - 1 from wrapping around; a text with no more than n
    // lines comes back whole.
    const size_t newline = start == 0 ? std::string::npos : text.rfind('\n', start - 1);
    if (newline == std::string::npos) return text;
    start = newline;
  }
  return text.substr(start + 1);
}

// The server's default profiles folder, relative to its working folder.
constexpr std::string_view kProfilesDir = "configs/agents";

// Puts the role folders of the tree's templates where the default
// configuration looks for them, unless that folder is there. The team
// files stay out: the leader runs alone unless a test configures a team.
core::Status PlaceRoleTemplates(const Sandbox& sandbox) {
  const fs::path profiles = sandbox.work() / kProfilesDir;
  std::error_code ec;
  // A test that wants its own roles writes this folder before Start. A second server in the same
  // sandbox finds the first one's copy and leaves it alone.
  if (fs::exists(profiles, ec)) return core::Ok();
  fs::create_directories(profiles, ec);
  for (fs::directory_iterator it(TALVERON_AGENT_TEMPLATES_DIR, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (!it->is_directory() || it->path().filename() == "teams") continue;
    fs::copy(it->path(), profiles / it->path().filename(), fs::copy_options::recursive, ec);
    // Leaves before it.increment(ec), which would clear the copy's error and hide it from the
    // check below.
    if (ec) break;
  }
  if (ec) return core::Fail("cannot place the role templates in " + profiles.string() + ": " + ec.message());
  return core::Ok();
}

}  // namespace

const char* ServerBinary() { return TALVERON_SERVER_BIN; }

core::Result<std::unique_ptr<ServerProcess>> ServerProcess::Start(const Sandbox& sandbox, ProcessOptions options) {
  // On an early return below, tree_ is still empty, so the destructor has nothing to stop, and
  // ports_ closes its own sockets.
  std::unique_ptr<ServerProcess> p(new ServerProcess());
  if (auto placed = PlaceRoleTemplates(sandbox); !placed) return core::Fail(placed.error());
  std::vector<std::string> env = {"HOME=" + sandbox.home().string(), "PATH=/usr/bin:/bin"};
  auto http = EnvValue(options.env, kHTTPAddrEnv);
  auto ws = EnvValue(options.env, kWSAddrEnv);
  if (!http || !ws) {
    // Two ports from one reservation are consecutive: with P = 20500, HTTP gets 20500 and
    // WebSocket 20501. When the caller named one address, the other takes the single port at index
    // 0.
    auto reserved = PortReservation::Reserve(!http && !ws ? 2 : 1);
    if (!reserved) return core::Fail(core::Error::Wrap("reserve ports for talveron-server", reserved.error()));
    // Kept in the process object: a local reservation would close at the end of this block, and
    // another one could take the ports before the server binds them.
    p->ports_ = std::move(*reserved);
    size_t next = 0;
    if (!http) http = "127.0.0.1:" + std::to_string(p->ports_.port(next++));
    if (!ws) ws = "127.0.0.1:" + std::to_string(p->ports_.port(next++));
    env.push_back(std::string(kHTTPAddrEnv) + *http);
    env.push_back(std::string(kWSAddrEnv) + *ws);
  }
  p->http_addr_ = *http;
  p->ws_addr_ = *ws;
  if (!options.announce)
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (sandbox.dir() / "no-system-bus").string());
  env.insert(env.end(), options.env.begin(), options.env.end());

  // The tag keeps the outputs of several servers in one sandbox apart; a second start with the
  // same tag truncates the earlier files.
  p->stdout_path_ = sandbox.dir() / ("stdout" + options.tag + ".txt");
  p->stderr_path_ = sandbox.dir() / ("stderr" + options.tag + ".txt");
  int out = ::open(p->stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open(p->stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || err < 0) {
    // Read before the closes, which may change errno.
    std::string why = std::strerror(errno);
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    return core::Fail("cannot open the output files in " + sandbox.dir().string() + ": " + why);
  }
  ports::process::Command cmd;
  cmd.path = ServerBinary();
  cmd.args = std::move(options.args);
  cmd.dir = sandbox.work().string();
  cmd.env = std::move(env);
  cmd.stdout_fd = out;
  cmd.stderr_fd = err;
  // Both descriptors are closed before the result is looked at, so neither success nor failure
  // leaks them.
  auto tree = ports::process::Start(cmd);
  ::close(out);
  ::close(err);
  if (!tree) return core::Fail(core::Error::Wrap("start talveron-server", tree.error()));
  p->tree_ = std::move(*tree);
  return p;
}

ServerProcess::~ServerProcess() {
  if (!tree_) return;
  // Can block: Stop sends SIGTERM and allows 30 seconds before it kills.
  if (!ExitCode()) (void)Stop();  // its status is of no use to anyone now
  (void)tree_->Close();           // only fails for a tree already closed
}

pid_t ServerProcess::pid() const { return tree_->Pid(); }

std::optional<int> ServerProcess::ExitCode() const {
  auto exited = tree_->Exited();
  if (!exited) return std::nullopt;
  // -1 stands for an end whose status could not be collected, so callers still learn that the
  // server is gone.
  return *exited ? ExitStatus(**exited) : -1;
}

std::optional<int> ServerProcess::AwaitExit(milliseconds limit) const {
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), limit);
  auto state = tree_->Wait(ctx);
  // Ends the context on either outcome, before state is examined.
  cancel();
  if (state) return ExitStatus(*state);
  return ExitCode();  // the context ended first, or the exit could not be collected
}

// After a kill the result is -1, although ExitCode then reports the signal. The second wait lets
// the kill take effect first, so a later ExitCode normally has a status.
int ServerProcess::WaitExit(milliseconds limit) {
  if (auto code = AwaitExit(limit)) return *code;
  (void)tree_->Kill();  // fails only once the tree is closed, which it is not
  (void)AwaitExit(std::chrono::seconds(10));
  return -1;
}

core::Status ServerProcess::Signal(int sig) {
  // Needed because kill succeeds on a zombie: without this check, signalling an ended server would
  // look like success.
  if (ExitCode()) return core::Fail("talveron-server has already ended");
  // The ended leader stays a zombie while the tree is open, so its id
  // cannot name another process here.
  if (::kill(tree_->Pid(), sig) != 0) return core::Fail(std::string("kill: ") + std::strerror(errno));
  return core::Ok();
}

int ServerProcess::Stop(int sig, milliseconds limit) {
  if (auto code = ExitCode()) return *code;
  (void)Signal(sig);  // it may have ended just now; WaitExit tells
  return WaitExit(limit);
}

bool ServerProcess::WaitForOutput(std::string_view text, milliseconds limit) const {
  // WaitForText reads the file once more after the server's end is seen, so text written just
  // before the exit still counts.
  return WaitForText(stdout_path_, text, limit, [this] { return ExitCode().has_value(); });
}

std::string ServerProcess::Describe() const {
  // Standard output holds the log and can be long, so it is cut to 20 lines; standard error is
  // given whole.
  return "\n--- stderr ---\n" + Stderr() + "--- stdout (last lines) ---\n" + LastLines(Stdout(), 20);
}

core::Status ServerProcess::WaitReady(milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  bool healthy = false;
  // The pause between two looks is a wait on the server's end.
  milliseconds pause(5);
  for (;;) {
    // Looked at first in each round, so a server that died on start fails the wait at once instead
    // of using up the limit.
    if (auto code = ExitCode()) {
      return core::Fail("talveron-server ended with status " + std::to_string(*code) + " before it was ready" +
                        Describe());
    }
    // The log is read only while an address still lacks its port; with reserved ports this block
    // is skipped.
    if (!HasPort(http_addr_) || !HasPort(ws_addr_)) {
      const std::string out = Stdout();
      if (!HasPort(http_addr_)) {
        if (auto addr = ReportedAddr(out, "HTTP"); !addr.empty()) http_addr_ = addr;
      }
      if (!HasPort(ws_addr_)) {
        if (auto addr = ReportedAddr(out, "WS"); !addr.empty()) ws_addr_ = addr;
      }
    }
    // Once a 200 has been seen the route is not asked again. A failed request only means not yet.
    if (!healthy && HasPort(http_addr_)) {
      auto health = Request(http_addr_, "GET", "/api/v1/system/healthz");
      healthy = health && health->status == 200;
    }
    if (healthy && HasPort(ws_addr_) && Accepts(ws_addr_)) return core::Ok();
    // Checked after the attempts, so even a limit of 0 gets one full look.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return core::Fail("talveron-server was not ready within " + std::to_string(limit.count()) + " ms (HTTP " +
                        http_addr_ + (healthy ? " healthy" : " not answering") + ", WS " + ws_addr_ + ")" + Describe());
    }
    (void)AwaitExit(std::min(pause, left));
    // The pauses run 5, 10, 20, 40, 80, 100, 100 ms and so on, each cut to the time left. An exit
    // ends a pause early, and the next round reports it.
    pause = std::min(pause * 2, milliseconds(100));
  }
}

RunResult Run(const Sandbox& sandbox, ProcessOptions options, milliseconds limit) {
  RunResult r;
  auto p = ServerProcess::Start(sandbox, std::move(options));
  if (!p) {
    // A failed start leaves exit_code at -1, as a kill does; here err holds the reason and out
    // stays empty.
    r.err = p.error().Message();
    return r;
  }
  r.exit_code = (*p)->WaitExit(limit);
  // Read after the end, so the files hold what the server wrote up to its exit.
  r.out = (*p)->Stdout();
  r.err = (*p)->Stderr();
  return r;
}

}  // namespace talveron::serverproc
