#include "internal/robot/skill_publish.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "internal/ports/platform/platform.h"
#include "internal/robot/skill_zip.h"
#include "internal/skill/skill.h"
#include "internal/store/robot_skill_packages.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::robot {

const core::Error ErrUnsafePackage = core::Error::New("Robot Skill 包包含非法路径或文件");

namespace {

using ports::platform::SysError;

constexpr unsigned kPackageFolderMode = 0750;
constexpr unsigned kPackageFileMode = 0640;
constexpr unsigned kUploadMode = 0600;
constexpr std::string_view kSkillManifestFile = "SKILL.md";
constexpr std::string_view kTempPrefix = "robot-skill-publish-";

core::Error TooLarge() { return core::Error::New("Robot Skill 包超过 100MB"); }

// Closes a descriptor once.
class PublishFd {
 public:
  explicit PublishFd(int fd) : fd_(fd) {}
  ~PublishFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  PublishFd(const PublishFd&) = delete;
  PublishFd& operator=(const PublishFd&) = delete;
  int get() const { return fd_; }
  // The result of close(2), reported once.
  core::Status Close(std::string_view what) {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return core::Fail(SysError(fmt::format("关闭 {}", what), errno));
    return core::Ok();
  }

 private:
  int fd_;
};

core::Status WriteFully(int fd, const char* data, size_t size, std::string_view what) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(SysError(fmt::format("写入 {}", what), errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return core::Ok();
}

// Creates path and its missing parents with kPackageFolderMode, adding the ones it
// made to created (outermost first).
core::Status MakeFolders(const std::filesystem::path& path, std::vector<std::filesystem::path>* created) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = path; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return core::Fail(SysError(fmt::format("创建目录 {}", p.string()), ENOTDIR));
      break;
    }
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kPackageFolderMode) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by a concurrent publication
      return core::Fail(SysError(fmt::format("创建目录 {}", it->string()), errno));
    }
    // The mode asked for, whatever the process's file mode mask.
    if (::chmod(it->c_str(), kPackageFolderMode) != 0) {
      return core::Fail(SysError(fmt::format("设置目录权限 {}", it->string()), errno));
    }
    if (created != nullptr) created->push_back(*it);
  }
  return core::Ok();
}

// The entry name as a relative path below the destination, or
// ErrUnsafePackage. Both "/" and "\" separate segments.
core::Result<std::string> CleanEntryName(std::string_view raw) {
  if (raw.find('\0') != std::string_view::npos) return core::Fail(ErrUnsafePackage);
  std::string name(raw);
  std::replace(name.begin(), name.end(), '\\', '/');
  std::string cleaned = ports::platform::CleanPath(name);
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with('/') || cleaned.starts_with("../")) {
    return core::Fail(ErrUnsafePackage);
  }
  return cleaned;
}

// Copies at most limit bytes of the reader into fd; the count copied.
core::Result<int64_t> CopyEntry(ZipEntryReader& reader, int fd, int64_t limit, std::string_view what) {
  std::vector<char> buffer(1 << 16);
  int64_t copied = 0;
  while (copied < limit) {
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
  if (auto made = MakeFolders(target.parent_path(), nullptr); !made) return made;
  auto reader = archive.OpenEntry(entry);
  if (!reader) return core::Fail(reader.error());
  PublishFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPackageFileMode));
  if (out.get() < 0) return core::Fail(SysError(fmt::format("创建文件 {}", target.string()), errno));

  // One byte beyond each limit tells an entry that exceeds it.
  const int64_t total_left = kSkillPackageMaxTotalBytes - *total;
  const int64_t limit = std::min(kSkillPackageMaxBytes, total_left) + 1;
  auto copied = CopyEntry(*reader, out.get(), limit, target.string());
  auto closed = out.Close(target.string());
  auto entry_closed = reader->Close();
  if (!copied) return core::Fail(copied.error());
  if (!closed) return closed;
  if (!entry_closed) return entry_closed;
  if (*copied > kSkillPackageMaxBytes) return core::Fail(TooLarge());
  *total += *copied;
  if (*total > kSkillPackageMaxTotalBytes) return core::Fail("Robot Skill 包解压后总大小超过 1GB");
  return core::Ok();
}

