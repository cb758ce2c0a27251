// Published robot skill packages: stored in the database, their files under
// <database folder>/robot-skills/packages.
#pragma once

#include <string>
#include <vector>

#include "internal/store/robots.h"
#include "pkg/core/error.h"

namespace talveron::store {

class Store;

// Published robot skill packages.
// A view of the store: cheap to make, holding the store by reference;
// the store must outlive it.
class RobotSkillPackages {
 public:
  explicit RobotSkillPackages(Store& store) : store_(store) {}

  // The folder of published robot skill packages: <database folder>/robot-skills/packages.
  std::string RobotSkillPackageDir() const;
  // Inserts, or replaces the body of the same (name, version).
  core::Status SaveRobotSkillPackage(const RobotSkillPackage& pkg);
  core::Result<RobotSkillPackage> GetRobotSkillPackage(const std::string& name, const std::string& version);
  // Ordered by name, then version.
  core::Result<std::vector<RobotSkillPackage>> ListRobotSkillPackages();
  // ErrNotFound when no row was deleted.
  core::Status DeleteRobotSkillPackage(const std::string& name, const std::string& version);

 private:
  Store& store_;
};

}  // namespace talveron::store
