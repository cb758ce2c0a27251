/*
 * Turns a manifest's enabled key on or off as a text edit and puts manifest bytes on disk. The
 * functions share no state and a caller chains them: SetRuntimeManifestEnabled maps old bytes to
 * new ones without touching a file, ExistingManifestMode supplies the permission bits, and
 * WriteRuntimeManifestAtomic takes both. The mode has to be read before the write, because the
 * rename puts a new file in the old one's place.
 */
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
  // Gives yamledit's generic errors the wording of a manifest; an error kind without a row here
  // passes through unchanged.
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

core::Status WriteRuntimeManifestAtomic(const std::filesystem::path& path, std::string_view data,
                                        std::string_view temp_prefix, unsigned mode) {
  auto written = core::WriteFileAtomic(
      path, data,
      core::AtomicWriteOptions{.mode = mode, .temp_prefix = std::string(temp_prefix), .temp_suffix = ".tmp"});
  if (written) return written;
  // The error kind tells which stage failed; whatever is neither creating nor replacing is
  // reported as a write failure.
  const core::Error& err = written.error();
  if (err.Is(core::ErrAtomicCreate)) return core::Fail(core::Error::Wrap("创建 Runtime 安装清单临时文件失败", err));
  if (err.Is(core::ErrAtomicReplace)) return core::Fail(core::Error::Wrap("替换 Runtime 安装清单失败", err));
  return core::Fail(core::Error::Wrap("写入 Runtime 安装清单失败", err));
}

core::Result<unsigned> ExistingManifestMode(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    // Copied first, since building the message may overwrite errno.
    int err = errno;
    return core::Fail(fmt::format("lstat {}: {}", path.string(), core::ErrnoText(err)));
  }
  if (!S_ISREG(st.st_mode)) return core::Fail("Runtime 安装清单必须是普通文件");
  // Drops the file type and the setuid, setgid and sticky bits: 0100644 becomes 0644.
  unsigned mode = st.st_mode & 0777;
  return mode == 0 ? 0600u : mode;
}

}  // namespace talveron::simulation
