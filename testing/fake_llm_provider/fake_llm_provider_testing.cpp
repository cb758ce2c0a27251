/*
 * Runs a scripted HTTP server on a loopback socket with plain POSIX calls. Start opens the
 * listening socket and an eventfd, and the constructor then launches a thread that accepts a
 * connection, handles it to its end and closes it before taking the next. A complete request is
 * logged and announced first; only then is a reply taken from the queue and written out. The
 * server thread and the test's threads share the queue and the log under one mutex. Waits for
 * input also watch the eventfd, which is how destruction interrupts them.
 */
#include "testing/fake_llm_provider/fake_llm_provider_testing.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "pkg/core/mutex.h"

namespace talveron::fakellm {

namespace {

std::string_view Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 408:
      return "Request Timeout";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Status";
  }
}

// send may take only part of the data, so the loop drops what was accepted and offers the rest.
// MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that would kill
// the test process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Waits until fd is readable or the server stops; false on stop.
bool WaitReadable(int fd, int wake_fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Stop is checked first, so it wins even when fd has data waiting.
    if (n < 0 || (fds[1].revents & POLLIN)) return false;
    // A hang-up or error on fd also counts as readable; the caller's next recv or accept then
    // reports it.
    if (fds[0].revents != 0) return true;
  }
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because tolower is undefined for negative char values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

// SseEvent("x", "m") gives "event: m\ndata: x\n\n"; the blank line is what ends the event for the
// client.
std::string SseEvent(std::string_view data, std::string_view event) {
  std::string out;
  if (!event.empty()) out += fmt::format("event: {}\n", event);
  return out + fmt::format("data: {}\n\n", data);
}

core::Result<std::unique_ptr<FakeProvider>> FakeProvider::Start() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Fail(fmt::format("fake provider: socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose a free port; getsockname below writes the choice back into
  // addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The message is copied before close, which may overwrite errno.
    std::string why = std::strerror(errno);
    ::close(fd);
    return core::Fail("fake provider: listen: " + why);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    ::close(fd);
    return core::Fail(fmt::format("fake provider: eventfd: {}", std::strerror(errno)));
  }
  return std::unique_ptr<FakeProvider>(new FakeProvider(fd, wake, ntohs(addr.sin_port)));
}

// The thread starts inside the initializer list. This works because thread_ is the last member
// declared, so the mutex, queue and log exist before Serve runs; keep it last.
FakeProvider::FakeProvider(int listen_fd, int wake_fd, int port)
    : listen_fd_(listen_fd), wake_fd_(wake_fd), port_(port), thread_([this] { Serve(); }) {}

FakeProvider::~FakeProvider() {
  // Nobody reads the eventfd, so after this write it stays readable and ends every later wait as
  // well. The descriptors are closed only after the join, while no thread can still be using them.
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

std::string FakeProvider::BaseURL() const { return fmt::format("http://127.0.0.1:{}", port_); }

void FakeProvider::Enqueue(FakeReply reply) {
  core::MutexLock lock(mu_);
  replies_.push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeProvider::Requests() const {
  core::MutexLock lock(mu_);
  return requests_;
}

bool FakeProvider::WaitRequests(std::size_t n) const {
  core::MutexLock lock(mu_);
  return cv_.WaitFor(lock, std::chrono::seconds(10), [&]() REQUIRES(mu_) { return requests_.size() >= n; });
}

FakeReply FakeProvider::Next() {
  core::MutexLock lock(mu_);
  if (replies_.empty()) {
    FakeReply none;
    none.status = 500;
    none.content_type = "application/json";
    none.chunks = {R"({"error":{"message":"no reply scripted"}})"};
    return none;
  }
  // The front reply is copied and removed only when another follows it. With A and B queued, three
  // requests get A, B and B.
  FakeReply reply = replies_.front();
  if (replies_.size() > 1) replies_.pop_front();
  return reply;
}

void FakeProvider::Serve() {
  while (WaitReadable(listen_fd_, wake_fd_)) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Handle(fd);
    ::close(fd);
  }
}

void FakeProvider::Handle(int fd) {
  std::string data;
  std::size_t head_end = std::string::npos;
  std::size_t content_length = 0;
  RecordedRequest req;
  char buf[8192];
  while (true) {
    if (head_end == std::string::npos) {
      // Searching from the start each time finds a blank line that was split across two reads.
      // Once found, head_end stays set and the head is not parsed again.
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string_view head(data.data(), head_end);
        std::size_t line_end = head.find("\r\n");
        std::string_view first = head.substr(0, line_end);
        std::size_t sp1 = first.find(' ');
        std::size_t sp2 = first.find(' ', sp1 + 1);
        req.method = std::string(first.substr(0, sp1));
        // For "POST /v1/x HTTP/1.1", sp1 is 4 and sp2 is 10, so the path is the 5 characters from
        // index 5.
        req.path = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
        std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
          std::size_t end = head.find("\r\n", pos);
          // The head excludes its final CRLF, so the last header line runs to the end of the view.
          if (end == std::string_view::npos) end = head.size();
          std::string_view line = head.substr(pos, end - pos);
          if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            // A repeated header keeps its last value.
            req.headers[Lower(line.substr(0, colon))] = std::string(value);
          }
          pos = end + 2;
        }
        if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
          content_length = std::stoul(it->second);
        }
      }
    }
    // The 4 is the blank-line terminator: a head of 100 bytes with a 20-byte body is complete at
    // 124. Without Content-Length the request ends with its head.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + content_length) break;
    if (!WaitReadable(fd, wake_fd_)) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  req.body = data.substr(head_end + 4, content_length);
  req.received = std::chrono::steady_clock::now();
  {
    core::MutexLock lock(mu_);
    // Logging comes before the reply is chosen, so WaitRequests also wakes for requests that are
    // then left unanswered or stalled.
    requests_.push_back(std::move(req));
  }
  cv_.NotifyAll();

  FakeReply reply = Next();
  if (reply.silent) {
    // Further input is discarded; recv returning 0 is the sign that the client has gone.
    while (WaitReadable(fd, wake_fd_)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
    }
    return;
  }
  std::size_t total = 0;
  for (const auto& chunk : reply.chunks) total += chunk.size();
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nConnection: close\r\n", reply.status,
                                 Reason(reply.status), reply.content_type);
  // With 30 bytes of chunks this announces 1030, so the client sees the body end early. Otherwise
  // no length is sent and closing the connection marks the end of the body.
  if (reply.cut) head += fmt::format("Content-Length: {}\r\n", total + 1000);
  head += "\r\n";
  if (!SendAll(fd, head)) return;
  for (const auto& chunk : reply.chunks) {
    if (!SendAll(fd, chunk)) return;
  }
  if (reply.stall) {
    // Until the client hangs up (it reads nothing more from us) or the
    // server stops.
    while (WaitReadable(fd, wake_fd_)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
    }
  }
}

}  // namespace talveron::fakellm
