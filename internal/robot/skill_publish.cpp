/*
 * Takes an uploaded ZIP through one sequence: copy it to a temporary folder, extract it, load its
 * SKILL.md, check the robot keys, then write the archive below the package folder and save the
 * record. The checks work on the extracted files, but what is stored is the upload itself, not a
 * repacked copy. Each failed step returns early with its error, and the temporary folder's guard
 * cleans up on the way out. The record is saved last, so it refers to an archive that has already
 * been written.
 */
#include "internal/robot/skill_publish.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "internal/ports/platform/platform.h"
#include "internal/skill/skill.h"
#include "internal/skillarchive/package_files.h"
#include "internal/store/robot_skill_packages.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::robot {

namespace {

using ports::platform::SysError;
using skillarchive::kPackageFileMode;
using skillarchive::MakeFolders;
using skillarchive::PackageFd;
using skillarchive::WriteFully;

constexpr unsigned kUploadMode = 0600;
constexpr std::string_view kTempPrefix = "robot-skill-publish-";

core::Error TooLarge() { return core::Error::New("Robot Skill 包超过 100MB"); }

// Removes a folder tree when it goes out of scope.
class PublishTempFolder {
 public:
  explicit PublishTempFolder(std::string path) : path_(std::move(path)) {}
  ~PublishTempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);  // best effort: nothing to report it to
  }
  // Not copyable, because the destructor of one copy would remove the tree while the other still
  // uses it.
  PublishTempFolder(const PublishTempFolder&) = delete;
  PublishTempFolder& operator=(const PublishTempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

core::Result<std::string> MakeTempFolder(const std::string& root) {
  // mkdtemp needs the six X at the end and overwrites them in place, so pattern holds the real
  // folder name afterwards.
  std::string pattern = (std::filesystem::path(root) / (std::string(kTempPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return core::Fail(SysError(fmt::format("创建临时目录 {}", root), errno));
  }
  return pattern;
}

// Copies at most max_bytes + 1 bytes of body into a new file.
core::Status SaveUpload(std::istream& body, const std::string& path, int64_t max_bytes) {
  // O_EXCL makes the open fail if the file already exists, so existing content is never
  // overwritten.
  PackageFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kUploadMode));
  if (out.get() < 0) return core::Fail(SysError(fmt::format("创建文件 {}", path), errno));
  std::vector<char> buffer(1 << 16);
  int64_t copied = 0;
  // The extra byte tells a full upload from one that is too long: with a maximum of 100, copied
  // ends at 100 for the first and at 101 for the second, without reading the rest.
  const int64_t limit = max_bytes + 1;
  core::Status copy = core::Ok();
  while (copied < limit && body) {
    // Shrinks the last read to what the limit leaves. With 100 MiB allowed, 1600 full buffers of
    // 65536 bytes are followed by a read of 1 byte.
    const auto want =
        static_cast<std::streamsize>(std::min<int64_t>(static_cast<int64_t>(buffer.size()), limit - copied));
    body.read(buffer.data(), want);
    // A final short read puts the stream in a failed state but still delivers bytes, so gcount
    // decides what is written, not the stream's state.
    const std::streamsize n = body.gcount();
    if (n <= 0) break;
    copy = WriteFully(out.get(), buffer.data(), static_cast<size_t>(n), path);
    if (!copy) break;
    copied += n;
  }
  // An ordinary end of input sets eof and fail but not bad, so this catches a broken source only.
  if (copy && body.bad()) copy = core::Fail("读取 Robot Skill 包上传内容失败");
  // Closed before any result is returned. A copy error takes precedence over a close error, and
  // both over the size check.
  auto closed = out.Close(path);
  if (!copy) return copy;
  if (!closed) return closed;
  if (copied > max_bytes) return core::Fail(TooLarge());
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
    // An action whose "type" is missing or not text stays: {} and {type: 5} are kept, {type: ''}
    // is dropped.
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
    // Entries that are not text are skipped without an error, while empty text is kept.
    if (model.is_string()) models.push_back(model.get<std::string>());
  }
  return models;
}

// Meant for the result of SafeSegment, where separators are already replaced. It refuses what
// would still name the current or parent folder, and a NUL, which would cut the path short in a
// system call.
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

core::Result<store::RobotSkillPackage> PublishSkillArchive(const PublishTarget& target, std::istream& body) {
  auto made = MakeTempFolder(target.temp_root);
  if (!made) return core::Fail(made.error());
  // Takes over the folder before anything is put in it, so every return below removes it.
  const PublishTempFolder temp(std::move(*made));

  const std::string upload = temp.path() + "/package.zip";
  if (auto saved = SaveUpload(body, upload, target.max_upload_bytes); !saved) return core::Fail(saved.error());
  const std::string content = temp.path() + "/content";
  if (auto extracted = skillarchive::ExtractSkillArchive(upload, content); !extracted)
    return core::Fail(extracted.error());
  auto manifest = skillarchive::FindSkillManifest(content);
  if (!manifest) return core::Fail(manifest.error());
  auto skill = skill::LoadFile(*manifest);
  if (!skill) return core::Fail(skill.error());

  // Missing extensions become an empty object, so the lookup below is valid and ends in the
  // missing version error.
  const core::Json extensions = skill->extensions ? *skill->extensions : core::Json::object();
  if (skill->category != kRobotSkillCategory) return core::Fail("SKILL.md category 必须为 robot_skill");
  auto version = extensions.find("version");
  // The version must be text: an unquoted 1.0 in the front matter is a number and is refused like
  // a missing one.
  if (version == extensions.end() || !version->is_string() || version->get<std::string>().empty()) {
    return core::Fail("Robot Skill SKILL.md 缺少 version");
  }
  core::Json required = KeptActions(extensions, "required_actions");
  core::Json stops = KeptActions(extensions, "stop_actions");
  if (required.empty() || stops.empty()) return core::Fail("Robot Skill 缺少 required_actions 或 stop_actions");

  store::RobotSkillPackage record;
  record.name = skill->name;
  // The record keeps name and version as written, and just the folder names are cleaned: version "
  // 2\1 " is stored in folder "2_1".
  record.version = version->get<std::string>();
  const std::string name_folder = SafeSegment(record.name);
  const std::string version_folder = SafeSegment(record.version);
  if (!UsableSegment(name_folder) || !UsableSegment(version_folder)) return core::Fail(ErrUnsafePackage);
  const std::filesystem::path folder =
      std::filesystem::path(target.packages.RobotSkillPackageDir()) / name_folder / version_folder;
  const std::filesystem::path stored = folder / "package.zip";

  // Read before any folder is made, so a failed read leaves nothing to undo.
  auto data = core::ReadFile(upload);
  if (!data) return core::Fail(data.error());
  // Collects the folders made for this attempt. The undo below walks it backwards, inner folders
  // first, since rmdir removes a folder only when it is empty.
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
  // The archive stays on disk when this fails. Attaching the record lets the caller learn its path
  // and contents.
  if (auto saved = target.packages.SaveRobotSkillPackage(record); !saved)
    return core::Fail(saved.error().WithData(record));
  return record;
}

}  // namespace talveron::robot
