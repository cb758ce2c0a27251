#include "pkg/core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

#include "pkg/core/ids.h"
#include "pkg/core/text.h"

namespace talveron::core {

std::string ErrnoText(int err) {
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
  return msg;
}

namespace {
Error SysError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error::New(fmt::format("{} {}: {}", op, path.string(), ErrnoText(err)));
}
}  // namespace

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::filesystem::path tmp = dir / ("." + path.filename().string() + ".tmp-" + HexEncode(RandomBytes(6)));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SysError("open", tmp, errno));
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(SysError(op, tmp, err));
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("rename", path, err));
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Status MkdirAll(const std::filesystem::path& path, unsigned mode) {
  if (path.empty()) return Ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(SysError("mkdir", path, ENOTDIR));
  }
  auto parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(SysError("mkdir", path, errno));
  return Ok();
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace talveron::core
