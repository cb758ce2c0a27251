// Start-up time of the built talveron-server: from the start of the process
// to the first healthy answer of GET /api/v1/system/healthz, on the shipped
// configuration (mock model, database on disk). Each round starts a server
// on a fresh folder (first start: the database is created and migrated and
// the administrator seeded, the password hash included), stops it with
// SIGTERM and starts it again on the same folder (restart: nothing to
// migrate or seed), which is the reference of the same run.
//
// Each program given with --server (default: the one of this build) runs
// on the same pinned cores; the rounds alternate between them, so a
// reference build is measured in one run under the same machine load.
// Without --password the administrator's password is generated and written
// beside the database, as on an operator's first start.
//
//   bench_server_start [--server PATH]... [--rounds R] [--server-cpus 0,1]
//                      [--password TEXT]
//
// Prints the median, minimum and maximum of both figures per server over
// R rounds (default 15). Exit status 1 when a start failed.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "bench/list_flags.h"

namespace talveron {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Options {
  std::vector<std::string> servers;
  int rounds = 15;
  std::vector<int> server_cpus;
  std::string password;
};

// A loopback port that was free a moment ago.
int FreePort() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// One GET of healthz; true on 200 with status "ok". Fails fast while
// nothing listens yet.
bool Healthy(int port) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  beast::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) return false;
  socket.set_option(tcp::no_delay(true), ec);
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/api/v1/system/healthz", 11};
  req.set(bhttp::field::host, "127.0.0.1");
  bhttp::write(socket, req, ec);
  if (ec) return false;
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(socket, buffer, res, ec);
  return !ec && res.result_int() == 200 && res.body().find("\"ok\"") != std::string::npos;
}

// The server on dir (its work folder holds the configuration), listening
// on port; the time until healthz answered, or nothing when it did not.
class Server {
 public:
  Server(std::string binary, fs::path dir, std::vector<int> cpus, std::string password)
      : binary_(std::move(binary)), dir_(std::move(dir)), cpus_(std::move(cpus)), password_(std::move(password)) {}
  ~Server() { Stop(); }

  std::optional<double> Start(int port) {
    std::vector<std::string> argv_s = {binary_, "-c", "configs/talveron-server.yaml"};
    std::vector<std::string> env_s = {"HOME=" + (dir_ / "home").string(), "PATH=/usr/bin:/bin",
                                      "TALVERON_SERVER_HTTP_ADDR=127.0.0.1:" + std::to_string(port),
                                      "TALVERON_SERVER_WS_ADDR=127.0.0.1:0"};
    if (!password_.empty()) env_s.push_back("TALVERON_ADMIN_PASSWORD=" + password_);
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus_) CPU_SET(c, &set);
    const std::string out = (dir_ / "stdout.txt").string();
    const std::string err = (dir_ / "stderr.txt").string();
    const std::string cwd = (dir_ / "work").string();
    const auto start = Clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
      if (!cpus_.empty() && ::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (pid_ < 0) return std::nullopt;
    const auto until = start + std::chrono::seconds(30);
    while (Clock::now() < until) {
      if (Healthy(port)) return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return std::nullopt;
  }

  // SIGTERM and the wait for the exit; true when it exited 0.
  bool Stop() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::string Errors() const {
    std::FILE* f = std::fopen((dir_ / "stderr.txt").c_str(), "r");
    if (!f) return "";
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    return text;
  }

 private:
  std::string binary_;
  fs::path dir_;
  std::vector<int> cpus_;
  std::string password_;
  pid_t pid_ = -1;
};

struct Figures {
  std::vector<double> first, restart;
  long failures = 0;
};

void Print(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) {
    std::printf("  %-8s no successful start\n", what);
    return;
  }
  std::printf("  %-8s median %7.1f ms   min %7.1f ms   max %7.1f ms   (%zu starts)\n", what, v[v.size() / 2], v.front(),
              v.back(), v.size());
}

int Main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--server")
      options.servers.push_back(next());
    else if (a == "--rounds")
      options.rounds = std::atoi(next().c_str());
    else if (a == "--server-cpus")
      options.server_cpus = bench::ParseCpus(next());
    else if (a == "--password")
      options.password = next();
    else {
      std::fprintf(stderr,
                   "usage: bench_server_start [--server PATH]... [--rounds R] [--server-cpus 0,1] "
                   "[--password TEXT]\n");
      return 2;
    }
  }
  if (options.servers.empty()) options.servers.push_back(TALVERON_SERVER_BIN);

  char tmpl[] = "/tmp/bench-server-start-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path root = tmpl;
  std::vector<Figures> figures(options.servers.size());
  for (int round = 0; round < options.rounds; ++round) {
    for (size_t s = 0; s < options.servers.size(); ++s) {
      const fs::path dir = root / (std::to_string(round) + "-" + std::to_string(s));
      fs::create_directories(dir / "home");
      fs::create_directories(dir / "work");
      fs::copy(TALVERON_CONFIGS_DIR, dir / "work" / "configs", fs::copy_options::recursive);
      Server server(options.servers[s], dir, options.server_cpus, options.password);
      auto first = server.Start(FreePort());
      if (!first || !server.Stop()) {
        std::fprintf(stderr, "%s: first start failed:\n%s\n", options.servers[s].c_str(), server.Errors().c_str());
        ++figures[s].failures;
        continue;
      }
      figures[s].first.push_back(*first);
      auto again = server.Start(FreePort());
      if (!again || !server.Stop()) {
        std::fprintf(stderr, "%s: restart failed:\n%s\n", options.servers[s].c_str(), server.Errors().c_str());
        ++figures[s].failures;
        continue;
      }
      figures[s].restart.push_back(*again);
      fs::remove_all(dir);
    }
  }
  fs::remove_all(root);

  std::printf("fresh database to healthy healthz (first start) and the restart on it, %d rounds\n", options.rounds);
  bool failed = false;
  for (size_t s = 0; s < options.servers.size(); ++s) {
    std::printf("%s\n", options.servers[s].c_str());
    Print("first", figures[s].first);
    Print("restart", figures[s].restart);
    if (figures[s].failures > 0) {
      std::printf("  %ld failed starts\n", figures[s].failures);
      failed = true;
    }
  }
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace talveron

int main(int argc, char** argv) { return talveron::Main(argc, argv); }
