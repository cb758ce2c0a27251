#include "internal/ports/stop/stop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/ports/platform/platform.h"
#include "internal/ports/process/process.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::ports::stop {

const core::Error ErrInvalidProcessID = core::Error::New("invalid process id");

namespace {

using platform::SysError;

constexpr auto kWatchStep = std::chrono::milliseconds(50);
constexpr auto kRequestRetry = std::chrono::milliseconds(20);
constexpr auto kRequestPatience = std::chrono::seconds(2);

// The socket address of a stop event: abstract, so it needs no file and
// disappears with the last descriptor of the listening socket.
struct EventAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
};

EventAddress AddressOf(const std::string& name) {
  EventAddress a;
  a.addr.sun_family = AF_UNIX;
  a.addr.sun_path[0] = '\0';
  size_t n = std::min(name.size(), sizeof(a.addr.sun_path) - 1);
  std::memcpy(a.addr.sun_path + 1, name.data(), n);
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return a;
}

// SIGINT and SIGTERM reach the watcher through a pipe that lives as long as
// the process, so a handler running late never writes to a closed or reused
// descriptor.
std::atomic<int> g_signal_write{-1};
int g_signal_read = -1;  // set once under g_mu, before the first watcher starts; read by watchers

extern "C" void OnInterrupt(int) {
  int saved = errno;
  int fd = g_signal_write.load(std::memory_order_relaxed);
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

core::Mutex g_mu;                           // guards g_listening, the pipe's creation and the handlers
bool g_listening GUARDED_BY(g_mu) = false;  // from NotifyContext until its stop has run

bool EnsureSignalPipe() REQUIRES(g_mu) {
  if (g_signal_read >= 0) return true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  g_signal_read = fds[0];
  g_signal_write.store(fds[1]);
  return true;
}

void DrainSignalPipe() {
  char buf[64];
  while (::read(g_signal_read, buf, sizeof buf) > 0) {
  }
}

// Reads every queued datagram; true when one of them came from this
// process's user or from root. Others are dropped. Fails on a read error.
core::Result<bool> ReceiveRequest(int sock) {
  bool accepted = false;
  const uid_t me = ::geteuid();
  for (;;) {
    char data[64];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return accepted;
      return core::Fail(SysError("receive stop request", errno));
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred cred;
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        if (cred.uid == me || cred.uid == 0) accepted = true;
      }
    }
  }
}

// The watcher: waits for the event, the interrupt pipe and the end of ctx,
// looking again at least every 50 ms; a request, an interrupt or a failed
// wait cancels ctx. The end of ctx (its stop function or its parent) wakes
// it at once through wake, an eventfd, so that stopping never waits out a
// poll step. It closes the event and wake on ending. It touches nothing but
// its arguments.
void Watch(core::Context ctx, core::CancelFunc cancel, int sock, int wake) {
  {
    // Unregistered (waiting for a running callback) before wake is closed.
    auto on_done = ctx.OnDone([wake] {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    });
    pollfd fds[3] = {{sock, POLLIN, 0}, {g_signal_read, POLLIN, 0}, {wake, POLLIN, 0}};
    while (!ctx.Done()) {
      int n = ::poll(fds, 3, static_cast<int>(kWatchStep.count()));
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (n == 0) continue;
      if (fds[1].revents & POLLIN) {
        DrainSignalPipe();
        break;
      }
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
      if (fds[0].revents & POLLIN) {
        auto got = ReceiveRequest(sock);
        if (!got || *got) break;
      }
      // fds[2]: the context ended; the loop condition sees it.
    }
    cancel();
  }
  ::close(sock);
  ::close(wake);
}

struct Listener {
  core::CancelFunc cancel;
  struct sigaction old_int{};
  struct sigaction old_term{};
  std::jthread watcher;
  std::once_flag once;

  void Stop() {
    std::call_once(once, [this] {
      cancel();
      if (watcher.joinable() && watcher.get_id() != std::this_thread::get_id()) watcher.join();
      core::MutexLock lock(g_mu);
      ::sigaction(SIGINT, &old_int, nullptr);
      ::sigaction(SIGTERM, &old_term, nullptr);
      g_listening = false;
    });
  }

