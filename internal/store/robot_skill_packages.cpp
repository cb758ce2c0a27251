// Published robot skill packages.
#include "internal/store/robot_skill_packages.h"

#include <filesystem>

#include "internal/store/errors.h"
#include "internal/store/robot_bodies.h"
#include "internal/store/robots.h"
#include "internal/store/store.h"

namespace talveron::store {

// ---- skill packages ----

std::string RobotSkillPackages::RobotSkillPackageDir() const {
  // For a database at /data/app.db the parent is /data, so the result is
  // /data/robot-skills/packages. A bare file name has an empty parent and gives the relative path
  // robot-skills/packages. The path is only computed here; the folder is not created.
  std::filesystem::path dir = std::filesystem::path(store_.DatabasePath()).parent_path();
  return (dir / "robot-skills" / "packages").lexically_normal().string();
}

// The record is encoded before a connection is taken, so one that has no JSON form fails without
// reaching the database. The name and version columns repeat what the body holds, because
// look-ups, ordering and the conflict rule work on columns.
core::Status RobotSkillPackages::SaveRobotSkillPackage(const RobotSkillPackage& pkg) {
  auto body = bodies::Encode(pkg);
  if (!body) return core::Fail(body.error());
  auto s = store_.db().Acquire();
  auto r = s.Exec(
      "INSERT INTO robot_skill_packages (name, version, body) VALUES (?, ?, ?) "
      "ON CONFLICT (name, version) DO UPDATE SET body = excluded.body",
      {pkg.name, pkg.version, *body});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Result<RobotSkillPackage> RobotSkillPackages::GetRobotSkillPackage(const std::string& name,
                                                                         const std::string& version) {
  auto s = store_.db().Acquire();
  return bodies::ReadOne<RobotSkillPackage>(s, "SELECT body FROM robot_skill_packages WHERE name = ? AND version = ?",
                                            {name, version});
}

core::Result<std::vector<RobotSkillPackage>> RobotSkillPackages::ListRobotSkillPackages() {
  auto s = store_.db().Acquire();
  return bodies::ReadAll<RobotSkillPackage>(s, "SELECT body FROM robot_skill_packages ORDER BY name, version", {});
}

core::Status RobotSkillPackages::DeleteRobotSkillPackage(const std::string& name, const std::string& version) {
  auto s = store_.db().Acquire();
  auto r = s.Exec("DELETE FROM robot_skill_packages WHERE name = ? AND version = ?", {name, version});
  if (!r) return core::Fail(r.error());
  // The statement succeeds even when it matches nothing, so the count of deleted rows is what
  // tells a missing package from a deleted one.
  if (*r == 0) return core::Fail(ErrNotFound);
  return core::Ok();
}

}  // namespace talveron::store
