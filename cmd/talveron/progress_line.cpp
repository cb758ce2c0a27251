/*
 * Keeps one terminal line up to date from two sides: callers change the step text, and a
 * background thread redraws it each second so that the elapsed time moves. Both draw under the
 * same mutex, so their writes do not mix. The thread exists just when the descriptor is a
 * terminal, and a joinable thread_ is the sign by which the other methods know they have work.
 */
#include "cmd/talveron/progress_line.h"

#include <unistd.h>

#include "cmd/talveron/output.h"
#include "pkg/core/mutex.h"
#include "pkg/core/timeutil.h"

namespace talveron::cli {

namespace progress_line_detail {
namespace {

constexpr auto kRedraw = std::chrono::seconds(1);
constexpr std::string_view kClearLine = "\r\033[K";

}  // namespace
}  // namespace progress_line_detail

ProgressLine::ProgressLine(std::string step, int fd)
    : fd_(fd), start_(std::chrono::steady_clock::now()), step_(std::move(step)) {
  if (::isatty(fd_) != 1) return;
  {
    core::MutexLock lock(mu_);
    Draw();  // every step shows, however short
  }
  thread_ = std::thread([this] { Run(); });
}

ProgressLine::~ProgressLine() {
  using namespace progress_line_detail;
  if (!thread_.joinable()) return;
  {
    core::MutexLock lock(mu_);
    done_ = true;
  }
  cv_.NotifyAll();
  // The line is cleared after the join, since a redraw still under way could otherwise put it
  // back.
  thread_.join();
  WriteFd(fd_, kClearLine);
}

void ProgressLine::SetStep(std::string_view step) {
  if (!thread_.joinable()) return;
  core::MutexLock lock(mu_);
  step_ = step;
  Draw();
}

void ProgressLine::Report(std::string_view step) {
  if (!thread_.joinable()) return;
  core::MutexLock lock(mu_);
  step_ = step;
  // With the last draw at 0 ms, a report at 40 ms just stores its text and one at 120 ms draws.
  // Stored text shows at the latest with the thread's next redraw.
  if (std::chrono::steady_clock::now() - drawn_ >= kReportInterval) Draw();
}

std::string ProgressLine::Render(std::string_view step, std::chrono::steady_clock::duration elapsed) {
  using namespace progress_line_detail;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  return std::string(kClearLine) + std::string(step) + "（已用 " + core::FormatDuration(seconds) + "）";
}

void ProgressLine::Draw() {
  drawn_ = std::chrono::steady_clock::now();
  WriteFd(fd_, Render(step_, drawn_ - start_));
}

void ProgressLine::Run() {
  using namespace progress_line_detail;
  core::MutexLock lock(mu_);
  while (!cv_.WaitFor(lock, kRedraw, [this]() REQUIRES(mu_) { return done_; })) Draw();
}

}  // namespace talveron::cli
