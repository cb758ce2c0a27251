/*
 * Keeps one definition per skill name behind a reader-writer lock and fills such a catalog from a
 * directory. The scan lists the entry names, turns an entry into a skill directory or skips it,
 * loads the definition found there and installs it. The first error ends the scan, and no partly
 * filled catalog is returned.
 */
#include "internal/pilot/skills/catalog.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "internal/pilot/skills/storage.h"
#include "internal/ports/platform/platform.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/paths.h"

namespace talveron::pilot::skills {

namespace {

using ports::platform::SysError;

// A bare ".skill-ref" counts too: its name part is empty, so ActiveSkillDirectory refuses it
// instead of skipping it.
bool IsRefFile(std::string_view name) {
  return name.size() >= kSkillRefSuffix.size() && name.ends_with(kSkillRefSuffix);
}

}  // namespace

// Name and version both become folder names in a joined path, so a separator or ".." would make
// the path lead to another folder than packages/<name>/<version>.
bool ValidSkillReferenceSegment(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  if (text.find_first_of("/\\:") != std::string_view::npos) return false;
  return !text.ends_with('.') && !text.ends_with(' ');
}

void SkillCatalog::Install(const SkillDefinition& definition) {
  core::MutexLock lock(mu_);
  by_name_.insert_or_assign(definition.name, definition);
}

core::Status SkillCatalog::Remove(const std::string& name, const std::string& version) {
  core::MutexLock lock(mu_);
  auto it = by_name_.find(name);
  // Lookup, comparison and erase share one lock, so a removal meant for an older version cannot
  // delete one that was installed in the meantime.
  if (it == by_name_.end() || it->second.version != version) return core::Fail(ErrSkillInvalid);
  by_name_.erase(it);
  return core::Ok();
}

core::Result<SkillDefinition> SkillCatalog::Resolve(const std::string& name, const std::string& version) const {
  core::ReaderLock lock(mu_);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) {
    return core::Fail(
        core::Error::WrapText(fmt::format("{}: unknown skill {}", ErrSkillInvalid.Message(), name), ErrSkillInvalid));
  }
  if (!version.empty() && it->second.version != version) {
    return core::Fail(core::Error::WrapText(
        fmt::format("{}: skill {} version {} is unavailable", ErrSkillInvalid.Message(), name, version),
        ErrSkillInvalid));
  }
  // The copy is made before the lock is released, so a later Install or Remove does not touch it.
  return it->second;
}

std::vector<SkillDefinition> SkillCatalog::List() const {
  core::ReaderLock lock(mu_);
  std::vector<SkillDefinition> out;
  out.reserve(by_name_.size());
  for (const auto& [name, def] : by_name_) out.push_back(def);
  return out;
}

core::Result<std::optional<std::string>> ActiveSkillDirectory(const std::string& directory, const std::string& entry) {
  const std::string path = directory + "/" + entry;
  struct stat st{};
  // lstat does not follow links: a symbolic link to a folder is no directory here and is skipped
  // unless its name has the reference suffix.
  if (::lstat(path.c_str(), &st) != 0) return core::Fail(SysError(fmt::format("lstat {}", path), errno));
  if (S_ISDIR(st.st_mode)) return std::optional<std::string>(path);
  if (!IsRefFile(entry)) return std::optional<std::string>();

  // Dropping the 10 characters of the suffix turns "my_skill.skill-ref" into "my_skill".
  const std::string name = entry.substr(0, entry.size() - kSkillRefSuffix.size());
  auto version = ReadSkillReference(path);
  if (!version) return core::Fail(version.error());
  if (!ValidSkillReferenceSegment(name) || !ValidSkillReferenceSegment(*version)) {
    return core::Fail(ErrSkillInvalid);
  }
  // Cleaned first, since parent_path() of "x/active/" would be "x/active" and not "x". A plain
  // "active" has an empty parent, which becomes ".".
  const std::string parent = std::filesystem::path(core::CleanPath(directory)).parent_path().string();
  return std::optional<std::string>(core::CleanPath((parent.empty() ? "." : parent) + "/" +
                                                    std::string(kPackagesFolder) + "/" + name + "/" + *version));
}

core::Result<std::shared_ptr<SkillCatalog>> ScanSkillCatalog(const std::string& directory) {
  auto names = ReadDirNames(directory);
  if (!names) return core::Fail(names.error());
  auto catalog = std::make_shared<SkillCatalog>();
  for (const std::string& entry : *names) {
    auto skill_dir = ActiveSkillDirectory(directory, entry);
    if (!skill_dir) return core::Fail(skill_dir.error());
    if (!*skill_dir) continue;
    const std::string manifest = **skill_dir + "/SKILL.md";
    struct stat st{};
    // ENOENT stands for a missing SKILL.md as well as a missing package folder; other errors, such
    // as denied access, fail the scan.
    if (::stat(manifest.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // the package is gone; its reference stays harmless
      return core::Fail(SysError(fmt::format("stat {}", manifest), errno));
    }
    auto def = LoadSkillDefinition(**skill_dir);
    if (!def) {
      return core::Fail(core::Error::WrapText(
          fmt::format("{}: {}: {}", ErrSkillInvalid.Message(), **skill_dir, def.error().Message()),
          std::vector<core::Error>{ErrSkillInvalid, def.error()}));
    }
    // Install would silently replace the earlier skill, so this check has to come before it. The
    // empty version makes two different versions of one name clash as well.
    if (catalog->Resolve(def->name, "")) {
      return core::Fail(core::Error::WrapText(
          fmt::format("{}: duplicate skill {}", ErrSkillInvalid.Message(), def->name), ErrSkillInvalid));
    }
    catalog->Install(*def);
  }
  return catalog;
}

}  // namespace talveron::pilot::skills
