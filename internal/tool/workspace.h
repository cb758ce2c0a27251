// Paths inside a project's workspace folder, on Linux path rules: "/" is the
// only separator, a path is absolute when it begins with "/", and a
// backslash is an ordinary character of a name.
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace talveron::tool {

struct WorkspacePath {
  std::string real_path;      // the target with every symbolic link resolved
  std::string relative_path;  // the target relative to the resolved root
};

// Resolves requested (white space around it trimmed, cleaned lexically)
// inside root. The requested path must be relative and stay inside root
// ("路径必须是 Project workspace 内的相对路径"), root must resolve
// ("Project workspace 无法解析"), the target must exist ("工作区路径不存在"),
// and no symbolic link may lead it out of root
// ("路径不能通过符号链接越出 Project workspace").
core::Result<WorkspacePath> ResolveWorkspacePath(std::string_view root, std::string_view requested);

}  // namespace talveron::tool
