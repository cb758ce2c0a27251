/*
 * Test support for the mDNS package: it runs a real avahi daemon for tests that need one, drives
 * avahi-browse and avahi-publish as an independent second view of the network, and offers
 * in-memory fakes for tests that need no daemon. TestDaemon::Start takes a machine-wide lock,
 * clears what a crashed run left, then uses the daemon already running or starts its own, with a
 * system bus first if none answers. Child programs are held by TestChild, whose destructor stops
 * them, so dropping a fixture or a publisher ends its process. The fakes and the log sink guard
 * their state with a mutex, because the code under test may call them from other threads.
 */
#include "pkg/dnssd/dnssd_testing.h"

#include <avahi-client/client.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>

#include "pkg/core/env.h"
#include "pkg/core/files.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"
#include "pkg/dnssd/avahi_support.h"
#include "pkg/mcp/child_process.h"

namespace talveron::dnssd {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The sentinel behind failures that mean the machine cannot run the fixture, as opposed to a
// fixture that broke. Unavailable wraps it with the particular cause.
const core::Error ErrNoTestDaemon = core::Error::New("这台机器上无法运行 mDNS 守护进程");

bool IsNoTestDaemon(const core::Error& err) { return core::Is(err, ErrNoTestDaemon); }

// Owns one child process together with our ends of its pipes. Stop leaves process null, so the
// destructor's own Stop does nothing after an explicit one.
struct TestChild {
  std::unique_ptr<mcp::ChildProcess> process;
  mcp::ChildPipes pipes;

