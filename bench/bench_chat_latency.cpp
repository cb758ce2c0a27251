// Latency of one chat message on one conversation: from the client's
// "chat.message" frame to the "message.done" frame, on the mock model with
// the journal on disk, through the built talveron-server; and, with
// --conversations, the throughput of many conversations at once.
//
// Each program given with --server (default: the one of this build) runs
// as its own process on the same pinned cores, once per store placement
// of --stores ("disk": the database in a temporary folder of TMPDIR;
// "memory": on the memory file system /dev/shm, where a sync costs
// nothing, the reference for what the commits cost). The rounds alternate
// between them, so a comparison with a reference build is made in one run
// under the same machine load. The client sets TCP_NODELAY, as the
// programs' own clients do.
//
//   bench_chat_latency [--server PATH]... [--stores disk,memory]
//                      [--rounds R] [--messages N]
//                      [--conversations C] [--per-conversation K]
//                      [--count-syncs 1]
//                      [--server-cpus 0,1] [--client-cpus 2,3]
//
// Prints the median, p90 and p99 per server, over R rounds (default 5) of
// N messages (default 40). With C > 0 each server then serves C
// conversations (each on its own /ws/chat connection, after one warm-up
// message) sending K messages each (default 10), every message after the
// previous one's "message.done": messages per second and the p99 of
// "chat.message" to "message.done". With --count-syncs 1 the server's
// fdatasync and fsync calls during that phase are counted, each on its own
// (perf stat on its syscall tracepoints, strace -c -f where perf cannot
// attach), and printed per message. Exit status 1 when a message got no clean
// "message.done".
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/chat_client.h"
#include "bench/list_flags.h"
#include "bench/server_process.h"

namespace talveron {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "bench-secret";
// The client sets TCP_NODELAY, as the programs' own clients do.
constexpr bool kNoDelay = true;

struct Options {
  std::vector<std::string> servers;
  std::vector<std::string> stores = {"disk"};
  int rounds = 5;
  int messages = 40;
  int conversations = 0;
  int per_conversation = 10;
  bool count_syncs = false;
  std::vector<int> server_cpus;
  std::vector<int> client_cpus;
};

// Counts the fdatasync and fsync calls of a running process from Start to
// Finish: perf stat on the syscall tracepoints, or strace -c -f when perf
// cannot attach (no tracepoints, not allowed).
class SyncCounter {
 public:
  SyncCounter(pid_t target, fs::path out) : target_(target), out_(std::move(out)) {}
  ~SyncCounter() { (void)Finish(); }

  bool Start() {
    const std::string pid = std::to_string(target_);
    tool_ = "perf";
    if (Spawn({"perf", "stat", "-x,", "-e", "syscalls:sys_enter_fdatasync,syscalls:sys_enter_fsync", "-p", pid, "-o",
               out_.string()})) {
      return true;
    }
    tool_ = "strace";
    return Spawn({"strace", "-f", "-c", "-e", "trace=fdatasync,fsync", "-p", pid, "-o", out_.string()});
  }

  // The calls counted; negative when nothing could be read.
  struct Counts {
    long fdatasync = -1;
    long fsync = -1;
  };
  Counts Finish() {
    if (pid_ <= 0) return done_;
    ::kill(pid_, SIGINT);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    std::ifstream in(out_);
    Counts counts{0, 0};
    bool seen = false;
    for (std::string line; std::getline(in, line);) {
      if (tool_ == "perf") {
        // "<count>,,syscalls:sys_enter_fdatasync,..."
        if (line.find("sys_enter_fdatasync") != std::string::npos) {
          counts.fdatasync += std::atol(line.c_str());
          seen = true;
        } else if (line.find("sys_enter_fsync") != std::string::npos) {
          counts.fsync += std::atol(line.c_str());
          seen = true;
        }
      } else {
        // "% time  seconds  usecs/call  calls  [errors]  syscall"
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string w; fields >> w;) words.push_back(w);
        if (words.size() >= 5 && words.back() == "fdatasync") {
          counts.fdatasync += std::atol(words[3].c_str());
          seen = true;
        } else if (words.size() >= 5 && words.back() == "fsync") {
          counts.fsync += std::atol(words[3].c_str());
          seen = true;
        }
      }
    }
    done_ = seen ? counts : Counts{};
    return done_;
  }

  const std::string& tool() const { return tool_; }

