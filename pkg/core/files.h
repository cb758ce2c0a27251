// File helpers: atomic replacement and private folders.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace talveron::core {

// How WriteFileAtomic names and protects its temporary file.
struct AtomicWriteOptions {
  unsigned mode = 0600;
  // The temporary file is "<temp_prefix>XXXXXX<temp_suffix>" in path's folder
  // (six random characters); an empty prefix means "." + path's name + ".tmp-".
  std::string temp_prefix;
  std::string temp_suffix;
};

// The step an atomic write failed at, recognisable with Is() so callers can
// name the failure in their own words.
extern const Error ErrAtomicCreate;   // the temporary file could not be made
extern const Error ErrAtomicWrite;    // writing, chmod, sync or close failed
extern const Error ErrAtomicReplace;  // the rename over path failed

// Writes data to a temporary file in path's folder, flushes and fsyncs it,
// sets mode, and renames it over path (then fsyncs the folder). On failure
// the old file is untouched and no temporary file is left.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, const AtomicWriteOptions& options);
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600);
// Creates path and missing parents with mode (0700 for private folders).
Status MkdirAll(const std::filesystem::path& path, unsigned mode = 0700);
// Whole file contents.
Result<std::string> ReadFile(const std::filesystem::path& path);
// The text of errno, as the system reports it ("No such file or directory").
std::string ErrnoText(int err);

}  // namespace talveron::core
