// The layout of the pilot's skill storage and the reading and writing of
// activation references.
//
//   packages/<name>/<version>/   one installed skill directory each
//   staging/install-<random>/    an extraction while its install runs
//   active/<name>.skill-ref      the enabled version of a skill
//   environments/                the default base of skill environments
//   .activate-<random>           a reference while it is written
//
// <name> and <version> are safepath::SafePilotSegment of the texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"

namespace talveron::pilot::skills {

inline constexpr std::string_view kPackagesFolder = "packages";
inline constexpr std::string_view kStagingFolder = "staging";
inline constexpr std::string_view kActiveFolder = "active";
inline constexpr std::string_view kEnvironmentsFolder = "environments";
// The mode of every folder the storage makes.
inline constexpr unsigned kStorageFolderMode = 0750;

// The folder names of a skill's name and version in the storage and its
// environments.
struct SkillSegments {
  std::string name;
  std::string version;
};

// safepath::SafePilotSegment of name and version. Either one that is "." or
// "..", or whose folder name is no valid reference segment
// (ValidSkillReferenceSegment), fails "<ErrSkillInvalid>: name %q or
// version %q cannot name a folder".
core::Result<SkillSegments> SkillPathSegments(std::string_view name, std::string_view version);

// The names in a folder (without "." and ".."), in byte order. A folder
// that cannot be read fails "open <folder>: <system text>".
core::Result<std::vector<std::string>> ReadDirNames(const std::string& folder);

// The version an activation reference holds: its content decoded as one
// JSON string. Read errors come back as they are; content that is no JSON
// string fails "decode skill reference <path>: ...".
core::Result<std::string> ReadSkillReference(const std::string& path);

// The content of an activation reference for version: one JSON string, no
// line feed.
std::string EncodeSkillReference(std::string_view version);

}  // namespace talveron::pilot::skills
