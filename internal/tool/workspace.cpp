/*
 * Turns a requested path into a canonical one inside the workspace, and reads such a path with a
 * size limit. Resolving works on path text and follows links; reading trusts none of that to still
 * hold and walks again from the root, one folder at a time, by descriptor. Reading therefore needs
 * the root and relative path that resolving returned, and reports failures by kind along with a
 * message.
 */
#include "internal/tool/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "pkg/core/files.h"
#include "pkg/core/paths.h"
#include "pkg/core/text.h"
#include "pkg/core/unique_fd.h"

namespace talveron::tool {
namespace {

namespace fs = std::filesystem;

using core::CleanPath;

// Expects a cleaned path, where any climb out of the root stands at the front. "../a" is refused,
// while "..a" is an ordinary name and passes.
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

  // canonical follows every link and fails when the target does not exist, so a path for a file
  // yet to be created is refused here.
  fs::path target = fs::canonical(fs::path(root) / cleaned, ec);
  if (ec) return core::Fail("工作区路径不存在");

  // Both paths are canonical, so the target is inside exactly when the
  // resolved root is a leading part of it.
  std::string root_text = resolved_root.string();
  std::string target_text = target.string();
  std::string relative;
  if (target_text == root_text) {
    // Reached when a link inside the workspace leads back to its root.
    relative = ".";
  } else {
    // The slash keeps a sibling out: with root "/ws", "/ws2/a" does not start with "/ws/", while
    // "/ws/a/b" gives "a/b". A root of "/" already ends in one.
    std::string prefix = root_text.ends_with('/') ? root_text : root_text + "/";
    if (!target_text.starts_with(prefix)) return core::Fail("路径不能通过符号链接越出 Project workspace");
    relative = target_text.substr(prefix.size());
  }
  return WorkspacePath{std::move(target_text), std::move(relative), std::move(root_text)};
}

namespace {

std::unexpected<WorkspaceReadFailure> ReadFailure(WorkspaceReadProblem problem, std::string what) {
  return std::unexpected(WorkspaceReadFailure{problem, core::Error::New(std::move(what))});
}

std::unexpected<WorkspaceReadFailure> ReadFailure(WorkspaceReadProblem problem, std::string what, int err) {
  return ReadFailure(problem, std::move(what) + ": " + core::ErrnoText(err));
}

}  // namespace

std::expected<std::string, WorkspaceReadFailure> ReadWorkspaceFile(const WorkspacePath& path, int64_t max_bytes) {
  using enum WorkspaceReadProblem;
  if (path.relative_path.empty() || path.relative_path == ".") return ReadFailure(kNotRegularFile, "不是文件");
  std::vector<std::string> steps;
  for (std::string_view rest = path.relative_path; !rest.empty();) {
    const size_t slash = rest.find('/');
    std::string_view step = rest.substr(0, slash);
    // An empty step comes from a leading or doubled slash, as in "a//b". Refusing ".." matters
    // because openat would follow it upwards.
    if (step.empty() || step == "." || step == "..") return ReadFailure(kNotRegularFile, "路径含有非法段");
    steps.emplace_back(step);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }

  core::UniqueFd dir(::open(path.root_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) return ReadFailure(kNotRegularFile, "打开工作区失败", errno);
  // Each folder on the way is opened without following a link: a link (or
  // anything else) put in place of a folder since the resolve ends the walk.
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    core::UniqueFd next(::openat(dir.Get(), steps[i].c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!next.Valid()) return ReadFailure(kNotRegularFile, "打开 " + steps[i] + " 失败", errno);
    dir = std::move(next);
  }

  // The last step is looked at before it is opened for reading, so that a
  // device or a pipe is never opened.
  const std::string& name = steps.back();
  // With O_PATH and O_NOFOLLOW a link is opened as the link itself, so this succeeds and the type
  // check below refuses it.
  core::UniqueFd handle(::openat(dir.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!handle.Valid()) return ReadFailure(kNotRegularFile, "打开 " + name + " 失败", errno);
  struct stat seen{};
  if (::fstat(handle.Get(), &seen) != 0) return ReadFailure(kNotRegularFile, "检查 " + name + " 失败", errno);
  if (!S_ISREG(seen.st_mode)) return ReadFailure(kNotRegularFile, name + " 不是普通文件");

  // The name may have changed since the look above. O_NONBLOCK keeps the open from hanging if it
  // is now a pipe.
  core::UniqueFd file(::openat(dir.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.Valid()) {
    const int err = errno;
    // Replaced by a link or removed since it was looked at.
    if (err == ELOOP || err == ENOENT || err == ENXIO)
      return ReadFailure(kNotRegularFile, "打开 " + name + " 失败", err);
    return ReadFailure(kReadFailed, "打开 " + name + " 失败", err);
  }
  struct stat opened{};
  if (::fstat(file.Get(), &opened) != 0) return ReadFailure(kReadFailed, "检查 " + name + " 失败", errno);
  // Device and inode together identify a file, so a different regular file under the same name is
  // refused too.
  if (!S_ISREG(opened.st_mode) || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
    return ReadFailure(kNotRegularFile, name + " 在检查后被替换");
  }
  // Also refuses every file when max_bytes is negative, so the casts to size_t below get a value
  // of zero or more.
  if (opened.st_size > max_bytes) return ReadFailure(kTooLarge, name + " 超过大小上限");

  std::string content;
  // The spare byte lets an unchanged file reach its end without growing the buffer: 10 bytes fill
  // 10 of 11, and the next read returns 0.
  content.resize(static_cast<size_t>(opened.st_size) + 1);
  size_t filled = 0;
  // One byte past the limit is enough to prove that the file grew too large. With a limit of 100
  // and a 10-byte start, the buffer goes 11, 22, 44, 88, 101 and no further.
  const size_t ceiling = static_cast<size_t>(max_bytes) + 1;
  for (;;) {
    if (filled == content.size()) {
      if (content.size() >= ceiling) break;
      content.resize(std::min(ceiling, content.size() * 2));
    }
    const ssize_t n = ::read(file.Get(), content.data() + filled, content.size() - filled);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is tried again.
      if (errno == EINTR) continue;
      return ReadFailure(kReadFailed, "读取 " + name + " 失败", errno);
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  // Catches a file that grew after fstat; exactly max_bytes is still accepted.
  if (filled > static_cast<size_t>(max_bytes)) return ReadFailure(kTooLarge, name + " 在检查后超过大小上限");
  content.resize(filled);
  return content;
}

}  // namespace talveron::tool
