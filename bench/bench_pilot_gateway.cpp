// Many registered pilots on /ws/pilot of the wired server.
//
// The program forks at start: the parent wires the real server (store in a
// temporary folder, both listeners on 127.0.0.1), enrolls N pilots through
// the enrollment operations and hands the WebSocket address and the
// credentials to the child over a pipe. The child is the load: one
// coroutine client per pilot on a few single-threaded io_contexts, each
// presenting its credential, registering, answering the reconciliation
// request, sending a heartbeat every second and acknowledging every
// command. Keeping the clients in their own process leaves the parent's
// resident set and CPU time to the server alone.
//
// Once every pilot is online the parent lets the heartbeats settle, then
// for the measured window sends commands through Service::SendCommand to
// the pilots in turn, each carrying the monotonic time of the send; the
// client records the time from that send to the frame's arrival. The
// program prints the server's resident set per connection, its CPU use
// during the window, and the median and p99 of the command latency.
//
//   bench_pilot_gateway [--connections N] [--seconds S] [--rate R]
//
// N pilots (default 5000), a window of S seconds (default 10), R commands
// per second in the window (default 1000).
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/bootstrap/app.h"
#include "internal/robot/enrollments.h"
#include "internal/robot/service.h"
#include "pkg/config/config.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/json.h"
#include "pkg/httpstream/global_init.h"
#include "pkg/log/log.h"
#include "pkg/pilotproto/pilotproto.h"

namespace talveron {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace proto = pilotproto;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kClientThreads = 4;
constexpr int kServerIoThreads = 4;
constexpr int kServerWorkerThreads = 8;
constexpr std::string_view kCommandType = "skill.validate_input";

struct Options {
  int connections = 5000;
  int seconds = 10;
  int rate = 1000;
};

int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Resident set of this process in KiB (/proc/self/status VmRSS).
long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Raises the soft open-file limit to the hard one; the resulting soft limit.
rlim_t RaiseFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &r);  // the limit read back below says whether it took
    (void)::getrlimit(RLIMIT_NOFILE, &r);
  }
  return r.rlim_cur;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

core::Json PilotRecord(int i) {
  return core::Json{{"pilot_instance_id", "bench-pilot-" + std::to_string(i)},
                    {"robot_id", "bench-robot-" + std::to_string(i)},
                    {"robot_model", "arm-7"},
                    {"backend", "mujoco"},
                    {"robot_status", "idle"},
                    {"ability_framework_status", "ready"}};
}

// ---- the load (child process) ----

struct ClientStats {
  std::vector<double> latencies_us;
  uint64_t errors = 0;
  uint64_t heartbeats = 0;
  uint64_t commands = 0;
};

// One pilot: the reader handles frames and queues answers; the writer
// sends the queue and a heartbeat each second. Both run on the thread of
// one single-threaded io_context.
class PilotClient : public std::enable_shared_from_this<PilotClient> {
 public:
  PilotClient(asio::io_context& ioc, ClientStats& stats, tcp::endpoint ep, std::string host, std::string credential,
              int index)
      : ws_(ioc),
        wake_(ioc),
        stats_(stats),
        ep_(ep),
        host_(std::move(host)),
        credential_(std::move(credential)),
        pilot_(PilotRecord(index)),
        index_(index) {}

