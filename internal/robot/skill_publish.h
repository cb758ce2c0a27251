// Publishing robot skill packages: a ZIP archive holding exactly one
// SKILL.md (the skill format with robot keys in its front matter) and the
// skill's code and resources. The archive is checked for unsafe content,
// its SKILL.md read and checked, and then stored unchanged as
// <package folder>/<name>/<version>/package.zip with its record saved.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "internal/store/robots.h"
#include "pkg/core/clock.h"
#include "pkg/core/error.h"

namespace talveron::store {
class RobotSkillPackages;
}

namespace talveron::robot {

// The upload and every single file inside it: at most 100 MiB.
inline constexpr int64_t kSkillPackageMaxBytes = 104'857'600;
// The whole extracted content: at most 1 GiB.
inline constexpr int64_t kSkillPackageMaxTotalBytes = int64_t{1} << 30;
// Entries of one archive, folders included.
inline constexpr size_t kSkillPackageMaxEntries = 10'000;

// The category every robot skill package declares.
inline constexpr std::string_view kRobotSkillCategory = "robot_skill";

// An entry with an unsafe path, a link or a special file, or a name or
// version that makes no folder name. Compared with core::Is.
extern const core::Error ErrUnsafePackage;  // "Robot Skill 包包含非法路径或文件"

// The folder name made of a package name or version: white space trimmed,
// every "/" and "\" turned into "_".
std::string SafeSegment(std::string_view value);

// Extracts the archive into destination (made with mode 0750, as are the
// folders inside; files get 0640), in the order of the central directory.
// Both "/" and "\" separate the segments of an entry name; a name that
// cleans to ".", "..", an absolute path or one beginning with "../", a link
// and any special file fail with ErrUnsafePackage. A file of more than
// kSkillPackageMaxBytes fails "Robot Skill 包超过 100MB"; more than
// kSkillPackageMaxEntries entries or kSkillPackageMaxTotalBytes in all fail
// with texts naming those limits. The reader's failures (not an archive,
// an entry that cannot be opened) come back as it words them. On failure
// whatever was extracted stays; the caller removes the destination.
core::Status ExtractSkillArchive(const std::string& archive_path, const std::string& destination);

// The path of the one SKILL.md below folder, found in a walk in name order
// that follows no link. A link anywhere fails with ErrUnsafePackage, a
// second SKILL.md with "Robot Skill 包只能包含一个 SKILL.md", none with
// "Robot Skill 包缺少 SKILL.md".
core::Result<std::string> FindSkillManifest(const std::string& folder);

// Where a publication writes.
struct PublishTarget {
  store::RobotSkillPackages& packages;
  const core::Clock& clock;
  // The host folder the publication's temporary folder is made in.
  std::string temp_root;
};

// Publishes the package read from body (at most kSkillPackageMaxBytes):
// checks it, stores the archive byte for byte with mode 0640 (folders
// 0750) below the store's RobotSkillPackageDir, and saves its record.
// Nothing is written below the package folder before every check has
// passed, and the temporary folder is removed whatever the outcome. When
// only the record's save fails, its error carries the filled record
// (err.As<store::RobotSkillPackage>()).
core::Result<store::RobotSkillPackage> PublishSkillArchive(const PublishTarget& target, std::istream& body);

}  // namespace talveron::robot
