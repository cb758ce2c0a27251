#include "internal/tool/workspace.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "pkg/core/text.h"

namespace talveron::tool {
namespace {

namespace fs = std::filesystem;

// The shortest path naming the same file by lexical rules alone: repeated
// "/" folded, "." elements dropped, "name/.." pairs removed, ".." at the
// start of a rooted path dropped. An empty result is ".".
std::string CleanPath(std::string_view path) {
  bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

bool StaysInside(std::string_view cleaned) {
  return cleaned != "." && cleaned != ".." && !cleaned.starts_with('/') && !cleaned.starts_with("../");
}

}  // namespace

core::Result<WorkspacePath> ResolveWorkspacePath(std::string_view root, std::string_view requested) {
  std::string cleaned = CleanPath(core::TrimSpace(requested));
  if (!StaysInside(cleaned)) return core::Fail("路径必须是 Project workspace 内的相对路径");

  std::error_code ec;
  fs::path resolved_root = root.empty() ? fs::path() : fs::canonical(fs::path(root), ec);
  if (root.empty() || ec) return core::Fail("Project workspace 无法解析");

  fs::path target = fs::canonical(fs::path(root) / cleaned, ec);
  if (ec) return core::Fail("工作区路径不存在");

  // Both paths are canonical, so the target is inside exactly when the
  // resolved root is a leading part of it.
  std::string root_text = resolved_root.string();
  std::string target_text = target.string();
  std::string relative;
  if (target_text == root_text) {
    relative = ".";
  } else {
    std::string prefix = root_text.ends_with('/') ? root_text : root_text + "/";
    if (!target_text.starts_with(prefix)) return core::Fail("路径不能通过符号链接越出 Project workspace");
    relative = target_text.substr(prefix.size());
  }
  return WorkspacePath{std::move(target_text), std::move(relative)};
}

}  // namespace talveron::tool
