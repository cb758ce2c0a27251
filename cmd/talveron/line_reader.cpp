/*
 * Delivers input lines through two poll loops that differ in who assembles the line: one splits
 * its own byte buffer, the other feeds libedit a character at a time and takes the result from a
 * callback. Both also watch a pipe written by the signal handler, so an interrupt ends a blocking
 * wait and stays set for later reads. The editing loop watches an eventfd as well, through which
 * Show hands over output while a line is open. A mutex covers that queue and the cursor
 * bookkeeping, while the callback's results are plain globals of the editing thread.
 */
#include "cmd/talveron/line_reader.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <editline/readline.h>
#include <fmt/format.h>

#include "cmd/talveron/output.h"
#include "pkg/core/escape.h"
#include "pkg/core/files.h"
#include "pkg/core/mutex.h"

namespace talveron::cli {

// --- SignalPipe ----------------------------------------------------------------

namespace {

// Global because a signal handler receives only the signal number; -1 means that no pipe is
// installed.
std::atomic<int> signal_write_fd{-1};
struct sigaction previous_int, previous_winch;

void OnSignal(int sig) {
  const int fd = signal_write_fd.load();
  if (fd < 0) return;
  // The handler can run between a failed call and the code that reads its errno, so the write must
  // not change it.
  const int saved = errno;
  const char byte = sig == SIGINT ? 'i' : 'w';
  (void)!::write(fd, &byte, 1);  // a full pipe already holds a wake-up
  errno = saved;
}

}  // namespace

core::Result<std::unique_ptr<SignalPipe>> SignalPipe::Install(bool window_changes) {
  int fds[2];
  // Non-blocking at both ends: a full pipe must not hang the handler, and Drain reads until the
  // pipe is empty.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return core::Fail("创建信号管道失败: " + core::ErrnoText(errno));
  }
  std::unique_ptr<SignalPipe> pipe(new SignalPipe(fds[0], fds[1], window_changes));
  // Stored before the handlers are installed, so the first signal already finds the pipe.
  signal_write_fd.store(fds[1]);
  struct sigaction sa{};
  sa.sa_handler = &OnSignal;
  sigemptyset(&sa.sa_mask);
  // poll still returns EINTR in spite of SA_RESTART, so the read loops handle it themselves.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &previous_int);
  if (window_changes) ::sigaction(SIGWINCH, &sa, &previous_winch);
  return pipe;
}

SignalPipe::SignalPipe(int read_fd, int write_fd, bool window_changes)
    : read_fd_(read_fd), write_fd_(write_fd), window_changes_(window_changes) {}

SignalPipe::~SignalPipe() {
  ::sigaction(SIGINT, &previous_int, nullptr);
  if (window_changes_) ::sigaction(SIGWINCH, &previous_winch, nullptr);
  // The previous handlers are back by now, so a later signal does not write to a descriptor number
  // that may have been reused.
  signal_write_fd.store(-1);
  ::close(read_fd_);
  ::close(write_fd_);
}

SignalPipe::Events SignalPipe::Drain() {
  Events events;
  char buf[64];
  for (;;) {
    ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // An empty pipe gives EAGAIN and ends the loop; repeated signals have then merged into one
    // flag each.
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == 'i') events.interrupt = true;
      if (buf[i] == 'w') events.resized = true;
    }
  }
  if (events.interrupt) interrupted_ = true;
  return events;
}

// --- PlainLineReader -------------------------------------------------------------

