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

#include "internal/skillarchive/extract.h"
#include "internal/store/robots.h"
#include "pkg/core/clock.h"
#include "pkg/core/error.h"

namespace talveron::store {
class RobotSkillPackages;
}

namespace talveron::robot {

// The upload and every single file inside it: at most 100 MiB; the
// extracted content at most 1 GiB in kSkillPackageMaxEntries entries.
using skillarchive::kSkillPackageMaxBytes;
using skillarchive::kSkillPackageMaxEntries;
using skillarchive::kSkillPackageMaxTotalBytes;

// The category every robot skill package declares.
inline constexpr std::string_view kRobotSkillCategory = "robot_skill";

// An entry with an unsafe path, a link or a special file, or a name or
// version that makes no folder name. Compared with core::Is.
using skillarchive::ErrUnsafePackage;  // "Robot Skill 包包含非法路径或文件"

// The folder name made of a package name or version: white space trimmed,
// every "/" and "\" turned into "_".
std::string SafeSegment(std::string_view value);

// Where a publication writes.
struct PublishTarget {
  store::RobotSkillPackages& packages;
  const core::Clock& clock;
  // The host folder the publication's temporary folder is made in.
  std::string temp_root;
  // The most bytes of an upload.
  int64_t max_upload_bytes = kSkillPackageMaxBytes;
};

// Publishes the package read from body (at most target.max_upload_bytes):
// checks it, stores the archive byte for byte with mode 0640 (folders
// 0750) below the store's RobotSkillPackageDir, and saves its record.
// Nothing is written below the package folder before every check has
// passed, and the temporary folder is removed whatever the outcome. When
// only the record's save fails, its error carries the filled record
// (err.As<store::RobotSkillPackage>()).
core::Result<store::RobotSkillPackage> PublishSkillArchive(const PublishTarget& target, std::istream& body);

}  // namespace talveron::robot