  // SIGTERM, then up to grace for it to exit before the group is killed.
  void Stop(core::Duration grace) {
    if (!process) return;
    // A child that has already exited gets no signal; End still runs for it.
    if (!process->Exited()) ::kill(process->Pid(), SIGTERM);
    (void)process->End(grace);  // how it ended does not matter here
    process.reset();
  }
  ~TestChild() { Stop(5s); }
};

namespace {

constexpr const char* kBusVariable = "DBUS_SYSTEM_BUS_ADDRESS";
constexpr const char* kSystemBusSocket = "/run/dbus/system_bus_socket";
// One fixture at a time per machine: avahi-daemon's pid file is global.
constexpr const char* kLockPath = "/tmp/talveron-dnssd-daemon.lock";
// The daemons a fixture started, "<pid> <folder>" per line, written under
// the lock: a test process that crashed leaves them running, and the next
// fixture stops them.
constexpr const char* kStartedPath = "/tmp/talveron-dnssd-daemon.started";
// Much longer than the other limits because the lock is kept for the whole life of another
// process's fixture, not just for its start.
constexpr core::Duration kLockWait = 240s;
constexpr core::Duration kStartWait = 20s;
constexpr core::Duration kBrowseRunLimit = 20s;

core::Error Unavailable(std::string why) { return core::Error::Wrap(std::move(why), ErrNoTestDaemon); }

// Children receive the current variables as "KEY=value" strings, so a DBUS_SYSTEM_BUS_ADDRESS set
// for the test process leads them to the same bus.
std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (const auto& [k, v] : core::env::Snapshot()) env.push_back(k + "=" + v);
  return env;
}

// The program's path on PATH or in the system folders (avahi-daemon lives
// in /usr/sbin), or "".
std::string FindProgram(std::string_view name) {
  std::string dirs = core::env::Get("PATH") + ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t start = 0;
  // The <= lets an empty last entry be examined too; after the last entry start becomes size + 1,
  // which ends the loop.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // Empty and relative PATH entries are skipped, so the result is an absolute path that does not
    // depend on the working directory.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = dir + "/" + std::string(name);
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return "";
}

// Starts program through /bin/sh so that what it writes goes to log (its
// standard error, and its standard output too unless keep_stdout).
core::Result<std::unique_ptr<TestChild>> Spawn(const std::string& log, bool keep_stdout,
                                               std::vector<std::string> command) {
  mcp::ChildSpec launch;
  launch.program = "/bin/sh";
  // The shell takes the log path as $1, shifts it away and execs the rest. Because exec replaces
  // the shell, the child's pid and start time are those of the program itself, which NoteStarted
  // and the signals rely on. Passing the command as separate arguments avoids any quoting of
  // paths.
  launch.args = {"-c",
                 keep_stdout ? R"(log=$1; shift; exec "$@" 2>>"$log")" : R"(log=$1; shift; exec "$@" >>"$log" 2>&1)",
                 "sh", log};
  launch.args.insert(launch.args.end(), command.begin(), command.end());
  launch.env = Environment();
  auto child = std::make_unique<TestChild>();
  auto process = mcp::ChildProcess::Start(launch, child->pipes);
  if (!process) return core::Fail(process.error());
  child->process = std::move(*process);
  return child;
}

// A program started directly, its standard output and error piped here.
core::Result<std::unique_ptr<TestChild>> SpawnPiped(const std::string& program, std::vector<std::string> args) {
  mcp::ChildSpec launch;
  launch.program = program;
  launch.args = std::move(args);
  launch.env = Environment();
  launch.pipe_stderr = true;
  auto child = std::make_unique<TestChild>();
  auto process = mcp::ChildProcess::Start(launch, child->pipes);
  if (!process) return core::Fail(process.error());
  child->process = std::move(*process);
  // Nothing is ever written to these programs, so our end of their standard input is given up at
  // once.
  child->pipes.stdin_fd.Reset();
  return child;
}

// The last 2000 bytes of a log for use in an error message; an unreadable file gives "" so that
// the original failure is still the one reported.
std::string Tail(const std::string& path) {
  auto text = core::ReadFile(path);
  if (!text) return "";
  std::string s = *text;
  if (s.size() > 2000) s = s.substr(s.size() - 2000);
  return s;
}

// Reads fd until a whole line that pick accepts has arrived (its value is
// returned), until end of file or until deadline. Everything read is kept
// in seen.
std::optional<std::string> ReadLineUntil(int fd, Clock::time_point deadline, std::string& seen,
                                         const std::function<std::optional<std::string>(std::string_view)>& pick) {
  // Offset in seen of the first byte not yet offered to pick. Each complete line is offered once,
  // and an unfinished line stays in seen until a later read brings its newline.
  size_t scanned = 0;
  while (true) {
    size_t nl;
    while ((nl = seen.find('\n', scanned)) != std::string::npos) {
      std::string_view line(seen.data() + scanned, nl - scanned);
      scanned = nl + 1;
      if (auto v = pick(line)) return v;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Less than one millisecond left truncates to 0 and counts as expired, which also keeps a
    // negative timeout, meaning wait for ever, away from poll.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    seen.append(buf, static_cast<size_t>(n));
  }
}

// Waits until the avahi daemon on the current bus runs, for at most within,
// or until child (when given) exits. A connection that fails on the way
// (the daemon went away again) is made anew until the deadline.
core::Status WaitDaemonRunning(core::Duration within, TestChild* child) {
  // State shared between the avahi poll thread, which writes it in on_state, and this function,
  // which waits on it.
  struct Watch {
    core::Mutex mu;
    core::CondVar cv;
    AvahiClientState state = AVAHI_CLIENT_CONNECTING;
    int failure = 0;
  };
  // Avahi can call this from inside avahi_client_new, before the caller has the client pointer, so
  // the error code is read through the argument c.
  auto on_state = [](AvahiClient* c, AvahiClientState state, void* self) {
    auto* w = static_cast<Watch*>(self);
    {
      core::MutexLock lock(w->mu);
      w->state = state;
      if (state == AVAHI_CLIENT_FAILURE) w->failure = avahi_client_errno(c);
    }
    w->cv.NotifyAll();
  };
  auto deadline = Clock::now() + within;
  std::string last = "等待 avahi-daemon 就绪超时";
  while (Clock::now() < deadline) {
    // Each attempt gets a fresh Watch, so a failure seen earlier cannot end the new wait. It is
    // declared ahead of the poll and the client because the callback holds a pointer to it.
    Watch watch;
    auto poll = avahi::ThreadedPoll::New();
    if (!poll) return core::Fail(poll.error());
    int code = 0;
    // With AVAHI_CLIENT_NO_FAIL the client is created even when the daemon is not on the bus yet,
    // and it then waits for the daemon to appear. DaemonAnswers leaves the flag out to get the
    // opposite behaviour.
    AvahiClient* client = avahi_client_new((*poll)->Api(), AVAHI_CLIENT_NO_FAIL, on_state, &watch, &code);
    if (!client) return core::Fail(avahi::DaemonError(avahi::kConnectFailed, code));
    if (auto started = (*poll)->Start(); !started) {
      avahi_client_free(client);
      return core::Fail(started.error());
    }
    bool running = false, exited = false;
    {
      core::MutexLock lock(watch.mu);
      while (Clock::now() < deadline) {
        // The child's exit is no event here: look at it every 100 ms.
        watch.cv.WaitFor(lock, 100ms, [&]() REQUIRES(watch.mu) {
          return watch.state == AVAHI_CLIENT_S_RUNNING || watch.failure != 0;
        });
        running = watch.state == AVAHI_CLIENT_S_RUNNING;
        exited = child && child->process && child->process->Exited();
        if (running || exited || watch.failure != 0) break;
      }
      // Kept for the final error: if every further attempt also runs into the deadline, the caller
      // sees the last connection failure rather than the general timeout text.
      if (watch.failure != 0) last = avahi::DaemonError(avahi::kConnectFailed, watch.failure).Message();
    }
    (*poll)->Stop();
    // The poll thread is stopped first, so no callback can be running while the client is freed.
    avahi_client_free(client);
    if (running) return core::Ok();
    if (exited) return core::Fail("avahi-daemon 已退出");
  }
  return core::Fail(last);
}

// Whether an avahi daemon answers on the current system bus.
bool DaemonAnswers() {
  auto poll = avahi::ThreadedPoll::New();
  if (!poll) return false;
  int code = 0;
  AvahiClient* client = avahi_client_new((*poll)->Api(), static_cast<AvahiClientFlags>(0), nullptr, nullptr, &code);
  if (!client) return false;
  avahi_client_free(client);
  return true;
}

// Takes the machine-wide lock and returns the descriptor that holds it; closing that descriptor
// releases it. The kernel also drops the lock when the process dies, and O_CLOEXEC keeps it out of
// the daemons, so a crashed test leaves its daemons running but the lock free.
core::Result<int> AcquireLock() {
  int fd = ::open(kLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return core::Fail(fmt::format("打开 {} 失败: {}", kLockPath, core::ErrnoText(errno)));
  auto deadline = Clock::now() + kLockWait;
  // Held by a fixture of another test process: look again every 50 ms.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      // Saved because close may overwrite errno before the message is built.
      int err = errno;
      ::close(fd);
      return core::Fail(fmt::format("锁定 {} 失败: {}", kLockPath, core::ErrnoText(err)));
    }
    if (Clock::now() >= deadline) {
      ::close(fd);
      return core::Fail(fmt::format("等待 {} 超时: 另一个测试一直占用 mDNS 守护进程", kLockPath));
    }
    std::this_thread::sleep_for(50ms);
  }
  return fd;
}

// The start time of a process (field 22 of /proc/<pid>/stat), "" when it
// is gone: with the pid it names one process for good.
std::string StartTime(pid_t pid) {
  auto stat = core::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return "";
  // The command name stands in parentheses and may itself contain spaces or ")", so counting
  // starts after the last ")".
  size_t paren = stat->rfind(')');
  if (paren == std::string::npos) return "";
  // Fields after the command name, the first of them field 3.
  size_t pos = paren + 2;
  // Each pass moves pos to the start of the next field; the 19 passes from field 3 end at field
  // 22.
  for (int field = 3; field < 22; ++field) {
    pos = stat->find(' ', pos);
    if (pos == std::string::npos) return "";
    ++pos;
  }
  return stat->substr(pos, stat->find(' ', pos) - pos);
}

// Stops the daemons a crashed fixture left behind: the processes listed in
// kStartedPath that still run with the start time noted. Called with the
// lock held.
void StopLeftovers() {
  auto listed = core::ReadFile(kStartedPath);
  if (!listed || listed->empty()) return;
  size_t start = 0;
  while (start < listed->size()) {
    size_t nl = listed->find('\n', start);
    if (nl == std::string::npos) nl = listed->size();
    std::string line = listed->substr(start, nl - start);
    start = nl + 1;
    // "<pid> <start time> <folder>"
    size_t s1 = line.find(' ');
    // For "812 48213 /tmp/talveron-dnssd-Ab12Cd" s1 is 3 and s2 is 9, which gives pid 812, start
    // time "48213" and the rest as the folder. A line with fewer than two spaces is skipped.
    size_t s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
    if (s2 == std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::atoi(line.substr(0, s1).c_str()));
    std::string started = line.substr(s1 + 1, s2 - s1 - 1);
    std::string dir = line.substr(s2 + 1);
    // The pid alone is not enough, since the kernel may have given it to an unrelated process by
    // now. An empty start time means the process was already gone when it was noted, and an empty
    // string would equal StartTime's answer for a missing process, so it is excluded.
    if (pid > 0 && !started.empty() && StartTime(pid) == started) ::kill(pid, SIGKILL);
    // The list is a plain file in /tmp, so a folder is deleted only if it has the prefix that
    // Start gives its own folders.
    if (dir.starts_with("/tmp/talveron-dnssd-")) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
  (void)core::WriteFileAtomic(kStartedPath, "", 0644);  // a failure only leaves the list to the next run
}

// Reads, extends and rewrites the whole list, which loses no entry only because the caller holds
// the lock. It is called right after a spawn, before waiting for readiness, so that a crash during
// the wait still leaves a record.
void NoteStarted(pid_t pid, const std::string& dir) {
  std::string listed = core::ReadFile(kStartedPath).value_or("");
  listed += fmt::format("{} {} {}\n", pid, StartTime(pid), dir);
  (void)core::WriteFileAtomic(kStartedPath, listed, 0644);  // as above
}

// Whether something listens on the system bus's socket (the default one, or
// the one DBUS_SYSTEM_BUS_ADDRESS names; another kind of address counts as
// answering).
bool BusAnswers() {
  std::string path = kSystemBusSocket;
  std::string address = core::env::Get(kBusVariable);
  if (!address.empty()) {
    if (!address.starts_with("unix:path=")) return true;
    // "unix:path=" is 10 characters long and further keys follow a comma: in
    // "unix:path=/run/x,guid=ab" the comma is at 16, so 6 characters are taken, "/run/x".
    path = address.substr(10, address.find(',') == std::string::npos ? std::string::npos : address.find(',') - 10);
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path would leave no room for the terminating zero, which the zeroed addr
  // provides for shorter ones.
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return false;
  }
  std::copy(path.begin(), path.end(), addr.sun_path);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Configuration for a daemon the fixture starts. The rate limit allows bursts of 1000 per second,
// host information and workstation records are off so that the daemon adds no services of its own
// to browse results, and wide-area lookups are off to keep it to multicast.
constexpr const char* kAvahiConfig = R"([server]
use-ipv4=yes
use-ipv6=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
publish-hinfo=no
publish-workstation=no
)";

// avahi-browse -p escapes names: "\032" is a decimal byte, "\." a dot.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    // Three digits form one byte in decimal, not octal: "\032" gives 0*100 + 3*10 + 2 = 32, a
    // space. Skipping 3 here plus the loop's own step passes the whole escape.
    if (i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 2])) && std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
      out += static_cast<char>((s[i + 1] - '0') * 100 + (s[i + 2] - '0') * 10 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i + 1];
      i += 1;
    }
  }
  return out;
}

