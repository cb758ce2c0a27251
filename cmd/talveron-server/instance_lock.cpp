#include "cmd/talveron-server/instance_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "internal/ports/filelock/filelock.h"
#include "pkg/core/files.h"

namespace talveron::server {
namespace {

// The process id the holder wrote into the lock file, or "" when the file
// holds none (the holder has not written it yet).
std::string HolderPid(int fd) {
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "";
  std::string_view text(buf, static_cast<size_t>(n));
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  return std::string(text.substr(0, digits));
}

}  // namespace

core::Result<InstanceLock> InstanceLock::Acquire(const std::string& database_path) {
  std::string path = database_path + ".lock";
  auto failed = [&](const core::Error& cause) {
    return core::Fail(core::Error::Wrap(fmt::format("获取实例锁 {} 失败", path), cause));
  };
  // A database in a folder that does not exist yet is created there on
  // first start (the runtime log beside it creates the folder as well).
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty()) {
    if (auto made = core::MkdirAll(folder.string(), 0700); !made) return failed(made.error());
  }
  // Close-on-exec: a child outliving the server must not keep the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return failed(core::Error::New(fmt::format("open {}: {}", path, core::ErrnoText(errno))));
  InstanceLock lock(fd, path);
  if (auto taken = ports::filelock::TryLock(fd, path); !taken) {
    if (!core::Is(taken.error(), ports::filelock::ErrBusy)) return failed(taken.error());
    std::string pid = HolderPid(fd);
    std::string holder = pid.empty() ? "" : fmt::format("进程 {}，", pid);
    return core::Fail(core::Error::New(
        fmt::format("数据库 {} 正由另一个 talveron-server 使用（{}实例锁 {}），同一数据库只能运行一个服务",
                    database_path, holder, path)));
  }
  // Record the holder for the message of a refused start; the lock itself
  // does not depend on it.
  std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return failed(core::Error::New(fmt::format("write {}: {}", path, core::ErrnoText(errno))));
  }
  return lock;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace talveron::server
