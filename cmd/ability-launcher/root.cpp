/*
 * Finds the ability root by cutting the launcher's path as text, without asking the file system,
 * and joins names to it.
 */
#include "cmd/ability-launcher/root.h"

namespace talveron::abilitylauncher {

namespace {

// Slashes are stripped before and after the cut: "/a//bin//x" gives "/a//bin", then "/a". Without
// a slash the result is empty.
std::string_view Parent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  path = path.substr(0, slash);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path.empty() ? std::string_view("/") : path;
}

}  // namespace

std::string AbilityRoot(std::string_view exe_path) { return std::string(Parent(Parent(exe_path))); }

std::string JoinPath(std::string_view root, std::string_view name) {
  if (root.empty()) return std::string(name);
  std::string out(root);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace talveron::abilitylauncher
