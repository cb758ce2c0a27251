/*
 * Fills the process environment from .env files. LoadDotEnv visits the working folder's file and
 * then the one below the home folder; LoadOne reads each, has ParseDotEnv split it and sets the
 * names not present yet. The real environment therefore wins over both files, and the first file
 * over the second. An error ends the run, but variables set before it stay set.
 */
#include "pkg/config/dotenv.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "pkg/config/home.h"
#include "pkg/config/internal.h"
#include "pkg/core/env.h"
#include "pkg/core/files.h"
#include "pkg/core/text.h"

namespace talveron::config {

using core::Error;
using core::Fail;
using core::Result;

// Works on the text alone; path serves only the error message. Repeated names are returned in file
// order, and the caller decides which one counts.
Result<std::vector<DotEnvEntry>> ParseDotEnv(std::string_view text, std::string_view path) {
  std::vector<DotEnvEntry> entries;
  size_t start = 0;
  int line_no = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    ++line_no;

    std::string_view line = core::TrimSpace(raw);
    if (line.empty() || line.starts_with('#')) continue;
    constexpr std::string_view kExport = "export ";
    if (line.starts_with(kExport) && line.size() > kExport.size()) {
      line = core::TrimSpace(line.substr(kExport.size()));
    }
    size_t eq = line.find('=');
    // A line without "=" gets an empty name, so "FOO" and "=x" fail in the same check and eq is
    // valid after it.
    std::string_view name = eq == std::string_view::npos ? std::string_view() : core::TrimSpace(line.substr(0, eq));
    if (name.empty()) {
      return Fail(
          fmt::format("解析 .env 文件 {} 第 {} 行失败：非法行 {}（缺少 KEY=）", path, line_no, core::Quote(raw)));
    }
    std::string_view value = core::TrimSpace(line.substr(eq + 1));
    // Quotes protect a hash: "a #b" in quotes keeps it, while unquoted it becomes a. In a#b the
    // hash stays, as no space precedes it.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    } else if (size_t hash = value.find(" #"); hash != std::string_view::npos) {
      value = core::TrimSpace(value.substr(0, hash));
    }
    entries.push_back({std::string(name), std::string(value)});
  }
  return entries;
}

namespace {

// Loads one file. Returns nullopt when it does not exist.
Result<std::optional<DotEnvFile>> LoadOne(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<DotEnvFile>();
  auto data = core::ReadFile(path);
  if (!data) return Fail(Error::Wrap(fmt::format("读取 .env 文件 {} 失败", path), data.error()));
  auto entries = ParseDotEnv(*data, path);
  // Not wrapped, because the parser's message already names the file.
  if (!entries) return Fail(entries.error());
  DotEnvFile file{path, {}};
  for (const auto& e : *entries) {
    // A variable already present, even empty, wins over the file; within
    // the file the first occurrence wins the same way.
    if (core::env::Lookup(e.name)) continue;
    if (auto s = core::env::Set(e.name, e.value); !s) {
      return Fail(Error::Wrap(fmt::format("写入环境变量 {}（来自 {}）失败", e.name, path), s.error()));
    }
    // Lists only names this file really set, so Keys may be empty.
    file.Keys.push_back(e.name);
  }
  return std::optional<DotEnvFile>(std::move(file));
}

}  // namespace

Result<std::vector<DotEnvFile>> LoadDotEnv() {
  std::vector<std::string> paths = {".env"};
  // Without a home folder, only the first file is tried.
  if (auto home = HomeDir(); home) paths.push_back(detail::CleanPath(*home + "/.talveron/.env"));
  std::vector<DotEnvFile> loaded;
  for (const auto& path : paths) {
    auto file = LoadOne(path);
    if (!file) return Fail(file.error());
    if (*file) loaded.push_back(std::move(**file));
  }
  return loaded;
}

}  // namespace talveron::config
