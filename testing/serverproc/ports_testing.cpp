#include "testing/serverproc/ports_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <utility>

namespace talveron::serverproc {

namespace {

constexpr int kLowestPort = 20000;
constexpr int kHighestPort = 65535;
constexpr int kAttempts = 500;

// The ports the system hands out on its own, [first, last].
std::pair<int, int> AutomaticRange() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int first = 0, last = 0;
  if (in >> first >> last && first > 0 && first <= last) return {first, last};
  return {32768, 60999};
}

// A socket bound to 127.0.0.1:port, exclusively; -1 when the port is taken.
int BindExclusive(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

core::Result<PortReservation> PortReservation::Reserve(size_t count) {
  if (count == 0) return core::Fail("no ports asked for");
  const auto [auto_first, auto_last] = AutomaticRange();
  // Candidates for the first port: below the automatic range, else above it.
  int lo = kLowestPort, hi = auto_first - static_cast<int>(count);
  if (hi < lo) {
    lo = auto_last + 1;
    hi = kHighestPort + 1 - static_cast<int>(count);
  }
  if (hi < lo)
    return core::Fail("no loopback ports outside the automatic range " + std::to_string(auto_first) + "-" +
                      std::to_string(auto_last));
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(lo, hi - 1);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    PortReservation r;
    const int first = pick(random);
    for (size_t i = 0; i < count; ++i) {
      const int port = first + static_cast<int>(i);
      int fd = BindExclusive(port);
      if (fd < 0) break;
      r.fds_.push_back(fd);
      r.ports_.push_back(port);
    }
    if (r.ports_.size() != count) continue;  // r closes what it holds
    // From now on a listener with SO_REUSEADDR may bind beside the holder;
    // a listening socket may not, nor another exclusive holder.
    const int one = 1;
    bool marked = true;
    for (int fd : r.fds_) marked = marked && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
    if (!marked) return core::Fail(std::string("setsockopt SO_REUSEADDR: ") + std::strerror(errno));
    return r;
  }
  return core::Fail("no " + std::to_string(count) + " consecutive free loopback ports found in " +
                    std::to_string(kAttempts) + " attempts");
}

PortReservation::PortReservation(PortReservation&& other) noexcept
    : ports_(std::move(other.ports_)), fds_(std::exchange(other.fds_, {})) {}

PortReservation& PortReservation::operator=(PortReservation&& other) noexcept {
  if (this != &other) {
    Release();
    ports_ = std::move(other.ports_);
    fds_ = std::exchange(other.fds_, {});
  }
  return *this;
}

PortReservation::~PortReservation() { Release(); }

void PortReservation::Release() {
  for (int fd : fds_) ::close(fd);
  fds_.clear();
}

core::Result<PortReservation> FreePort() { return PortReservation::Reserve(1); }

core::Result<PortReservation> FreePortPair() { return PortReservation::Reserve(2); }

}  // namespace talveron::serverproc
