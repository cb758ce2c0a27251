#include "internal/agent/builtin/command_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "internal/ports/platform/platform.h"

namespace talveron::agent::builtin {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often the exit of the program is looked for when the kernel offers no
// process descriptor to wait on.
constexpr auto kExitPoll = std::chrono::milliseconds(50);
// How long a killed group may take to be gone before the call returns anyway.
constexpr auto kKilledGroupWait = std::chrono::seconds(2);

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Kills whatever is left of the tree and forgets it, on every way out.
// The kill is delivered asynchronously: the guard waits (briefly, bounded)
// until no process of the group runs any more, so a call never returns
// while something it started still works in the folder.
class TreeGuard {
 public:
  explicit TreeGuard(std::shared_ptr<ports::process::Tree> tree) : tree_(std::move(tree)) {}
  TreeGuard(const TreeGuard&) = delete;
  TreeGuard& operator=(const TreeGuard&) = delete;
  ~TreeGuard() {
    (void)tree_->Kill();  // an empty group is no failure here
    const auto give_up = std::chrono::steady_clock::now() + kKilledGroupWait;
    for (;;) {
      auto alive = tree_->Alive();
      if (!alive || !*alive || std::chrono::steady_clock::now() >= give_up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    (void)tree_->Close();  // Close never fails
  }

 private:
  std::shared_ptr<ports::process::Tree> tree_;
};

// One gathered stream.
struct Stream {
  Fd fd;
  std::string* text;
  bool open() const { return fd.get() >= 0; }
};

// Reads what fd has now; closes it at its end or on a read error.
void Drain(Stream& s, size_t max_bytes, bool& truncated) {
  char buf[16384];
  while (s.open()) {
    ssize_t n = ::read(s.fd.get(), buf, sizeof buf);
    if (n > 0) {
      const size_t room = s.text->size() < max_bytes ? max_bytes - s.text->size() : 0;
      const size_t keep = std::min(room, static_cast<size_t>(n));
      s.text->append(buf, keep);
      if (keep < static_cast<size_t>(n)) truncated = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    s.fd.Close();  // end of the stream, or a stream that cannot be read
  }
}

core::Status MakePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::Fail(ports::platform::SysError("pipe", errno));
  return core::Ok();
}

}  // namespace

core::Result<Captured> RunCaptured(const core::Context& ctx, ports::process::Command cmd, const CaptureLimits& limits) {
  if (auto err = ctx.Err()) return core::Fail(*err);
  int out_pipe[2], err_pipe[2];
  if (auto made = MakePipe(out_pipe); !made) return core::Fail(made.error());
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (auto made = MakePipe(err_pipe); !made) return core::Fail(made.error());
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  cmd.stdin_fd = -1;
  cmd.stdout_fd = out_write.get();
  cmd.stderr_fd = err_write.get();
  auto started = ports::process::Start(cmd);
  out_write.Close();  // the child holds its own copies
  err_write.Close();
  if (!started) return core::Fail(started.error());
  std::shared_ptr<ports::process::Tree> tree = *started;
  TreeGuard guard(tree);

  Captured result;
  // The streams own the read ends from here.
  Stream streams[2] = {{Fd(out_read.Release()), &result.out}, {Fd(err_read.Release()), &result.err}};
  for (auto& s : streams) (void)::fcntl(s.fd.get(), F_SETFL, ::fcntl(s.fd.get(), F_GETFL) | O_NONBLOCK);

  // The end of ctx wakes the poll below. The descriptor is shared with the
  // callback, which may still run while this call returns.
  auto wake = std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake->get() < 0) return core::Fail(ports::platform::SysError("eventfd", errno));
  auto on_done = ctx.OnDone([wake] {
    const uint64_t one = 1;
    (void)!::write(wake->get(), &one, sizeof one);
  });
  // Readable once the program has exited (the tree keeps it unreaped while
  // open, so the id cannot name another process).
  Fd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, tree->Pid(), 0)));

  std::optional<SteadyClock::time_point> exited_at;
  while (true) {
    if (auto err = ctx.Err()) return core::Fail(*err);
    if (!exited_at) {
      if (auto exited = tree->Exited()) {
        if (!*exited) return core::Fail(exited->error());
        result.exit = **exited;
        exited_at = SteadyClock::now();
      }
    }
    const bool streams_open = streams[0].open() || streams[1].open();
    if (exited_at && !streams_open) break;

    int timeout_ms = -1;
    if (exited_at) {
      const auto left = limits.pipe_grace - (SteadyClock::now() - *exited_at);
      if (left <= core::Duration::zero()) break;  // what is left of the tree is killed on the way out
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    } else if (exit_fd.get() < 0) {
      timeout_ms = static_cast<int>(kExitPoll.count());
    }

    pollfd fds[4];
    nfds_t count = 0;
    int stream_slot[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (!streams[i].open()) continue;
      stream_slot[i] = static_cast<int>(count);
      fds[count++] = {streams[i].fd.get(), POLLIN, 0};
    }
    fds[count++] = {wake->get(), POLLIN, 0};
    int exit_slot = -1;
    if (!exited_at && exit_fd.get() >= 0) {
      exit_slot = static_cast<int>(count);
      fds[count++] = {exit_fd.get(), POLLIN, 0};
    }
    if (::poll(fds, count, timeout_ms) < 0) {
      if (errno == EINTR) continue;
      return core::Fail(ports::platform::SysError("poll", errno));
    }
    for (int i = 0; i < 2; ++i) {
      if (stream_slot[i] >= 0 && fds[stream_slot[i]].revents != 0)
        Drain(streams[i], limits.max_bytes, result.truncated);
    }
    if (exit_slot >= 0 && fds[exit_slot].revents != 0) {
      // The program has ended; its exit is collected at once.
      auto exit = tree->Wait(ctx);
      if (!exit) return core::Fail(exit.error());
      result.exit = *exit;
      exited_at = SteadyClock::now();
    }
  }
  return result;
}

}  // namespace talveron::agent::builtin
