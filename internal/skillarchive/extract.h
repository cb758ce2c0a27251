// Extracting a robot skill package safely and finding its one SKILL.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/core/error.h"

namespace talveron::skillarchive {

// Every single file inside a package: at most 100 MiB.
inline constexpr int64_t kSkillPackageMaxBytes = 104'857'600;
// The whole extracted content: at most 1 GiB.
inline constexpr int64_t kSkillPackageMaxTotalBytes = int64_t{1} << 30;
// Entries of one archive, folders included.
inline constexpr size_t kSkillPackageMaxEntries = 10'000;

// An entry with an unsafe path, a link or a special file. Compared with
// core::Is.
extern const core::Error ErrUnsafePackage;  // "Robot Skill 包包含非法路径或文件"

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

}  // namespace talveron::skillarchive
