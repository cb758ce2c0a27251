/*
 * Makes folders with a fixed mode, writes buffers to the end and closes descriptors, turning each
 * failed system call into an error that names the path or file concerned.
 */
#include "internal/skillarchive/package_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <utility>

#include "internal/ports/platform/platform.h"

namespace talveron::skillarchive {

using ports::platform::SysError;

core::Status MakeFolders(const std::filesystem::path& path, std::vector<std::filesystem::path>* created) {
  std::vector<std::filesystem::path> missing;
  // Climbs until something exists. If only /x exists for /x/a/b, missing holds b then a, and the
  // reversed loop below makes a first. A relative path ends with an empty parent, while the root
  // is its own parent and needs the break.
  for (std::filesystem::path p = path; !p.empty(); p = p.parent_path()) {
    struct stat st{};
    // With lstat, even a link to a folder counts as in the way and gives ENOTDIR.
    if (::lstat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return core::Fail(SysError(fmt::format("创建目录 {}", p.string()), ENOTDIR));
      break;
    }
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kPackageFolderMode) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by a concurrent publication
      return core::Fail(SysError(fmt::format("创建目录 {}", it->string()), errno));
    }
    // The mode asked for, whatever the process's file mode mask.
    if (::chmod(it->c_str(), kPackageFolderMode) != 0) {
      return core::Fail(SysError(fmt::format("设置目录权限 {}", it->string()), errno));
    }
    if (created != nullptr) created->push_back(*it);
  }
  return core::Ok();
}

core::Status WriteFully(int fd, const char* data, size_t size, std::string_view what) {
  while (size > 0) {
    // write may take fewer bytes than asked, so the loop goes on with the rest.
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(SysError(fmt::format("写入 {}", what), errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return core::Ok();
}

PackageFd::~PackageFd() {
  if (fd_ >= 0) ::close(fd_);
}

core::Status PackageFd::Close(std::string_view what) {
  // The field is cleared before closing, so the destructor cannot close the number again, even
  // when this close fails.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return core::Fail(SysError(fmt::format("关闭 {}", what), errno));
  return core::Ok();
}

}  // namespace talveron::skillarchive
