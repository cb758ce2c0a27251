/*
 * Finds skills by walking a folder tree and loading the SKILL.md of each skill folder. LoadDir
 * vets the root and hands it to Walk, which either loads the folder as one skill or lists it
 * through ReadFolder and calls itself on the sub-folders. One LoadResult is passed down the whole
 * walk, so skills and errors gather in the order met and a failure in one branch does not stop the
 * others.
 */
#include "internal/skill/loader.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/ports/platform/platform.h"

namespace talveron::skill {

using core::Error;
using ports::platform::CleanPath;
using ports::platform::SysError;

namespace {

constexpr std::string_view kSkillFile = "SKILL.md";

struct Entry {
  std::string name;
  bool folder = false;  // a folder, not a link to one
};

std::string Join(const std::string& folder, std::string_view name) {
  return CleanPath(folder + "/" + std::string(name));
}

// The entries of folder in byte order of their names.
core::Result<std::vector<Entry>> ReadFolder(const std::string& folder, std::vector<Error>& errors) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return core::Fail(SysError("", errno));
  std::vector<Entry> entries;
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry entry{std::string(name)};
    // Some file systems do not report a type. lstat then looks at the entry itself, so a link to a
    // folder still does not count as a folder.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      std::string path = Join(folder, name);
      if (::lstat(path.c_str(), &st) != 0) {
        errors.push_back(Error::Wrap(fmt::format("扫描 {} 失败", path), SysError("", errno)));
        continue;
      }
      entry.folder = S_ISDIR(st.st_mode);
    } else {
      entry.folder = e->d_type == DT_DIR;
    }
    entries.push_back(std::move(entry));
  }
  // Saved first because closedir may overwrite errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return core::Fail(SysError("", err));
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

void Walk(const std::string& folder, LoadResult& out) {
  const std::string skill_file = Join(folder, kSkillFile);
  struct stat st;
  if (::stat(skill_file.c_str(), &st) == 0) {
    auto s = LoadFile(skill_file);
    if (s) {
      out.skills.push_back(std::move(*s));
    } else {
      out.errors.push_back(s.error());
    }
    // Also reached when LoadFile failed: a broken skill still closes its folder to the search.
    return;  // skill folders do not nest
  }
  // errno is still that of the stat above. Any cause but a missing file is recorded, and the
  // sub-folders are searched all the same.
  if (errno != ENOENT) {
    out.errors.push_back(Error::Wrap(fmt::format("检查技能文件 {} 失败", skill_file), SysError("", errno)));
  }

  auto entries = ReadFolder(folder, out.errors);
  if (!entries) {
    out.errors.push_back(Error::Wrap(fmt::format("扫描 {} 失败", folder), entries.error()));
    return;
  }
  for (const auto& entry : *entries) {
    // Tested on entries only, so the root's own name may begin with a dot.
    if (!entry.folder || entry.name.starts_with('.')) continue;
    Walk(Join(folder, entry.name), out);
  }
}

}  // namespace

LoadResult LoadDir(const std::string& root) {
  LoadResult out;
  struct stat st;
  // stat follows links, so a dangling root link is an error here, while a link to a folder passes
  // both checks and ends at the lstat below with an empty result.
  if (::stat(root.c_str(), &st) != 0) {
    out.errors.push_back(Error::Wrap(fmt::format("技能目录 {} 不可读", root), SysError("", errno)));
    return out;
  }
  if (!S_ISDIR(st.st_mode)) {
    out.errors.push_back(Error::New(fmt::format("技能路径 {} 不是目录", root)));
    return out;
  }
  // Links are not followed, the root included.
  if (::lstat(root.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return out;
  Walk(root, out);
  return out;
}

}  // namespace talveron::skill
