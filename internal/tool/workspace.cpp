#include "internal/tool/workspace.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "pkg/core/paths.h"
#include "pkg/core/text.h"

namespace talveron::tool {
namespace {

namespace fs = std::filesystem;

using core::CleanPath;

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
