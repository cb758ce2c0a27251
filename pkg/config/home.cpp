/*
 * Looks up the home folder in HOME first and the password database second, passing over an empty
 * text in either.
 */
#include "pkg/config/home.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "pkg/core/env.h"

namespace talveron::config {

core::Result<std::string> HomeDir() {
  if (auto home = core::env::Lookup("HOME"); home && !home->empty()) return *home;
  // Services started without HOME still have a password database entry.
  std::vector<char> buf(16384);
  struct passwd pw{};
  struct passwd* found = nullptr;
  // A missing entry also returns 0, with found left null.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != '\0') {
    // Copied because pw_dir points into buf.
    return std::string(found->pw_dir);
  }
  return core::Fail("环境变量 HOME 未设置，用户数据库中也没有当前用户的主目录");
}

}  // namespace talveron::config
