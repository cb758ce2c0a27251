// The server's instance lock: one running talveron-server per database.
//
// The lock is an open-file-description lock on "<database>.lock" beside the
// database file, held for the life of the process (the system drops it when
// the process ends, however it ends). The file itself stays; it holds the
// process id of the last holder, which a refused start names.
#pragma once

#include <string>

#include "pkg/core/error.h"

namespace talveron::server {

class InstanceLock {
 public:
  // Takes the lock for the database at database_path, or fails at once:
  //   "数据库 <path> 正由另一个 talveron-server 使用（进程 <pid>，实例锁 <path>.lock），
  //    同一数据库只能运行一个服务"
  // when another process holds it, "获取实例锁 <path>.lock 失败: ..." for
  // any other failure.
  static core::Result<InstanceLock> Acquire(const std::string& database_path);

  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

  const std::string& Path() const { return path_; }

 private:
  InstanceLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace talveron::server
