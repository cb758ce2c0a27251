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
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/server_process.h"
#include "pkg/core/json.h"

namespace talveron {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using bench::Endpoint;
using bench::Request;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "bench-secret";

struct Options {
  int rounds = 6;
  int conversations = 50;
  int per_conversation = 20;
  double budget_mb = 30;
};

// A /ws/chat connection following one conversation.
class ChatClient {
 public:
  ChatClient(const std::string& addr, const std::string& token, const std::string& session_id)
      : session_id_(session_id) {
    ws_.next_layer().connect(Endpoint(addr));
    ws_.handshake(addr, "/ws/chat?session_id=" + session_id + "&token=" + token);
    // Once "sync" is answered the connection is in the hub.
    ws_.write(asio::buffer(std::string(R"({"type":"sync"})")));
    (void)Next();
  }

  // Sends one message and reads until its "message.done"; true when it
  // came without an error.
  bool Ask(const std::string& text) {
    core::Json frame = {{"type", "chat.message"}, {"session_id", session_id_}, {"text", text}};
    ws_.write(asio::buffer(core::Marshal(frame)));
    while (true) {
      auto in = Next();
      if (!in) return false;
      const std::string type = in->value("type", "");
      if (type == "message.done") return !(*in)["payload"].contains("error");
      if (type == "error") {
        std::fprintf(stderr, "error frame: %s\n", core::Marshal(*in).c_str());
        return false;
      }
    }
  }

  void Close() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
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
    auto login = core::Parse(Request(http, bhttp::verb::post, "/api/v1/auth/login",
                                     core::Marshal(core::Json{{"username", "admin"}, {"password", kPassword}}), ""));
    const std::string token = login && login->contains("token") ? (*login)["token"].get<std::string>() : "";
    if (token.empty()) {
      std::fprintf(stderr, "login failed\n");
      fs::remove_all(dir);
      return 1;
    }
    auto new_session = [&]() -> std::string {
      auto body = core::Parse(Request(http, bhttp::verb::post, "/api/v1/chat/sessions", R"({"title":"bench"})", token));
      return body ? (*body)["session"].value("id", "") : "";
    };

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
              if (!client.Ask("第 " + std::to_string(sent) + " 条消息")) ++failed;
            }
            client.Close();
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
