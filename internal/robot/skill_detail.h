// Reading a published robot skill package back out of its stored archive,
// without extracting it: the detail of one version (record, SKILL.md body,
// extra front matter keys and resource list) and the text of one file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/robots.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::skillarchive {
class ZipArchive;
struct ZipEntry;
}  // namespace talveron::skillarchive

namespace talveron::robot {

// A text preview reads at most this much (1 MiB).
inline constexpr int64_t kSkillPreviewLimit = 1'048'576;

// Refusals compared with core::Is.
extern const core::Error ErrSkillResourceInvalid;   // "robot skill resource path is invalid"
extern const core::Error ErrSkillResourceTooLarge;  // "robot skill resource is too large"
extern const core::Error ErrSkillResourceNotText;   // "robot skill resource is not UTF-8 text"
extern const core::Error ErrSkillVersionRequired;   // "Robot Skill 有多个已安装启用版本，请指定精确 skill_version"

// One file of a package.
struct SkillResource {
  std::string path;        // relative to the folder of the SKILL.md, "/" between segments
  std::string kind;        // RobotSkillResourceKind of the path
  std::string media_type;  // by extension; "text/plain" when unknown
  int64_t size = 0;        // the uncompressed size the archive records

  friend bool operator==(const SkillResource&, const SkillResource&) = default;
};

// {"path", "kind", "media_type", "size"}
core::Json ToJson(const SkillResource& resource);

// A package version as the archive describes it.
struct SkillPackageDetail {
  store::RobotSkillPackage package;  // the stored record
  std::string when_to_use;           // front matter "when_to_use"
  std::string body;                  // the SKILL.md body
  // The other front matter keys (robot keys included); null without any.
  std::shared_ptr<const core::Json> extensions;
  std::vector<SkillResource> resources;  // sorted by path
};

// The record's keys, then "when_to_use" (left out when empty), "body",
// "extensions" (left out when empty) and "resources".
core::Json ToJson(const SkillPackageDetail& detail);

// One file read as text.
struct SkillResourceContent {
  SkillResource resource;
  std::string content;
};

// The kind of a path relative to the skill folder, by its first segment:
// "scripts", "references", "assets", "tests" are their own kind,
// "requirements.lock" is "runtime"; anything else is no resource ("").
std::string RobotSkillResourceKind(std::string_view path);

// The media type of a file by its extension; "text/plain" when the table
// has none.
std::string RobotSkillMediaType(std::string_view path);

// The one SKILL.md entry of an archive (a file whose name's last segment is
// exactly "SKILL.md"): "Robot Skill 发布包包含多个 SKILL.md",
// "Robot Skill 发布包缺少 SKILL.md".
core::Result<skillarchive::ZipEntry> RobotSkillManifestEntry(const skillarchive::ZipArchive& archive);

// The folder part of an entry name: "." at the top.
std::string SkillFolderOf(std::string_view entry_name);

// Reads an entry as text: ErrSkillResourceTooLarge above
// kSkillPreviewLimit bytes (recorded or actually read),
// ErrSkillResourceNotText for content that is not UTF-8.
core::Result<std::string> ReadSkillZipText(skillarchive::ZipArchive& archive, const skillarchive::ZipEntry& entry);

// The files below the skill folder with a kind, sorted by path.
std::vector<SkillResource> ListSkillResources(const std::vector<skillarchive::ZipEntry>& entries,
                                              std::string_view skill_folder);

// The detail of a stored package: its archive opened ("打开 Robot Skill
// 发布包: <cause>"), its SKILL.md found, read and parsed ("解析发布包
// SKILL.md: <cause>"), its resources listed.
core::Result<SkillPackageDetail> LoadSkillPackageDetail(const store::RobotSkillPackage& package);

// The requested resource path trimmed and cleaned as a "/" path, or
// ErrSkillResourceInvalid when it is empty, "." or leaves the package
// ("../x", "/x"). A "\" is an ordinary character.
core::Result<std::string> CleanSkillResourcePath(std::string_view requested);

// Reads one file of the stored package as text; path is relative to the
// skill folder (any file there, SKILL.md included). The store's
// ErrNotFound when no such file is in the archive.
core::Result<SkillResourceContent> ReadSkillPackageFile(const store::RobotSkillPackage& package,
                                                        std::string_view requested);

}  // namespace talveron::robot
