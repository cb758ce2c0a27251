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
  int rounds = 6;
  int conversations = 50;
  int per_conversation = 20;
  double budget_mb = 30;
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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

// The server process, started in dir/work with HOME=dir/home; stopped with
// SIGTERM when destroyed.
class Server {
 public:
  explicit Server(const fs::path& dir) : dir_(dir) {}
  ~Server() { Stop(); }

  bool Start() {
    const fs::path work = dir_ / "work";
    fs::create_directories(dir_ / "home");
    fs::create_directories(work);
    // The shipped template with its agent profiles, as `talveron init`
    // would lay them out; its relative paths resolve in the work folder.
    fs::copy(TALVERON_CONFIGS_DIR, work / "configs", fs::copy_options::recursive);
    std::vector<std::string> argv_s = {TALVERON_SERVER_BIN, "-c", "configs/talveron-server.yaml"};
    std::vector<std::string> env_s = {"HOME=" + (dir_ / "home").string(), "PATH=/usr/bin:/bin",
                                      "TALVERON_SERVER_HTTP_ADDR=127.0.0.1:0", "TALVERON_SERVER_WS_ADDR=127.0.0.1:0",
                                      std::string("TALVERON_ADMIN_PASSWORD=") + kPassword};
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string out = (dir_ / "stdout.txt").string();
    const std::string err = (dir_ / "stderr.txt").string();
    const std::string cwd = work.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (pid_ < 0) return false;
    // Both listeners report their addresses once they serve.
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
      const std::string text = Slurp(dir_ / "stdout.txt");
      http_ = ListenAddr(text, "HTTP");
      ws_ = ListenAddr(text, "WS");
      if (!http_.empty() && !ws_.empty()) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // SIGTERM, then the exit status (-1 when it had to be killed).
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
  }

  // Resident memory in MB; negative when it cannot be read.
  double RSSMegabytes() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;  // the line is in kB
    }
    return -1;
  }

  const std::string& HTTPAddr() const { return http_; }
  const std::string& WSAddr() const { return ws_; }
  std::string Errors() const { return Slurp(dir_ / "stderr.txt"); }

 private:
  static std::string ListenAddr(const std::string& out, const std::string& which) {
    std::smatch m;
    std::regex re("\"msg\":\"" + which + " 服务已启动\"[^\n]*\"listen_addr\":\"([^\"]+)\"");
    return std::regex_search(out, m, re) ? m[1].str() : "";
  }

  fs::path dir_;
  pid_t pid_ = -1;
  std::string http_, ws_;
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
    Server server(dir);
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