// The entries of a folder in byte order of their names.
core::Result<std::vector<std::string>> SortedNames(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return core::Fail(SysError(fmt::format("读取目录 {}", folder), errno));
  std::vector<std::string> names;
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

core::Status WalkManifests(const std::string& folder, std::string* found) {
  auto names = SortedNames(folder);
  if (!names) return core::Fail(names.error());
  for (const std::string& name : *names) {
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return core::Fail(SysError(fmt::format("检查 {}", path), errno));
    if (S_ISLNK(st.st_mode)) return core::Fail(ErrUnsafePackage);
    if (S_ISDIR(st.st_mode)) {
      if (auto walked = WalkManifests(path, found); !walked) return walked;
      continue;
    }
    if (name != kSkillManifestFile) continue;
    if (!found->empty()) return core::Fail("Robot Skill 包只能包含一个 SKILL.md");
    *found = path;
  }
  return core::Ok();
}

// Removes a folder tree when it goes out of scope.
class PublishTempFolder {
 public:
  explicit PublishTempFolder(std::string path) : path_(std::move(path)) {}
  ~PublishTempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);  // best effort: nothing to report it to
  }
  PublishTempFolder(const PublishTempFolder&) = delete;
  PublishTempFolder& operator=(const PublishTempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

core::Result<std::string> MakeTempFolder(const std::string& root) {
  std::string pattern = (std::filesystem::path(root) / (std::string(kTempPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return core::Fail(SysError(fmt::format("创建临时目录 {}", root), errno));
  }
  return pattern;
}

// Copies at most kSkillPackageMaxBytes + 1 bytes of body into a new file.
core::Status SaveUpload(std::istream& body, const std::string& path) {
  PublishFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kUploadMode));
  if (out.get() < 0) return core::Fail(SysError(fmt::format("创建文件 {}", path), errno));
  std::vector<char> buffer(1 << 16);
  int64_t copied = 0;
  const int64_t limit = kSkillPackageMaxBytes + 1;
  core::Status copy = core::Ok();
  while (copied < limit && body) {
    const auto want =
        static_cast<std::streamsize>(std::min<int64_t>(static_cast<int64_t>(buffer.size()), limit - copied));
    body.read(buffer.data(), want);
    const std::streamsize n = body.gcount();
    if (n <= 0) break;
    copy = WriteFully(out.get(), buffer.data(), static_cast<size_t>(n), path);
    if (!copy) break;
    copied += n;
  }
  if (copy && body.bad()) copy = core::Fail("读取 Robot Skill 包上传内容失败");
  auto closed = out.Close(path);
  if (!copy) return copy;
  if (!closed) return closed;
  if (copied > kSkillPackageMaxBytes) return core::Fail(TooLarge());
  return core::Ok();
}

// The kept entries of an action list: mappings whose "type" is not the
// empty text.
core::Json KeptActions(const core::Json& extensions, const char* key) {
  core::Json kept = core::Json::array();
  if (!extensions.is_object()) return kept;
  auto list = extensions.find(key);
  if (list == extensions.end() || !list->is_array()) return kept;
  for (const core::Json& action : *list) {
    if (!action.is_object()) continue;
    auto type = action.find("type");
    if (type != action.end() && type->is_string() && type->get<std::string>().empty()) continue;
    kept.push_back(action);
  }
  return kept;
}

std::vector<std::string> ApplicableModels(const core::Json& extensions) {
  std::vector<std::string> models;
  if (!extensions.is_object()) return models;
  auto list = extensions.find("applicable_models");
  if (list == extensions.end() || !list->is_array()) return models;
  for (const core::Json& model : *list) {
    if (model.is_string()) models.push_back(model.get<std::string>());
  }
  return models;
}

bool UsableSegment(std::string_view segment) {
  return !segment.empty() && segment != "." && segment != ".." && segment.find('\0') == std::string_view::npos;
}

}  // namespace

std::string SafeSegment(std::string_view value) {
  std::string out(core::TrimUnicodeSpace(value));
  std::replace(out.begin(), out.end(), '/', '_');
  std::replace(out.begin(), out.end(), '\\', '_');
  return out;
}

