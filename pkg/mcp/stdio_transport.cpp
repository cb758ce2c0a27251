/*
 * Runs a child process and exchanges messages with it as lines over its standard input and output.
 * Spawn builds the pipes and wake-up eventfds, and Start launches the thread running ReadLoop,
 * which cuts the output into lines and passes them to the sink. Send writes on the caller's thread
 * under write_mu_. Both sides sleep in poll on their pipe plus an eventfd, so Close can wake
 * either. closing_ is what tells a shutdown by this side from an end caused by the child.
 */
#include "pkg/mcp/stdio_transport.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/core/mutex.h"
#include "pkg/mcp/errors.h"

namespace talveron::mcp {

namespace {

core::Result<core::UniqueFd> MakeEventFd() {
  // Non-blocking lets Drain return at once when nothing was signalled. Close-on-exec keeps the
  // descriptor out of the child.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return core::Fail(fmt::format("创建 eventfd 失败: {}", std::strerror(errno)));
  return core::UniqueFd(fd);
}

// Adds 1 to the counter, which stays readable until drained, so a signal sent before the other
// side reaches poll is not lost. Several signals before one drain merge into a single wake-up.
void Signal(const core::UniqueFd& fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd.Get(), &one, sizeof one);
}

void Drain(const core::UniqueFd& fd) {
  uint64_t value = 0;
  [[maybe_unused]] ssize_t n = ::read(fd.Get(), &value, sizeof value);
}

// write(2) that turns a closed pipe into EPIPE without a SIGPIPE reaching
// the process: the signal is blocked on this thread for the call and a
// SIGPIPE raised by it is taken off again.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending;
  // A SIGPIPE already pending before the write was raised by something else, so it is left for its
  // owner; only one raised by this write is taken off.
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    timespec zero{};
    // The zero timeout takes the signal if it is there and never waits for it; only an
    // interruption repeats the call.
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  // The signal calls above may overwrite errno, and WriteAll decides by it what to do next.
  errno = err;
  return n;
}

bool IsBlank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

core::Result<std::unique_ptr<StdioTransport>> StdioTransport::Spawn(const ChildSpec& child_def, StdioOptions options) {
  // The eventfds are made before the child, so a failure here leaves no process to end.
  auto reader_wake = MakeEventFd();
  if (!reader_wake) return core::Fail(reader_wake.error());
  auto writer_wake = MakeEventFd();
  if (!writer_wake) return core::Fail(writer_wake.error());
  ChildPipes pipes;
  auto child = ChildProcess::Start(child_def, pipes);
  if (!child) return core::Fail(child.error());
  // Only the input pipe becomes non-blocking: a full pipe then gives EAGAIN and WriteAll waits in
  // poll, where it can be woken, instead of hanging inside write.
  int flags = ::fcntl(pipes.stdin_fd.Get(), F_GETFL);
  ::fcntl(pipes.stdin_fd.Get(), F_SETFL, flags | O_NONBLOCK);
  return std::unique_ptr<StdioTransport>(new StdioTransport(std::move(*child), std::move(pipes),
                                                            std::move(*reader_wake), std::move(*writer_wake), options));
}

StdioTransport::StdioTransport(std::unique_ptr<ChildProcess> child, ChildPipes pipes, core::UniqueFd reader_wake,
                               core::UniqueFd writer_wake, StdioOptions options)
    : options_(options),
      child_(std::move(child)),
      stdout_(std::move(pipes.stdout_fd)),
      reader_wake_(std::move(reader_wake)),
      writer_wake_(std::move(writer_wake)),
      stdin_(std::move(pipes.stdin_fd)) {}

// Close must join the reading thread before the members go, because ReadLoop uses them and
// destroying a joinable std::thread terminates the process.
StdioTransport::~StdioTransport() { Close(); }

core::Status StdioTransport::Start(MessageSink* sink) {
  // Set before the thread exists, so ReadLoop sees it without a lock.
  sink_ = sink;
  try {
    reader_ = std::thread([this] { ReadLoop(); });
  } catch (const std::system_error& e) {
    return core::Fail(fmt::format("启动 MCP 读取线程失败: {}", e.what()));
  }
  return core::Ok();
}

core::Error StdioTransport::ClosedError() const {
  // Checked first because Close also ends the child; the other order could blame the server for a
  // shutdown made on this side.
  if (closing_.load()) return core::Error::WrapText("MCP 连接已关闭: 客户端已关闭", ErrConnectionClosed);
  if (child_->Exited()) return core::Error::WrapText("MCP 连接已关闭: server 进程已退出", ErrConnectionClosed);
  return core::Error::WrapText("MCP 连接已关闭: server 不再读取标准输入", ErrConnectionClosed);
}

core::Status StdioTransport::Send(const core::Context& ctx, std::string_view message,
                                  const std::function<bool()>& /*answered*/) {
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  // Held for the whole line, so the lines of two senders cannot mix. Close needs the same lock to
  // close the input, which is why it first wakes a blocked writer.
  core::MutexLock lock(write_mu_);
  if (closing_.load() || input_broken_ || !stdin_.Valid()) return core::Fail(ClosedError());
  return WriteAll(ctx, line);
}

