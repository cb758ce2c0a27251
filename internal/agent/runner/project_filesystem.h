// Project file access for agents: the project-files link of the middleware
// chain (middleware_stack.h) and the backend behind its read-only tools
// "ls", "read_file", "glob" and "grep" (framework/filesystem.h).
//
// The model sees the workspace folder under the virtual root "/workspace";
// host paths never reach it. A virtual path is trimmed, cleaned with "/"
// rules and must be "/workspace" or lie below it; the empty path stands for
// "/workspace". Every path is confined to the workspace, symbolic links
// included: the path's existing part is resolved and must stay inside, and
// the local backend then opens it beneath the workspace (openat2 with
// RESOLVE_BENEATH), so that a link swapped in after the check cannot lead
// out either. Recursive walks never enter linked folders. On this platform
// a backslash is an ordinary character of a file name.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/framework/filesystem.h"
#include "internal/agent/framework/middleware.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::log {
class Logger;
}

namespace talveron::agent::runner {

inline constexpr std::string_view kVirtualRoot = "/workspace";

inline constexpr std::string_view kFilesystemPrompt =
    "# Project 文件系统\n\n只可使用 /workspace 虚拟根目录读取当前 Project 文件；不要猜测或使用宿主真实路径。";

// Whether path lies inside root (root itself included); both absolute and
// cleaned. A name that merely starts with two dots (..data) is inside.
bool PathWithinRoot(std::string_view root, std::string_view path);

// path cleaned with "/" rules: "." and ".." collapsed, repeated and
// trailing separators dropped; a rooted path stays rooted ("/.." is "/").
std::string CleanSlashPath(std::string_view path);

class ProjectFilesystemBackend final : public framework::FileBackend {
 public:
  ProjectFilesystemBackend(std::string root, std::shared_ptr<framework::FileBackend> local)
      : root_(std::move(root)), local_(std::move(local)) {}

  // The workspace folder: absolute, cleaned, every symbolic link resolved.
  const std::string& Root() const { return root_; }

  // The host path of a virtual path (not resolved further). Errors:
  //   not "/workspace" or below it after cleaning  "路径必须位于 /workspace 内"
  //   the joined path leaves the workspace         "路径越出 Project workspace"
  //   ResolveExistingPrefix fails                  its error
  //   its resolved form leaves the workspace       "路径通过符号链接越出 Project workspace"
  core::Result<std::string> Resolve(std::string_view virtual_path) const;

  // path with the symbolic links of its longest existing part resolved and
  // the missing names joined back on. Errors: "检查文件路径失败: <cause>",
  // "文件路径没有可解析的已有父目录", "解析文件路径符号链接失败: <cause>".
  static core::Result<std::string> ResolveExistingPrefix(std::string_view path);

  // The virtual path of a host path: "/workspace" for the root and for any
  // path outside it; a relative path is returned as it is.
  std::string VirtualizePath(std::string_view host_path) const;

  core::Result<std::vector<framework::FileInfo>> LsInfo(const core::Context& ctx,
                                                        const framework::LsInfoRequest& request) override;
  core::Result<framework::FileContent> Read(const core::Context& ctx, const framework::ReadRequest& request) override;
  core::Result<std::vector<framework::GrepMatch>> GrepRaw(const core::Context& ctx,
                                                          const framework::GrepRequest& request) override;
  core::Result<std::vector<framework::FileInfo>> GlobInfo(const core::Context& ctx,
                                                          const framework::GlobInfoRequest& request) override;
  // Always "Project 文件系统是只读的；需要写入时请使用 execute 或 execute_host".
  core::Status Write(const core::Context& ctx, const framework::WriteRequest& request) override;
  // Always "Project 文件系统是只读的；需要修改时请使用 execute 或 execute_host".
  core::Status Edit(const core::Context& ctx, const framework::EditRequest& request) override;

 private:
  const std::string root_;
  const std::shared_ptr<framework::FileBackend> local_;
};

// The backend over folder (trimmed, made absolute, its links resolved; it
// must exist). Errors: "解析 Project workspace 失败: <cause>", "解析 Project
// workspace 符号链接失败: <cause>", "创建本地文件后端失败: <cause>".
core::Result<std::shared_ptr<ProjectFilesystemBackend>> NewProjectFilesystemBackend(const core::Context& ctx,
                                                                                    std::string_view folder);

// The project-files link: the framework's file-system link over the backend
// with "ls", "read_file", "glob" and "grep" (the descriptions of
// FilesystemToolCatalog, middleware_catalog.h), no "write_file" or
// "edit_file", and the system-prompt section kFilesystemPrompt. Logs at
// debug level "filesystem middleware 已启用" with "virtual_root". Errors:
// the backend's, or "构建 filesystem middleware 失败: <cause>".
core::Result<std::shared_ptr<framework::Middleware>> BuildFilesystemMiddleware(const core::Context& ctx,
                                                                               std::string_view folder,
                                                                               const log::Logger& logger);

}  // namespace talveron::agent::runner
