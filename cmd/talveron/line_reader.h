// Reading the chat's input a line at a time: plainly from standard input,
// or with a line editor when standard input and output are terminals.
// Ctrl-C (SIGINT) ends either one's read as an interruption.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/talveron/chat_ui.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::cli {

// The longest line taken, in bytes (its line feed not counted).
inline constexpr size_t kMaxLineBytes = 65536;

struct LineInput {
  enum class Kind {
    kLine,         // text holds the line, without its line end
    kEnd,          // the input ended
    kTooLong,      // a line longer than kMaxLineBytes
    kInterrupted,  // Ctrl-C
  };
  Kind kind = Kind::kEnd;
  std::string text;
};

class LineReader {
 public:
  virtual ~LineReader() = default;
  // Shows the prompt and reads the next line. prompt is asked again
  // whenever the prompt is shown again.
  virtual LineInput ReadLine(const std::function<std::string()>& prompt) = 0;
};

// SIGINT (and, when asked, SIGWINCH) as bytes on a pipe that the readers
// watch. One at a time per process; the previous handlers come back when
// it goes.
class SignalPipe {
 public:
  static core::Result<std::unique_ptr<SignalPipe>> Install(bool window_changes);
  ~SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  int fd() const { return read_fd_; }
  struct Events {
    bool interrupt = false;
    bool resized = false;
  };
  // What arrived since the last call; an interrupt is remembered for good.
  Events Drain();
  bool interrupted() const { return interrupted_; }

 private:
  SignalPipe(int read_fd, int write_fd, bool window_changes);
  int read_fd_;
  int write_fd_;
  bool window_changes_;
  bool interrupted_ = false;
};

// Lines of a descriptor (a pipe, a file, a terminal in its normal mode): a
// line ends at a line feed, a carriage return before it is dropped, the
// last line may lack its line feed. The prompt goes through the chat's
// output.
class PlainLineReader final : public LineReader {
 public:
  PlainLineReader(int fd, ChatUI* ui, SignalPipe* signals) : fd_(fd), ui_(ui), signals_(signals) {}
  LineInput ReadLine(const std::function<std::string()>& prompt) override;

 private:
  int fd_;
  ChatUI* ui_;
  SignalPipe* signals_;
  std::string buffer_;
  bool ended_ = false;
};

// The line editor (libedit, in-memory history) on the terminal of standard
// input and output. It is also the chat's screen: output that arrives while
// a line is being edited is shown above that line, which is drawn again
// below it with the current prompt.
class EditLineReader final : public LineReader, public Screen {
 public:
  static core::Result<std::unique_ptr<EditLineReader>> Open(SignalPipe* signals);
  ~EditLineReader() override;

  LineInput ReadLine(const std::function<std::string()>& prompt) override;
  void Show(std::string_view text) override EXCLUDES(mu_);

 private:
  EditLineReader(SignalPipe* signals, int wake_fd) : signals_(signals), wake_fd_(wake_fd) {}
  // Shows queued output above the edited line (the editing thread only).
  void ShowQueued(const std::function<std::string()>& prompt) EXCLUDES(mu_);
  // Writes output at the cursor, keeping track of a last line that has no
  // line feed yet.
  void WriteOutput(std::string_view text) REQUIRES(mu_);

  SignalPipe* signals_;
  const int wake_fd_;  // an eventfd: output waits in queued_

  core::Mutex mu_;
  bool editing_ GUARDED_BY(mu_) = false;
  std::string queued_ GUARDED_BY(mu_);
  // Display columns of the output's last line when it has no line feed yet
  // and the edited line is drawn right below it; 0 otherwise.
  size_t open_columns_ GUARDED_BY(mu_) = 0;
};

}  // namespace talveron::cli
