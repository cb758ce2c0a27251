#include "internal/skill/resources.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

#include "internal/ports/platform/platform.h"
#include "pkg/core/json.h"
#include "pkg/core/media_type.h"
#include "pkg/core/text.h"
#include "pkg/core/unique_fd.h"

namespace talveron::skill {

using core::Error;
using core::Fail;
using ports::platform::CleanPath;
using ports::platform::SysError;

const Error ErrInvalidResourcePath = Error::New("技能资源路径非法");
const Error ErrResourceTooLarge = Error::New("技能资源超过预览上限");
const Error ErrResourceNotText = Error::New("技能资源不是文本文件");

core::Json ToJson(const ResourceInfo& info) { return kResourceInfoFields.ToJson(info); }

namespace {

bool IsResourceRoot(std::string_view name) {
  return std::find(std::begin(kStandardResourceRoots), std::end(kStandardResourceRoots), name) !=
         std::end(kStandardResourceRoots);
}

std::string JoinPath(const std::string& folder, std::string_view name) {
  return CleanPath(folder + "/" + std::string(name));
}

// The real path of path, every link resolved.
core::Result<std::string> Resolve(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return Fail(SysError("解析路径 " + path, errno));
  return std::string(real.get());
}

// Whether target lies inside base (both real paths); base itself does not
// count.
bool Inside(const std::string& base, const std::string& target) {
  if (base == "/") return target.size() > 1 && target.front() == '/';
  return target.size() > base.size() + 1 && target.starts_with(base) && target[base.size()] == '/';
}

enum class EntryType { kFolder, kLink, kFile, kOther };

struct FolderEntry {
  std::string name;
  EntryType type = EntryType::kOther;
  int64_t size = 0;
};

EntryType TypeOf(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::kFolder;
  if (S_ISLNK(mode)) return EntryType::kLink;
  if (S_ISREG(mode)) return EntryType::kFile;
  return EntryType::kOther;
}

// The entries of folder in byte order of their names, each with its type
// and, for regular files, its size.
core::Result<std::vector<FolderEntry>> ReadFolder(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return Fail(SysError("", errno));
  std::vector<FolderEntry> entries;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name)});
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(SysError("", err));
  for (auto& entry : entries) {
    struct stat st;
    if (::lstat(JoinPath(folder, entry.name).c_str(), &st) != 0) return Fail(SysError("", errno));
    entry.type = TypeOf(st.st_mode);
    entry.size = st.st_size;
  }
  std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

// Lists the regular files below folder, whose path relative to the skill
// folder is rel.
core::Status WalkResources(const std::string& folder, const std::string& rel, const std::string& kind,
                           std::vector<ResourceInfo>& out) {
  auto entries = ReadFolder(folder);
  if (!entries) return Fail(entries.error());
  for (const auto& entry : *entries) {
    const std::string entry_rel = rel + "/" + entry.name;
    switch (entry.type) {
      case EntryType::kFolder:
        if (entry.name.starts_with('.')) continue;
        if (auto st = WalkResources(JoinPath(folder, entry.name), entry_rel, kind, out); !st) return st;
        break;
      case EntryType::kFile: {
        std::string path = entry_rel;
        std::replace(path.begin(), path.end(), '\\', '/');
        out.push_back({path, kind, ResourceMediaType(path), entry.size});
        break;
      }
      case EntryType::kLink:
      case EntryType::kOther:
        break;
    }
  }
  return core::Ok();
}

constexpr std::string_view kDefaultMediaType = "text/plain; charset=utf-8";

}  // namespace

std::optional<std::string> KnownMediaType(std::string_view path) { return core::MediaTypeByExtension(path); }

std::string ResourceMediaType(std::string_view path) {
  return KnownMediaType(path).value_or(std::string(kDefaultMediaType));
}

core::Result<ResourcePath> NormalizeResourcePath(std::string_view requested) {
  // The system would read a path only up to its first NUL byte.
  if (requested.find('\0') != std::string_view::npos) return Fail(ErrInvalidResourcePath);
  std::string text(core::TrimUnicodeSpace(requested));
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string cleaned = CleanPath(text);
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with('/') || cleaned.starts_with("../")) {
    return Fail(ErrInvalidResourcePath);
  }
  size_t slash = cleaned.find('/');
  if (slash == std::string::npos) return Fail(ErrInvalidResourcePath);  // a root itself, or a file beside them
  std::string kind = cleaned.substr(0, slash);
  if (!IsResourceRoot(kind)) return Fail(ErrInvalidResourcePath);
  return ResourcePath{std::move(cleaned), std::move(kind)};
}

