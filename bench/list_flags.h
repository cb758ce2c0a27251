// The values of the benchmarks' list flags: comma-separated items, such as
// the cores a process is pinned to (--cpus 0,1) or the store placements of
// bench_chat_latency (--stores disk,memory).
//
// Header-only: each benchmark is one source file.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace talveron::bench {

// The items of text between its commas, in order; a trailing comma adds
// no empty item.
inline std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    out.push_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

// The core numbers of a list such as "0,1" (atoi of each item).
inline std::vector<int> ParseCpus(const std::string& text) {
  std::vector<int> out;
  for (const auto& item : SplitList(text)) out.push_back(std::atoi(item.c_str()));
  return out;
}

}  // namespace talveron::bench
