/*
 * Moves skill packages through the storage folders: a download is unpacked in a private staging
 * folder, checked and prepared there, and reaches packages/ by one rename. Enabling records the
 * version in a reference file under active/ and then in the shared catalog; disabling undoes both,
 * catalog first, and uninstalling disables before it deletes. Folder names are derived from skill
 * names and can collide, so a definition loaded from packages/ for a given name is compared with
 * that name and version. Names are checked by SkillPathSegments before a path for them is built,
 * since those paths end up in rename and remove_all.
 */
#include "internal/pilot/skills/installed.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "internal/pilot/robotslots/robot_slots.h"
#include "internal/pilot/safepath/segment.h"
#include "internal/pilot/skills/storage.h"
#include "internal/ports/platform/platform.h"
#include "internal/skillarchive/extract.h"
#include "pkg/core/files.h"
#include "pkg/core/text.h"

namespace talveron::pilot::skills {

namespace {

using ports::platform::SysError;

// The owner may read and write a reference, the group may read it, and others have no access.
constexpr unsigned kReferenceMode = 0640;

// Puts detail behind the sentinel's own text, as in "robot skill package is invalid: 缺少 SKILL.md",
// and wraps the sentinel so that core::Is still finds ErrSkillInvalid.
core::Error Invalid(std::string_view detail) {
  return core::Error::WrapText(fmt::format("{}: {}", ErrSkillInvalid.Message(), detail), ErrSkillInvalid);
}

// Removes a folder tree when it goes out of scope.
class StagingFolder {
 public:
  explicit StagingFolder(std::string path) : path_(std::move(path)) {}
  ~StagingFolder() {
    // The overload with an error code does not throw, which matters because an exception leaving a
    // destructor ends the program. A path that is already gone, as when the whole staging folder
    // was renamed into packages/, is no error for remove_all.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);  // best effort: nothing to report it to
  }
  // A copy would delete the tree when it died, while the first object still relied on it.
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Tries mkdtemp first and creates the parent only after a failure, so the usual install makes no
// extra folder calls. If the second attempt fails too, its error is the one returned.
core::Result<std::string> MakeStagingFolder(const std::string& staging) {
  auto attempt = [&staging]() -> core::Result<std::string> {
    // mkdtemp overwrites the six X in place, so pattern must be a writable string and holds the
    // real path afterwards. The random part keeps concurrent installs in separate folders.
    std::string pattern = staging + "/install-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return core::Fail(SysError(fmt::format("mkdtemp {}", pattern), errno));
    return pattern;
  };
  if (auto made = attempt()) return made;
  if (auto folder = core::MkdirAll(staging, kStorageFolderMode); !folder) return core::Fail(folder.error());
  return attempt();
}

// lstat looks at the entry itself, so a link counts as present even when its target is gone.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Takes segments that are already checked: my/skill at 1.0.0 arrives as my_skill and 1.0.0 and
// gives packages/my_skill/1.0.0 below storage.
std::string PackageDirectory(const std::string& storage, const SkillSegments& segments) {
  return storage + "/" + std::string(kPackagesFolder) + "/" + segments.name + "/" + segments.version;
}

// Takes the raw name and makes it safe itself, so my/skill becomes active/my_skill.skill-ref. The
// version is not part of the path, so a name has a single reference file.
std::string ReferencePath(const std::string& storage, std::string_view name) {
  return storage + "/" + std::string(kActiveFolder) + "/" + safepath::SafePilotSegment(name) +
         std::string(kSkillRefSuffix);
}

// The definition installed for name and version. Folder names are made
// safe, so two names (or versions) can share one folder; the one there must
// be the one asked for.
core::Result<SkillDefinition> LoadInstalled(const std::string& directory, const std::string& name,
                                            const std::string& version) {
  auto def = LoadSkillDefinition(directory);
  if (!def) return def;
  // With my/skill@1 installed, a request for my_skill@1 reaches the same folder and is refused
  // here.
  if (def->name != name || def->version != version) {
    return core::Fail(
        Invalid(fmt::format("{} holds {}@{}, not {}@{}", directory, def->name, def->version, name, version)));
  }
  return def;
}

}  // namespace

// Translates the shared extractor's errors into the pilot's. An unsafe entry gives the bare
// sentinel, a broken limit gives the sentinel with the limit named, and other errors, such as an
// unreadable archive, pass through unchanged.
core::Status ExtractPilotSkillArchive(const std::string& archive_path, const std::string& destination) {
  auto extracted = skillarchive::ExtractSkillArchive(archive_path, destination);
  if (extracted) return extracted;
  const core::Error& err = extracted.error();
  if (core::Is(err, skillarchive::ErrUnsafePackage)) return core::Fail(ErrSkillInvalid);
  if (core::Is(err, skillarchive::ErrEntryTooLarge)) return core::Fail(Invalid("文件超过 100 MiB"));
  if (core::Is(err, skillarchive::ErrArchiveTooLarge)) return core::Fail(Invalid("解压后总大小超过 1 GiB"));
  if (core::Is(err, skillarchive::ErrTooManyEntries)) {
    return core::Fail(Invalid(fmt::format("条目超过 {} 个", skillarchive::kSkillPackageMaxEntries)));
  }
  return extracted;
}

// Same translation for the manifest search: the sentinel alone for an unsafe entry, with a reason
// for none or several, and other errors as they came.
core::Result<std::string> FindPilotSkillManifest(const std::string& directory) {
  auto found = skillarchive::FindSkillManifest(directory);
  if (found) return found;
  const core::Error& err = found.error();
  if (core::Is(err, skillarchive::ErrUnsafePackage)) return core::Fail(ErrSkillInvalid);
  if (core::Is(err, skillarchive::ErrManifestDuplicate)) return core::Fail(Invalid("包含多个 SKILL.md"));
  if (core::Is(err, skillarchive::ErrManifestMissing)) return core::Fail(Invalid("缺少 SKILL.md"));
  return found;
}

// Writing version 2 over a reference that holds 1 is what keeps a name to one enabled version.
// Nothing here checks that the version is installed or can be read back; Enable does that before
// calling.
core::Status ActivateSkill(const std::string& storage, const std::string& name, const std::string& version) {
  const std::string active = storage + "/" + std::string(kActiveFolder);
  if (auto made = core::MkdirAll(active, kStorageFolderMode); !made) return made;
  core::AtomicWriteOptions options;
  options.mode = kReferenceMode;
  options.temp_prefix = ".activate-";
  return core::WriteFileAtomic(ReferencePath(storage, name), EncodeSkillReference(version), options);
}

core::Status DeactivateSkill(const std::string& storage, const std::string& name, const std::string& version) {
  const std::string path = ReferencePath(storage, name);
  if (!Exists(path)) return core::Ok();
  auto enabled = ReadSkillReference(path);
  if (!enabled) return core::Fail(enabled.error());
  // A reference that holds 2 is left alone when version 1 is being disabled.
  if (*enabled != version) return core::Ok();
  // ENOENT means the file went away after the check above, which is the wanted result.
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    return core::Fail(SysError(fmt::format("remove {}", path), errno));
  }
  return core::Ok();
}

// Works in staging until the rename, so a failure before that leaves packages/ as it was.
core::Result<SkillDefinition> InstalledSkillManager::Install(const core::Context& ctx, const std::string& archive_path,
                                                             const std::string& name,
                                                             const std::string& version) const {
  if (base_directory.empty() || catalog == nullptr || installer == nullptr) {
    return core::Fail("Skill 安装器未完整装配");
  }
  auto segments = SkillPathSegments(name, version);
  if (!segments) return core::Fail(segments.error());

  auto made = MakeStagingFolder(base_directory + "/" + std::string(kStagingFolder));
  if (!made) return core::Fail(made.error());
  // From here on each return removes the staging folder, whether the install worked or not.
  const StagingFolder staging(std::move(*made));
  if (auto extracted = ExtractPilotSkillArchive(archive_path, staging.path()); !extracted) {
    return core::Fail(extracted.error());
  }
  auto manifest = FindPilotSkillManifest(staging.path());
  if (!manifest) return core::Fail(manifest.error());
  // The manifest may lie below the archive's root. Only its folder is moved, and files beside that
  // folder are dropped with staging.
  const std::string skill_directory = std::filesystem::path(*manifest).parent_path().string();
  auto def = LoadSkillDefinition(skill_directory);
  if (!def) return def;
  if (def->name != name || def->version != version) return core::Fail("下载包的 name/version 与安装命令不一致");
  // Prepared before the move, so a failed environment never leaves a package behind.
  // def->directory still points into staging at this time.
  if (auto prepared = installer->Prepare(ctx, *def); !prepared) return core::Fail(prepared.error());

  const std::string target = PackageDirectory(base_directory, *segments);
  if (!Exists(target)) {
    const std::string parent = std::filesystem::path(target).parent_path().string();
    if (auto folder = core::MkdirAll(parent, kStorageFolderMode); !folder) return core::Fail(folder.error());
    // Both paths lie under base_directory, because rename cannot cross file systems. The package
    // therefore appears whole under its final name.
    if (::rename(skill_directory.c_str(), target.c_str()) != 0) {
      // An install of the same version that finished meanwhile keeps its
      // copy, as an earlier one would.
      if (errno != EEXIST && errno != ENOTEMPTY) {
        return core::Fail(SysError(fmt::format("rename {} {}", skill_directory, target), errno));
      }
    }
  }
  // Loaded again so that directory names the final folder rather than staging. This also catches a
  // folder that was already there under another skill's name.
  return LoadInstalled(target, name, version);
}

// Needs no installer, because the environment was prepared by Install.
core::Result<SkillDefinition> InstalledSkillManager::Enable(const std::string& name, const std::string& version) const {
  if (base_directory.empty() || catalog == nullptr) return core::Fail("Skill 安装器未完整装配");
  auto segments = SkillPathSegments(name, version);
  if (!segments) return core::Fail(segments.error());
  // 1/2 passes the segment check and has the folder 1_2, but its reference could not be read back,
  // so it is refused before anything is written.
  if (!ValidSkillReferenceSegment(version)) {
    return core::Fail(
        Invalid(fmt::format("version {} cannot be kept in an activation reference", core::Quote(version))));
  }
  auto def = LoadInstalled(PackageDirectory(base_directory, *segments), name, version);
  if (!def) return def;
  // The reference comes first: if writing it fails, the catalog still shows the version enabled
  // before.
  if (auto activated = ActivateSkill(base_directory, name, version); !activated) {
    return core::Fail(activated.error());
  }
  catalog->Install(*def);
  return def;
}

core::Status InstalledSkillManager::Disable(const std::string& name, const std::string& version) const {
  if (base_directory.empty() || catalog == nullptr) return core::Fail("Skill 安装器未完整装配");
  if (auto segments = SkillPathSegments(name, version); !segments) return core::Fail(segments.error());
  if (in_use && in_use(name, version)) return core::Fail(robotslots::ErrRobotBusy);
  // Absent, or enabled in another version: nothing to take out.
  (void)catalog->Remove(name, version);
  return DeactivateSkill(base_directory, name, version);
}

core::Status InstalledSkillManager::Uninstall(const std::string& name, const std::string& version) const {
  if (base_directory.empty() || catalog == nullptr) return core::Fail("Skill 安装器未完整装配");
  auto segments = SkillPathSegments(name, version);
  if (!segments) return core::Fail(segments.error());
  // Asked here as well because the result of Disable is dropped below; relying on that call alone
  // would delete a package while it runs.
  if (in_use && in_use(name, version)) return core::Fail(robotslots::ErrRobotBusy);
  // A reference that cannot be read does not keep the package.
  (void)Disable(name, version);
  const std::string target = PackageDirectory(base_directory, *segments);
  if (!Exists(target)) return core::Ok();
  std::error_code ec;
  std::filesystem::remove_all(target, ec);
  if (ec) return core::Fail(SysError(fmt::format("remove {}", target), ec.value()));
  return core::Ok();
}

std::vector<InstalledSkillSnapshot> InstalledSkillManager::ListInstalled() const {
  std::vector<InstalledSkillSnapshot> out;
  // A base directory of spaces alone counts as none.
  if (catalog == nullptr || core::TrimUnicodeSpace(base_directory).empty()) return out;
  const std::string packages = base_directory + "/" + std::string(kPackagesFolder);
  auto names = ReadDirNames(packages);
  if (!names) return out;
  for (const std::string& name : *names) {
    const std::string name_dir = packages + "/" + name;
    struct stat st{};
    // lstat keeps links out as well as plain files, so only real folders are searched.
    if (::lstat(name_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto versions = ReadDirNames(name_dir);
    if (!versions) continue;
    for (const std::string& version : *versions) {
      const std::string dir = name_dir + "/" + version;
      if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      auto def = LoadSkillDefinition(dir);
      if (!def) continue;
      InstalledSkillSnapshot snapshot;
      // Asks by the names in the definition, since folder names may have been altered, and must
      // come before the move below empties def.
      snapshot.enabled = catalog->Resolve(def->name, def->version).has_value();
      snapshot.definition = std::move(*def);
      out.push_back(std::move(snapshot));
    }
  }
  return out;
}

}  // namespace talveron::pilot::skills