// `"a=1" "b=2"` as avahi-browse prints a TXT record.
std::vector<std::string> ParseTxt(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '"') {
      ++i;
      continue;
    }
    // A string ends where a quote, a space and another quote meet, so a single quote inside a
    // value stays in it. For `"a=1" "b=2"` the first end is 4, giving a=1; the second search finds
    // nothing, and the last quote, at 10, closes b=2.
    size_t end = s.find("\" \"", i + 1);
    if (end == std::string_view::npos) end = s.rfind('"');
    if (end == std::string_view::npos || end <= i) break;
    out.emplace_back(s.substr(i + 1, end - i - 1));
    i = end + 1;
  }
  return out;
}

// Turns the output of avahi-browse -p into one BrowseLine per event. Fields are split before
// unescaping, so an escaped character in a name cannot be taken for a separator.
std::vector<BrowseLine> ParseBrowse(std::string_view text) {
  std::vector<BrowseLine> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    std::vector<std::string_view> f;
    size_t pos = 0;
    // At most nine fields are cut off and the remainder becomes the tenth, so semicolons inside
    // TXT data stay together. A "+" line with its five semicolons gives six fields, a resolved "="
    // line gives ten.
    while (f.size() < 9) {
      size_t semi = line.find(';', pos);
      if (semi == std::string_view::npos) break;
      f.push_back(line.substr(pos, semi - pos));
      pos = semi + 1;
    }
    f.push_back(line.substr(pos));
    // Drops blank lines and anything that does not begin with a one-character event kind.
    if (f.size() < 6 || f[0].size() != 1) continue;
    BrowseLine b;
    b.kind = f[0][0];
    b.interface = f[1];
    b.protocol = f[2];
    b.name = Unescape(f[3]);
    b.type = Unescape(f[4]);
    b.domain = Unescape(f[5]);
    // Only a resolved line carries host, address, port and TXT; for other kinds those members keep
    // their defaults.
    if (b.kind == '=' && f.size() == 10) {
      b.host = Unescape(f[6]);
      b.address = f[7];
      b.port = std::atoi(std::string(f[8]).c_str());
      b.txt = ParseTxt(f[9]);
    }
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace

// ---- TestDaemon -------------------------------------------------------------

TestDaemon::TestDaemon() = default;

// Prepares the fixture in a fixed order: lock, leftovers, existing daemon, then own bus and own
// daemon. Any early return destroys d, whose destructor stops what was started, removes the folder
// and frees the lock. Missing programs, a missing root user, an unanswered configured bus and an
// avahi-daemon that will not run are reported through Unavailable; other failures are plain
// errors.
core::Result<std::unique_ptr<TestDaemon>> TestDaemon::Start() {
  auto lock = AcquireLock();
  if (!lock) return core::Fail(lock.error());
  std::unique_ptr<TestDaemon> d(new TestDaemon());
  d->lock_fd_ = *lock;
  // Must come before DaemonAnswers, or a daemon left by a crashed run could be taken for the
  // machine's own.
  StopLeftovers();

  // Here neither owns_daemon_ nor dir_ is set, so StartAvahi and StopAvahi refuse and the
  // destructor leaves that daemon running.
  if (DaemonAnswers()) {
    if (auto ready = WaitDaemonRunning(kStartWait, nullptr); !ready) return core::Fail(ready.error());
    return d;
  }
  if (FindProgram("avahi-daemon").empty() || FindProgram("dbus-daemon").empty()) {
    return core::Fail(Unavailable("没有安装 avahi-daemon 或 dbus-daemon (scripts/install-deps.sh)"));
  }
  if (::geteuid() != 0) return core::Fail(Unavailable("avahi-daemon 需要以 root 运行"));

  char tmpl[] = "/tmp/talveron-dnssd-XXXXXX";
  if (!::mkdtemp(tmpl)) return core::Fail(fmt::format("创建临时目录失败: {}", core::ErrnoText(errno)));
  d->dir_ = tmpl;
  if (!BusAnswers()) {
    // A bus named by the environment is not replaced: clients would go on using the configured
    // address.
    if (!core::env::Get(kBusVariable).empty()) {
      return core::Fail(Unavailable(fmt::format("{}={} 没有应答", kBusVariable, core::env::Get(kBusVariable))));
    }
    if (auto st = d->StartBus(); !st) return core::Fail(st.error());
  }
  // Set before the call because StartAvahi refuses to work on a daemon the fixture does not own.
  d->owns_daemon_ = true;
  if (auto st = d->StartAvahi(); !st) return core::Fail(st.error());
  return d;
}

core::Status TestDaemon::StartBus() {
  std::string log = dir_ + "/dbus-daemon.log";
  // --nofork keeps the daemon under the spawned pid, and standard output stays piped because the
  // address line on it is the sign of readiness.
  auto child = Spawn(log, /*keep_stdout=*/true,
                     {FindProgram("dbus-daemon"), "--system", "--nofork", "--nopidfile", "--print-address=1"});
  if (!child) return core::Fail(child.error());
  dbus_ = std::move(*child);
  owns_bus_ = true;
  NoteStarted(dbus_->process->Pid(), dir_);
  // dbus-daemon prints its address once it listens.
  std::string seen;
  auto address = ReadLineUntil(dbus_->pipes.stdout_fd.Get(), Clock::now() + kStartWait, seen,
                               [](std::string_view line) -> std::optional<std::string> {
                                 if (line.empty()) return std::nullopt;
                                 return std::string(line);
                               });
  if (!address) return core::Fail(fmt::format("dbus-daemon 没有启动: {}", Tail(log)));
  return core::Ok();
}

core::Status TestDaemon::StartAvahi() {
  if (!owns_daemon_) return core::Fail("mDNS 守护进程不是测试启动的");
  // A second call while the daemon is held does nothing. After StopAvahi it starts a new one in
  // the same folder and appends to the same log, which lets a test restart the daemon.
  if (avahi_) return core::Ok();
  std::string config = dir_ + "/avahi-daemon.conf";
  if (auto st = core::WriteFileAtomic(config, kAvahiConfig, 0644); !st) return core::Fail(st.error());
  std::string log = dir_ + "/avahi-daemon.log";
  auto child = Spawn(
      log, /*keep_stdout=*/false,
      {FindProgram("avahi-daemon"), "-f", config, "--no-drop-root", "--no-chroot", "--no-rlimits", "--no-proc-title"});
  if (!child) return core::Fail(child.error());
  avahi_ = std::move(*child);
  NoteStarted(avahi_->process->Pid(), dir_);
  // Passing the child makes the wait end soon after the daemon exits, for instance on a bad
  // configuration, instead of lasting the full 20 seconds.
  if (auto ready = WaitDaemonRunning(kStartWait, avahi_.get()); !ready) {
    // Stopping first lets the daemon's last output reach the log that Tail reads, and the reset
    // allows a later StartAvahi to try again.
    avahi_->Stop(5s);
    avahi_.reset();
    return core::Fail(Unavailable(fmt::format("avahi-daemon 无法运行 ({}): {}", ready.error().Message(), Tail(log))));
  }
  return core::Ok();
}

core::Status TestDaemon::StopAvahi() {
  if (!owns_daemon_) return core::Fail("mDNS 守护进程不是测试启动的");
  if (avahi_) avahi_->Stop(10s);
  avahi_.reset();
  return core::Ok();
}

core::Status TestDaemon::StopBus() {
  if (!owns_bus_) return core::Fail("系统总线不是测试启动的");
  // The daemon goes before the bus it is connected to, so that it can shut down in order.
  if (auto st = StopAvahi(); !st) return st;
  if (dbus_) {
    dbus_->Stop(5s);
    // dbus-daemon leaves its socket file behind.
    ::unlink(kSystemBusSocket);
  }
  dbus_.reset();
  return core::Ok();
}

// Undoes Start in reverse: daemon, bus, folder and list, then the lock. The lock goes last so that
// the next fixture cannot begin while the socket, the folder or the list is still being cleaned
// up.
TestDaemon::~TestDaemon() {
  if (avahi_) avahi_->Stop(10s);
  avahi_.reset();
  if (dbus_) {
    dbus_->Stop(5s);
    ::unlink(kSystemBusSocket);
  }
  dbus_.reset();
  // An empty dir_ means nothing was started here, so there is neither a folder nor a list entry to
  // clear.
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    (void)core::WriteFileAtomic(kStartedPath, "", 0644);  // everything listed is stopped
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
}

// ---- avahi-browse and avahi-publish -----------------------------------------

core::Result<std::vector<BrowseLine>> AvahiBrowse(std::string_view type) {
  std::string program = FindProgram("avahi-browse");
  if (program.empty()) return core::Fail("没有安装 avahi-browse (scripts/install-deps.sh)");
  // -r resolves each service, -t ends the program once the known services are listed, and -p
  // selects the format ParseBrowse reads.
  auto child = SpawnPiped(program, {"-r", "-t", "-p", std::string(type)});
  if (!child) return core::Fail(child.error());
  auto deadline = Clock::now() + kBrowseRunLimit;
  std::string out, err;
  // Both pipes are read together; draining one to its end first could block the program on the
  // other once that filled up.
  pollfd fds[2] = {{(*child)->pipes.stdout_fd.Get(), POLLIN, 0}, {(*child)->pipes.stderr_fd.Get(), POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_fds = 2;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // On this return the TestChild destructor stops the program that is still running.
    if (left.count() <= 0) return core::Fail("avahi-browse 没有按时结束");
    int r = ::poll(fds, 2, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return core::Fail(fmt::format("poll: {}", core::ErrnoText(errno)));
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll ignores negative descriptors, so a stream that has ended is no longer watched, and
        // the loop finishes once both have.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  std::string ended = (*child)->process->End(5s);
  (*child)->process.reset();
  if (ended != "exit status 0") return core::Fail(fmt::format("avahi-browse 失败 ({}): {}", ended, err));
  return ParseBrowse(out);
}

// Repeats AvahiBrowse until done accepts a result. The deadline is checked after an attempt, so
// there is at least one even with a zero limit, and the call can overrun within by the length of
// one browse. A failed browse is retried too, and only the last outcome goes into the error.
core::Result<std::vector<BrowseLine>> WaitForAvahiBrowse(
    std::string_view type, const std::function<bool(const std::vector<BrowseLine>&)>& done, core::Duration within) {
  auto deadline = Clock::now() + within;
  std::string last;
  while (true) {
    auto lines = AvahiBrowse(type);
    if (lines && done(*lines)) return lines;
    if (!lines) {
      last = lines.error().Message();
    } else {
      last.clear();
      for (const BrowseLine& l : *lines) {
        last += fmt::format("{} {} {} {} {} {} [{}]\n", l.kind, l.interface, l.protocol, core::Quote(l.name), l.address,
                            l.port, fmt::join(l.txt, " "));
      }
    }
    if (Clock::now() >= deadline)
      return core::Fail(fmt::format("avahi-browse 一直没有给出预期的结果; 最后一次:\n{}", last));
  }
}

// One service usually has several lines, for each interface and IP family and for both discovery
// and resolution, so the result is a list.
std::vector<BrowseLine> LinesNamed(const std::vector<BrowseLine>& lines, std::string_view name) {
  std::vector<BrowseLine> out;
  for (const BrowseLine& l : lines) {
    if (l.name == name) out.push_back(l);
  }
  return out;
}

// Registers a service through avahi-publish and returns once the daemon has confirmed it. The
// program keeps the service registered only while it runs, so the returned object's lifetime is
// the service's lifetime.
core::Result<std::unique_ptr<AvahiPublish>> AvahiPublish::Start(const std::string& name, const std::string& type,
                                                                int port, const std::vector<std::string>& txt) {
  std::string program = FindProgram("avahi-publish");
  if (program.empty()) return core::Fail("没有安装 avahi-publish (scripts/install-deps.sh)");
  std::vector<std::string> args = {"-s", name, type, std::to_string(port)};
  args.insert(args.end(), txt.begin(), txt.end());
  auto child = SpawnPiped(program, std::move(args));
  if (!child) return core::Fail(child.error());
  std::unique_ptr<AvahiPublish> p(new AvahiPublish());
  p->child_ = std::move(*child);
  // avahi-publish reports on its standard error.
  std::string seen;
  constexpr std::string_view kEstablished = "Established under name '";
  auto established = ReadLineUntil(p->child_->pipes.stderr_fd.Get(), Clock::now() + kStartWait, seen,
                                   [&](std::string_view line) -> std::optional<std::string> {
                                     // The confirmed name may differ from the requested one after
                                     // a collision: "Established under name 'box #2'" yields "box
                                     // #2". Only the outer quotes are removed.
                                     if (!line.starts_with(kEstablished) || !line.ends_with("'")) return std::nullopt;
                                     line.remove_prefix(kEstablished.size());
                                     line.remove_suffix(1);
                                     return std::string(line);
                                   });
  if (!established) return core::Fail(fmt::format("avahi-publish 没有登记服务: {}", seen));
  p->name_ = *established;
  return p;
}

AvahiPublish::~AvahiPublish() = default;

std::string UniqueName(std::string_view prefix) {
  // Four random bytes give eight hex digits, so tests that share a network do not meet each
  // other's services.
  return std::string(prefix) + "-" + core::HexEncode(core::RandomBytes(4));
}

// ---- LogSink ----------------------------------------------------------------

LogFunc LogSink::Func() {
  // The function captures this, so the sink must outlive every logger that uses it.
  return [this](log::Level level, std::string_view msg, const std::vector<log::Field>& fields) {
    Entry e{level, std::string(msg), {}};
    for (const log::Field& f : fields) {
      // String values are stored without JSON quotes and others as JSON text, so a test compares
      // with "eth0", "5" or "true".
      e.fields[f.key] = f.value->is_string() ? f.value->get<std::string>() : f.value->dump();
    }
    {
      core::MutexLock lock(mu_);
      entries_.push_back(std::move(e));
    }
    cv_.NotifyAll();
  };
}

std::vector<LogSink::Entry> LogSink::Entries() const {
  core::MutexLock lock(mu_);
  return entries_;
}

// Counts entries of exactly this level, including those logged before the call, so n is a total
// and not a number of new entries.
bool LogSink::WaitFor(log::Level level, size_t n, core::Duration within) const {
  core::MutexLock lock(mu_);
  return cv_.WaitFor(lock, within, [&]() REQUIRES(mu_) {
    return static_cast<size_t>(
               std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.level == level; })) >= n;
  });
}

// ---- FakeBrowser ------------------------------------------------------------

void FakeBrowser::Add(const Answer& answer) {
  core::MutexLock lock(mu_);
  answers_.Add(answer);
}

void FakeBrowser::FailWith(core::Error err) {
  core::MutexLock lock(mu_);
  failure_ = std::move(err);
}

std::vector<BrowseQuery> FakeBrowser::Queries() const {
  core::MutexLock lock(mu_);
  return queries_;
}

// Answers at once, ignoring the context and the query's type and duration. The query is recorded
// before the failure check, so Queries also shows failed browses, and a failure set by FailWith
// applies to each later call.
core::Result<std::vector<ResolvedService>> FakeBrowser::Browse(const core::Context&, const BrowseQuery& query) {
  core::MutexLock lock(mu_);
  queries_.push_back(query);
  if (failure_) return core::Fail(*failure_);
  return answers_.Services();
}

// ---- FakeAnnouncer ----------------------------------------------------------

struct FakeAnnouncer::State {
  core::Mutex mu;
  std::vector<Service> announced;
  int withdrawn = 0;
  std::optional<core::Error> failure;
};

namespace {

class FakeAnnouncement final : public Announcement {
 public:
  FakeAnnouncement(std::shared_ptr<FakeAnnouncer::State> state, std::string name)
      : state_(std::move(state)), name_(std::move(name)) {}
  ~FakeAnnouncement() override { Withdraw(); }
  void Withdraw() override;
  std::string Name() const override { return name_; }

 private:
  std::shared_ptr<FakeAnnouncer::State> state_;
  const std::string name_;
  std::atomic<bool> withdrawn_{false};
};

void FakeAnnouncement::Withdraw() {
  // The destructor calls Withdraw as well; the exchange lets only the first call count, even when
  // two threads race.
  if (withdrawn_.exchange(true)) return;
  core::MutexLock lock(state_->mu);
  ++state_->withdrawn;
}

}  // namespace

FakeAnnouncer::FakeAnnouncer() : state_(std::make_shared<State>()) {}

void FakeAnnouncer::FailWith(core::Error err) {
  core::MutexLock lock(state_->mu);
  state_->failure = std::move(err);
}

// A history rather than the current state: withdrawing raises the Withdrawn count but removes
// nothing here.
std::vector<Service> FakeAnnouncer::Announced() const {
  core::MutexLock lock(state_->mu);
  return state_->announced;
}

int FakeAnnouncer::Withdrawn() const {
  core::MutexLock lock(state_->mu);
  return state_->withdrawn;
}

// A refused service is not recorded. The announcement reports the requested name unchanged, so the
// renaming a real daemon does on a collision is not imitated.
core::Result<std::unique_ptr<Announcement>> FakeAnnouncer::Announce(const Service& service) {
  core::MutexLock lock(state_->mu);
  if (state_->failure) return core::Fail(*state_->failure);
  state_->announced.push_back(service);
  return std::unique_ptr<Announcement>(new FakeAnnouncement(state_, service.name));
}

}  // namespace talveron::dnssd
