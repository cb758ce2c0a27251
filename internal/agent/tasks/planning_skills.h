// The skills a robot task's agent may load while it plans or decides: its
// project skills, with the skills of the robot's execution catalog added
// (a robot skill replacing a project skill of the same name).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/tasks/robot_catalog.h"
#include "internal/skill/skill.h"
#include "internal/skill/skill_store.h"
#include "pkg/core/error.h"

namespace talveron::store {
class RobotSkillPackages;
}
namespace talveron::agent::runtime {
class Service;
}

namespace talveron::agent::tasks {

class TaskPlanningSkillStore final : public skill::SkillStore {
 public:
  // base may be null (no project skills); robot is keyed by skill name.
  TaskPlanningSkillStore(std::shared_ptr<const skill::SkillStore> base, std::map<std::string, skill::Skill> robot);

  // The robot skill of that name, else the base's.
  std::optional<skill::Skill> Get(std::string_view name) const override;
  // The base's and the robot's skills by name (byte order).
  std::vector<skill::Skill> List() const override;
  // "- <name>: <description>" per skill of List(), one a line.
  std::string Summary() const override;

 private:
  std::shared_ptr<const skill::SkillStore> base_;
  std::map<std::string, skill::Skill, std::less<>> robot_;
};

// The store of base and the catalog's skills, each with the body of its
// published SKILL.md and the category "robot"; null when that holds no
// skill. The store's and the package reader's errors are returned as they
// are.
core::Result<std::shared_ptr<const skill::SkillStore>> CombineTaskPlanningSkills(
    store::RobotSkillPackages& packages, std::shared_ptr<const skill::SkillStore> base,
    const RobotTaskPlanningView& catalog);

// The same with the agent's project skills of the project as base. The
// profile loader's and the project skill reader's errors are returned as
// they are.
core::Result<std::shared_ptr<const skill::SkillStore>> TaskPlanningSkills(runtime::Service& runtime,
                                                                          store::RobotSkillPackages& packages,
                                                                          const std::string& project_id,
                                                                          const std::string& agent_id,
                                                                          const RobotTaskPlanningView& catalog);

}  // namespace talveron::agent::tasks