core::Status ExtractSkillArchive(const std::string& archive_path, const std::string& destination) {
  auto archive = ZipArchive::Open(archive_path, kSkillPackageMaxEntries);
  if (!archive) {
    if (core::Is(archive.error(), ErrZipTooManyEntries)) {
      return core::Fail(fmt::format("Robot Skill 包条目超过 {} 个", kSkillPackageMaxEntries));
    }
    return core::Fail(archive.error());
  }
  const auto& entries = archive->Entries();
  // The sizes the directory records give an early answer; the bytes
  // actually extracted are counted again below.
  int64_t recorded = 0;
  for (const ZipEntry& entry : entries) {
    recorded += std::min<int64_t>(entry.size, kSkillPackageMaxTotalBytes + 1);
    if (recorded > kSkillPackageMaxTotalBytes) return core::Fail("Robot Skill 包解压后总大小超过 1GB");
  }
  if (auto made = MakeFolders(destination, nullptr); !made) return made;

  const std::filesystem::path root(destination);
  int64_t total = 0;
  for (const ZipEntry& entry : entries) {
    auto name = CleanEntryName(entry.name);
    if (!name) return core::Fail(name.error());
    if (entry.kind == ZipEntryKind::kLink) return core::Fail(ErrUnsafePackage);
    const std::filesystem::path target = root / *name;
    if (entry.kind == ZipEntryKind::kFolder) {
      if (auto made = MakeFolders(target, nullptr); !made) return made;
      continue;
    }
    if (entry.kind != ZipEntryKind::kRegular) return core::Fail(ErrUnsafePackage);
    if (entry.size > kSkillPackageMaxBytes) return core::Fail(TooLarge());
    if (auto st = ExtractFile(*archive, entry, target, &total); !st) return st;
  }
  return core::Ok();
}

core::Result<std::string> FindSkillManifest(const std::string& folder) {
  std::string found;
  if (auto walked = WalkManifests(folder, &found); !walked) return core::Fail(walked.error());
  if (found.empty()) return core::Fail("Robot Skill 包缺少 SKILL.md");
  return found;
}

core::Result<store::RobotSkillPackage> PublishSkillArchive(const PublishTarget& target, std::istream& body) {
  auto made = MakeTempFolder(target.temp_root);
  if (!made) return core::Fail(made.error());
  const PublishTempFolder temp(std::move(*made));

  const std::string upload = temp.path() + "/package.zip";
  if (auto saved = SaveUpload(body, upload); !saved) return core::Fail(saved.error());
  const std::string content = temp.path() + "/content";
  if (auto extracted = ExtractSkillArchive(upload, content); !extracted) return core::Fail(extracted.error());
  auto manifest = FindSkillManifest(content);
  if (!manifest) return core::Fail(manifest.error());
  auto skill = skill::LoadFile(*manifest);
  if (!skill) return core::Fail(skill.error());

  const core::Json extensions = skill->extensions ? *skill->extensions : core::Json::object();
  if (skill->category != kRobotSkillCategory) return core::Fail("SKILL.md category 必须为 robot_skill");
  auto version = extensions.find("version");
  if (version == extensions.end() || !version->is_string() || version->get<std::string>().empty()) {
    return core::Fail("Robot Skill SKILL.md 缺少 version");
  }
  core::Json required = KeptActions(extensions, "required_actions");
  core::Json stops = KeptActions(extensions, "stop_actions");
  if (required.empty() || stops.empty()) return core::Fail("Robot Skill 缺少 required_actions 或 stop_actions");

  store::RobotSkillPackage record;
  record.name = skill->name;
  record.version = version->get<std::string>();
  const std::string name_folder = SafeSegment(record.name);
  const std::string version_folder = SafeSegment(record.version);
  if (!UsableSegment(name_folder) || !UsableSegment(version_folder)) return core::Fail(ErrUnsafePackage);
  const std::filesystem::path folder =
      std::filesystem::path(target.packages.RobotSkillPackageDir()) / name_folder / version_folder;
  const std::filesystem::path stored = folder / "package.zip";

  auto data = core::ReadFile(upload);
  if (!data) return core::Fail(data.error());
  std::vector<std::filesystem::path> created;
  if (auto folders = MakeFolders(folder, &created); !folders) return core::Fail(folders.error());
  if (auto written = core::WriteFileAtomic(stored, *data, kPackageFileMode); !written) {
    // Leave no empty folders behind from this attempt.
    for (auto it = created.rbegin(); it != created.rend(); ++it) ::rmdir(it->c_str());
    return core::Fail(written.error());
  }

  record.description = skill->description;
  record.category = std::string(kRobotSkillCategory);
  record.package_path = stored.string();
  record.applicable_models = ApplicableModels(extensions);
  record.required_actions = std::move(required);
  record.stop_actions = std::move(stops);
  record.published_at = target.clock.Now();
  if (auto saved = target.packages.SaveRobotSkillPackage(record); !saved)
    return core::Fail(saved.error().WithData(record));
  return record;
}

}  // namespace talveron::robot
