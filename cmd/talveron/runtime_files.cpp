/*
 * Copies single files into an installation and removes folder trees again, using descriptors so
 * that links are not followed at the entry being opened. Copying opens the source, checks the open
 * file's type, creates the target exclusively and then moves the bytes. Guarded removal resolves
 * both paths first, then descends from the parent folder's descriptor, one open folder per level.
 * Temporary trees are the simpler counterpart: an object owns a path and deletes it unless told to
 * keep it.
 */
#include "cmd/talveron/runtime_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "cmd/talveron/runtime.h"
#include "pkg/core/files.h"
#include "pkg/core/unique_fd.h"

namespace talveron::cli {

namespace runtime_files_detail {
namespace {

constexpr unsigned kFolderMode = 0700;
// Given to each copied file whatever the source's mode, so execute bits are not carried over.
constexpr mode_t kFileMode = 0600;

// Takes the error number as an argument so that it is read before the formatting can change errno.
core::Error SystemError(std::string_view op, const std::string& path, int err) {
  return core::Error::New(fmt::format("{} {}: {}", op, path, core::ErrnoText(err)));
}

// One write may take only part of the data: if 4 of 10 bytes go out, data moves on by 4 and the
// loop writes the other 6. A call interrupted by a signal is simply repeated.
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

// The real path of path: absolute, every link resolved.
core::Result<std::string> RealPath(const std::string& path) {
  // With a null buffer realpath allocates the result, which must go back through free; the
  // unique_ptr does that on both returns.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return core::Fail(SystemError("realpath", path, errno));
  return std::string(resolved.get());
}

// Removes the entry name of the folder dir_fd (shown as path) with what it
// holds: a folder is opened without following a link and emptied first;
// anything else (a file, a link) is unlinked itself. Goes on past failures
// and returns the first.
core::Status RemoveEntryAt(int dir_fd, const std::string& name, const std::string& path) {
  core::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) {
    const int err = errno;
    // These two errors mean the entry is a file or a link and not a folder, so it is unlinked by
    // name. Any other error could hide a folder that cannot be opened and is reported.
    if (err != ENOTDIR && err != ELOOP) return core::Fail(SystemError("open", path, err));
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return core::Fail(SystemError("unlink", path, errno));
    return core::Ok();
  }
  core::Status first = core::Ok();
  // fdopendir takes over its descriptor and closedir closes it. The duplicate is given away so
  // that fd stays open for the removals relative to it.
  const int listing_fd = ::dup(fd.Get());
  DIR* dir = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
  if (dir == nullptr) {
    const int err = errno;
    if (listing_fd >= 0) ::close(listing_fd);
    return core::Fail(SystemError("opendir", path, err));
  }
  // Names are gathered before anything is deleted, because removing entries during readdir may or
  // may not affect what it still returns. It also lets the listing close before the recursion.
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on an error; only a cleared errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0 && first) first = core::Fail(SystemError("readdir", path, errno));
      break;
    }
    const std::string_view entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
  }
  ::closedir(dir);
  for (const auto& entry_name : names) {
    auto removed = RemoveEntryAt(fd.Get(), entry_name, path + "/" + entry_name);
    if (!removed && first) first = removed;
  }
  fd.Reset();
  // If an entry could not be removed, this fails as well because the folder is not empty. The
  // earlier error is kept, since it names the real cause.
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && first) {
    first = core::Fail(SystemError("rmdir", path, errno));
  }
  return first;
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

// Copies source to target; a source that is not a regular file fails with
// not_regular.
core::Status CopyFile(const std::string& source, const std::string& target, std::string not_regular) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; only a
  // regular file is read.
  core::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in.Valid()) {
    // ELOOP is what O_NOFOLLOW gives when the source itself is a link, so it gets the caller's
    // "not a regular file" message instead of the system's text.
    if (errno == ELOOP) return core::Fail(std::move(not_regular));
    return core::Fail(SystemError("open", source, errno));
  }
  struct stat st{};
  // Asks the open descriptor, not the path, so the file that is checked is the very one that is
  // read.
  if (::fstat(in.Get(), &st) != 0) return core::Fail(SystemError("stat", source, errno));
  if (!S_ISREG(st.st_mode)) return core::Fail(std::move(not_regular));

  const std::filesystem::path parent = std::filesystem::path(target).parent_path();
  if (!parent.empty()) {
    if (auto made = core::MkdirAll(parent, kFolderMode); !made) return made;
  }
  // O_EXCL makes an existing target an error instead of overwriting it. A copy that fails later
  // does not delete the target; that is left to the caller.
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (out < 0) return core::Fail(SystemError("create", target, errno));
  core::Status copied = CopyBytes(in.Get(), out, source, target);
  // Closed by hand because a delayed write error can surface here. The errno is saved at once, and
  // a failed copy takes precedence over a failed close.
  const int closed = ::close(out);
  const int close_err = errno;
  if (!copied) return copied;
  if (closed != 0) return core::Fail(SystemError("close", target, close_err));
  return core::Ok();
}

}  // namespace
}  // namespace runtime_files_detail

core::Status RemoveFolderInside(const std::string& root, const std::string& path) {
  using namespace runtime_files_detail;
  auto real_root = RealPath(root);
  if (!real_root) return core::Fail(real_root.error());
  auto real = RealPath(path);
  if (!real) return core::Fail(real.error());
  if (!PathInside(*real_root, *real)) return core::Fail(fmt::format("{} 不在 {} 内", path, root));
  // Works on the resolved path: for "/r/a/b" it opens "/r/a" and removes "b" relative to it. If
  // path was a link, the folder it resolves to is removed, not the link.
  const std::filesystem::path target(*real);
  const std::string parent = target.parent_path().string();
  core::UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent_fd.Valid()) return core::Fail(SystemError("open", parent, errno));
  return RemoveEntryAt(parent_fd.Get(), target.filename().string(), *real);
}

core::Status CopyRegularFile(const std::string& source, const std::string& target) {
  return runtime_files_detail::CopyFile(source, target, fmt::format("源文件不是普通文件: {}", source));
}

core::Status CopyPackFile(const std::string& source_root, const std::string& target_root, std::string_view path) {
  return runtime_files_detail::CopyFile(source_root + "/" + std::string(path), target_root + "/" + std::string(path),
                                        fmt::format("Pack 文件不是普通文件: {}", path));
}

TemporaryTree& TemporaryTree::operator=(TemporaryTree&& other) noexcept {
  // Without this test a self-assignment would delete the tree it is meant to hold.
  if (this != &other) {
    Remove();
    path_ = std::move(other.path_);
    // A moved-from string has no guaranteed value, so it is cleared explicitly; otherwise two
    // objects could own and remove the same tree.
    other.path_.clear();
  }
  return *this;
}

void TemporaryTree::Remove() {
  // An empty path means nothing is owned, which makes a second call, or the destructor after Keep,
  // do nothing.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);  // best effort, as the class says
  path_.clear();
}

core::Result<TemporaryTree> MakeTemporaryTree(const std::string& parent, std::string_view prefix) {
  std::string path = parent + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp overwrites the six X characters in place, so path then holds the real name. The parent
  // must already exist, as only the last folder is made.
  if (::mkdtemp(path.data()) == nullptr) {
    return core::Fail(runtime_files_detail::SystemError("mkdtemp", path, errno));
  }
  return TemporaryTree(std::move(path));
}

}  // namespace talveron::cli
