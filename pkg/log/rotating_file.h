// A log file that rotates by size.
//
// When a write would take the file past its size limit, the file is renamed
// to a backup named with the local time of the rotation inserted before the
// extension ("talveron-server-2026-12-16T12-00-00.000.jsonl"), and a new file
// is started. A background worker, owned by the file and joined by Close,
// then compresses backups with gzip (".gz" appended) and removes the oldest
// ones beyond the count and age limits.
//
// Backup stamps only ever grow: a rotation whose local time would not sort
// after the newest backup in use (two rotations in one millisecond, a clock
// stepped back, backups left by an earlier run) takes the millisecond after
// that newest stamp instead. Since the clean-up removes the backups with the
// lowest stamps, it can never remove the newest one in favour of an older.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/core/timeutil.h"

namespace talveron::log {

struct RotateOptions {
  // Rotate when a write would take the file past this many bytes.
  uint64_t max_size = 100ull * 1024 * 1024;
  // Backups kept at most (0: no count limit).
  int max_backups = 5;
  // Backups older than this are removed (0: no age limit).
  core::Duration max_age = std::chrono::hours(24 * 14);
  bool compress = true;
};

class RotatingFile {
 public:
  // The clock stamps backups and dates them for the age limit; it must
  // outlive the file.
  RotatingFile(std::filesystem::path path, RotateOptions options, const core::Clock& clock);
  // Closes the file and joins the worker.
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends data whole; the file is opened (or reopened after Close) on the
  // first write. Returns the count of bytes written.
  core::Result<size_t> Write(std::string_view data);
  // Closes the current file and stops the background worker; a compression
  // it was running is abandoned and done again after the next rotation or
  // open. Safe to call more than once.
  core::Status Close();
  // Blocks until the background worker has no compression or removal left
  // to do.
  void WaitIdle();

  const std::filesystem::path& Path() const { return path_; }

 private:
  core::Status OpenExistingOrNew(size_t write_len) REQUIRES(mu_);
  core::Status OpenNew() REQUIRES(mu_);
  core::Status Rotate() REQUIRES(mu_);
  // The name of the next backup; its stamp sorts after every backup in use.
  std::filesystem::path NextBackupName() REQUIRES(mu_);

  // Background worker.
  void RequestMill();
  void Worker(std::stop_token st);
  void MillOnce(std::stop_token st);

  const std::filesystem::path path_;
  const RotateOptions options_;
  const core::Clock& clock_;
  std::string prefix_;  // "talveron-server-"
  std::string ext_;     // ".jsonl"

  core::Mutex mu_;  // writes and rotations
  int fd_ GUARDED_BY(mu_) = -1;
  uint64_t size_ GUARDED_BY(mu_) = 0;
  // The highest stamp given to a backup or found in the folder; empty
  // until the first rotation looks.
  std::string newest_stamp_ GUARDED_BY(mu_);
  bool newest_known_ GUARDED_BY(mu_) = false;

  core::Mutex mill_mu_;
  std::condition_variable_any mill_cv_;
  bool mill_pending_ GUARDED_BY(mill_mu_) = false;
  bool mill_running_ GUARDED_BY(mill_mu_) = false;
  std::jthread worker_ GUARDED_BY(mill_mu_);
};

}  // namespace talveron::log
