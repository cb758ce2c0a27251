/*
 * Makes a private document and folder pair and removes it again. Create records a path in its
 * member as soon as the thing exists, before anything later can fail, and the destructor removes
 * what is recorded. Create is meant for one call per object, since a second would overwrite the
 * paths of the first.
 */
#include "internal/robotlauncher/refresh_scratch.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "pkg/core/files.h"

namespace talveron::robotlauncher {

namespace {
namespace scratch_detail {

core::Error SysError(std::string_view op, std::string_view path, int err) {
  return core::Error::New(fmt::format("{} {}: {}", op, path, core::ErrnoText(err)));
}

}  // namespace scratch_detail
}  // namespace

RefreshScratch::~RefreshScratch() {
  if (!document_.empty()) ::unlink(document_.c_str());
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);  // nothing more can be done about a failure here
  }
}

core::Status RefreshScratch::Create(const std::string& parent, std::string_view document) {
  using scratch_detail::SysError;
  // The six X's are replaced in place, so pattern becomes the real name. The 5 passed below is the
  // length of ".yaml", which stays behind them.
  std::string pattern = parent + "/" + std::string(kRefreshScratchPrefix) + "XXXXXX.yaml";
  // mkostemps creates the file with mode 0600 (a umask can only narrow it).
  const int fd = ::mkostemps(pattern.data(), 5, O_CLOEXEC);
  if (fd < 0) return core::Fail(SysError("open", pattern, errno));
  document_ = pattern;
  size_t off = 0;
  // write may accept less than asked: of 10 bytes it may take 4, and the next round sends the
  // remaining 6.
  while (off < document.size()) {
    const ssize_t n = ::write(fd, document.data() + off, document.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return core::Fail(SysError("write", document_, err));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return core::Fail(SysError("close", document_, errno));

  std::string folder = parent + "/" + std::string(kRefreshScratchPrefix) + "XXXXXX";
  // mkdtemp creates the folder with mode 0700 (likewise).
  if (::mkdtemp(folder.data()) == nullptr) return core::Fail(SysError("mkdir", folder, errno));
  folder_ = folder;
  return core::Ok();
}

}  // namespace talveron::robotlauncher
