// Paths inside a project's workspace folder, on Linux path rules: "/" is the
// only separator, a path is absolute when it begins with "/", and a
// backslash is an ordinary character of a name.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace talveron::tool {

struct WorkspacePath {
  std::string real_path;      // the target with every symbolic link resolved
  std::string relative_path;  // the target relative to the resolved root ("." for the root)
  std::string root_path;      // the workspace folder with every symbolic link resolved
};

// Resolves requested (white space around it trimmed, cleaned lexically)
// inside root. The requested path must be relative and stay inside root
// ("路径必须是 Project workspace 内的相对路径"), root must resolve
// ("Project workspace 无法解析"), the target must exist ("工作区路径不存在"),
// and no symbolic link may lead it out of root
// ("路径不能通过符号链接越出 Project workspace").
core::Result<WorkspacePath> ResolveWorkspacePath(std::string_view root, std::string_view requested);

// Why ReadWorkspaceFile read nothing.
enum class WorkspaceReadProblem {
  kNotRegularFile,  // missing by now, a folder, a device, a pipe, a socket or a symbolic link
  kTooLarge,        // more than the limit, by its size or by what could be read
  kReadFailed,      // opening or reading failed
};

struct WorkspaceReadFailure {
  WorkspaceReadProblem problem;
  core::Error error;  // the cause, for logs
};

// The whole content of a path ResolveWorkspacePath gave, read without
// following any symbolic link below the resolved root: every step is opened
// on its own (O_NOFOLLOW), so a link swapped in after the resolve is
// refused, never followed out of the workspace. Only a regular file is
// opened for reading; its size comes from the open descriptor, and at most
// max_bytes + 1 bytes are read, so a file that grew past the limit after
// the check is refused as too large instead of being read whole.
std::expected<std::string, WorkspaceReadFailure> ReadWorkspaceFile(const WorkspacePath& path, int64_t max_bytes);

}  // namespace talveron::tool
