/*
 * Guards the C library's environment with one reader-writer lock: lookups and snapshots share it,
 * while changes hold it alone. Names are checked before the lock is taken, and results are copied
 * out before it is released.
 */
#include "pkg/core/env.h"

#include <fmt/format.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include "pkg/core/files.h"
#include "pkg/core/mutex.h"

extern char** environ;

namespace talveron::core::env {
namespace {
// A function-local static is built on first use, so static initialisers elsewhere can already call
// these functions.
core::SharedMutex& Mu() {
  static core::SharedMutex mu;
  return mu;
}
bool ValidName(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}
}  // namespace

std::optional<std::string> Lookup(std::string_view name) {
  if (!ValidName(name)) return std::nullopt;
  std::string key(name);
  core::ReaderLock lock(Mu());
  const char* v = std::getenv(key.c_str());
  if (!v) return std::nullopt;
  // Copied under the lock, because a later setenv may invalidate the pointer from getenv.
  return std::string(v);
}

std::string Get(std::string_view name) { return Lookup(name).value_or(""); }

Status Set(std::string_view name, std::string_view value) {
  if (!ValidName(name)) return Fail(fmt::format("setenv {}: invalid argument", name));
  // setenv takes a C string, so a NUL inside the value would silently cut it short.
  if (value.find('\0') != std::string_view::npos) return Fail(fmt::format("setenv {}: invalid argument", name));
  std::string key(name), val(value);
  core::MutexLock lock(Mu());
  if (::setenv(key.c_str(), val.c_str(), 1) != 0) return Fail(fmt::format("setenv {}: {}", name, ErrnoText(errno)));
  return Ok();
}

Status Unset(std::string_view name) {
  if (!ValidName(name)) return Fail(fmt::format("unsetenv {}: invalid argument", name));
  std::string key(name);
  core::MutexLock lock(Mu());
  if (::unsetenv(key.c_str()) != 0) return Fail(fmt::format("unsetenv {}: {}", name, ErrnoText(errno)));
  return Ok();
}

std::map<std::string, std::string> Snapshot() {
  std::map<std::string, std::string> out;
  core::ReaderLock lock(Mu());
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    // The split is at the first '=', so A=b=c gives A the value b=c; for a repeated name emplace
    // keeps the first entry.
    out.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

}  // namespace talveron::core::env