  asio::awaitable<void> Run() {
    auto self = shared_from_this();
    // Spread the connects (and so the heartbeats) over the first seconds.
    asio::steady_timer delay(co_await asio::this_coro::executor);
    delay.expires_after(std::chrono::microseconds(200) * index_);
    co_await delay.async_wait(kTuple);
    bool connected = false;
    for (int attempt = 0; attempt < 20 && !connected; ++attempt) {
      auto [ec] = co_await beast::get_lowest_layer(ws_).async_connect(ep_, kTuple);
      if (!ec) {
        connected = true;
        break;
      }
      beast::get_lowest_layer(ws_).close();
      delay.expires_after(std::chrono::milliseconds(100));
      co_await delay.async_wait(kTuple);
    }
    if (!connected) {
      ++stats_.errors;
      co_return;
    }
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
    ws_.set_option(websocket::stream_base::decorator([cred = credential_](websocket::request_type& req) {
      req.set(beast::http::field::authorization, "Bearer " + cred);
    }));
    auto [hec] = co_await ws_.async_handshake(host_, proto::kWebSocketPath, kTuple);
    if (hec) {
      ++stats_.errors;
      co_return;
    }
    ws_.text(true);
    outbox_.push_back(proto::RegisterMessage(pilot_, {}));
    asio::co_spawn(ws_.get_executor(), Writer(), asio::detached);
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
      if (ec) break;
      const int64_t arrived = MonotonicNs();
      auto command = proto::DecodeCommand(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      if (!command) {
        ++stats_.errors;
        continue;
      }
      if (command->type == proto::kCmdReconcileRequest) {
        outbox_.push_back(proto::ReconcileMessage(core::Json::array()));
      } else if (command->type == kCommandType) {
        if (command->payload.is_object() && command->payload.contains("sent_ns")) {
          const int64_t sent = command->payload["sent_ns"].get<int64_t>();
          stats_.latencies_us.push_back(static_cast<double>(arrived - sent) / 1e3);
        }
        ++stats_.commands;
        outbox_.push_back(proto::AckMessage(command->command_id, true, "", core::Json::object()));
      } else {
        continue;
      }
      wake_.cancel();
    }
    closed_ = true;
    wake_.cancel();
  }

 private:
  asio::awaitable<void> Writer() {
    auto self = shared_from_this();
    auto next_heartbeat = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!closed_) {
      while (!outbox_.empty()) {
        std::string text = std::move(outbox_.front());
        outbox_.pop_front();
        auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTuple);
        if (ec) co_return;
      }
      if (std::chrono::steady_clock::now() >= next_heartbeat) {
        auto [ec, n] = co_await ws_.async_write(asio::buffer(proto::HeartbeatMessage(pilot_)), kTuple);
        if (ec) co_return;
        ++stats_.heartbeats;
        next_heartbeat += std::chrono::seconds(1);
        continue;
      }
      wake_.expires_at(next_heartbeat);
      co_await wake_.async_wait(kTuple);
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer wake_;
  ClientStats& stats_;
  tcp::endpoint ep_;
  std::string host_;
  std::string credential_;
  core::Json pilot_;
  int index_;
  std::deque<std::string> outbox_;
  bool closed_ = false;
};

// Reads "host port\n" then one credential a line from in_fd (up to its
// end), runs the clients until stop_fd reaches its end, then writes its
// figures to out_fd.
[[noreturn]] void RunLoad(int in_fd, int stop_fd, int out_fd) {
  std::istringstream in(ReadAll(in_fd));
  std::string host;
  unsigned short port = 0;
  in >> host >> port;
  std::vector<std::string> credentials;
  for (std::string line; in >> line;) credentials.push_back(line);

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<ClientStats> stats(kClientThreads);
  for (int t = 0; t < kClientThreads; ++t) contexts.push_back(std::make_unique<asio::io_context>(1));
  const tcp::endpoint ep(asio::ip::make_address(host), port);
  const std::string host_header = host + ":" + std::to_string(port);
  for (size_t i = 0; i < credentials.size(); ++i) {
    const size_t t = i % kClientThreads;
    auto client =
        std::make_shared<PilotClient>(*contexts[t], stats[t], ep, host_header, credentials[i], static_cast<int>(i));
    asio::co_spawn(*contexts[t], [client] { return client->Run(); }, asio::detached);
  }
  std::vector<std::thread> threads;
  for (auto& c : contexts) threads.emplace_back([&c] { c->run(); });
  // The parent ends the run by closing stop_fd.
  char b;
  while (::read(stop_fd, &b, 1) > 0) {
  }
  for (auto& c : contexts) c->stop();
  for (auto& t : threads) t.join();
  ClientStats all;
  for (auto& s : stats) {
    all.latencies_us.insert(all.latencies_us.end(), s.latencies_us.begin(), s.latencies_us.end());
    all.errors += s.errors;
    all.heartbeats += s.heartbeats;
    all.commands += s.commands;
  }
  std::sort(all.latencies_us.begin(), all.latencies_us.end());
  auto at = [&](double q) {
    if (all.latencies_us.empty()) return 0.0;
    return all.latencies_us[std::min(all.latencies_us.size() - 1, static_cast<size_t>(q * all.latencies_us.size()))];
  };
  std::ostringstream out;
  out << all.latencies_us.size() << ' ' << at(0.5) << ' ' << at(0.99) << ' ' << at(1.0) << ' ' << all.errors << ' '
      << all.heartbeats << ' ' << all.commands << '\n';
  (void)WriteAll(out_fd, out.str());  // the parent reports a missing answer
  ::_exit(0);
}

