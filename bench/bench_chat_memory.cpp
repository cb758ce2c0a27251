// Memory of the server under conversation load: whether what a conversation
// leaves behind is given back.
//
// The program starts the built talveron-server as an operator would, on the
// shipped configuration template (mock model endpoint, no script), in a
// temporary folder, with both listeners on free loopback ports. Each round
// makes C new conversations over HTTP and sends K messages in each over
// /ws/chat, all conversations at once (one connection and thread each),
// every message after the previous one's "message.done". After each round
// it prints the server's resident memory (VmRSS of /proc/<pid>/status) and
// the messages that got no clean "message.done".
//
//   bench_chat_memory [--rounds R] [--conversations C] [--per-conversation K] [--budget-mb M]
//
// R rounds (default 6) of C conversations (default 50) with K messages
// each (default 20). The run fails (exit status 1) when a message got no
// clean "message.done" or when the resident memory after the last round is
// more than M MB (default 30) above that after the first.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/chat_client.h"
#include "bench/server_process.h"

namespace talveron {
namespace {

namespace fs = std::filesystem;
using bench::ChatClient;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "bench-secret";

struct Options {
  int rounds = 6;
  int conversations = 50;
  int per_conversation = 20;
  double budget_mb = 30;
};

int Run(const Options& opt) {
  std::string pattern = (fs::temp_directory_path() / "talveron-bench-memory-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  int code = 1;
  {
    bench::ServerProcess server(dir, {TALVERON_SERVER_BIN, TALVERON_CONFIGS_DIR, kPassword, {}});
    if (!server.Start()) {
      std::fprintf(stderr, "server start failed:\n%s\n", server.Errors().c_str());
      fs::remove_all(dir);
      return 1;
    }
    const std::string http = server.HTTPAddr();
    const std::string wsaddr = server.WSAddr();
    const std::string token = bench::LoginAdmin(http, kPassword);
    if (token.empty()) {
      std::fprintf(stderr, "login failed\n");
      fs::remove_all(dir);
      return 1;
    }
    auto new_session = [&] { return bench::NewChatSession(http, token); };

    std::printf("server started: rss %.1f MB\n", server.RSSMegabytes());
    std::printf("%d rounds of %d conversations x %d messages over /ws/chat\n", opt.rounds, opt.conversations,
                opt.per_conversation);
    long failures = 0;
    std::vector<double> rss;
    for (int round = 1; round <= opt.rounds; ++round) {
      const auto start = Clock::now();
      std::atomic<long> failed{0};
      std::vector<std::thread> threads;
      for (int c = 0; c < opt.conversations; ++c) {
        const std::string id = new_session();
        threads.emplace_back([&, id] {
          if (id.empty()) {
            failed += opt.per_conversation;
            return;
          }
          int sent = 0;  // messages asked without an exception
          try {
            ChatClient client(wsaddr, token, id);
            for (; sent < opt.per_conversation; ++sent) {
              if (!client.Ask("第 " + std::to_string(sent) + " 条消息").done) ++failed;
            }
          } catch (const std::exception& e) {
            std::fprintf(stderr, "conversation %s: %s\n", id.c_str(), e.what());
            failed += opt.per_conversation - sent;
          }
        });
      }
      for (auto& t : threads) t.join();
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      rss.push_back(server.RSSMegabytes());
      failures += failed.load();
      std::printf("round %d: rss %.1f MB  (%.2f s, messages without a clean message.done: %ld)\n", round, rss.back(),
                  seconds, failed.load());
      std::fflush(stdout);
    }
    const double growth = rss.back() - rss.front();
    const bool within = growth <= opt.budget_mb;
    std::printf("rss after round %d minus round 1: %+.1f MB (budget %.0f MB): %s\n", opt.rounds, growth, opt.budget_mb,
                within ? "ok" : "OVER");
    std::printf("messages without a clean message.done: %ld\n", failures);
    const int stopped = server.Stop();
    if (stopped != 0) std::fprintf(stderr, "server exit status %d\n%s\n", stopped, server.Errors().c_str());
    code = failures == 0 && within && stopped == 0 ? 0 : 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return code;
}

}  // namespace
}  // namespace talveron

int main(int argc, char** argv) {
  talveron::Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--rounds") {
      opt.rounds = std::atoi(value.c_str());
    } else if (flag == "--conversations") {
      opt.conversations = std::atoi(value.c_str());
    } else if (flag == "--per-conversation") {
      opt.per_conversation = std::atoi(value.c_str());
    } else if (flag == "--budget-mb") {
      opt.budget_mb = std::atof(value.c_str());
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (opt.rounds < 1 || opt.conversations < 1 || opt.per_conversation < 1) {
    std::fprintf(stderr, "rounds, conversations and per-conversation must be at least 1\n");
    return 2;
  }
  return talveron::Run(opt);
}
