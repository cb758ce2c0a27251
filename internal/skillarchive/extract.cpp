/*
 * Unpacks a skill archive below a destination folder under limits on entries and bytes, and
 * searches an unpacked tree for its one SKILL.md. Extraction first judges the sizes the directory
 * records, then takes the entries in order: each name is cleaned and checked before it is joined
 * to the destination, and each file is counted while it is copied. One running total passes
 * through all the files. The manifest search is a separate recursive walk that an importer can run
 * once extraction has succeeded.
 */
#include "internal/skillarchive/extract.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <vector>

#include "internal/ports/platform/platform.h"
#include "internal/skillarchive/package_files.h"
#include "internal/skillarchive/skill_zip.h"

namespace talveron::skillarchive {

const core::Error ErrUnsafePackage = core::Error::New("Robot Skill 包包含非法路径或文件");
const core::Error ErrEntryTooLarge = core::Error::New("Robot Skill 包超过 100MB");
const core::Error ErrArchiveTooLarge = core::Error::New("Robot Skill 包解压后总大小超过 1GB");
const core::Error ErrTooManyEntries = core::Error::New("Robot Skill 包条目超过 10000 个");
static_assert(kSkillPackageMaxEntries == 10'000, "the text of ErrTooManyEntries names the limit");
const core::Error ErrManifestMissing = core::Error::New("Robot Skill 包缺少 SKILL.md");
const core::Error ErrManifestDuplicate = core::Error::New("Robot Skill 包只能包含一个 SKILL.md");

namespace {

using ports::platform::SysError;

constexpr std::string_view kSkillManifestFile = "SKILL.md";

// "C:" or "c:..." as the first segment: a drive on Windows.
bool HasDrivePrefix(std::string_view name) {
  // This runs on the cleaned name: "C:/evil.py" and "C:evil.py" match, while "s/a:b.txt" does not,
  // its second character being "/".
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// The entry name as a relative path below the destination, or
// ErrUnsafePackage. Both "/" and "\" separate segments.
core::Result<std::string> CleanEntryName(std::string_view raw) {
  // The C calls that take the path stop at a NUL byte, so they would open another name than the
  // one checked here.
  if (raw.find('\0') != std::string_view::npos) return core::Fail(ErrUnsafePackage);
  std::string name(raw);
  // Turning backslashes first lets the checks below see "..\x" as "../x"; otherwise it would pass
  // as one odd file name.
  std::replace(name.begin(), name.end(), '\\', '/');
  std::string cleaned = ports::platform::CleanPath(name);
  // The checks need the cleaned form: "./C:evil.py" shows its drive prefix only once the leading
  // "./" is gone, and "s/x/../b.py" is fine because it stays inside as "s/b.py".
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with('/') || cleaned.starts_with("../") ||
      HasDrivePrefix(cleaned)) {
    return core::Fail(ErrUnsafePackage);
  }
  return cleaned;
}

// Copies at most limit bytes of the reader into fd; the count copied.
core::Result<int64_t> CopyEntry(ZipEntryReader& reader, int fd, int64_t limit, std::string_view what) {
  std::vector<char> buffer(1 << 16);
  int64_t copied = 0;
  while (copied < limit) {
    // The last read shrinks to what the limit leaves, so the count returned can reach the limit
    // but not pass it.
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffer.size()), limit - copied));
    auto n = reader.Read(buffer.data(), want);
    if (!n) return core::Fail(n.error());
    if (*n == 0) break;
    if (auto st = WriteFully(fd, buffer.data(), *n, what); !st) return core::Fail(st.error());
    copied += static_cast<int64_t>(*n);
  }
  return copied;
}

core::Status ExtractFile(ZipArchive& archive, const ZipEntry& entry, const std::filesystem::path& target,
                         int64_t* total) {
  // A file may be listed before its folder, or without any entry for it, so the parents are made
  // here too.
  if (auto made = MakeFolders(target.parent_path(), nullptr); !made) return made;
  auto reader = archive.OpenEntry(entry);
  if (!reader) return core::Fail(reader.error());
  // O_EXCL makes a second entry that cleans to the same path fail instead of overwriting the
  // first, and a link already at that path is not followed.
  PackageFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPackageFileMode));
  if (out.get() < 0) return core::Fail(SysError(fmt::format("创建文件 {}", target.string()), errno));

  // One byte beyond each limit tells an entry that exceeds it.
  const int64_t total_left = kSkillPackageMaxTotalBytes - *total;
  const int64_t limit = std::min(kSkillPackageMaxBytes, total_left) + 1;
  auto copied = CopyEntry(*reader, out.get(), limit, target.string());
  // Both closes run before any result is looked at, so nothing stays open on a failure; the copy's
  // own error is then reported first.
  auto closed = out.Close(target.string());
  auto entry_closed = reader->Close();
  if (!copied) return core::Fail(copied.error());
  if (!closed) return closed;
  if (!entry_closed) return entry_closed;
  if (*copied > kSkillPackageMaxBytes) return core::Fail(ErrEntryTooLarge);
  *total += *copied;
  if (*total > kSkillPackageMaxTotalBytes) return core::Fail(ErrArchiveTooLarge);
  return core::Ok();
}

