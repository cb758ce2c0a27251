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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/bootstrap/app.h"
#include "internal/bootstrap/app_testing.h"
#include "pkg/config/config.h"
#include "pkg/core/context.h"
#include "pkg/core/env.h"
#include "pkg/core/json.h"
#include "pkg/httpstream/global_init.h"
#include "pkg/log/log.h"

namespace talveron {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "bench-secret";

struct Options {
  int messages = 200;
  int conversations = 100;
  int per_conversation = 20;
};

tcp::endpoint Endpoint(const std::string& addr) {
  auto colon = addr.rfind(':');
  return {asio::ip::make_address(addr.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))};
}

// One HTTP request on a fresh connection: the answer's body.
std::string Request(const std::string& addr, bhttp::verb verb, const std::string& target, const std::string& body,
                    const std::string& token) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(Endpoint(addr));
  bhttp::request<bhttp::string_body> req{verb, target, 11};
  req.set(bhttp::field::host, addr);
  if (!token.empty()) req.set(bhttp::field::authorization, "Bearer " + token);
  req.set(bhttp::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  bhttp::write(socket, req);
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(socket, buffer, res);
  return res.body();
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// A /ws/chat connection following one conversation.
class ChatClient {
 public:
  ChatClient(const std::string& addr, const std::string& token, const std::string& session_id)
      : session_id_(session_id) {
    ws_.next_layer().connect(Endpoint(addr));
    ws_.handshake(addr, "/ws/chat?session_id=" + session_id + "&token=" + token);
    // Once "sync" is answered the connection is in the hub.
    ws_.write(asio::buffer(std::string(R"({"type":"sync"})")));
    Next();
  }

  struct Timing {
    Clock::duration first_delta{};
    Clock::duration done{};
    bool ok = false;
  };

  // Sends one message and reads until its "message.done".
  Timing Ask(const std::string& text) {
    core::Json frame = {{"type", "chat.message"}, {"session_id", session_id_}, {"text", text}};
    const std::string out = core::Marshal(frame);
    Timing timing;
    bool seen_delta = false;
    const auto start = Clock::now();
    ws_.write(asio::buffer(out));
    while (true) {
      auto frame_in = Next();
      if (!frame_in) return timing;
      std::string type = frame_in->value("type", "");
      if (type == "message.delta" && !seen_delta) {
        seen_delta = true;
        timing.first_delta = Clock::now() - start;
      } else if (type == "message.done") {
        timing.done = Clock::now() - start;
        timing.ok = seen_delta && !(*frame_in)["payload"].contains("error");
        return timing;
      } else if (type == "error") {
        std::fprintf(stderr, "error frame: %s\n", core::Marshal(*frame_in).c_str());
        return timing;
      }
    }
  }

 private:
  std::optional<core::Json> Next() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    auto parsed = core::Parse(beast::buffers_to_string(buffer.data()));
    if (!parsed) return std::nullopt;
    return *parsed;
  }

  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  std::string session_id_;
};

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
  auto new_session = [&]() -> std::string {
    auto body = core::Parse(Request(http, bhttp::verb::post, "/api/v1/chat/sessions", R"({"title":"bench"})", token));
    return body ? (*body)["session"].value("id", "") : "";
  };

  int failures = 0;
  // Latency: one conversation, one message at a time (the first builds the
  // conversation's runtime and is left out).
  {
    ChatClient client(wsaddr, token, new_session());
    (void)client.Ask("预热");  // builds the conversation's runtime
    std::vector<double> first, done;
    for (int i = 0; i < opt.messages; ++i) {
      auto t = client.Ask("第 " + std::to_string(i) + " 条消息");
      if (!t.ok) {
        ++failures;
        continue;
      }
      first.push_back(Millis(t.first_delta));
      done.push_back(Millis(t.done));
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
    std::mutex mu;
    std::vector<double> done;
    int failed = 0;
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (auto& client : clients) {
      threads.emplace_back([&, c = client.get()] {
        std::vector<double> mine;
        int bad = 0;
        for (int k = 0; k < opt.per_conversation; ++k) {
          auto t = c->Ask("并发消息 " + std::to_string(k));
          if (!t.ok) {
            ++bad;
            continue;
          }
          mine.push_back(Millis(t.done));
        }
        std::lock_guard lock(mu);
        done.insert(done.end(), mine.begin(), mine.end());
        failed += bad;
      });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    failures += failed;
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