 private:
  bool Spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return false;
    pid_t child = ::fork();
    if (child == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
      ::execvp(argv[0], argv.data());
      char failed = 1;
      (void)!::write(ready[1], &failed, 1);
      ::_exit(127);
    }
    ::close(ready[1]);
    char failed = 0;
    const bool exec_failed = child < 0 || ::read(ready[0], &failed, 1) == 1;
    ::close(ready[0]);
    if (exec_failed) {
      if (child > 0) ::waitpid(child, nullptr, 0);
      return false;
    }
    // Give the tool a moment to attach; one that cannot ends at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (::waitpid(child, nullptr, WNOHANG) == child) return false;
    pid_ = child;
    return true;
  }

  pid_t target_;
  fs::path out_;
  std::string tool_;
  pid_t pid_ = -1;
  Counts done_;
};

// Sends one message and reads until its "message.done": the time taken in
// milliseconds, or nothing when it did not end cleanly.
std::optional<double> Ask(bench::ChatClient& client, const std::string& text) {
  const bench::ChatClient::Reply reply = client.Ask(text);
  if (!reply.done) return std::nullopt;
  return std::chrono::duration<double, std::milli>(reply.took).count();
}

struct Target {
  std::string binary;
  std::string store;  // "disk" or "memory"
  fs::path dir;
  fs::path memory_dir;  // the database's folder on /dev/shm
  std::unique_ptr<bench::ServerProcess> server;
  std::unique_ptr<bench::ChatClient> client;
  std::string token, http;
  std::vector<double> millis;
  long failures = 0;
  // The many-conversation phase.
  double throughput = 0, p50 = 0, p99 = 0;
  size_t completed = 0;
  long fdatasyncs = -1;
  long fsyncs = -1;
  std::string sync_tool;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// C conversations at once, K messages each; false when the set-up failed.
bool Throughput(const Options& opt, Target& t) {
  std::vector<std::unique_ptr<bench::ChatClient>> clients;
  for (int i = 0; i < opt.conversations; ++i) {
    const std::string id = bench::NewChatSession(t.http, t.token);
    if (id.empty()) {
      std::fprintf(stderr, "%s: conversation %d could not be made\n", t.binary.c_str(), i);
      return false;
    }
    clients.push_back(std::make_unique<bench::ChatClient>(t.server->WSAddr(), t.token, id, kNoDelay));
    // Builds the conversation's runtime, outside the measured phase.
    if (!Ask(*clients.back(), "预热")) ++t.failures;
  }
  std::unique_ptr<SyncCounter> counter;
  if (opt.count_syncs) {
    counter = std::make_unique<SyncCounter>(t.server->pid(), t.dir / "syncs.txt");
    if (!counter->Start()) counter.reset();
  }
  const bench::AtOnce at_once = bench::AskAtOnce(clients, opt.per_conversation, /*need_delta=*/false);
  const std::vector<double>& done = at_once.done_ms;
  const double seconds = at_once.seconds;
  if (counter) {
    const SyncCounter::Counts counts = counter->Finish();
    t.fdatasyncs = counts.fdatasync;
    t.fsyncs = counts.fsync;
    t.sync_tool = counter->tool();
  }
  t.failures += at_once.failed;
  t.completed = done.size();
  t.throughput = static_cast<double>(done.size()) / seconds;
  t.p50 = Percentile(done, 0.5);
  t.p99 = Percentile(done, 0.99);
  return true;
}

int Run(const Options& opt) {
  if (!opt.client_cpus.empty()) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (int c : opt.client_cpus) CPU_SET(c, &cpus);
    if (::sched_setaffinity(0, sizeof cpus, &cpus) != 0) std::perror("sched_setaffinity");
  }
  std::vector<Target> targets;
  for (const auto& binary : opt.servers) {
    for (const auto& store : opt.stores) {
      std::string pattern = (fs::temp_directory_path() / "talveron-bench-chat-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
      }
      Target t;
      t.binary = binary;
      t.store = store;
      t.dir = pattern;
      std::vector<std::string> env;
      if (store == "memory") {
        std::string shm = "/dev/shm/talveron-bench-chat-XXXXXX";
        if (::mkdtemp(shm.data()) == nullptr) {
          std::perror("mkdtemp /dev/shm");
          return 1;
        }
        t.memory_dir = shm;
        env.push_back("TALVERON_STORE_SQLITE_PATH=" + (t.memory_dir / "talveron.db").string());
      }
      t.server = std::make_unique<bench::ServerProcess>(
          t.dir, bench::ServerOptions{binary, TALVERON_CONFIGS_DIR, kPassword, opt.server_cpus, env});
      if (!t.server->Start()) {
        std::fprintf(stderr, "server %s did not start:\n%s\n", binary.c_str(), t.server->Errors().c_str());
        return 1;
      }
      const std::string http = t.server->HTTPAddr();
      const std::string token = bench::LoginAdmin(http, kPassword);
      const std::string id = bench::NewChatSession(http, token);
      if (token.empty() || id.empty()) {
        std::fprintf(stderr, "server %s: login or conversation failed\n", binary.c_str());
        return 1;
      }
      t.token = token;
      t.http = http;
      t.client = std::make_unique<bench::ChatClient>(t.server->WSAddr(), token, id, kNoDelay);
      // One message each to warm up.
      if (!Ask(*t.client, "预热")) ++t.failures;
      targets.push_back(std::move(t));
    }
  }

