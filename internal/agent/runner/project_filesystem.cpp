/*
 * Confines an agent's file tools to one workspace folder on the host. A read request goes through
 * Resolve, which maps its virtual path to a host path and refuses one that leaves the root by name
 * or through a link; a copy of the request carrying the host path then goes to the local backend.
 * Paths of grep matches are mapped back on the way out. The factory resolves the root's own links
 * once, and the later containment tests depend on that, because they compare fully resolved paths
 * with it.
 */
#include "internal/agent/runner/project_filesystem.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "internal/agent/framework/local_backend.h"
#include "internal/agent/runner/middleware_catalog.h"
#include "pkg/core/files.h"
#include "pkg/core/text.h"
#include "pkg/log/log.h"

namespace talveron::agent::runner {
namespace {

// The path with every symbolic link resolved; the path must exist.
core::Result<std::string> RealPath(const std::string& path) {
  // realpath fills at most PATH_MAX bytes including the terminator, so a longer result ends in the
  // error branch instead of overrunning buf.
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return core::Fail(core::ErrnoText(errno));
  return std::string(buf);
}

// The root "/" already ends in a separator: "/" and "a" give "/a", not "//a". An empty rel adds no
// trailing slash, so the result still equals the root in PathWithinRoot.
std::string JoinHost(std::string_view root, std::string_view rel) {
  if (rel.empty()) return std::string(root);
  if (root == "/") return "/" + std::string(rel);
  return std::string(root) + "/" + std::string(rel);
}

}  // namespace

std::string CleanSlashPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The bound includes size(), where find returns npos and the last name is empty: "a/" yields "a"
  // and then "", which is skipped.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // A ".." cancels the name before it but never another "..", so "a/../../b" becomes "../b". A
      // rooted path has nothing above it and drops the surplus: "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(name);
      }
      continue;
    }
    parts.push_back(name);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // Only a relative path can end up empty here, as "a/.." does; a rooted one holds at least "/".
  if (out.empty()) return ".";
  return out;
}

bool PathWithinRoot(std::string_view root, std::string_view path) {
  if (path == root) return true;
  if (root == "/") return path.starts_with('/');
  // The separator test keeps siblings out: with root "/srv/app", the path "/srv/app2" shares the
  // prefix but has '2' at index 8.
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

core::Result<std::string> ProjectFilesystemBackend::Resolve(std::string_view virtual_path) const {
  std::string_view trimmed = core::TrimUnicodeSpace(virtual_path);
  // Cleaning comes before the prefix test, so that "/workspace/../etc" is judged as "/etc" and
  // refused. A relative path such as "src" is refused as well.
  const std::string cleaned = CleanSlashPath(trimmed.empty() ? kVirtualRoot : trimmed);
  const std::string prefix = std::string(kVirtualRoot) + "/";
  if (cleaned != kVirtualRoot && !cleaned.starts_with(prefix)) {
    return core::Fail("路径必须位于 " + std::string(kVirtualRoot) + " 内");
  }
  // For "/workspace/src/a" this leaves "/src/a"; dropping its slash makes it relative for
  // JoinHost.
  std::string_view rest = std::string_view(cleaned).substr(kVirtualRoot.size());
  if (rest.starts_with('/')) rest.remove_prefix(1);
  const std::string target = JoinHost(root_, rest);
  if (!PathWithinRoot(root_, CleanSlashPath(target))) return core::Fail("路径越出 Project workspace");
  // The test above sees only names, so links are followed here. The target need not exist: its
  // nearest existing ancestor decides where it really lies.
  auto resolved = ResolveExistingPrefix(target);
  if (!resolved) return core::Fail(resolved.error());
  if (!PathWithinRoot(root_, *resolved)) return core::Fail("路径通过符号链接越出 Project workspace");
  // The unresolved path is returned; the resolved form serves only the containment test.
  return target;
}

core::Result<std::string> ProjectFilesystemBackend::ResolveExistingPrefix(std::string_view path) {
  std::string current = CleanSlashPath(path);
  std::vector<std::string> missing;  // nearest the existing part last
  while (true) {
    struct stat st{};
    // lstat does not follow the last link, so a dangling link counts as existing and makes
    // RealPath fail, rather than passing as a missing name.
    if (::lstat(current.c_str(), &st) == 0) break;
    const int err = errno;
    // Only ENOENT proves that a name is absent. After another error, such as a denied search,
    // climbing further would skip a part that may exist.
    if (err != ENOENT) {
      return core::Fail(core::Error::Wrap("检查文件路径失败", core::Error::New(core::ErrnoText(err))));
    }
    const std::size_t slash = current.rfind('/');
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : current.substr(0, slash));
    // "/" and "." are their own parents, which ends the climb when not even they can be found.
    if (parent == current) return core::Fail("文件路径没有可解析的已有父目录");
    missing.push_back(slash == std::string::npos ? current : current.substr(slash + 1));
    current = std::move(parent);
  }
  auto resolved = RealPath(current);
  if (!resolved) return core::Fail(core::Error::Wrap("解析文件路径符号链接失败", resolved.error()));
  std::string out = *resolved;
  // Names were gathered from the leaf upwards, so they are joined in reverse: if only "/ws" exists
  // of "/ws/a/b", missing holds "b", "a" and the result is "/ws/a/b".
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = JoinHost(out, *it);
  return out;
}

