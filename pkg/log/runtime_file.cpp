/*
 * Turns a database path into a ready log file and hands out handles that write to it. Opening
 * derives the log folder from the path, creates folder and file with owner-only modes, then gives
 * the file's path to a RotatingFile, which does the later writing. Copies of a handle, and the log
 * writers made from it, share that one RotatingFile, so closing through one closes it for the
 * others.
 */
#include "pkg/log/runtime_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "pkg/core/files.h"
#include "pkg/core/text.h"

namespace talveron::log {
namespace {

// The error number is a parameter so that errno is read at the call, before formatting can change
// it.
core::Error PathError(std::string_view op, const std::filesystem::path& path, int err) {
  return core::Error::New(fmt::format("{} {}: {}", op, path.string(), core::ErrnoText(err)));
}

class RuntimeFileWriter : public Writer {
 public:
  explicit RuntimeFileWriter(std::shared_ptr<RotatingFile> file) : file_(std::move(file)) {}
  // A record that cannot be written is lost: logging never fails its caller.
  void Write(std::string_view line) override { (void)file_->Write(line); }

 private:
  // Shared ownership lets a logger outlive the RuntimeFile it came from.
  std::shared_ptr<RotatingFile> file_;
};

class NullWriter : public Writer {
 public:
  void Write(std::string_view) override {}
};

// Lexical cleaning: "." and ".." resolved, repeated and trailing
// separators dropped.
std::filesystem::path Clean(std::string_view text) {
  std::filesystem::path p = std::filesystem::path(std::string(text)).lexically_normal();
  // Normalising keeps a trailing separator: "x/data/" would then have the parent "x/data" instead
  // of "x".
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty()) s.assign(1, '.');
  return std::filesystem::path(s);
}

}  // namespace

core::Result<size_t> RuntimeFile::Write(std::string_view data) const {
  if (!writer_) return core::Fail("运行日志文件未初始化");
  return writer_->Write(data);
}

core::Status RuntimeFile::Close() const {
  if (!writer_) return core::Ok();
  return writer_->Close();
}

std::shared_ptr<Writer> RuntimeFile::LogWriter() const {
  // A writer that drops records spares callers a null check.
  if (!writer_) return std::make_shared<NullWriter>();
  return std::make_shared<RuntimeFileWriter>(writer_);
}

core::Result<RuntimeFile> OpenRuntimeFile(std::string_view sqlite_path, const core::Clock& clock) {
  return OpenRuntimeFile(sqlite_path, RotateOptions{}, clock);
}

core::Result<RuntimeFile> OpenRuntimeFile(std::string_view sqlite_path, const RotateOptions& options,
                                          const core::Clock& clock) {
  std::string_view trimmed = core::TrimSpace(sqlite_path);
  if (trimmed.empty()) return core::Fail("SQLite 路径为空，无法确定运行日志目录");

  // The installation root; an empty path stands for the working folder.
  std::filesystem::path root = Clean(trimmed).parent_path();
  // "x/data/talveron.db" gives "x", while "x/database/talveron.db" keeps "x/database". A bare
  // "talveron.db" leaves the root empty, so the log folder is the relative "logs".
  if (root.filename() == "data") root = root.parent_path();
  std::filesystem::path log_dir = root / "logs";

  if (auto s = core::MkdirAll(log_dir, 0700); !s)
    return core::Fail(core::Error::Wrap("创建运行日志目录失败", s.error()));
  // The mode passed at creation does not change a folder that already exists.
  if (::chmod(log_dir.c_str(), 0700) != 0) {
    return core::Fail(core::Error::Wrap("设置运行日志目录权限失败", PathError("chmod", log_dir, errno)));
  }

  std::filesystem::path file = log_dir / "talveron-server.jsonl";
  // Creating the file now reports a bad path at opening; RotatingFile opens it only on the first
  // write, where a log writer would discard the error. Without O_TRUNC, earlier content stays.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return core::Fail(core::Error::Wrap("创建运行日志文件失败", PathError("open", file, errno)));
  if (::close(fd) != 0) {
    return core::Fail(core::Error::Wrap("关闭运行日志预创建文件失败", PathError("close", file, errno)));
  }
  // The mode given to open applies only to a file it creates.
  if (::chmod(file.c_str(), 0600) != 0) {
    return core::Fail(core::Error::Wrap("设置运行日志文件权限失败", PathError("chmod", file, errno)));
  }
  return RuntimeFile(file.string(), std::make_shared<RotatingFile>(file, options, clock));
}

}  // namespace talveron::log