core::Status StdioTransport::WriteAll(const core::Context& ctx, std::string_view data) {
  // Removes a signal left by an earlier send's context, which would wake the first poll for
  // nothing.
  Drain(writer_wake_);
  // Close sets closing_ before it signals, so a signal drained here was
  // either seen by this check or comes again after it.
  if (closing_.load()) return core::Fail(ClosedError());
  // The end of ctx signals the same eventfd as Close; after poll, closing_ and ctx.Err() tell
  // which of the two it was.
  auto wake_on_done = ctx.OnDone([this] { Signal(writer_wake_); });
  size_t written = 0;
  while (written < data.size()) {
    // A pipe may accept only part of the data, so each round continues from written.
    ssize_t n = WriteNoSigpipe(stdin_.Get(), data.data() + written, data.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    int err = errno;
    if (n < 0 && err == EINTR) continue;
    // Errors other than a full pipe or an interruption, such as EPIPE from an ended child, are
    // final: the input is closed and later sends fail at the check in Send.
    if (n < 0 && err != EAGAIN) {
      input_broken_ = true;
      stdin_.Reset();
      return core::Fail(ClosedError());
    }
    pollfd fds[2] = {{stdin_.Get(), POLLOUT, 0}, {writer_wake_.Get(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno != EINTR) {
      return core::Fail(
          core::Error::WrapText(fmt::format("MCP 写入失败: {}", std::strerror(errno)), ErrConnectionClosed));
    }
    if (fds[1].revents & POLLIN) Drain(writer_wake_);
    if (closing_.load()) return core::Fail(ClosedError());
    if (auto ctx_err = ctx.Err()) {
      // With nothing written yet the stream is still at a line boundary, so a cancelled send
      // leaves the input usable for the next one.
      if (written > 0) {
        // Half a message went out; the server could not read the next one.
        input_broken_ = true;
        stdin_.Reset();
      }
      return core::Fail(*ctx_err);
    }
  }
  return core::Ok();
}

void StdioTransport::ReadLoop() {
  std::string pending;
  bool skipping = false;  // dropping the rest of an oversized line
  char chunk[65536];
  while (true) {
    pollfd fds[2] = {{stdout_.Get(), POLLIN, 0}, {reader_wake_.Get(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the read, so output still in the pipe does not delay Close. The sink gets no
    // Closed call on this path.
    if (fds[1].revents & POLLIN) return;  // closing
    ssize_t n = ::read(stdout_.Get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    std::string_view data(chunk, static_cast<size_t>(n));
    while (!data.empty()) {
      size_t nl = data.find('\n');
      std::string_view part = nl == std::string_view::npos ? data : data.substr(0, nl);
      if (!skipping) {
        // Counts what earlier reads left plus this piece, without the line feed. With a limit of
        // 16, 10 pending bytes and 6 more pass, while 7 more are refused. The check comes before
        // the append, so pending never grows past the limit.
        if (pending.size() + part.size() > options_.max_message_bytes) {
          sink_->Fail(core::Error::WrapText(
              fmt::format("MCP server 发来的消息不合规: 一行超过 {} 字节", options_.max_message_bytes),
              ErrMalformedMessage));
          pending.clear();
          skipping = true;
        } else if (nl == std::string_view::npos) {
          pending.append(part);
        } else if (pending.empty()) {
          // A line that lies whole within one read is handed on without a copy.
          HandleLine(part);
        } else {
          pending.append(part);
          HandleLine(pending);
          pending.clear();
        }
      }
      if (nl == std::string_view::npos) break;
      skipping = false;  // the refused line ends here
      data.remove_prefix(nl + 1);
    }
  }
  // An end of output brought about by Close is not reported as a lost connection.
  if (closing_.load()) return;
  if (!pending.empty() && !skipping) HandleLine(pending);
  sink_->Closed(child_->Exited() ? core::Error::WrapText("MCP 连接已关闭: server 进程已退出", ErrConnectionClosed)
                                 : core::Error::WrapText("MCP 连接已关闭: server 关闭了标准输出", ErrConnectionClosed));
}

// The view points into ReadLoop's buffers, so a sink that keeps the text has to copy it. A line
// the sink rejects is reported back through Fail, and reading goes on.
void StdioTransport::HandleLine(std::string_view line) {
  if (IsBlank(line)) return;
  if (auto st = sink_->Deliver(line); !st) sink_->Fail(st.error());
}

void StdioTransport::Close() {
  // A second caller waits here until the first has finished, then returns with the shutdown
  // complete.
  core::MutexLock close_lock(close_mu_);
  if (closed_) return;
  closed_ = true;
  // Must precede the signal and the lock: a writer woken from poll sees the flag, returns and
  // releases write_mu_.
  closing_.store(true);
  Signal(writer_wake_);
  {
    core::MutexLock lock(write_mu_);
    stdin_.Reset();
  }
  // The reader is stopped only after this, so it keeps emptying the output while the child winds
  // down, and a child blocked on a full pipe can still finish.
  child_->End(options_.close_grace);
  Signal(reader_wake_);
  // Not joinable when Start was never called or could not create the thread.
  if (reader_.joinable()) reader_.join();
}

}  // namespace talveron::mcp