  for (int round = 0; round < opt.rounds; ++round) {
    for (auto& t : targets) {
      for (int i = 0; i < opt.messages; ++i) {
        auto took = Ask(*t.client, "第 " + std::to_string(i) + " 条消息");
        if (took) {
          t.millis.push_back(*took);
        } else {
          ++t.failures;
        }
      }
    }
  }

  if (opt.conversations > 0) {
    for (auto& t : targets) {
      if (!Throughput(opt, t)) return 1;
    }
  }

  int code = 0;
  std::printf("chat.message -> message.done, %d rounds x %d messages, one conversation each\n", opt.rounds,
              opt.messages);
  for (auto& t : targets) {
    std::printf("%-60s %-6s median %7.2f ms  p90 %7.2f ms  p99 %7.2f ms  failed %ld\n", t.binary.c_str(),
                t.store.c_str(), Percentile(t.millis, 0.5), Percentile(t.millis, 0.9), Percentile(t.millis, 0.99),
                t.failures);
    if (t.failures > 0) code = 1;
  }
  if (opt.conversations > 0) {
    std::printf("%d conversations x %d messages at once, chat.message -> message.done\n", opt.conversations,
                opt.per_conversation);
    for (auto& t : targets) {
      std::printf("%-60s %-6s %7.1f messages/s  median %8.2f ms  p99 %8.2f ms  completed %zu", t.binary.c_str(),
                  t.store.c_str(), t.throughput, t.p50, t.p99, t.completed);
      if (opt.count_syncs) {
        if (t.fdatasyncs >= 0 && t.fsyncs >= 0 && t.completed > 0) {
          const auto completed = static_cast<double>(t.completed);
          std::printf("  fdatasync %ld (%.2f per message), fsync %ld (%.2f per message), %s", t.fdatasyncs,
                      static_cast<double>(t.fdatasyncs) / completed, t.fsyncs,
                      static_cast<double>(t.fsyncs) / completed, t.sync_tool.c_str());
        } else {
          std::printf("  syncs not counted (neither perf nor strace could attach)");
        }
      }
      std::printf("\n");
    }
  }
  for (auto& t : targets) {
    t.client.reset();
    if (int stopped = t.server->Stop(); stopped != 0) {
      std::fprintf(stderr, "%s: exit status %d\n%s\n", t.binary.c_str(), stopped, t.server->Errors().c_str());
      code = 1;
    }
    std::error_code ec;
    fs::remove_all(t.dir, ec);
    if (!t.memory_dir.empty()) fs::remove_all(t.memory_dir, ec);
  }
  return code;
}

}  // namespace
}  // namespace talveron

int main(int argc, char** argv) {
  talveron::Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--server") {
      opt.servers.push_back(value);
    } else if (flag == "--rounds") {
      opt.rounds = std::atoi(value.c_str());
    } else if (flag == "--messages") {
      opt.messages = std::atoi(value.c_str());
    } else if (flag == "--stores") {
      opt.stores = talveron::bench::SplitList(value);
    } else if (flag == "--conversations") {
      opt.conversations = std::atoi(value.c_str());
    } else if (flag == "--per-conversation") {
      opt.per_conversation = std::atoi(value.c_str());
    } else if (flag == "--count-syncs") {
      opt.count_syncs = value == "1" || value == "true";
    } else if (flag == "--server-cpus") {
      opt.server_cpus = talveron::bench::ParseCpus(value);
    } else if (flag == "--client-cpus") {
      opt.client_cpus = talveron::bench::ParseCpus(value);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (opt.servers.empty()) opt.servers.push_back(TALVERON_SERVER_BIN);
  if (opt.rounds < 1 || opt.messages < 1) {
    std::fprintf(stderr, "rounds and messages must be at least 1\n");
    return 2;
  }
  if (opt.conversations < 0 || opt.per_conversation < 1) {
    std::fprintf(stderr, "conversations must not be negative and per-conversation at least 1\n");
    return 2;
  }
  for (const auto& store : opt.stores) {
    if (store != "disk" && store != "memory") {
      std::fprintf(stderr, "unknown store placement %s (disk or memory)\n", store.c_str());
      return 2;
    }
  }
  return talveron::Run(opt);
}
