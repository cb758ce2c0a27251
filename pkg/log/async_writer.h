// A writer that hands lines to a thread of its own, which passes them on to
// the wrapped writer many lines at a time: a busy server pays one write per
// batch instead of one per record and destination, and the caller never
// waits for the disk, unless kMaxQueuedBytes wait already: then it waits
// for room, so that no line is lost. Lines keep the order they came in.
//
// Logger::Fatal writes out every AsyncWriter's queue before the process
// exits; a program flushes its writer before it closes what the wrapped
// writer writes to.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/log/log.h"

namespace talveron::log {

class AsyncWriter final : public Writer {
 public:
  static constexpr size_t kMaxQueuedBytes = size_t{8} << 20;
  // Once a line arrives, the thread gathers more for this long (or until
  // kBatchBytes wait, or a flush asks) before it writes them.
  static constexpr std::chrono::milliseconds kGather{2};
  static constexpr size_t kBatchBytes = size_t{64} << 10;

  explicit AsyncWriter(std::shared_ptr<Writer> inner);
  // Writes what is queued, then stops the thread.
  ~AsyncWriter() override;
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;

  void Write(std::string_view line) override EXCLUDES(mu_);
  // Returns once every line queued before the call has been written.
  void Flush() EXCLUDES(mu_);

 private:
  void Run() EXCLUDES(mu_);

  const std::shared_ptr<Writer> inner_;
  core::Mutex mu_;
  core::CondVar has_lines_;  // the thread waits on it
  core::CondVar written_;    // callers waiting for room or a flush
  std::string queued_ GUARDED_BY(mu_);
  // Lines queued so far and lines written so far, counted in batches.
  uint64_t queued_batches_ GUARDED_BY(mu_) = 0;
  uint64_t written_batches_ GUARDED_BY(mu_) = 0;
  // The thread waits for a first line (then each line wakes it), or
  // gathers (then only a full batch does).
  bool writer_idle_ GUARDED_BY(mu_) = false;
  bool writer_gathering_ GUARDED_BY(mu_) = false;
  int flushes_waiting_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// Flushes every AsyncWriter alive (Logger::Fatal, before the process
// exits).
void FlushAsyncWriters();

}  // namespace talveron::log
