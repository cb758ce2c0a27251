// Latency of one chat message on one conversation: from the client's
// "chat.message" frame to the "message.done" frame, on the mock model with
// the journal on disk, through the built talveron-server.
//
// Each program given with --server (default: the one of this build) runs
// as its own process on the same pinned cores; the rounds alternate
// between them, so a comparison with a reference build is made in one run
// under the same machine load. The client sets TCP_NODELAY, as the
// programs' own clients do.
//
//   bench_chat_latency [--server PATH]... [--rounds R] [--messages N]
//                      [--server-cpus 0,1] [--client-cpus 2,3]
//
// Prints the median, p90 and p99 per server, over R rounds (default 5) of
// N messages (default 40). Exit status 1 when a message got no clean
// "message.done".
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "bench-secret";

struct Options {
  std::vector<std::string> servers;
  int rounds = 5;
  int messages = 40;
  std::vector<int> server_cpus;
  std::vector<int> client_cpus;
};

std::vector<int> ParseCpus(const std::string& text) {
  std::vector<int> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    out.push_back(std::atoi(text.substr(at, comma - at).c_str()));
    at = comma + 1;
  }
  return out;
}

// A /ws/chat connection following one conversation.
class ChatClient {
 public:
  ChatClient(const std::string& addr, const std::string& token, const std::string& session_id)
      : session_id_(session_id) {
    ws_.next_layer().connect(bench::Endpoint(addr));
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.handshake(addr, "/ws/chat?session_id=" + session_id + "&token=" + token);
    // Once "sync" is answered the connection is in the hub.
    ws_.write(asio::buffer(std::string(R"({"type":"sync"})")));
    (void)Next();
  }
  ~ChatClient() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }

  // Sends one message and reads until its "message.done": the time taken,
  // or nothing when it did not end cleanly.
  std::optional<double> Ask(const std::string& text) {
    core::Json frame = {{"type", "chat.message"}, {"session_id", session_id_}, {"text", text}};
    const std::string out = core::Marshal(frame);
    const auto start = Clock::now();
    ws_.write(asio::buffer(out));
    while (true) {
      auto in = Next();
      if (!in) return std::nullopt;
      const std::string type = in->value("type", "");
      if (type == "message.done") {
        if ((*in)["payload"].contains("error")) return std::nullopt;
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      }
      if (type == "error") {
        std::fprintf(stderr, "error frame: %s\n", core::Marshal(*in).c_str());
        return std::nullopt;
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

struct Target {
  std::string binary;
  fs::path dir;
  std::unique_ptr<bench::ServerProcess> server;
  std::unique_ptr<ChatClient> client;
  std::vector<double> millis;
  long failures = 0;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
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
    std::string pattern = (fs::temp_directory_path() / "talveron-bench-chat-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    Target t;
    t.binary = binary;
    t.dir = pattern;
    t.server = std::make_unique<bench::ServerProcess>(
        t.dir, bench::ServerSpec{binary, TALVERON_CONFIGS_DIR, kPassword, opt.server_cpus});
    if (!t.server->Start()) {
      std::fprintf(stderr, "server %s did not start:\n%s\n", binary.c_str(), t.server->Errors().c_str());
      return 1;
    }
    const std::string http = t.server->HTTPAddr();
    auto login =
        core::Parse(bench::Request(http, bhttp::verb::post, "/api/v1/auth/login",
                                   core::Marshal(core::Json{{"username", "admin"}, {"password", kPassword}}), ""));
    const std::string token = login && login->contains("token") ? (*login)["token"].get<std::string>() : "";
    auto session = core::Parse(
        bench::Request(http, bhttp::verb::post, "/api/v1/chat/sessions", R"({"title":"bench"})", token));
    const std::string id = session ? (*session)["session"].value("id", "") : "";
    if (token.empty() || id.empty()) {
      std::fprintf(stderr, "server %s: login or conversation failed\n", binary.c_str());
      return 1;
    }
    t.client = std::make_unique<ChatClient>(t.server->WSAddr(), token, id);
    // One message each to warm up.
    if (!t.client->Ask("预热")) ++t.failures;
    targets.push_back(std::move(t));
  }

  for (int round = 0; round < opt.rounds; ++round) {
    for (auto& t : targets) {
      for (int i = 0; i < opt.messages; ++i) {
        auto took = t.client->Ask("第 " + std::to_string(i) + " 条消息");
        if (took) {
          t.millis.push_back(*took);
        } else {
          ++t.failures;
        }
      }
    }
  }

  int code = 0;
  std::printf("chat.message -> message.done, %d rounds x %d messages, one conversation each\n", opt.rounds,
              opt.messages);
  for (auto& t : targets) {
    std::printf("%-60s median %7.2f ms  p90 %7.2f ms  p99 %7.2f ms  failed %ld\n", t.binary.c_str(),
                Percentile(t.millis, 0.5), Percentile(t.millis, 0.9), Percentile(t.millis, 0.99), t.failures);
    if (t.failures > 0) code = 1;
    t.client.reset();
    if (int stopped = t.server->Stop(); stopped != 0) {
      std::fprintf(stderr, "%s: exit status %d\n%s\n", t.binary.c_str(), stopped, t.server->Errors().c_str());
      code = 1;
    }
    std::error_code ec;
    fs::remove_all(t.dir, ec);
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
    } else if (flag == "--server-cpus") {
      opt.server_cpus = talveron::ParseCpus(value);
    } else if (flag == "--client-cpus") {
      opt.client_cpus = talveron::ParseCpus(value);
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
  return talveron::Run(opt);
}
