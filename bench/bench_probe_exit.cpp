// Exit latency of a short tool program: agent-probe runs one conversation
// (one message on the scripted model, a tool call and the answer, its run
// recorded in a database on disk, and once without a database) and the
// time from its last output to the end of the process is measured. The
// reference of the same run is /bin/echo measured the same way: the cost of
// a process ending at all on this machine at this moment.
//
// Each program given with --probe (default: the one of this build) is
// measured; the rounds alternate between the programs and the reference,
// so a reference build is compared in one run under the same load.
//
//   bench_probe_exit [--probe PATH]... [--rounds R] [--cpus 0,1]
//
// Prints the median, p90 and maximum per program over R rounds (default
// 40). Exit status 1 when a run failed.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/list_flags.h"

namespace talveron {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* kScript =
    R"([{"tool_calls":[{"id":"c1","name":"echo","arguments":"{\"say\":\"hi\"}"}]},{"content":"answer"}])";

// Runs argv with its standard output on a pipe; the milliseconds from the
// last byte it wrote to its end, or nothing when it failed.
std::optional<double> ExitLatency(std::vector<std::string> args, const std::vector<int>& cpus) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    if (::dup2(fds[1], 1) < 0 || null < 0 || ::dup2(null, 2) < 0) ::_exit(127);
    if (!cpus.empty() && ::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  Clock::time_point last = Clock::now();
  bool any = false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      last = Clock::now();
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // end of file: every writer is gone
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto ended = Clock::now();
  ::close(fds[0]);
  if (!any || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return std::chrono::duration<double, std::milli>(ended - last).count();
}

struct Figures {
  std::string name;
  std::vector<double> millis;
  long failures = 0;
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

int Main(int argc, char** argv) {
  std::vector<std::string> probes;
  int rounds = 40;
  std::vector<int> cpus;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 < argc && a == "--probe")
      probes.push_back(argv[++i]);
    else if (i + 1 < argc && a == "--rounds")
      rounds = std::atoi(argv[++i]);
    else if (i + 1 < argc && a == "--cpus")
      cpus = bench::ParseCpus(argv[++i]);
    else {
      std::fprintf(stderr, "usage: bench_probe_exit [--probe PATH]... [--rounds R] [--cpus 0,1]\n");
      return 2;
    }
  }
  if (probes.empty()) probes.push_back(TALVERON_AGENT_PROBE_BIN);

  char tmpl[] = "/tmp/bench-probe-exit-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path root = tmpl;
  // Per program: with its database on disk (whose close checkpoints the
  // journal into the database file, two syncs) and without a database.
  std::vector<Figures> figures;
  for (const auto& p : probes) {
    figures.push_back({p + " --db", {}, 0});
    figures.push_back({p + " (no database)", {}, 0});
  }
  figures.push_back({"/bin/echo (reference)", {}, 0});
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < probes.size(); ++i) {
      const std::string db = (root / (std::to_string(round) + "-" + std::to_string(i) + ".db")).string();
      auto got = ExitLatency({probes[i], "--db", db, "--script", kScript, "hello"}, cpus);
      if (got)
        figures[2 * i].millis.push_back(*got);
      else
        ++figures[2 * i].failures;
      got = ExitLatency({probes[i], "--script", kScript, "hello"}, cpus);
      if (got)
        figures[2 * i + 1].millis.push_back(*got);
      else
        ++figures[2 * i + 1].failures;
    }
    auto got = ExitLatency({"/bin/echo", "one line"}, cpus);
    if (got)
      figures.back().millis.push_back(*got);
    else
      ++figures.back().failures;
  }
  fs::remove_all(root);

  std::printf("last output to process end, one conversation on the scripted model (database on disk), %d rounds\n",
              rounds);
  bool failed = false;
  for (const auto& f : figures) {
    if (f.millis.empty()) {
      std::printf("%s\n  no successful run\n", f.name.c_str());
      failed = true;
      continue;
    }
    std::printf("%s\n  median %6.2f ms   p90 %6.2f ms   max %6.2f ms   (%zu runs)\n", f.name.c_str(),
                Percentile(f.millis, 0.5), Percentile(f.millis, 0.9), Percentile(f.millis, 1.0), f.millis.size());
    if (f.failures > 0) {
      std::printf("  %ld failed runs\n", f.failures);
      failed = true;
    }
  }
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace talveron

int main(int argc, char** argv) { return talveron::Main(argc, argv); }