std::string ProjectFilesystemBackend::VirtualizePath(std::string_view host_path) const {
  if (!host_path.starts_with('/')) return std::string(host_path);
  const std::string cleaned = CleanSlashPath(host_path);
  // A path outside the root is reported as the virtual root, so its host location is not revealed.
  if (cleaned == root_ || !PathWithinRoot(root_, cleaned)) return std::string(kVirtualRoot);
  // Cuts the root and its separator: for root "/srv/app" nine characters go and "/srv/app/x"
  // leaves "x". The root "/" is itself the separator, so one is enough.
  const std::string_view rel = std::string_view(cleaned).substr(root_ == "/" ? 1 : root_.size() + 1);
  return std::string(kVirtualRoot) + "/" + std::string(rel);
}

core::Result<std::vector<framework::FileInfo>> ProjectFilesystemBackend::LsInfo(
    const core::Context& ctx, const framework::LsInfoRequest& request) {
  auto target = Resolve(request.path);
  if (!target) return core::Fail(target.error());
  // The request is const, so a copy takes the host path; its other fields reach the local backend
  // unchanged.
  framework::LsInfoRequest local = request;
  local.path = *target;
  return local_->LsInfo(ctx, local);
}

core::Result<framework::FileContent> ProjectFilesystemBackend::Read(const core::Context& ctx,
                                                                    const framework::ReadRequest& request) {
  auto target = Resolve(request.file_path);
  if (!target) return core::Fail(target.error());
  framework::ReadRequest local = request;
  local.file_path = *target;
  return local_->Read(ctx, local);
}

core::Result<std::vector<framework::GrepMatch>> ProjectFilesystemBackend::GrepRaw(
    const core::Context& ctx, const framework::GrepRequest& request) {
  auto target = Resolve(request.path);
  if (!target) return core::Fail(target.error());
  framework::GrepRequest local = request;
  local.path = *target;
  auto matches = local_->GrepRaw(ctx, local);
  if (!matches) return core::Fail(matches.error());
  // The search ran on host paths, so rooted match paths are translated before they leave; relative
  // ones stay as they are.
  for (auto& match : *matches) match.path = VirtualizePath(match.path);
  return matches;
}

core::Result<std::vector<framework::FileInfo>> ProjectFilesystemBackend::GlobInfo(
    const core::Context& ctx, const framework::GlobInfoRequest& request) {
  auto target = Resolve(request.path);
  if (!target) return core::Fail(target.error());
  framework::GlobInfoRequest local = request;
  local.path = *target;
  return local_->GlobInfo(ctx, local);
}

core::Status ProjectFilesystemBackend::Write(const core::Context& ctx, const framework::WriteRequest& request) {
  (void)ctx;
  (void)request;
  return core::Fail("Project 文件系统是只读的；需要写入时请使用 execute 或 execute_host");
}

core::Status ProjectFilesystemBackend::Edit(const core::Context& ctx, const framework::EditRequest& request) {
  (void)ctx;
  (void)request;
  return core::Fail("Project 文件系统是只读的；需要修改时请使用 execute 或 execute_host");
}

core::Result<std::shared_ptr<ProjectFilesystemBackend>> NewProjectFilesystemBackend(const core::Context& ctx,
                                                                                    std::string_view folder) {
  (void)ctx;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(std::string(core::TrimUnicodeSpace(folder)), ec);
  if (ec) return core::Fail(core::Error::Wrap("解析 Project workspace 失败", core::Error::New(ec.message())));
  // The root must be link-free: if "/link" led to "/data", Resolve would compare "/data/x" with
  // "/link" and refuse every existing file.
  auto resolved = RealPath(absolute.string());
  if (!resolved) return core::Fail(core::Error::Wrap("解析 Project workspace 符号链接失败", resolved.error()));
  const std::string root = CleanSlashPath(*resolved);
  auto local = framework::NewLocalBackend(root);
  if (!local) return core::Fail(core::Error::Wrap("创建本地文件后端失败", local.error()));
  return std::make_shared<ProjectFilesystemBackend>(root, std::move(*local));
}

core::Result<std::shared_ptr<framework::Middleware>> BuildFilesystemMiddleware(const core::Context& ctx,
                                                                               std::string_view folder,
                                                                               const log::Logger& logger) {
  auto backend = NewProjectFilesystemBackend(ctx, folder);
  if (!backend) return core::Fail(backend.error());
  framework::FilesystemConfig config;
  config.backend = std::move(*backend);
  // Descriptions are matched by tool name, so catalogue order does not matter and entries with
  // other names are ignored.
  for (const auto& tool : FilesystemToolCatalog()) {
    if (tool.name == "ls") config.ls.description = tool.description;
    if (tool.name == "read_file") config.read_file.description = tool.description;
    if (tool.name == "glob") config.glob.description = tool.description;
    if (tool.name == "grep") config.grep.description = tool.description;
  }
  // The backend refuses writes and edits anyway; disabling both tools keeps the model from being
  // offered them.
  config.write_file.disabled = true;
  config.edit_file.disabled = true;
  config.system_prompt = std::string(kFilesystemPrompt);
  auto link = framework::NewFilesystemMiddleware(std::move(config));
  if (!link) return core::Fail(core::Error::Wrap("构建 filesystem middleware 失败", link.error()));
  logger.Debug("filesystem middleware 已启用", {{"virtual_root", kVirtualRoot}});
  return link;
}

}  // namespace talveron::agent::runner
