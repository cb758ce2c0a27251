/*
 * Replaces files atomically, creates folder chains and reads whole files through POSIX calls,
 * turning errno into Error values. An atomic write goes through a temporary file beside the
 * target: create, write, chmod, sync, close, rename, then a sync of the folder. Once the temporary
 * file exists, a failure up to and including the rename removes it and carries the error of its
 * step. The folder and read helpers report plain system errors instead.
 */
#include "pkg/core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

namespace talveron::core {

std::string ErrnoText(int err) {
  char buf[256];
  // This form of strerror_r returns a pointer that may refer to a fixed string and leave buf
  // unused, so the text is taken from msg.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return msg;
}

namespace {
Error SysError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error::New(fmt::format("{} {}: {}", op, path.string(), ErrnoText(err)));
}
}  // namespace

const Error ErrAtomicCreate = Error::New("cannot create the temporary file");
const Error ErrAtomicWrite = Error::New("cannot write the temporary file");
const Error ErrAtomicReplace = Error::New("cannot replace the file");

namespace {
// A system error of one step, carrying that step's identity.
Error StepError(const Error& step, std::string_view op, std::string_view path, int err) {
  return Error::WrapText(fmt::format("{} {}: {}", op, path, ErrnoText(err)), step);
}
}  // namespace

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, const AtomicWriteOptions& options) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const std::string prefix =
      options.temp_prefix.empty() ? "." + path.filename().string() + ".tmp-" : options.temp_prefix;
  // Staying in the target's folder keeps both names on one filesystem, which rename needs. With
  // default options "cfg/a.json" gives the template "cfg/.a.json.tmp-XXXXXX".
  std::string tmp = (dir / (prefix + "XXXXXX" + options.temp_suffix)).string();
  // mkostemps writes the chosen characters into tmp itself, so tmp holds the real name from here
  // on; the suffix length tells it where the six X characters end.
  const int fd = ::mkostemps(tmp.data(), static_cast<int>(options.temp_suffix.size()), O_CLOEXEC);
  if (fd < 0) return Fail(StepError(ErrAtomicCreate, "open", tmp, errno));
  // err arrives by value, so errno is read before close and unlink can change it. close_fd is
  // false after a failed close, since the descriptor must not be closed a second time.
  auto fail = [&](const Error& step, std::string_view op, int err, bool close_fd) {
    if (close_fd) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(StepError(step, op, tmp, err));
  };
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrAtomicWrite, "write", errno, true);
    }
    // A write may take only part of the data; the loop resumes at the first byte not yet written.
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, options.mode) != 0) return fail(ErrAtomicWrite, "chmod", errno, true);
  // The data must be on disk before the rename, or a crash could leave path naming an incomplete
  // file.
  if (::fsync(fd) != 0) return fail(ErrAtomicWrite, "sync", errno, true);
  if (::close(fd) != 0) return fail(ErrAtomicWrite, "close", errno, false);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::WrapText(fmt::format("rename {} {}: {}", tmp, path.string(), ErrnoText(err)), ErrAtomicReplace));
  }
  // The rename is durable once the folder is on disk too; a failure here
  // leaves the new file in place, so it is not reported.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  AtomicWriteOptions options;
  options.mode = mode;
  return WriteFileAtomic(path, data, options);
}

Status MkdirAll(const std::filesystem::path& path, unsigned mode) {
  if (path.empty()) return Ok();
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(SysError("mkdir", path, ENOTDIR));
  }
  auto parent = path.parent_path();
  // The root folder is its own parent, so the comparison with path ends the recursion there.
  if (!parent.empty() && parent != path) {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  // EEXIST counts as success: another process may have made the folder since the stat, and for
  // "a/b/" the recursion has just created "a/b".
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
