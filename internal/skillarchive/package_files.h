// File system steps shared by package extraction and publication: folders
// made with the package folder mode whatever the process's file mode mask,
// descriptors closed once, writes that finish or fail.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"

namespace talveron::skillarchive {

inline constexpr unsigned kPackageFolderMode = 0750;
inline constexpr unsigned kPackageFileMode = 0640;

// Creates path and its missing parents with kPackageFolderMode, adding the
// ones it made to created (outermost first) when created is not null. A
// folder made meanwhile by someone else counts as there; a file in the way
// fails.
core::Status MakeFolders(const std::filesystem::path& path, std::vector<std::filesystem::path>* created);

// Writes all of data to fd; what names the file in the error.
core::Status WriteFully(int fd, const char* data, size_t size, std::string_view what);

// Closes a descriptor once.
class PackageFd {
 public:
  explicit PackageFd(int fd) : fd_(fd) {}
  ~PackageFd();
  PackageFd(const PackageFd&) = delete;
  PackageFd& operator=(const PackageFd&) = delete;
  int get() const { return fd_; }
  // The result of close(2), reported once.
  core::Status Close(std::string_view what);

 private:
  int fd_;
};

}  // namespace talveron::skillarchive
