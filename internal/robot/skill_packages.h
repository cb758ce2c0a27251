// The robot skill package operations of the robot service: publication,
// the detail of a version or of the version a robot has installed, and the
// text of one package file.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "internal/robot/skill_detail.h"
#include "internal/skillarchive/extract.h"
#include "internal/store/robots.h"
#include "pkg/core/clock.h"
#include "pkg/core/error.h"

namespace talveron::store {
class RobotPilots;
class RobotSkillPackages;
}  // namespace talveron::store

namespace talveron::robot {

class SkillPackages {
 public:
  // packages, pilots and clock must outlive the object. Publications make
  // their temporary folders in temp_root (the host's temporary folder when
  // empty) and take uploads of at most max_upload_bytes.
  SkillPackages(store::RobotSkillPackages& packages, store::RobotPilots& pilots, const core::Clock& clock,
                std::string temp_root = "", int64_t max_upload_bytes = skillarchive::kSkillPackageMaxBytes);

  // Checks and stores the package read from body (PublishSkillArchive).
  core::Result<store::RobotSkillPackage> PublishSkillArchive(std::istream& body) const;
  // Every published package, ordered by name and version.
  core::Result<std::vector<store::RobotSkillPackage>> List() const;
  // The detail of a published version; the store's ErrNotFound when absent.
  core::Result<SkillPackageDetail> GetSkillPackageDetail(const std::string& name, const std::string& version) const;
  // The detail of the version the robot's pilot has installed and enabled
  // (status "installed" in any case). An empty version asks for the only
  // one: several fail "<name>: " ErrSkillVersionRequired, none
  // "<name>@<version>: " ErrSkillUnavailable. A robot without a pilot
  // fails with the store's ErrNotFound.
  core::Result<SkillPackageDetail> GetInstalledSkillPackageDetail(const std::string& robot_id, std::string_view name,
                                                                  std::string_view version) const;
  // One file of a published version as text (ReadSkillPackageFile).
  core::Result<SkillResourceContent> ReadSkillPackageResource(const std::string& name, const std::string& version,
                                                              std::string_view path) const;

 private:
  store::RobotSkillPackages& packages_;
  store::RobotPilots& pilots_;
  const core::Clock& clock_;
  std::string temp_root_;
  int64_t max_upload_bytes_;
};

}  // namespace talveron::robot