  ~Listener() {
    Stop();
    // Only when the last stop function died on the watcher itself.
    if (watcher.joinable() && watcher.get_id() == std::this_thread::get_id()) watcher.detach();
  }
};

}  // namespace

core::Result<std::string> Identity(pid_t pid) {
  if (pid <= 0) return core::Fail(ErrInvalidProcessID);
  auto st = platform::ReadProcStat(pid);
  if (!st) return core::Fail(st.error());
  return fmt::format("{:016x}", st->start);
}

std::string EventName(pid_t pid, std::string_view identity) {
  return fmt::format("Ostrevane.Talveron.Stop.{}.{}", pid, identity);
}

core::Result<Notify> NotifyContext(const core::Context& parent) {
  const pid_t self = ::getpid();
  auto identity = Identity(self);
  if (!identity) return core::Fail(identity.error());
  const std::string name = EventName(self, *identity);
  const std::string op = "create stop event " + name;

  core::MutexLock lock(g_mu);
  // One listener per process, until its stop has run (its event may already
  // be gone once its context ended).
  if (g_listening) return core::Fail(SysError(op, EADDRINUSE));
  if (!EnsureSignalPipe()) return core::Fail(SysError(op, errno));

  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock < 0) return core::Fail(SysError(op, errno));
  int on = 1;
  if (::setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    int err = errno;
    ::close(sock);
    return core::Fail(SysError(op, err));
  }
  EventAddress addr = AddressOf(name);
  if (::bind(sock, reinterpret_cast<const sockaddr*>(&addr.addr), addr.len) != 0) {
    int err = errno;
    ::close(sock);
    return core::Fail(SysError(op, err));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(sock);
    return core::Fail(SysError(op, err));
  }

  auto listener = std::make_shared<Listener>();
  DrainSignalPipe();
  struct sigaction sa{};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &listener->old_int);
  ::sigaction(SIGTERM, &sa, &listener->old_term);
  g_listening = true;
  lock.Unlock();

  auto [ctx, cancel] = core::Context::WithCancel(parent);
  listener->cancel = cancel;
  listener->watcher = std::jthread(Watch, ctx, cancel, sock, wake);
  StopFunc stop = [listener] { listener->Stop(); };
  return Notify{ctx, std::move(stop)};
}

core::Status Request(pid_t pid, std::string_view identity) { return Request(pid, identity, kRequestPatience); }

core::Status Request(pid_t pid, std::string_view identity, core::Duration patience) {
  if (identity.empty()) return core::Fail("missing Windows process creation identity; refusing stop");
  auto current = Identity(pid);
  if (!current) return core::Fail(current.error());
  if (*current != identity) return core::Fail("process identity changed; refusing stop");
  EventAddress addr = AddressOf(EventName(pid, identity));

  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return core::Fail(core::Error::Wrap("graceful stop endpoint unavailable", SysError("", errno)));
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(patience);
  for (;;) {
    const char one = '1';
    ssize_t n =
        ::sendto(sock, &one, 1, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr.addr), addr.len);
    int err = errno;
    // A full queue means requests are already waiting: the event is set.
    if (n >= 0 || err == EAGAIN || err == EWOULDBLOCK) break;
    if (err == EINTR) continue;
    // No listener bound (yet): a target that started a moment ago may not
    // have created its event.
    if (err == ECONNREFUSED && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kRequestRetry);
      continue;
    }
    ::close(sock);
    return core::Fail(core::Error::Wrap("graceful stop endpoint unavailable", SysError("", err)));
  }
  ::close(sock);
  return core::Ok();
}

bool Alive(pid_t pid, std::string_view identity) {
  if (!process::Alive(pid)) return false;
  if (identity.empty()) return true;
  auto current = Identity(pid);
  return current && *current == identity;
}

}  // namespace talveron::ports::stop