// ---- the server (parent process) ----

class DropWriter : public log::Writer {
 public:
  void Write(std::string_view) override {}
};

int RunServer(const Options& opt, pid_t child, int to_child, int stop_child, int from_child) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "talveron-bench-pilot-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a temporary folder\n");
    return 1;
  }
  const fs::path dir = pattern;
  ::setenv("TALVERON_ADMIN_PASSWORD", "bench-pilot-secret", 1);
  config::Config cfg = config::Default();
  cfg.Store.SQLitePath = (dir / "talveron.db").string();
  cfg.Server.HTTPAddr = "127.0.0.1:0";
  cfg.Server.WSAddr = "127.0.0.1:0";
  cfg.Agents.ProfilesDir = TALVERON_AGENT_TEMPLATES_DIR;
  const auto logger = log::Logger::New(log::Level::kWarn, std::make_shared<DropWriter>());
  auto wired = bootstrap::WireWithOptions(
      cfg, logger,
      {.route_modules = {}, .io = {.io_threads = kServerIoThreads, .worker_threads = kServerWorkerThreads}});
  if (!wired) {
    std::fprintf(stderr, "wiring failed: %s\n", wired.error().Message().c_str());
    return 1;
  }
  std::unique_ptr<bootstrap::App> app = std::move(*wired);
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::promise<void> started;
  auto ready = started.get_future();
  core::Status run_result;
  std::thread runner([&, ctx = ctx] { run_result = app->Run(ctx, [&started] { started.set_value(); }); });
  ready.wait();

  // Enrollment: one code and one claim per pilot.
  auto t_enroll = std::chrono::steady_clock::now();
  store::Enrollments enrollment_rows(app->Store());
  robot::PilotEnrollments enrollments(enrollment_rows, core::SystemClock());
  std::string handoff;
  {
    const std::string addr = app->WSAddr();
    const auto colon = addr.rfind(':');
    handoff = addr.substr(0, colon) + " " + addr.substr(colon + 1) + "\n";
  }
  std::string failure;
  for (int i = 0; i < opt.connections && failure.empty(); ++i) {
    auto created = enrollments.Create("system:bench");
    if (!created) {
      failure = "enrollment " + std::to_string(i) + ": " + created.error().Message();
      break;
    }
    auto claimed = enrollments.Claim(created->code, "bench-pilot-" + std::to_string(i));
    if (!claimed) {
      failure = "claim " + std::to_string(i) + ": " + claimed.error().Message();
      break;
    }
    handoff += claimed->credential + "\n";
  }
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    ::close(to_child);
    ::close(stop_child);
    ::waitpid(child, nullptr, 0);
    cancel();
    runner.join();
    return 1;
  }
  const double enroll_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_enroll).count();
  const long rss_before = RssKiB();
  const bool handed = WriteAll(to_child, handoff);
  ::close(to_child);
  if (!handed) std::fprintf(stderr, "the load process did not take the credentials\n");

  // Wait until every pilot is online (at most 60 s).
  auto t_connect = std::chrono::steady_clock::now();
  auto online = [&] {
    int n = 0;
    for (int i = 0; i < opt.connections; ++i) n += app->Robots().IsOnline("bench-pilot-" + std::to_string(i)) ? 1 : 0;
    return n;
  };
  int n_online = 0;
  while ((n_online = online()) < opt.connections &&
         std::chrono::steady_clock::now() - t_connect < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const double connect_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_connect).count();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // heartbeats settle

  const long rss_steady = RssKiB();
  const double cpu0 = CpuSeconds();
  const auto w0 = std::chrono::steady_clock::now();
  uint64_t sent = 0, refused = 0;
  const auto interval = std::chrono::nanoseconds(1'000'000'000LL / std::max(1, opt.rate));
  auto next = w0;
  const auto end = w0 + std::chrono::seconds(opt.seconds);
  for (int i = 0; std::chrono::steady_clock::now() < end; i = (i + 1) % opt.connections) {
    std::this_thread::sleep_until(next);
    next += interval;
    core::Json payload{{"sent_ns", MonotonicNs()}};
    auto id =
        app->Robots().SendCommand("bench-pilot-" + std::to_string(i), std::string(kCommandType), std::move(payload));
    if (id) {
      ++sent;
    } else {
      ++refused;
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  const double cpu = CpuSeconds() - cpu0;
  const long rss_end = RssKiB();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // last frames arrive

  ::close(stop_child);
  std::string answer = ReadAll(from_child);
  int status = 0;
  ::waitpid(child, &status, 0);
  cancel();
  runner.join();
  app.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);

  size_t samples = 0;
  double p50 = 0, p99 = 0, pmax = 0;
  uint64_t errors = 0, heartbeats = 0, acked = 0;
  std::istringstream(answer) >> samples >> p50 >> p99 >> pmax >> errors >> heartbeats >> acked;
  const double per_conn_kib = static_cast<double>(rss_end - rss_before) / std::max(1, opt.connections);
  std::printf("pilots                 %d (online %d, client errors %llu)\n", opt.connections, n_online,
              static_cast<unsigned long long>(errors));
  std::printf("enrollment             %.1f s; connect and register %.1f s\n", enroll_s, connect_s);
  std::printf("server RSS             %.1f MiB before connections, %.1f MiB steady, %.1f MiB at end\n",
              rss_before / 1024.0, rss_steady / 1024.0, rss_end / 1024.0);
  std::printf("server RSS/connection  %.1f KiB (target < 100 KB)\n", per_conn_kib);
  std::printf("server CPU             %.1f%% of one core (%.2f s in %.1f s)\n", 100.0 * cpu / wall, cpu, wall);
  std::printf("heartbeats sent        %llu in the whole run\n", static_cast<unsigned long long>(heartbeats));
  std::printf("commands               %llu sent, %llu refused, %llu received\n", static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(refused), static_cast<unsigned long long>(acked));
  std::printf("SendCommand -> pilot   p50 %.0f us, p99 %.0f us, max %.0f us (%zu samples)\n", p50, p99, pmax, samples);
  if (!run_result) std::printf("server run ended with: %s\n", run_result.error().Message().c_str());
  if (answer.empty()) std::printf("the load process sent no figures\n");
  return n_online == opt.connections && errors == 0 && samples > 0 ? 0 : 1;
}

}  // namespace
}  // namespace talveron

