// A folder of a test's own, and the writing of files into it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace talveron::core {

// A fresh folder below the system's temporary folder, removed with
// everything in it when the object goes (folders a test made unreadable
// are opened again first).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // Path() / rel as text.
  std::string At(std::string_view rel) const;

 private:
  std::filesystem::path path_;
};

// Writes data to path, creating the missing folders.
void WriteFile(const std::filesystem::path& path, std::string_view data);

}  // namespace talveron::core
