/*
 * Serves requests about robot skill packages from two stores, the published packages and the
 * skills recorded for a robot's active pilot. Publishing, detail loading and file reading are
 * handed to free functions, so the methods mostly look up a record and pass it on. A question
 * about an installed skill first settles on one version from the pilot's skills and then follows
 * the same path as a question about a published version. No method changes the object after
 * construction.
 */
#include "internal/robot/skill_packages.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>

#include "internal/robot/errors.h"
#include "internal/robot/skill_publish.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/robot_skill_packages.h"
#include "pkg/core/text.h"

namespace talveron::robot {

namespace {

// The error_code overload reports a failed lookup through ec instead of throwing, and /tmp then
// stands in.
std::string HostTempRoot() {
  std::error_code ec;
  auto root = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : root.string();
}

// The four-iterator std::equal also compares lengths, so "install" does not match "installed".
// Bytes outside A-Z are compared as they are, whatever the locale.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

SkillPackages::SkillPackages(store::RobotSkillPackages& packages, store::RobotPilots& pilots, const core::Clock& clock,
                             std::string temp_root, int64_t max_upload_bytes)
    : packages_(packages),
      pilots_(pilots),
      clock_(clock),
      temp_root_(temp_root.empty() ? HostTempRoot() : std::move(temp_root)),
      max_upload_bytes_(max_upload_bytes) {}

core::Result<store::RobotSkillPackage> SkillPackages::PublishSkillArchive(std::istream& body) const {
  return robot::PublishSkillArchive(PublishTarget{packages_, clock_, temp_root_, max_upload_bytes_}, body);
}

core::Result<std::vector<store::RobotSkillPackage>> SkillPackages::List() const {
  return packages_.ListRobotSkillPackages();
}

core::Result<SkillPackageDetail> SkillPackages::GetSkillPackageDetail(const std::string& name,
                                                                      const std::string& version) const {
  auto package = packages_.GetRobotSkillPackage(name, version);
  if (!package) return core::Fail(package.error());
  return LoadSkillPackageDetail(*package);
}

core::Result<SkillPackageDetail> SkillPackages::GetInstalledSkillPackageDetail(const std::string& robot_id,
                                                                               std::string_view name,
                                                                               std::string_view version) const {
  const std::string wanted_name(core::TrimUnicodeSpace(name));
  const std::string wanted_version(core::TrimUnicodeSpace(version));
  auto pilot = pilots_.GetActiveRobotPilot(robot_id);
  if (!pilot) return core::Fail(pilot.error());
  auto skills = pilots_.ListRobotPilotSkills(pilot->pilot_instance_id);
  if (!skills) return core::Fail(skills.error());

  // A set, so that several rows with the same version count as one: "1.0.0" twice is still a clear
  // answer, "1.0.0" and "1.1.0" are not.
  std::set<std::string> versions;
  for (const store::RobotPilotSkill& s : *skills) {
    // Rows without a version are skipped because they could not lead to a published package.
    if (s.name != wanted_name || !s.enabled || !EqualFoldASCII(s.status, "installed") || s.version.empty()) continue;
    if (!wanted_version.empty() && s.version != wanted_version) continue;
    versions.insert(s.version);
  }
  // When the caller names a version, the set holds at most that one, so the ambiguous case below
  // arises only for an empty request.
  if (versions.size() == 1) return GetSkillPackageDetail(wanted_name, *versions.begin());
  if (versions.size() > 1) {
    return core::Fail(core::Error::Wrap(wanted_name, ErrSkillVersionRequired));
  }
  return core::Fail(core::Error::Wrap(fmt::format("{}@{}", wanted_name, wanted_version), ErrSkillUnavailable));
}

core::Result<SkillResourceContent> SkillPackages::ReadSkillPackageResource(const std::string& name,
                                                                           const std::string& version,
                                                                           std::string_view path) const {
  auto package = packages_.GetRobotSkillPackage(name, version);
  if (!package) return core::Fail(package.error());
  return ReadSkillPackageFile(*package, path);
}

}  // namespace talveron::robot
