// A temporary folder for programs started by tests, and the files in it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace talveron::serverproc {

// <tmp>/talveron-server-test-XXXXXX with two folders: home (the programs'
// HOME) and work (their working folder). Removed with everything in it
// when destroyed.
class Sandbox {
 public:
  static core::Result<std::unique_ptr<Sandbox>> Create();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path work() const { return dir_ / "work"; }

  // Writes text to path, a relative path taken under work(); makes the
  // missing folders.
  core::Status Write(const std::filesystem::path& path, std::string_view text) const;

 private:
  explicit Sandbox(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

// The whole file; "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Waits until file contains text, woken by changes in its folder
// (inotify); false when limit passes first, or when give_up (checked at
// least every 50 ms) turns true before the text is there.
bool WaitForText(const std::filesystem::path& file, std::string_view text, std::chrono::milliseconds limit,
                 const std::function<bool()>& give_up = nullptr);

}  // namespace talveron::serverproc