namespace {

std::string WithoutCarriageReturn(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

LineInput PlainLineReader::ReadLine(const std::function<std::string()>& prompt) {
  ui_->Print(prompt());
  for (;;) {
    if (signals_->interrupted()) return {LineInput::Kind::kInterrupted, ""};
    const size_t newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      // The limit includes a carriage return: 65535 bytes plus "\r" pass, 65536 plus "\r" do not.
      // The buffer is left as it is, so another call gives kTooLong again.
      if (newline > kMaxLineBytes) return {LineInput::Kind::kTooLong, ""};
      std::string line = buffer_.substr(0, newline);
      // Bytes after the line feed stay for the next call, since one read can bring several lines.
      buffer_.erase(0, newline + 1);
      return {LineInput::Kind::kLine, WithoutCarriageReturn(std::move(line))};
    }
    if (buffer_.size() > kMaxLineBytes) return {LineInput::Kind::kTooLong, ""};
    // Input "a\nb" without a final line feed gives "a", then "b", then kEnd.
    if (ended_) {
      if (buffer_.empty()) return {LineInput::Kind::kEnd, ""};
      std::string line = std::move(buffer_);
      buffer_.clear();
      return {LineInput::Kind::kLine, WithoutCarriageReturn(std::move(line))};
    }

    pollfd fds[2] = {{fd_, POLLIN, 0}, {signals_->fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ended_ = true;
      continue;
    }
    if (fds[1].revents != 0) {
      (void)signals_->Drain();  // interrupted() says what counts
      continue;
    }
    // Any event counts, not just POLLIN: a hang-up leads to a read that returns 0 and sets ended_.
    if (fds[0].revents == 0) continue;
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      ended_ = true;  // end of input, or input that can no longer be read
      continue;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

// --- EditLineReader --------------------------------------------------------------

namespace {

// The line libedit handed over (the editing thread only; one editor per
// process).
bool line_done = false;
bool line_ended = false;
std::string line_text;

// libedit passes null at end of input; otherwise the string is malloc'ed and belongs to this
// callback.
void OnEditedLine(char* line) {
  line_done = true;
  line_ended = line == nullptr;
  line_text = line ? line : "";
  std::free(line);
}

// Display columns of UTF-8 text (a byte that is not UTF-8 counts as one).
size_t Columns(std::string_view text) {
  size_t columns = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    const int32_t cp = core::DecodeUtf8(text, i, len);
    i += len;
    if (cp < 0) {
      ++columns;
      continue;
    }
    const int w = ::wcwidth(static_cast<wchar_t>(cp));
    // Combining characters have width 0 and control characters -1, so neither adds a column.
    if (w > 0) columns += static_cast<size_t>(w);
  }
  return columns;
}

// Never returns 0, because ShowQueued divides by the result.
size_t TerminalColumns() {
  winsize ws{};
  if (::ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// The editor and our widths need a UTF-8 character type; the output is
// UTF-8 whatever the locale says.
void UseUTF8Characters() {
  if (std::setlocale(LC_CTYPE, "") != nullptr && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) return;
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) (void)std::setlocale(LC_CTYPE, "C");
}

}  // namespace

core::Result<std::unique_ptr<EditLineReader>> EditLineReader::Open(SignalPipe* signals) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return core::Fail("创建事件描述符失败: " + core::ErrnoText(errno));
  UseUTF8Characters();
  rl_catch_signals = 0;  // Ctrl-C comes through the signal pipe
  rl_readline_name = const_cast<char*>("talveron");
  if (rl_initialize() != 0) {
    ::close(wake);
    return core::Fail("初始化行编辑器失败");
  }
  return std::unique_ptr<EditLineReader>(new EditLineReader(signals, wake));
}

EditLineReader::~EditLineReader() { ::close(wake_fd_); }

void EditLineReader::Show(std::string_view text) {
  core::MutexLock lock(mu_);
  if (!editing_) {
    WriteOutput(text);
    return;
  }
  // Only the editing thread may touch the edited line, so the text waits here until ShowQueued or
  // the end of ReadLine writes it.
  queued_.append(text);
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);  // a pending count already wakes the editor
}

void EditLineReader::WriteOutput(std::string_view text) {
  Out(text);
  // "ab\ncde" leaves 3 open columns, a following "fg" makes 5, and text ending in a line feed
  // resets them to 0.
  const size_t newline = text.rfind('\n');
  if (newline == std::string_view::npos) {
    open_columns_ += Columns(text);
  } else {
    open_columns_ = Columns(text.substr(newline + 1));
  }
}

void EditLineReader::ShowQueued(const std::function<std::string()>& prompt) {
  // The count is cleared before the queue is taken, so text added in between raises a new wake-up
  // instead of being missed.
  uint64_t count = 0;
  (void)!::read(wake_fd_, &count, sizeof count);
  {
    core::MutexLock lock(mu_);
    // A wake-up can outlive its text, as when the end of the previous ReadLine already wrote the
    // queue.
    if (queued_.empty()) return;
    std::string text;
    text.swap(queued_);
    const size_t columns = TerminalColumns();
    // Erase the edited line: back to the row where its prompt starts.
    const std::string shown_prompt = rl_prompt != nullptr ? rl_prompt : "";
    const std::string_view typed(rl_line_buffer != nullptr ? rl_line_buffer : "");
    const size_t point = std::min(static_cast<size_t>(std::max(rl_point, 0)), typed.size());
    // With 80 columns, a prompt of 10 and 75 columns typed before the cursor, 85 / 80 puts the
    // cursor one row below the prompt's start.
    const size_t rows_up = (Columns(shown_prompt) + Columns(typed.substr(0, point))) / columns;
    std::string erase = "\r";
    if (rows_up > 0) erase += fmt::format("\x1b[{}A", rows_up);
    erase += "\x1b[J";
    // Output whose last line is still open goes on right after it.
    if (open_columns_ % columns != 0) erase += fmt::format("\x1b[A\x1b[{}C", open_columns_ % columns);
    Out(erase);
    WriteOutput(text);
    if (open_columns_ > 0) Out("\r\n");
  }
  // The lock is released here, so the caller's prompt function does not run under mu_.
  rl_set_prompt(prompt().c_str());
  rl_forced_update_display();
}

LineInput EditLineReader::ReadLine(const std::function<std::string()>& prompt) {
  {
    core::MutexLock lock(mu_);
    // From here until the flag is cleared, Show queues its text instead of writing over the edited
    // line.
    editing_ = true;
    if (open_columns_ > 0) Out("\r\n");  // the prompt goes on a row of its own
  }
  line_done = false;
  line_ended = false;
  line_text.clear();
  rl_callback_handler_install(prompt().c_str(), &OnEditedLine);

  LineInput result;
  for (;;) {
    if (signals_->interrupted()) {
      result.kind = LineInput::Kind::kInterrupted;
      break;
    }
    pollfd fds[3] = {{0, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {signals_->fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      result.kind = LineInput::Kind::kEnd;
      break;
    }
    if (fds[2].revents != 0) {
      if (signals_->Drain().resized) rl_resize_terminal();
      // Back to the top, where an interrupt is noticed before any pending key is read.
      continue;
    }
    if (fds[1].revents != 0) ShowQueued(prompt);
    if (fds[0].revents == 0) continue;
    if ((fds[0].revents & POLLIN) == 0) {  // the terminal went away
      result.kind = LineInput::Kind::kEnd;
      break;
    }
    rl_callback_read_char();
    // Most keys only change the line; OnEditedLine sets the flag during the call above once the
    // line is finished.
    if (!line_done) continue;
    if (line_ended) {
      result.kind = LineInput::Kind::kEnd;
    } else if (line_text.size() > kMaxLineBytes) {
      result.kind = LineInput::Kind::kTooLong;
    } else {
      result.kind = LineInput::Kind::kLine;
      result.text = std::move(line_text);
      // Blank lines stay out of the history.
      if (result.text.find_first_not_of(" \t") != std::string::npos) add_history(result.text.c_str());
    }
    break;
  }
  rl_callback_handler_remove();
  if (result.kind == LineInput::Kind::kInterrupted) Out("\n");

  core::MutexLock lock(mu_);
  // Cleared under the same lock that writes out the queue, so a concurrent Show cannot get ahead
  // of older text.
  editing_ = false;
  open_columns_ = 0;  // the finished line now lies between the output and the cursor
  std::string text;
  text.swap(queued_);
  if (!text.empty()) WriteOutput(text);
  return result;
}

}  // namespace talveron::cli
