#include "cmd/talveron/runtime_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "pkg/core/files.h"
#include "pkg/core/unique_fd.h"

namespace talveron::cli {

namespace runtime_files_detail {
namespace {

constexpr unsigned kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

core::Error SystemError(std::string_view op, const std::string& path, int err) {
  return core::Error::New(fmt::format("{} {}: {}", op, path, core::ErrnoText(err)));
}

core::Status WriteAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(SystemError("write", path, errno));
    data += n;
    size -= static_cast<size_t>(n);
  }
  return core::Ok();
}

core::Status CopyBytes(int in, int out, const std::string& source, const std::string& target) {
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(SystemError("read", source, errno));
    if (n == 0) return core::Ok();
    if (auto written = WriteAll(out, buf, static_cast<size_t>(n), target); !written) return written;
  }
}

}  // namespace
}  // namespace runtime_files_detail

core::Status CopyRegularFile(const std::string& source, const std::string& target) {
  using namespace runtime_files_detail;
  // Non-blocking, so that opening a FIFO does not wait for a writer; only a
  // regular file is read.
  core::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in.Valid()) {
    if (errno == ELOOP) return core::Fail(fmt::format("源文件不是普通文件: {}", source));
    return core::Fail(SystemError("open", source, errno));
  }
  struct stat st {};
  if (::fstat(in.Get(), &st) != 0) return core::Fail(SystemError("stat", source, errno));
  if (!S_ISREG(st.st_mode)) return core::Fail(fmt::format("源文件不是普通文件: {}", source));

  const std::filesystem::path parent = std::filesystem::path(target).parent_path();
  if (!parent.empty()) {
    if (auto made = core::MkdirAll(parent, kFolderMode); !made) return made;
  }
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (out < 0) return core::Fail(SystemError("create", target, errno));
  core::Status copied = CopyBytes(in.Get(), out, source, target);
  const int closed = ::close(out);
  const int close_err = errno;
  if (!copied) return copied;
  if (closed != 0) return core::Fail(SystemError("close", target, close_err));
  return core::Ok();
}

}  // namespace talveron::cli