// The entries of a folder in byte order of their names.
core::Result<std::vector<std::string>> SortedNames(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return core::Fail(SysError(fmt::format("读取目录 {}", folder), errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // saved before closedir, which may change it.
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return core::Fail(SysError(fmt::format("读取目录 {}", folder), err));
  std::sort(names.begin(), names.end());
  return names;
}

// Walks depth first, sharing found through the recursion: an empty string means no manifest so
// far, so a second one is noticed in whichever folder it lies.
core::Status WalkManifests(const std::string& folder, std::string* found) {
  auto names = SortedNames(folder);
  if (!names) return core::Fail(names.error());
  for (const std::string& name : *names) {
    const std::string path = folder + "/" + name;
    struct stat st{};
    // lstat describes a link itself instead of its target, which lets the next check refuse it
    // whatever its name is.
    if (::lstat(path.c_str(), &st) != 0) return core::Fail(SysError(fmt::format("检查 {}", path), errno));
    if (S_ISLNK(st.st_mode)) return core::Fail(ErrUnsafePackage);
    if (S_ISDIR(st.st_mode)) {
      if (auto walked = WalkManifests(path, found); !walked) return walked;
      continue;
    }
    // The comparison is exact, so "skill.md" is passed over.
    if (name != kSkillManifestFile) continue;
    if (!found->empty()) return core::Fail(ErrManifestDuplicate);
    *found = path;
  }
  return core::Ok();
}

}  // namespace

core::Status ExtractSkillArchive(const std::string& archive_path, const std::string& destination) {
  auto archive = ZipArchive::Open(archive_path, kSkillPackageMaxEntries);
  if (!archive) {
    if (core::Is(archive.error(), ErrZipTooManyEntries)) {
      return core::Fail(ErrTooManyEntries);
    }
    return core::Fail(archive.error());
  }
  const auto& entries = archive->Entries();
  // The sizes the directory records give an early answer; the bytes
  // actually extracted are counted again below.
  int64_t recorded = 0;
  for (const ZipEntry& entry : entries) {
    recorded += std::min<int64_t>(entry.size, kSkillPackageMaxTotalBytes + 1);
    if (recorded > kSkillPackageMaxTotalBytes) return core::Fail(ErrArchiveTooLarge);
  }
  if (auto made = MakeFolders(destination, nullptr); !made) return made;

  const std::filesystem::path root(destination);
  int64_t total = 0;
  for (const ZipEntry& entry : entries) {
    // The name is checked before the kind, so folder entries are held to the same rules as files.
    auto name = CleanEntryName(entry.name);
    if (!name) return core::Fail(name.error());
    if (entry.kind == ZipEntryKind::kLink) return core::Fail(ErrUnsafePackage);
    const std::filesystem::path target = root / *name;
    if (entry.kind == ZipEntryKind::kFolder) {
      if (auto made = MakeFolders(target, nullptr); !made) return made;
      continue;
    }
    if (entry.kind != ZipEntryKind::kRegular) return core::Fail(ErrUnsafePackage);
    // The recorded size can refuse a file before it is created; ExtractFile still counts the real
    // bytes, since the record may be missing or wrong.
    if (entry.size > kSkillPackageMaxBytes) return core::Fail(ErrEntryTooLarge);
    if (auto st = ExtractFile(*archive, entry, target, &total); !st) return st;
  }
  return core::Ok();
}

core::Result<std::string> FindSkillManifest(const std::string& folder) {
  std::string found;
  if (auto walked = WalkManifests(folder, &found); !walked) return core::Fail(walked.error());
  if (found.empty()) return core::Fail(ErrManifestMissing);
  return found;
}

}  // namespace talveron::skillarchive
