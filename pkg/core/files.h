// File helpers: atomic replacement and private folders.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace talveron::core {

// Writes data to a temporary file in path's folder, flushes and fsyncs it,
// sets mode, and renames it over path (then fsyncs the folder). On failure
// the old file is untouched and no temporary file is left.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600);
// Creates path and missing parents with mode (0700 for private folders).
Status MkdirAll(const std::filesystem::path& path, unsigned mode = 0700);
// Whole file contents.
Result<std::string> ReadFile(const std::filesystem::path& path);
// The text of errno, as the system reports it ("No such file or directory").
std::string ErrnoText(int err);

}  // namespace talveron::core
