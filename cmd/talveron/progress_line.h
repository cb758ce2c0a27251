// A progress line on standard error while a long step runs: the step and
// the time it has taken so far, redrawn every second in place, and cleared
// when the step ends. Only when standard error is a terminal; piped output
// never carries it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::cli {

class ProgressLine {
 public:
  // Shows step on fd when fd is a terminal; does nothing otherwise.
  explicit ProgressLine(std::string step, int fd = 2);
  ~ProgressLine();  // clears the line
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // The step shown from now on; the elapsed time keeps counting from the
  // line's start.
  void SetStep(std::string_view step) EXCLUDES(mu_);
  // As SetStep for a step that changes often (bytes, entries): the line is
  // redrawn at most every kReportInterval; the text of the latest call is
  // shown at the next redraw either way.
  void Report(std::string_view step) EXCLUDES(mu_);
  static constexpr auto kReportInterval = std::chrono::milliseconds(100);

  // "\r" + clear-to-end + "<step>（已用 <elapsed>）", the elapsed time in
  // whole seconds ("0s", "1m5s").
  static std::string Render(std::string_view step, std::chrono::steady_clock::duration elapsed);

 private:
  void Run() EXCLUDES(mu_);
  void Draw() REQUIRES(mu_);

  const int fd_;
  const std::chrono::steady_clock::time_point start_;
  core::Mutex mu_;
  core::CondVar cv_;
  std::string step_ GUARDED_BY(mu_);
  bool done_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point drawn_ GUARDED_BY(mu_);  // the last redraw
  std::thread thread_;                                           // empty when fd is not a terminal
};

}  // namespace talveron::cli