int main(int argc, char** argv) {
  // The server's code may make HTTP requests: libcurl starts before any
  // thread, as in talveron-server's main.
  if (auto curl = talveron::httpstream::GlobalInit(); !curl) {
    std::fprintf(stderr, "%s\n", curl.error().Message().c_str());
    return 1;
  }
  talveron::Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (key == "--connections") {
      opt.connections = value;
    } else if (key == "--seconds") {
      opt.seconds = value;
    } else if (key == "--rate") {
      opt.rate = value;
    } else {
      std::fprintf(stderr, "usage: %s [--connections N] [--seconds S] [--rate R]\n", argv[0]);
      return 2;
    }
  }
  if (opt.connections < 1 || opt.seconds < 1 || opt.rate < 1) {
    std::fprintf(stderr, "connections, seconds and rate must be positive\n");
    return 2;
  }
  const rlim_t limit = talveron::RaiseFileLimit();
  // Each side holds one socket per pilot plus the store, listeners and pipes.
  if (limit < static_cast<rlim_t>(opt.connections) + 256) {
    std::fprintf(stderr, "open-file limit %llu is too low for %d pilots: raise it (ulimit -n)\n",
                 static_cast<unsigned long long>(limit), opt.connections);
    return 1;
  }
  std::printf("open-file limit        %llu per process\n", static_cast<unsigned long long>(limit));
  std::fflush(stdout);
  ::signal(SIGPIPE, SIG_IGN);
  int down[2], up[2], stop[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0 || ::pipe(stop) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(down[1]);
    ::close(up[0]);
    ::close(stop[1]);
    talveron::RunLoad(down[0], stop[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);
  ::close(stop[0]);
  return talveron::RunServer(opt, child, down[1], stop[1], up[0]);
}
