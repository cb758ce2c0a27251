// Conversation runs over real /ws/chat connections of the wired server, on
// the scripted mock model.
//
// The program wires the server in this process (store in a temporary
// folder, both listeners on 127.0.0.1), logs in and makes conversations
// over HTTP, then measures with blocking WebSocket clients on threads of
// their own:
//
//   latency     one conversation, messages sent one after another: the time
//               from sending "chat.message" to the run's first
//               "message.delta" and to its "message.done" (median, p99);
//   throughput  C conversations, each with its own connection, all sending
//               at once, each message after the previous one's
//               "message.done": completed messages per second and the p99
//               of send-to-"message.done".
//
//   bench_chat_runs [--messages N] [--conversations C] [--per-conversation K]
//
// N latency messages (default 200), C conversations (default 100), K
// messages each (default 20). With BENCH_LOG set in the environment the
// server logs at debug level to standard output.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/chat_client.h"
#include "internal/bootstrap/app.h"
#include "internal/bootstrap/app_testing.h"
#include "pkg/config/config.h"
#include "pkg/core/context.h"
#include "pkg/core/env.h"
#include "pkg/httpstream/global_init.h"
#include "pkg/log/log.h"

namespace talveron {
namespace {

namespace fs = std::filesystem;
using bench::ChatClient;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "bench-secret";

struct Options {
  int messages = 200;
  int conversations = 100;
  int per_conversation = 20;
};

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

int Run(const Options& opt) {
  (void)core::env::Set("TALVERON_MOCK_SCRIPT", R"([{"content":"这是脚本模型的回答。"}])");  // the mock's reply
  bootstrap::RunningAppOptions options;
  options.admin_password = kPassword;
  options.adjust = [](config::Config& cfg, const fs::path&) { cfg.Agents.ProfilesDir = TALVERON_AGENT_TEMPLATES_DIR; };
  options.wire.io = {.io_threads = 4, .worker_threads = 8};
  options.logger = log::Logger::New(getenv("BENCH_LOG") ? log::Level::kDebug : log::Level::kError);
  auto running = bootstrap::RunningApp::Start(std::move(options));
  if (!running) {
    std::fprintf(stderr, "server start failed: %s\n", running.error().Message().c_str());
    return 1;
  }
  bootstrap::App* app = &(*running)->app();
  const std::string http = app->HTTPAddr();
  const std::string wsaddr = app->WSAddr();
  auto login = (*running)->Login();
  const std::string token = login ? *login : "";
  auto new_session = [&] { return bench::NewChatSession(http, token); };

  int failures = 0;
  // Latency: one conversation, one message at a time (the first builds the
  // conversation's runtime and is left out).
  {
    ChatClient client(wsaddr, token, new_session());
    (void)client.Ask("预热");  // builds the conversation's runtime
    std::vector<double> first, done;
    for (int i = 0; i < opt.messages; ++i) {
      auto t = client.Ask("第 " + std::to_string(i) + " 条消息");
      if (!t.done || !t.delta) {
        ++failures;
        continue;
      }
      first.push_back(Millis(t.first_delta));
      done.push_back(Millis(t.took));
    }
    std::printf("latency, %zu messages on one conversation:\n", done.size());
    std::printf("  chat.message -> first message.delta  median %.2f ms  p99 %.2f ms\n", Percentile(first, 0.5),
                Percentile(first, 0.99));
    std::printf("  chat.message -> message.done         median %.2f ms  p99 %.2f ms\n", Percentile(done, 0.5),
                Percentile(done, 0.99));
  }

  // Throughput: every conversation sends at once.
  {
    std::vector<std::string> sessions;
    for (int i = 0; i < opt.conversations; ++i) sessions.push_back(new_session());
    std::vector<std::unique_ptr<ChatClient>> clients;
    for (const auto& id : sessions) {
      clients.push_back(std::make_unique<ChatClient>(wsaddr, token, id));
      (void)clients.back()->Ask("预热");  // builds each conversation's runtime
    }
    const bench::AtOnce at_once = bench::AskAtOnce(clients, opt.per_conversation, /*need_delta=*/true);
    const std::vector<double>& done = at_once.done_ms;
    const double seconds = at_once.seconds;
    failures += static_cast<int>(at_once.failed);
    std::printf("throughput, %d conversations x %d messages at once:\n", opt.conversations, opt.per_conversation);
    std::printf("  %.0f messages/s over %.2f s; chat.message -> message.done median %.2f ms  p99 %.2f ms\n",
                static_cast<double>(done.size()) / seconds, seconds, Percentile(done, 0.5), Percentile(done, 0.99));
  }
  std::printf("failed messages: %d\n", failures);

  core::Status result = (*running)->Stop();
  if (!result) std::fprintf(stderr, "server run ended with: %s\n", result.error().Message().c_str());
  return failures == 0 && result ? 0 : 1;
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
    std::string flag = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (flag == "--messages") {
      opt.messages = value;
    } else if (flag == "--conversations") {
      opt.conversations = value;
    } else if (flag == "--per-conversation") {
      opt.per_conversation = value;
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  return talveron::Run(opt);
}
