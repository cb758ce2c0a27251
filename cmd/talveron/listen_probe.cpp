#include "cmd/talveron/listen_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "pkg/core/files.h"
#include "pkg/core/text.h"

namespace talveron::cli {

namespace probe {
namespace {

// One socket, closed when it goes.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

core::Error StepError(std::string_view step, int err) {
  return core::Error::New(fmt::format("{}: {}", step, core::ErrnoText(err)));
}

core::Status Listen(int family, const sockaddr* addr, socklen_t len, bool dual_stack) {
  Socket s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return core::Fail(StepError("socket", errno));
  const int on = 1;
  if (dual_stack) {
    const int off = 0;
    (void)::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);  // best effort, as the server
  }
  if (::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return core::Fail(StepError("setsockopt", errno));
  }
  if (::bind(s.fd(), addr, len) != 0) return core::Fail(StepError("bind", errno));
  if (::listen(s.fd(), SOMAXCONN) != 0) return core::Fail(StepError("listen", errno));
  return core::Ok();
}

// Whether a non-blocking connect to addr completes within timeout_ms.
bool Connects(const addrinfo& a, int timeout_ms) {
  Socket s(::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol));
  if (s.fd() < 0) return false;
  if (::connect(s.fd(), a.ai_addr, a.ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{s.fd(), POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace
}  // namespace probe

core::Status ProbeListen(std::string_view addr) {
  auto bad = [&](const std::string& why) { return core::Fail("监听地址 " + core::Quote(addr) + " 非法: " + why); };
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return bad("缺少端口");
  std::string host(addr.substr(0, colon));
  const std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    return bad("端口 " + core::Quote(port) + " 无效");
  }
  const auto port_num = static_cast<uint16_t>(std::stoi(port));

  if (host.empty()) {
    // Every interface: IPv6 and IPv4 together where the host has IPv6.
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(port_num);
    probe::Socket v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (v6.fd() >= 0) return probe::Listen(AF_INET6, reinterpret_cast<const sockaddr*>(&any6), sizeof any6, true);
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    any4.sin_port = htons(port_num);
    return probe::Listen(AF_INET, reinterpret_cast<const sockaddr*>(&any4), sizeof any4, false);
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0 || !found) {
    return bad("无法解析主机 " + core::Quote(host) + ": " + (rc != 0 ? ::gai_strerror(rc) : "没有地址"));
  }
  const bool any6 = found->ai_family == AF_INET6 &&
                    IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr);
  auto status = probe::Listen(found->ai_family, found->ai_addr, found->ai_addrlen, any6);
  ::freeaddrinfo(found);
  return status;
}

bool ProbeConnect(std::string_view host_text, std::string_view port_text, core::Duration limit) {
  using SteadyClock = std::chrono::steady_clock;
  const auto deadline = SteadyClock::now() + limit;
  const std::string host(host_text), port(port_text);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return false;
  bool connected = false;
  for (const addrinfo* a = found; a != nullptr && !connected; a = a->ai_next) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) break;
    connected = probe::Connects(*a, static_cast<int>(left));
  }
  ::freeaddrinfo(found);
  return connected;
}

}  // namespace talveron::cli
