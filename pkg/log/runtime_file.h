// The server's runtime log file: "talveron-server.jsonl" in the "logs"
// folder of the installation root, rotated by size with compressed backups.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/log/log.h"
#include "pkg/log/rotating_file.h"

namespace talveron::log {

// A handle to the runtime log file; copies share the file. A
// default-constructed RuntimeFile has no writer: Write fails and Close does
// nothing.
class RuntimeFile {
 public:
  RuntimeFile() = default;
  RuntimeFile(std::string path, std::shared_ptr<RotatingFile> writer)
      : path_(std::move(path)), writer_(std::move(writer)) {}

  const std::string& Path() const { return path_; }
  // Appends data; rotates first when it would take the file past the limit.
  core::Result<size_t> Write(std::string_view data) const;
  // Closes the current file and stops the background compression.
  core::Status Close() const;

  // A record destination over this file, to combine with standard output
  // through MultiWriter; a record that cannot be written is lost.
  std::shared_ptr<Writer> LogWriter() const;
  // The rotating writer itself (absent for a default-constructed handle).
  const std::shared_ptr<RotatingFile>& Rotating() const { return writer_; }

 private:
  std::string path_;
  std::shared_ptr<RotatingFile> writer_;
};

// Opens the runtime log file for the SQLite database at sqlite_path. The
// installation root is the database's folder, or the folder above it when
// that folder is named "data"; the file is <root>/logs/talveron-server.jsonl.
// The log folder is made 0700 and the file 0600; existing content stays.
// The clock stamps the backups; it must outlive the file.
core::Result<RuntimeFile> OpenRuntimeFile(std::string_view sqlite_path, const core::Clock& clock);
// The same with other rotation limits.
core::Result<RuntimeFile> OpenRuntimeFile(std::string_view sqlite_path, const RotateOptions& options,
                                          const core::Clock& clock);

}  // namespace talveron::log
