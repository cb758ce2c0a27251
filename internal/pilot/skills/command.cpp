#include "internal/pilot/skills/command.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "internal/ports/platform/platform.h"

namespace talveron::pilot::skills {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often the program's exit is looked for when the kernel offers no
// process descriptor to wait on.
constexpr auto kExitPoll = std::chrono::milliseconds(50);
// How long the output may stay open after the program has exited and what
// it left has been killed (a process that left the group may hold it).
constexpr auto kOutputGrace = std::chrono::seconds(2);

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Kills what is left of the tree and forgets it on every way out.
class TreeGuard {
 public:
  explicit TreeGuard(std::shared_ptr<ports::process::Tree> tree) : tree_(std::move(tree)) {}
  TreeGuard(const TreeGuard&) = delete;
  TreeGuard& operator=(const TreeGuard&) = delete;
  ~TreeGuard() {
    (void)tree_->Kill();   // an empty group is no failure here
    (void)tree_->Close();  // Close never fails
  }

 private:
  std::shared_ptr<ports::process::Tree> tree_;
};

// Appends what fd has now to out, keeping at most the last
// kMaxCommandOutput bytes; closes fd at its end or on a read error.
void Drain(Fd& fd, std::string& out) {
  char buf[16384];
  while (fd.get() >= 0) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      if (out.size() > 2 * kMaxCommandOutput) out.erase(0, out.size() - kMaxCommandOutput);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    fd.Close();
  }
}

}  // namespace

CommandOutcome RunCombinedOutput(const core::Context& ctx, ports::process::Command cmd) {
  CommandOutcome outcome;
  auto finish = [&outcome](core::Error err) {
    if (outcome.output.size() > kMaxCommandOutput) {
      outcome.output.erase(0, outcome.output.size() - kMaxCommandOutput);
    }
    outcome.error = std::move(err);
    return std::move(outcome);
  };
  if (auto err = ctx.Err()) return finish(*err);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return finish(ports::platform::SysError("pipe", errno));
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  cmd.stdin_fd = -1;
  cmd.stdout_fd = write_end.get();
  cmd.stderr_fd = write_end.get();
  auto started = ports::process::Start(cmd);
  write_end.Close();  // the child holds its own copies
  if (!started) return finish(started.error());
  std::shared_ptr<ports::process::Tree> tree = *started;
  TreeGuard guard(tree);
  (void)::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);

  // The end of ctx wakes the poll below. The descriptor is shared with the
  // callback, which may still run while this call returns.
  auto wake = std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake->get() < 0) return finish(ports::platform::SysError("eventfd", errno));
  auto on_done = ctx.OnDone([wake] {
    const uint64_t one = 1;
    (void)!::write(wake->get(), &one, sizeof one);
  });
  // Readable once the program has exited (the open tree keeps it unreaped,
  // so the id cannot name another process).
  Fd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, tree->Pid(), 0)));

  std::optional<ports::process::ExitState> exit;
  std::optional<SteadyClock::time_point> exited_at;
  for (;;) {
    if (auto err = ctx.Err()) return finish(*err);
    if (!exit) {
      if (auto exited = tree->Exited()) {
        if (!*exited) return finish(exited->error());
        exit = **exited;
        exited_at = SteadyClock::now();
        (void)tree->Kill();  // what the program left behind; nothing left is no failure
      }
    }
    if (exit && read_end.get() < 0) break;

    int timeout_ms = -1;
    if (exited_at) {
      const auto left = kOutputGrace - (SteadyClock::now() - *exited_at);
      if (left <= SteadyClock::duration::zero()) break;
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    } else if (exit_fd.get() < 0) {
      timeout_ms = static_cast<int>(kExitPoll.count());
    }
    pollfd polled[3];
    nfds_t count = 0;
    int read_slot = -1;
    if (read_end.get() >= 0) {
      read_slot = static_cast<int>(count);
      polled[count++] = {read_end.get(), POLLIN, 0};
    }
    polled[count++] = {wake->get(), POLLIN, 0};
    int exit_slot = -1;
    if (!exit && exit_fd.get() >= 0) {
      exit_slot = static_cast<int>(count);
      polled[count++] = {exit_fd.get(), POLLIN, 0};
    }
    if (::poll(polled, count, timeout_ms) < 0) {
      if (errno == EINTR) continue;
      return finish(ports::platform::SysError("poll", errno));
    }
    if (read_slot >= 0 && polled[read_slot].revents != 0) Drain(read_end, outcome.output);
    if (exit_slot >= 0 && polled[exit_slot].revents != 0) {
      // The program has ended; its exit is collected at once.
      auto waited = tree->Wait(ctx);
      if (!waited) return finish(waited.error());
      exit = *waited;
      exited_at = SteadyClock::now();
      (void)tree->Kill();  // what the program left behind; nothing left is no failure
    }
  }
  if (auto failed = exit->AsError()) return finish(*failed);
  if (outcome.output.size() > kMaxCommandOutput) outcome.output.erase(0, outcome.output.size() - kMaxCommandOutput);
  return outcome;
}

}  // namespace talveron::pilot::skills
