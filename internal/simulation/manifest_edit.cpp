#include "internal/simulation/manifest_edit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "pkg/core/files.h"
#include "pkg/yamledit/yamledit.h"

namespace talveron::simulation {

core::Result<std::string> SetRuntimeManifestEnabled(std::string_view data, bool enabled) {
  auto refusal = [](const core::Error& err) -> core::Error {
    if (core::Is(err, yamledit::ErrNoDocument)) return core::Error::New("Runtime 安装清单必须只有一个 YAML 文档");
    if (core::Is(err, yamledit::ErrRootNotMapping)) return core::Error::New("Runtime 安装清单根节点必须是对象");
    if (core::Is(err, yamledit::ErrValueNotScalar)) {
      return core::Error::New("Runtime 安装清单的 enabled 字段必须是标量");
    }
    if (core::Is(err, yamledit::ErrKeyMissing)) return core::Error::New("Runtime 安装清单缺少 enabled 字段");
    if (core::Is(err, yamledit::ErrUnknownPosition)) {
      return core::Error::New("Runtime 安装清单 enabled 字段的位置无效");
    }
    return err;  // a syntax error with its position
  };
  auto doc = yamledit::RootMapping::Parse(std::string(data));
  if (!doc) return core::Fail(refusal(doc.error()));
  if (auto kept = doc->KeepFirstDocument(); !kept) return core::Fail(refusal(kept.error()));
  if (auto set = doc->SetPlain("enabled", enabled ? "true" : "false"); !set) return core::Fail(refusal(set.error()));
  return doc->Text();
}

core::Status WriteRuntimeManifestAtomic(const std::filesystem::path& path, std::string_view data) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    return core::Fail(fmt::format("lstat {}: {}", path.string(), core::ErrnoText(err)));
  }
  if (!S_ISREG(st.st_mode)) return core::Fail("Runtime 安装清单必须是普通文件");

  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ".runtime-installation-XXXXXX.tmp").string();
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) {
    int err = errno;
    return core::Fail(core::Error::Wrap("创建 Runtime 安装清单临时文件失败",
                                        core::Error::New(fmt::format("open {}: {}", tmpl, core::ErrnoText(err)))));
  }
  std::string tmp = tmpl;
  auto fail = [&](core::Error err, bool close_fd) -> core::Status {
    if (close_fd) ::close(fd);
    ::unlink(tmp.c_str());
    return core::Fail(std::move(err));
  };
  auto sys_error = [](std::string op, const std::string& p, int err) {
    return core::Error::New(fmt::format("{} {}: {}", op, p, core::ErrnoText(err)));
  };
  mode_t mode = st.st_mode & 0777;
  if (mode == 0) mode = 0600;
  if (::fchmod(fd, mode) != 0) return fail(sys_error("chmod", tmp, errno), true);
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(core::Error::Wrap("写入 Runtime 安装清单失败", sys_error("write", tmp, errno)), true);
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(sys_error("sync", tmp, errno), true);
  if (::close(fd) != 0) return fail(sys_error("close", tmp, errno), false);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    return fail(
        core::Error::Wrap("替换 Runtime 安装清单失败",
                          core::Error::New(fmt::format("rename {} {}: {}", tmp, path.string(), core::ErrnoText(err)))),
        false);
  }
  // The rename is durable once the folder is on disk too; a failure here
  // leaves the new file in place, so it is not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return core::Ok();
}

}  // namespace talveron::simulation
