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

// The refusals of extraction and of the manifest search, compared with
// core::Is; each reader words them for its own users.
// An entry with an unsafe path, a link or a special file.
extern const core::Error ErrUnsafePackage;  // "Robot Skill 包包含非法路径或文件"
// A file of more than kSkillPackageMaxBytes.
extern const core::Error ErrEntryTooLarge;  // "Robot Skill 包超过 100MB"
// More than kSkillPackageMaxTotalBytes extracted in all.
extern const core::Error ErrArchiveTooLarge;  // "Robot Skill 包解压后总大小超过 1GB"
// More than kSkillPackageMaxEntries entries.
extern const core::Error ErrTooManyEntries;  // "Robot Skill 包条目超过 10000 个"
// No SKILL.md, or more than one.
extern const core::Error ErrManifestMissing;    // "Robot Skill 包缺少 SKILL.md"
extern const core::Error ErrManifestDuplicate;  // "Robot Skill 包只能包含一个 SKILL.md"

// Extracts the archive into destination (made with mode 0750, as are the
// folders inside; files get 0640), in the order of the central directory.
// Both "/" and "\" separate the segments of an entry name; a name that
// cleans to ".", "..", an absolute path or one beginning with "../", a name
// whose first segment begins with a drive letter and a colon ("C:", which
// the Windows hosts of pilots read as a drive), a link and any special file
// fail with ErrUnsafePackage. A file of more than kSkillPackageMaxBytes
// fails with ErrEntryTooLarge; more than kSkillPackageMaxEntries entries
// with ErrTooManyEntries, more than kSkillPackageMaxTotalBytes in all with
// ErrArchiveTooLarge. The reader's failures (not an archive,
// an entry that cannot be opened) come back as it words them. On failure
// whatever was extracted stays; the caller removes the destination.
core::Status ExtractSkillArchive(const std::string& archive_path, const std::string& destination);

// The path of the one SKILL.md below folder, found in a walk in name order
// that follows no link. A link anywhere fails with ErrUnsafePackage, a
// second SKILL.md with ErrManifestDuplicate, none with ErrManifestMissing.
core::Result<std::string> FindSkillManifest(const std::string& folder);

}  // namespace talveron::skillarchive
