/*
 * Serves listing, reading, searching and globbing of host files below one root folder, and refuses
 * writes. A request's path is first cut to a root-relative one by Relative, then opened through
 * OpenBeneathRoot, which keeps the resolution below the root with openat2 or, failing that, name
 * by name. Folder searches and globs first collect the whole tree with Walk and then filter the
 * entries. The opened descriptor, not the path, is what gets checked and read, so a later rename
 * cannot change which file is meant. Requests share the root path and a process-wide flag that
 * turns openat2 off.
 */
#include "internal/agent/framework/local_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <utility>

#include <re2/re2.h>

#include "pkg/core/files.h"
#include "pkg/core/text.h"

namespace talveron::agent::framework {
namespace {

// Closes a file descriptor when it goes.
class Fd {
 public:
  // OpenByWalk shrinks its vector of folders with resize, which needs a default constructor even
  // when no element is added.
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, so exactly one object closes the descriptor.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// Open failures in words that name no path.
core::Error OpenError(int err) {
  // Callers also pass codes they chose themselves, such as EXDEV for a climb above the root, so
  // their refusals read the same as the kernel's.
  switch (err) {
    case ENOENT:
      return core::Error::New("文件或目录不存在");
    case ENOTDIR:
      return core::Error::New("路径中的某一部分不是目录");
    case EXDEV:
      return core::Error::New("路径通过符号链接越出根目录");
    case ELOOP:
      return core::Error::New("路径经过无法跟随的符号链接");
    case EACCES:
    case EPERM:
      return core::Error::New("没有访问权限");
    case EISDIR:
      return core::Error::New("这是一个目录，不是文件");
    default:
      return core::Error::New(core::ErrnoText(err));
  }
}

// Set once the kernel answers ENOSYS, so later opens go straight to the walk. Relaxed order is
// enough, as the flag guards no other data: a thread that sees the old value just makes one more
// failing call.
std::atomic<bool> g_no_openat2{false};

// The path's names, without empty ones and ".".
std::vector<std::string> Names(std::string_view rel) {
  std::vector<std::string> names;
  std::size_t start = 0;
  // The bound includes rel.size() so that the last name passes through the same code; start then
  // becomes size + 1 and ends the loop. "a//./b/" gives "a" and "b", while ".." is kept for
  // OpenByWalk to resolve.
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view name = rel.substr(start, end - start);
    if (!name.empty() && name != ".") names.emplace_back(name);
    start = end + 1;
  }
  return names;
}

// The most symbolic links one resolution follows, as the kernel's limit.
constexpr int kMaxLinks = 40;

// Opens rel below root_fd (the folder root) name by name: every name is
// opened with O_NOFOLLOW relative to the folder before it, and a symbolic
// link met on the way is read and resolved here, so that neither "..", nor
// a link, nor one swapped in meanwhile leads above the root. An absolute
// link target counts when it lies inside the root.
core::Result<Fd> OpenByWalk(int root_fd, std::string_view root, std::string_view rel, int flags) {
  // Names still to be resolved, next one first. The targets of links are put in front of what is
  // left.
  std::deque<std::string> todo;
  for (auto& name : Names(rel)) todo.push_back(std::move(name));
  std::vector<Fd> dirs;  // the folders from the root down to the current one
  dirs.emplace_back(::openat(root_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dirs.back().get() < 0) return core::Fail(OpenError(errno));
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      if (dirs.size() == 1) return core::Fail(OpenError(EXDEV));
      // Going up drops the last folder from the stack instead of asking the kernel for "..", so a
      // folder moved elsewhere meanwhile cannot change where this leads.
      dirs.pop_back();
      continue;
    }
    const int cur = dirs.back().get();
    // With O_PATH and O_NOFOLLOW a link yields a descriptor of the link itself, so fstat below can
    // tell it apart, and a pipe or device is not really opened yet.
    Fd entry(::openat(cur, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry.get() < 0) return core::Fail(OpenError(errno));
    struct stat st{};
    if (::fstat(entry.get(), &st) != 0) return core::Fail(OpenError(errno));
    if (S_ISLNK(st.st_mode)) {
      // The 40th link is still followed and the 41st fails, which also ends loops such as a -> b
      // -> a.
      if (++links > kMaxLinks) return core::Fail(OpenError(ELOOP));
      std::string target(4096, '\0');
      const ssize_t n = ::readlinkat(cur, name.c_str(), target.data(), target.size());
      if (n < 0) return core::Fail(OpenError(errno));
      target.resize(static_cast<std::size_t>(n));
      if (target.starts_with('/')) {
        std::string_view inside;
        // The comparison is by text and the slash matters: with root "/srv/w", the target
        // "/srv/w/x" becomes "x", while "/srv/work" is refused.
        if (target == root) {
          inside = "";
        } else if (root == "/") {
          inside = std::string_view(target).substr(1);
        } else if (target.starts_with(std::string(root) + "/")) {
          inside = std::string_view(target).substr(root.size() + 1);
        } else {
          return core::Fail(OpenError(EXDEV));
        }
        // An absolute target starts again from the root, so every folder but the first is dropped.
        dirs.resize(1);
        auto names = Names(inside);
        todo.insert(todo.begin(), names.begin(), names.end());
      } else {
        auto names = Names(target);
        // A relative target continues from the folder that holds the link. For "a/l/c" with l ->
        // "../b", the list becomes "..", "b", "c" while the stack is root, a; the ".." then drops
        // a, and b is looked up in the root.
        todo.insert(todo.begin(), names.begin(), names.end());
      }
      continue;
    }
    if (todo.empty()) {
      // The O_PATH descriptor cannot be read from, so the name is opened once more with the
      // caller's flags. O_NOFOLLOW is repeated because a link may have taken the name's place
      // since the check.
      Fd last(::openat(cur, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
      if (last.get() < 0) return core::Fail(OpenError(errno));
      return last;
    }
    if (!S_ISDIR(st.st_mode)) return core::Fail(OpenError(ENOTDIR));
    dirs.push_back(std::move(entry));
  }
  // Reached when no name is left after a folder step: an empty path, "a/..", or a link to the
  // root. The result is the current folder itself, opened with the caller's flags.
  Fd self(::openat(dirs.back().get(), ".", flags | O_CLOEXEC));
  if (self.get() < 0) return core::Fail(OpenError(errno));
  return self;
}

// Opens rel beneath the folder root_fd (the folder root): no step of the
// resolution may leave it, whatever links lie on the way. openat2 refuses
// every absolute link; such paths are resolved name by name.
core::Result<Fd> OpenBeneath(int root_fd, std::string_view root, std::string_view rel, int flags) {
  // openat2 fails with ENOENT on an empty path, so the root itself is asked for as ".".
  const std::string path = rel.empty() ? std::string(".") : std::string(rel);
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    // The struct must start as zeros: openat2 rejects a mode other than 0 when no file is to be
    // created.
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof(how));
    if (fd >= 0) return Fd(static_cast<int>(fd));
    const int err = errno;
    if (err == ENOSYS) {
      g_no_openat2.store(true, std::memory_order_relaxed);
    } else if (err != EXDEV) {
      return core::Fail(OpenError(err));
    }
  }
  return OpenByWalk(root_fd, root, rel, flags);
}

core::Result<std::string> ReadAll(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return core::Fail(OpenError(errno));
  if (S_ISDIR(st.st_mode)) return core::Fail(OpenError(EISDIR));
  // Pipes and devices end here. The callers open with O_NONBLOCK so that opening a pipe without a
  // writer does not hang before this check.
  if (!S_ISREG(st.st_mode)) return core::Fail("不是普通文件");
  if (st.st_size > kMaxReadBytes) {
    return core::Fail("文件过大（" + std::to_string(st.st_size) + " 字节，上限 " + std::to_string(kMaxReadBytes) +
                      " 字节）");
  }
  std::string data;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(OpenError(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // The size is checked again while reading, because a file can grow or, as under /proc, report
    // 0 bytes. Data passes the limit by at most one buffer before the read stops.
    if (static_cast<int64_t>(data.size()) > kMaxReadBytes) return core::Fail("文件过大");
  }
  return data;
}

// A NUL byte is valid UTF-8, so it needs its own test to mark data as binary.
bool IsText(std::string_view data) { return data.find('\0') == std::string_view::npos && core::IsValidUTF8(data); }

// The lines of text, without their line feeds (and without a final empty
// line after a closing line feed).
std::vector<std::string_view> Lines(std::string_view text) {
  // The views point into text, which must outlive them. "a\n\nb\n" gives "a", "" and "b"; empty
  // text gives no lines.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool GlobParts(const std::vector<std::string>& pattern, std::size_t p, const std::vector<std::string>& path,
               std::size_t i) {
  if (p == pattern.size()) return i == path.size();
  if (pattern[p] == "**") {
    for (std::size_t k = i; k <= path.size(); ++k) {
      if (GlobParts(pattern, p + 1, path, k)) return true;
    }
    return false;
  }
  if (i == path.size()) return false;
  // Each call sees a single name, so "*" cannot cross a slash. Without FNM_PERIOD it also matches
  // names with a leading dot, such as ".git".
  if (::fnmatch(pattern[p].c_str(), path[i].c_str(), 0) != 0) return false;
  return GlobParts(pattern, p + 1, path, i + 1);
}

// One entry met by a walk.
struct Entry {
  std::string rel;  // below the walked folder
  struct stat st;   // of the entry itself (a link is not followed)
};

class LocalBackend final : public FileBackend {
 public:
  explicit LocalBackend(std::string root) : root_(std::move(root)) {}

  core::Result<std::vector<FileInfo>> LsInfo(const core::Context& ctx, const LsInfoRequest& request) override {
    (void)ctx;
    auto dir = OpenPath(request.path, O_RDONLY | O_DIRECTORY);
    if (!dir) return core::Fail(dir.error());
    // On failure fdopendir leaves the descriptor with dir, whose destructor closes it; only after
    // success may it be released to the stream.
    DIR* stream = ::fdopendir(dir->get());
    if (!stream) return core::Fail(OpenError(errno));
    (void)dir->release();  // the stream owns it now
    std::vector<FileInfo> infos;
    while (dirent* entry = ::readdir(stream)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st{};
      // An entry that vanished since readdir is left out instead of failing the listing. Links are
      // described as themselves, so a linked folder does not count as a directory here.
      if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      infos.push_back(Info(std::string(name), st));
    }
    ::closedir(stream);
    std::sort(infos.begin(), infos.end(), [](const FileInfo& a, const FileInfo& b) { return a.path < b.path; });
    return infos;
  }

  core::Result<FileContent> Read(const core::Context& ctx, const ReadRequest& request) override {
    (void)ctx;
    auto file = OpenPath(request.file_path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file) return core::Fail(file.error());
    auto data = ReadAll(file->get());
    if (!data) return core::Fail(data.error());
    if (!IsText(*data)) return core::Fail("文件不是文本（二进制或非 UTF-8 内容），无法读取");
    const std::vector<std::string_view> lines = Lines(*data);
    const int64_t total = static_cast<int64_t>(lines.size());
    // offset counts from 0: in a file of 10 lines, 9 gives the last line and 10 fails. Offset 0 is
    // let through, so an empty file reads as empty content.
    if (request.offset > 0 && request.offset >= total) {
      return core::Fail("offset " + std::to_string(request.offset) + " 超出文件行数（共 " + std::to_string(total) +
                        " 行）");
    }
    const int64_t limit = request.limit > 0 ? request.limit : kDefaultReadLimit;
    // With 10 lines, offset 4 and limit 3, end is 7 and the fifth to seventh lines are returned.
    const int64_t end = std::min(total, request.offset + limit);
    FileContent content;
    for (int64_t i = request.offset; i < end; ++i) {
      if (i > request.offset) content.content += '\n';
      content.content += lines[static_cast<std::size_t>(i)];
    }
    return content;
  }

  core::Result<std::vector<GrepMatch>> GrepRaw(const core::Context& ctx, const GrepRequest& request) override {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(!request.case_insensitive);
    // Lets "." match a line feed, so that a pattern can span lines in multiline mode.
    options.set_dot_nl(request.enable_multiline);
    options.set_never_nl(false);
    RE2 re(request.pattern, options);
    if (!re.ok()) return core::Fail("正则表达式无效: " + re.error());

    auto rel = Relative(request.path.empty() ? root_ : request.path);
    if (!rel) return core::Fail(rel.error());
    // O_PATH is enough to learn whether the target is a folder or a file.
    auto target = OpenBeneathRoot(*rel, O_PATH);
    if (!target) return core::Fail(target.error());
    struct stat st{};
    if (::fstat(target->get(), &st) != 0) return core::Fail(OpenError(errno));

    std::vector<GrepMatch> matches;
    if (!S_ISDIR(st.st_mode)) {
      // A file named directly is searched whatever file_type and glob say, and its failure is
      // reported, unlike that of a file found by the walk.
      if (auto s = GrepFile(re, request, *rel, matches); !s) return core::Fail(s.error());
      return matches;
    }
    auto entries = Walk(ctx, *rel);
    if (!entries) return core::Fail(entries.error());
    for (const Entry& entry : *entries) {
      if (auto done = ctx.Err()) return core::Fail(*done);
      // Links stay in because GrepFile follows them within the root. One that leads to a folder
      // fails in ReadAll and is skipped.
      if (!S_ISREG(entry.st.st_mode) && !S_ISLNK(entry.st.st_mode)) continue;  // no folders, devices or pipes
      if (!Wanted(request, entry.rel)) continue;
      (void)GrepFile(re, request, Join(*rel, entry.rel), matches);  // an unreadable file is skipped
    }
    return matches;
  }

  core::Result<std::vector<FileInfo>> GlobInfo(const core::Context& ctx, const GlobInfoRequest& request) override {
    auto rel = Relative(request.path.empty() ? root_ : request.path);
    if (!rel) return core::Fail(rel.error());
    auto entries = Walk(ctx, *rel);
    if (!entries) return core::Fail(entries.error());
    std::vector<FileInfo> infos;
    for (const Entry& entry : *entries) {
      // The pattern applies below the requested folder: for path "/srv/w/src", "*.h" is compared
      // with "a.h", not "src/a.h". Folders and links can match too, and the returned path is
      // relative in the same way.
      if (GlobMatch(request.pattern, entry.rel)) infos.push_back(Info(entry.rel, entry.st));
    }
    return infos;
  }

  core::Status Write(const core::Context& ctx, const WriteRequest& request) override {
    (void)ctx;
    (void)request;
    return core::Fail("本地文件后端不支持写入");
  }

  core::Status Edit(const core::Context& ctx, const EditRequest& request) override {
    (void)ctx;
    (void)request;
    return core::Fail("本地文件后端不支持写入");
  }

 private:
  static FileInfo Info(std::string path, const struct stat& st) {
    return FileInfo{std::move(path), S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size),
                    static_cast<int64_t>(st.st_mtim.tv_sec)};
  }

  static std::string Join(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + "/" + b;
  }

  // The host path below the root, without the root.
  core::Result<std::string> Relative(std::string_view path) const {
    // Works on the text alone and expects an absolute path; an empty result stands for the root.
    // With root "/srv/w", "/srv/w/a" gives "a" and "/srv/work" is refused. A ".." passes here and
    // is dealt with when the path is opened.
    if (path == root_) return std::string();
    if (root_ == "/") return std::string(path.substr(1));
    if (path.size() > root_.size() && path.starts_with(root_) && path[root_.size()] == '/') {
      return std::string(path.substr(root_.size() + 1));
    }
    return core::Fail("路径不在根目录之下");
  }

  core::Result<Fd> OpenBeneathRoot(std::string_view rel, int flags) const {
    // The root is opened anew for each call, so a root folder that was replaced is picked up by
    // the next one.
    Fd root(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return core::Fail(core::Error::Wrap("无法打开根目录", OpenError(errno)));
    return OpenBeneath(root.get(), root_, rel, flags);
  }

  core::Result<Fd> OpenPath(std::string_view path, int flags) const {
    auto rel = Relative(path);
    if (!rel) return core::Fail(rel.error());
    return OpenBeneathRoot(*rel, flags);
  }

  // Every entry below the folder rel (root-relative), depth first in name
  // order; linked folders are listed but never entered.
  core::Result<std::vector<Entry>> Walk(const core::Context& ctx, const std::string& rel) const {
    auto top = OpenBeneathRoot(rel, O_RDONLY | O_DIRECTORY);
    if (!top) return core::Fail(top.error());
    std::vector<Entry> entries;
    if (auto s = WalkDir(ctx, std::move(*top), "", entries); !s) return core::Fail(s.error());
    return entries;
  }

  static core::Status WalkDir(const core::Context& ctx, Fd dir, const std::string& prefix,
                              std::vector<Entry>& entries) {
    if (auto done = ctx.Err()) return core::Fail(*done);
    DIR* stream = ::fdopendir(dir.get());
    if (!stream) return core::Ok();  // an unreadable folder is skipped
    (void)dir.release();
    // Names are read in full before any descent, since readdir promises no order and the result
    // must come out sorted.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(stream)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      struct stat st{};
      if (::fstatat(::dirfd(stream), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const std::string rel = prefix.empty() ? name : prefix + "/" + name;
      // Added before the descent, so a folder comes ahead of its contents.
      entries.push_back(Entry{rel, st});
      if (!S_ISDIR(st.st_mode)) continue;
      // O_NOFOLLOW covers a folder swapped for a link after fstatat. The parent's stream stays
      // open during the descent, so a walk holds one descriptor per level of depth.
      Fd child(::openat(::dirfd(stream), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.get() < 0) continue;
      // Only cancellation comes back as a failure; unreadable folders return success. The stream
      // has to be closed by hand before leaving.
      if (auto s = WalkDir(ctx, std::move(child), rel, entries); !s) {
        ::closedir(stream);
        return s;
      }
    }
    ::closedir(stream);
    return core::Ok();
  }

  static bool Wanted(const GrepRequest& request, const std::string& rel) {
    const std::size_t slash = rel.rfind('/');
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (!request.file_type.empty()) {
      std::string ext = request.file_type;
      // "h" and ".h" mean the same type.
      if (ext.starts_with(".")) ext.erase(0, 1);
      if (!name.ends_with("." + ext)) return false;
    }
    if (!request.glob.empty()) {
      const bool by_path = request.glob.find('/') != std::string::npos;
      if (!GlobMatch(request.glob, by_path ? rel : name)) return false;
    }
    return true;
  }

  core::Status GrepFile(const RE2& re, const GrepRequest& request, const std::string& rel,
                        std::vector<GrepMatch>& matches) const {
    auto file = OpenBeneathRoot(rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file) return core::Fail(file.error());
    auto data = ReadAll(file->get());
    if (!data) return core::Fail(data.error());
    // Binary content counts as no match, where Read reports an error.
    if (!IsText(*data)) return core::Ok();
    const std::string host = rel.empty() ? root_ : (root_ == "/" ? "/" + rel : root_ + "/" + rel);
    const std::vector<std::string_view> lines = Lines(*data);
    // Being ordered and keyed by line, the map merges overlapping context and yields the lines in
    // file order.
    std::map<int64_t, std::string> found;  // line number -> content
    auto add_context = [&](int64_t line) {
      const int64_t first = std::max<int64_t>(1, line - request.before_lines);
      const int64_t last = std::min<int64_t>(static_cast<int64_t>(lines.size()), line + request.after_lines);
      for (int64_t k = first; k <= last; ++k) {
        if (!found.contains(k)) found[k] = std::string(lines[static_cast<std::size_t>(k - 1)]);
      }
    };
    if (request.enable_multiline) {
      const std::string_view text = *data;
      std::size_t pos = 0;
      std::size_t counted = 0;  // newlines are counted up to here
      int64_t line = 1;
      re2::StringPiece piece;
      while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &piece, 1)) {
        const std::size_t offset = static_cast<std::size_t>(piece.data() - text.data());
        line += std::count(text.begin() + static_cast<std::ptrdiff_t>(counted),
                           text.begin() + static_cast<std::ptrdiff_t>(offset), '\n');
        counted = offset;
        if (!found.contains(line)) found[line] = std::string(piece.data(), piece.size());
        add_context(line);
        // Moves on by at least one byte, or an empty match would repeat forever. An empty match at
        // the very end sets pos to size + 1, which ends the loop.
        pos = offset + std::max<std::size_t>(piece.size(), 1);
      }
    } else {
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!RE2::PartialMatch(lines[i], re)) continue;
        found[static_cast<int64_t>(i + 1)] = std::string(lines[i]);
        add_context(static_cast<int64_t>(i + 1));
      }
    }
    for (auto& [line, content] : found) matches.push_back(GrepMatch{std::move(content), host, line});
    return core::Ok();
  }

  // Absolute and without a closing slash, except for "/" itself; Relative and the building of host
  // paths depend on this form.
  const std::string root_;
};

}  // namespace

// Switching it off makes the next open try openat2 again, and an ENOSYS answer sets the flag once
// more.
void UseNameByNameOpening(bool on) { g_no_openat2.store(on, std::memory_order_relaxed); }

bool GlobMatch(std::string_view pattern, std::string_view path) { return GlobParts(Names(pattern), 0, Names(path), 0); }

core::Result<std::shared_ptr<FileBackend>> NewLocalBackend(std::string root) {
  // Only the form of the root is checked here; a root that does not exist shows up as an error on
  // the first request. Closing slashes are cut, so "/srv/w//" becomes "/srv/w" and "/" stays.
  if (!root.starts_with("/")) return core::Fail("本地文件后端的根目录必须是绝对路径");
  while (root.size() > 1 && root.ends_with("/")) root.pop_back();
  return std::shared_ptr<FileBackend>(std::make_shared<LocalBackend>(std::move(root)));
}

}  // namespace talveron::agent::framework
