// .env files: KEY=value lines loaded into the process environment at start-up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"

namespace talveron::config {

// One KEY=value line of a .env text.
struct DotEnvEntry {
  std::string name;
  std::string value;
  friend bool operator==(const DotEnvEntry&, const DotEnvEntry&) = default;
};

// One .env file that LoadDotEnv found.
// Field names as the configuration loader's documents give them.
// NOLINTBEGIN(readability-identifier-naming)
struct DotEnvFile {
  std::string Path;               // the path as it was tried
  std::vector<std::string> Keys;  // the variables this file set, in file order
};
// NOLINTEND(readability-identifier-naming)

// Parses a .env text; path only names the file in errors. Entries come in
// file order (a name may repeat; the first occurrence is the one that counts).
//  - blank lines and lines starting with "#" are skipped;
//  - a leading "export " is dropped;
//  - a value wholly enclosed in matching "..." or '...' is taken verbatim;
//    otherwise it is cut before the first " #".
// Error: "解析 .env 文件 <path> 第 <n> 行失败：非法行 "<line>"（缺少 KEY=）".
core::Result<std::vector<DotEnvEntry>> ParseDotEnv(std::string_view text, std::string_view path);

// Loads "./.env", then "~/.talveron/.env", into the process environment. A
// variable already present (even empty) is never overwritten; a missing file
// is skipped; a file is parsed completely before any of its variables is
// set. Returns one DotEnvFile per file that existed.
core::Result<std::vector<DotEnvFile>> LoadDotEnv();

}  // namespace talveron::config
