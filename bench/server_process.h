// The built talveron-server run as an operator would run it, for the
// benchmarks that measure the whole program: the shipped configuration
// template (mock model endpoint) in a temporary folder, both listeners on
// free loopback ports, and a few plain HTTP calls against it.
//
// Header-only: each benchmark is one source file.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace talveron::bench {

namespace fs = std::filesystem;

inline std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline boost::asio::ip::tcp::endpoint Endpoint(const std::string& addr) {
  auto colon = addr.rfind(':');
  return {boost::asio::ip::make_address(addr.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))};
}

// One HTTP request on a fresh connection: the answer's body.
inline std::string Request(const std::string& addr, boost::beast::http::verb verb, const std::string& target,
                           const std::string& body, const std::string& token) {
  namespace bhttp = boost::beast::http;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket(ioc);
  socket.connect(Endpoint(addr));
  bhttp::request<bhttp::string_body> req{verb, target, 11};
  req.set(bhttp::field::host, addr);
  if (!token.empty()) req.set(bhttp::field::authorization, "Bearer " + token);
  req.set(bhttp::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  bhttp::write(socket, req);
  boost::beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(socket, buffer, res);
  return res.body();
}

struct ServerOptions {
  std::string binary;            // the talveron-server program
  std::string configs_dir;       // the repository's configs/ folder
  std::string password;          // of the seeded "admin"
  std::vector<int> cpus;         // cores the server may run on; empty = any
  std::vector<std::string> env;  // more "NAME=value" entries of its environment
};

// The server process, started in dir/work with HOME=dir/home; stopped with
// SIGTERM when destroyed.
class ServerProcess {
 public:
  ServerProcess(fs::path dir, ServerOptions options) : dir_(std::move(dir)), options_(std::move(options)) {}
  ~ServerProcess() { Stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool Start() {
    using Clock = std::chrono::steady_clock;
    const fs::path work = dir_ / "work";
    fs::create_directories(dir_ / "home");
    fs::create_directories(work);
    // The shipped template with its agent profiles, as `talveron init`
    // would lay them out; its relative paths resolve in the work folder.
    fs::copy(options_.configs_dir, work / "configs", fs::copy_options::recursive);
    std::vector<std::string> argv_s = {options_.binary, "-c", "configs/talveron-server.yaml"};
    std::vector<std::string> env_s = {"HOME=" + (dir_ / "home").string(), "PATH=/usr/bin:/bin",
                                      "TALVERON_SERVER_HTTP_ADDR=127.0.0.1:0", "TALVERON_SERVER_WS_ADDR=127.0.0.1:0",
                                      "TALVERON_ADMIN_PASSWORD=" + options_.password};
    env_s.insert(env_s.end(), options_.env.begin(), options_.env.end());
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (int c : options_.cpus) CPU_SET(c, &cpus);
    const std::string out = (dir_ / "stdout.txt").string();
    const std::string err = (dir_ / "stderr.txt").string();
    const std::string cwd = work.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
      if (!options_.cpus.empty() && ::sched_setaffinity(0, sizeof cpus, &cpus) != 0) ::_exit(126);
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
    using Clock = std::chrono::steady_clock;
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

  pid_t pid() const { return pid_; }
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
  ServerOptions options_;
  pid_t pid_ = -1;
  std::string http_, ws_;
};

}  // namespace talveron::bench
