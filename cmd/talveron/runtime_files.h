// Copying the files of an installation into its folders: only regular
// files, never through a symbolic link, private to the user.
#pragma once

#include <string>

#include "pkg/core/error.h"

namespace talveron::cli {

// Copies the regular file source (a symbolic link is not followed: it
// fails "源文件不是普通文件: <source>", as does any other kind of file) to
// target, created exclusively with mode 0600 after its missing parent
// folders (mode 0700). An existing target is an error. Other errors carry
// the system's text.
core::Status CopyRegularFile(const std::string& source, const std::string& target);

}  // namespace talveron::cli
