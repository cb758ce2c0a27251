// The built talveron program run by a test as a user would: with its own
// environment and working folder, fed through a pipe or a pseudo-terminal,
// its output collected as it comes so that a test can wait for a text.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::cli::testing {

struct ProgramOptions {
  std::string binary;             // the program
  std::vector<std::string> args;  // after the program name
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  std::string dir;                // working folder
  // A pseudo-terminal of 80 columns as the program's controlling terminal,
  // standard input, output and error (the output is then one stream).
  bool terminal = false;
};

class Program {
 public:
  static core::Result<std::unique_ptr<Program>> Start(ProgramOptions options);
  // Kills the program if it still runs.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }

  // To its standard input (or the terminal's keyboard).
  core::Status Write(std::string_view bytes);
  // Ends its standard input (a pipe only).
  void CloseInput();

  // Waits until the output (standard output; with a terminal everything)
  // or standard error contains text; false when limit passes or the
  // program ends without having written it.
  bool WaitOutput(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(20)) EXCLUDES(mu_);
  bool WaitError(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(20)) EXCLUDES(mu_);
  std::string Output() const EXCLUDES(mu_);
  std::string Error() const EXCLUDES(mu_);

  // The exit status (128 + the signal when one ended it); nothing when it
  // still runs after limit.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) EXCLUDES(mu_);

 private:
  Program() = default;
  void Collect(int fd, bool error_stream);
  bool WaitFor(bool error_stream, std::string_view text, std::chrono::milliseconds limit) EXCLUDES(mu_);

  pid_t pid_ = -1;
  int input_fd_ = -1;
  std::vector<std::thread> threads_;
  mutable core::Mutex mu_;
  core::CondVar cv_;
  std::string out_ GUARDED_BY(mu_);
  std::string err_ GUARDED_BY(mu_);
  int open_streams_ GUARDED_BY(mu_) = 0;
  std::optional<int> status_ GUARDED_BY(mu_);
};

struct RunResult {
  int status = -1;  // -1: still running after the limit, then killed
  std::string out;
  std::string err;
};

// Runs the program to its end with input on its standard input.
RunResult Run(ProgramOptions options, std::string_view input = "",
              std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace talveron::cli::testing