core::Result<std::vector<ResourceInfo>> ListResources(const Skill& skill) {
  std::vector<ResourceInfo> out;
  for (std::string_view root : kStandardResourceRoots) {
    const std::string folder = JoinPath(skill.dir, root);
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Fail(Error::Wrap(fmt::format("读取技能资源目录 {} 失败", root), SysError("", errno)));
    }
    // Links are not followed, the root's own included; a root that is no
    // folder holds no resources.
    if (::lstat(folder.c_str(), &st) != 0) {
      return Fail(Error::Wrap(fmt::format("扫描技能资源目录 {} 失败", root), SysError("", errno)));
    }
    if (!S_ISDIR(st.st_mode)) continue;
    if (auto walked = WalkResources(folder, std::string(root), std::string(root), out); !walked) {
      return Fail(Error::Wrap(fmt::format("扫描技能资源目录 {} 失败", root), walked.error()));
    }
  }
  std::sort(out.begin(), out.end(), [](const ResourceInfo& a, const ResourceInfo& b) { return a.path < b.path; });
  return out;
}

namespace {

// Where an open descriptor really leads, every folder above it resolved.
core::Result<std::string> DescriptorPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return Fail(SysError("解析已打开的技能资源路径", errno));
  if (static_cast<size_t>(n) >= buf.size()) return Fail(SysError("解析已打开的技能资源路径", ENAMETOOLONG));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Reads at most limit + 1 bytes of fd: more than limit bytes means the file
// is too large, whatever its size said.
core::Result<std::string> ReadAtMost(int fd, int64_t limit, const std::string& path) {
  std::string out;
  const size_t cap = static_cast<size_t>(limit) + 1;
  out.resize(cap);
  size_t got = 0;
  while (got < cap) {
    ssize_t n = ::read(fd, out.data() + got, cap - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("读取技能资源 " + path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

core::Result<Resource> ReadResource(const Skill& skill, std::string_view requested) {
  auto np = NormalizeResourcePath(requested);
  if (!np) return Fail(np.error());
  auto base = Resolve(skill.dir);
  if (!base) return Fail(Error::Wrap("解析技能根目录失败", base.error()));
  auto target = Resolve(JoinPath(skill.dir, np->path));
  if (!target) return Fail(target.error());
  // A link inside the skill may lead to any file of the skill, but not out.
  if (!Inside(*base, *target)) return Fail(ErrInvalidResourcePath);
  struct stat st;
  if (::stat(target->c_str(), &st) != 0) return Fail(SysError("读取技能资源 " + *target, errno));
  if (!S_ISREG(st.st_mode)) return Fail(ErrInvalidResourcePath);

  return ReadResolvedResource(*base, *target, *np);
}

core::Result<Resource> ReadResolvedResource(const std::string& base, const std::string& target,
                                            const ResourcePath& path) {
  // The file is judged through one open descriptor: a file swapped for a
  // link or for another file, or one that grew, after the caller's checks
  // is caught here rather than read. No link is followed at the last step,
  // and the path the descriptor leads to must lie in the skill.
  core::UniqueFd fd(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ELOOP) return Fail(ErrInvalidResourcePath);
    return Fail(SysError("读取技能资源 " + target, errno));
  }
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return Fail(SysError("读取技能资源 " + target, errno));
  if (!S_ISREG(st.st_mode)) return Fail(ErrInvalidResourcePath);
  auto opened = DescriptorPath(fd.Get());
  if (!opened) return Fail(opened.error());
  if (!Inside(base, *opened)) return Fail(ErrInvalidResourcePath);

  Resource r;
  r.info = {path.path, path.kind, ResourceMediaType(*opened), static_cast<int64_t>(st.st_size)};
  if (r.info.size > kResourcePreviewLimit) return Fail(ErrResourceTooLarge.WithData(r.info));
  auto content = ReadAtMost(fd.Get(), kResourcePreviewLimit, target);
  if (!content) return Fail(content.error().WithData(r.info));
  if (static_cast<int64_t>(content->size()) > kResourcePreviewLimit) {
    r.info.size = std::max(r.info.size, static_cast<int64_t>(content->size()));  // it grew since
    return Fail(ErrResourceTooLarge.WithData(r.info));
  }
  r.info.size = static_cast<int64_t>(content->size());
  if (!core::IsValidUTF8(*content)) return Fail(ErrResourceNotText.WithData(r.info));
  r.content = std::move(*content);
  return r;
}

bool IsResourceNotFound(const core::Error& err) {
  const auto* e = err.As<ports::platform::Errno>();
  return e != nullptr && e->value == ENOENT;
}

}  // namespace talveron::skill
