// The skill catalog: the enabled version of every robot skill, which the
// skill runtime resolves skills from, and its building from a directory of
// skill directories and activation references.
//
// Activation reference: a file "<name>.skill-ref" (the name made a safe
// path segment) holding the enabled version as one JSON string. It points
// at packages/<name>/<version> beside the scanned directory.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pilot/skills/definition.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::pilot::skills {

// The file name ending of an activation reference.
inline constexpr std::string_view kSkillRefSuffix = ".skill-ref";

// Whether text can be the name part of a reference file name or the
// version in it: not empty, not "." or "..", none of "/", "\" and ":", and
// not ending in "." or a space.
bool ValidSkillReferenceSegment(std::string_view text);

// At most one definition per skill name. Every operation is atomic; the
// definitions handed out are copies.
class SkillCatalog {
 public:
  SkillCatalog() = default;
  SkillCatalog(const SkillCatalog&) = delete;
  SkillCatalog& operator=(const SkillCatalog&) = delete;

  // Stores the definition under its name, replacing whatever version was
  // there.
  void Install(const SkillDefinition& definition) EXCLUDES(mu_);
  // Deletes the name when it holds exactly this version; ErrSkillInvalid
  // otherwise.
  core::Status Remove(const std::string& name, const std::string& version) EXCLUDES(mu_);
  // The definition of name: "<ErrSkillInvalid>: unknown skill <name>" when
  // absent; with a non-empty version that is not the stored one
  // "<ErrSkillInvalid>: skill <name> version <version> is unavailable". An
  // empty version takes whichever version is enabled.
  core::Result<SkillDefinition> Resolve(const std::string& name, const std::string& version) const EXCLUDES(mu_);
  // Every definition, in name order.
  std::vector<SkillDefinition> List() const EXCLUDES(mu_);

 private:
  mutable core::SharedMutex mu_;
  std::map<std::string, SkillDefinition, std::less<>> by_name_ GUARDED_BY(mu_);
};

// Builds a catalog from directory (which must exist), entries in name
// order: each subdirectory is a skill directory, each reference file names
// one (activeSkillDirectory below); other entries are skipped, and so is a
// skill directory without SKILL.md. A definition that does not load fails
// "<ErrSkillInvalid>: <skill directory>: <error>", a name met twice
// "<ErrSkillInvalid>: duplicate skill <name>". requirements.lock is not
// checked here.
core::Result<std::shared_ptr<SkillCatalog>> ScanSkillCatalog(const std::string& directory);

// The skill directory an entry of the scanned directory stands for: the
// entry itself for a subdirectory; packages/<name part>/<version> in the
// parent of the scanned directory for a reference file (reading or
// decoding it may fail, and a name part or version that is no valid
// segment fails with ErrSkillInvalid); nothing for anything else.
core::Result<std::optional<std::string>> ActiveSkillDirectory(const std::string& directory, const std::string& entry);

}  // namespace talveron::pilot::skills
