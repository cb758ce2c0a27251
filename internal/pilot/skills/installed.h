// Installed skills: the robot skill packages the pilot has been given, kept
// in its skill storage (storage.h). Installing extracts a downloaded package
// safely, checks it, prepares its environment and moves its skill directory
// into packages/; enabling writes the activation reference and puts the
// definition into the catalog; at most one version of a name is enabled.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/pilot/skills/catalog.h"
#include "internal/pilot/skills/definition.h"
#include "internal/pilot/skills/installer.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::pilot::skills {

struct InstalledSkillSnapshot {
  SkillDefinition definition;  // as read from the installed directory
  bool enabled = false;        // the catalog holds this name in this version
};

// Every operation that names a skill refuses, with ErrSkillInvalid, a name
// or version that cannot name a storage folder (SkillPathSegments). The
// manager has no lock of its own: the catalog guards the enabled set, and
// the files change by renames.
class InstalledSkillManager {
 public:
  std::string base_directory;                       // the skill storage
  std::shared_ptr<SkillCatalog> catalog;            // the enabled skills, shared with the skill runtime
  std::shared_ptr<const SkillInstaller> installer;  // prepares a package's environment during Install
  // True while a skill execution runs that name and version; may be empty.
  std::function<bool(const std::string& name, const std::string& version)> in_use;

  // Installs the package at archive_path (left where it is) as name and
  // version and returns its definition; does not enable it. Failures:
  // "Skill 安装器未完整装配" without a storage, catalog or installer; the
  // extraction's and the manifest search's refusals (below); the
  // definition's errors; "下载包的 name/version 与安装命令不一致"; the
  // environment's errors. An installed version is kept as it is (the new
  // download is prepared and then dropped). On every way out the staging
  // folder of the install is removed; before the move nothing is changed.
  core::Result<SkillDefinition> Install(const core::Context& ctx, const std::string& archive_path,
                                        const std::string& name, const std::string& version) const;
  // Enables an installed version: writes its activation reference and
  // replaces the catalog's version of the name. A version that an
  // activation reference cannot hold (one with "/" or "\") fails with
  // ErrSkillInvalid, since the next start could not read it back.
  core::Result<SkillDefinition> Enable(const std::string& name, const std::string& version) const;
  // Disables a version: robotslots::ErrRobotBusy while it runs; otherwise
  // it leaves the catalog and its reference is deleted (a version that is
  // not the enabled one changes nothing).
  core::Status Disable(const std::string& name, const std::string& version) const;
  // Disables a version and deletes its package folder (its environment and
  // the name's folder stay); ErrRobotBusy while it runs; a version that is
  // not installed is no failure.
  core::Status Uninstall(const std::string& name, const std::string& version) const;
  // Every installed version that loads, in name and version folder order.
  // Nothing (no error) without a storage, a catalog or a packages folder.
  std::vector<InstalledSkillSnapshot> ListInstalled() const;
};

// Extracts a package into destination with the shared extractor's rules
// and limits: an unsafe name (absolute, "..", a drive prefix), a link or a
// special file fails with ErrSkillInvalid, too many entries or bytes with
// "<ErrSkillInvalid>: <limit>"; archive errors come back as they are.
core::Status ExtractPilotSkillArchive(const std::string& archive_path, const std::string& destination);

// The one SKILL.md below directory: a link fails with ErrSkillInvalid, a
// second one "<ErrSkillInvalid>: 包含多个 SKILL.md", none "<ErrSkillInvalid>:
// 缺少 SKILL.md".
core::Result<std::string> FindPilotSkillManifest(const std::string& directory);

// Writes active/<name>.skill-ref in storage, holding version, by an atomic
// replace.
core::Status ActivateSkill(const std::string& storage, const std::string& name, const std::string& version);

// Deletes active/<name>.skill-ref in storage when it holds version; a
// missing reference is no failure.
core::Status DeactivateSkill(const std::string& storage, const std::string& name, const std::string& version);

}  // namespace talveron::pilot::skills
