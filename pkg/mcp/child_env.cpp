/*
 * Merges two sources into one "NAME=value" list: inherited variables go in first, configured
 * entries second, both through the same insert-or-overwrite helper.
 */
#include "pkg/mcp/child_env.h"

#include <algorithm>

#include "pkg/core/env.h"

namespace talveron::mcp {

const std::vector<std::string>& InheritedNames() {
  static const std::vector<std::string> kNames = {"PATH", "HOME", "USER",   "LOGNAME", "SHELL",
                                                  "TERM", "LANG", "LC_ALL", "TZ",      "TMPDIR"};
  return kNames;
}

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::pair<std::string, std::string>> entries;
  // Overwriting keeps the entry's first position, so a configured HOME takes the inherited slot
  // and no name appears twice.
  auto put = [&](std::string name, std::string value) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == name; });
    if (it != entries.end()) {
      it->second = std::move(value);
    } else {
      entries.emplace_back(std::move(name), std::move(value));
    }
  };
  for (const std::string& name : InheritedNames()) {
    if (auto value = core::env::Lookup(name)) put(name, *value);
  }
  for (const std::string& entry : extra) {
    size_t eq = entry.find('=');
    // The first "=" splits the entry: "EXTRA=a=b" gives EXTRA the value "a=b", and "EXTRA=" sets
    // an empty value instead of removing the name.
    if (eq == std::string::npos || eq == 0) continue;
    put(entry.substr(0, eq), entry.substr(eq + 1));
  }
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (auto& [name, value] : entries) out.push_back(name + "=" + value);
  return out;
}

}  // namespace talveron::mcp
