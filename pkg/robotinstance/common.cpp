/*
 * Makes paths absolute and tests texts for blankness, for the readers of this package.
 */
#include "pkg/robotinstance/common.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "pkg/core/files.h"
#include "pkg/core/paths.h"
#include "pkg/core/text.h"

namespace talveron::robotinstance {

core::Result<std::string> AbsolutePath(const std::string& path) {
  if (path.starts_with('/')) return core::CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return core::Fail(fmt::format("获取当前目录失败: {}", core::ErrnoText(errno)));
  }
  // In the folder /srv, "a/../b" is joined to "/srv/a/../b" and cleaned to "/srv/b".
  return core::CleanPath(std::string(buf) + "/" + path);
}

bool Blank(std::string_view s) { return core::TrimUnicodeSpace(s).empty(); }

}  // namespace talveron::robotinstance
