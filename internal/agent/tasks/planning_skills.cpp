/*
 * Merges an agent's project skills with the skills of a robot's catalog into one read-only store.
 * TaskPlanningSkills finds the project skills through the agent's profile and hands them to
 * CombineTaskPlanningSkills, which loads a package for each catalog entry and builds the store.
 * Lookup and listing follow one rule, that the robot's skill wins over a project skill of the same
 * name, and the summary is made from the listing.
 */
#include "internal/agent/tasks/planning_skills.h"

#include "internal/agent/profile/profile.h"
#include "internal/agent/runtime/service.h"
#include "internal/agent/runtime/session_project.h"
#include "internal/robot/skill_detail.h"
#include "internal/store/robot_skill_packages.h"

namespace talveron::agent::tasks {

// The entries are copied into a map with a transparent comparator, so Get can search by
// string_view without building a string.
TaskPlanningSkillStore::TaskPlanningSkillStore(std::shared_ptr<const skill::SkillStore> base,
                                               std::map<std::string, skill::Skill> robot)
    : base_(std::move(base)), robot_(robot.begin(), robot.end()) {}

std::optional<skill::Skill> TaskPlanningSkillStore::Get(std::string_view name) const {
  if (auto it = robot_.find(name); it != robot_.end()) return it->second;
  if (base_) return base_->Get(name);
  return std::nullopt;
}

std::vector<skill::Skill> TaskPlanningSkillStore::List() const {
  std::map<std::string, skill::Skill> merged;
  if (base_) {
    for (auto& s : base_->List()) merged.insert_or_assign(s.name, std::move(s));
  }
  // Added after the base's skills so that a robot skill overwrites one of the same name, in
  // agreement with Get.
  for (const auto& [name, s] : robot_) merged.insert_or_assign(name, s);
  std::vector<skill::Skill> out;
  out.reserve(merged.size());
  for (auto& [name, s] : merged) out.push_back(std::move(s));
  return out;
}

std::string TaskPlanningSkillStore::Summary() const {
  std::string out;
  for (const auto& s : List()) {
    if (!out.empty()) out += "\n";
    out += "- " + s.name + ": " + s.description;
  }
  return out;
}

core::Result<std::shared_ptr<const skill::SkillStore>> CombineTaskPlanningSkills(
    store::RobotSkillPackages& packages, std::shared_ptr<const skill::SkillStore> base,
    const RobotTaskPlanningView& catalog) {
  std::map<std::string, skill::Skill> robot;
  for (const auto& view : catalog.skills) {
    auto package = packages.GetRobotSkillPackage(view.name, view.version);
    // The first package that cannot be read ends the whole call; no store with only some of the
    // skills is returned.
    if (!package) return std::unexpected(package.error());
    auto detail = robot::LoadSkillPackageDetail(*package);
    if (!detail) return std::unexpected(detail.error());
    skill::Skill entry;
    entry.name = view.name;
    entry.description = view.description;
    entry.category = "robot";
    entry.when_to_use = view.when_to_use;
    entry.body = std::move(detail->body);
    // Keyed by name alone: if the catalog lists a name in two versions, the later entry replaces
    // the earlier one.
    robot.insert_or_assign(view.name, std::move(entry));
  }
  auto combined = std::make_shared<TaskPlanningSkillStore>(std::move(base), std::move(robot));
  // Having no skills is a success holding a null pointer, so callers must test the pointer as well
  // as the result.
  if (combined->List().empty()) return std::shared_ptr<const skill::SkillStore>();
  return std::shared_ptr<const skill::SkillStore>(std::move(combined));
}

core::Result<std::shared_ptr<const skill::SkillStore>> TaskPlanningSkills(runtime::Service& runtime,
                                                                          store::RobotSkillPackages& packages,
                                                                          const std::string& project_id,
                                                                          const std::string& agent_id,
                                                                          const RobotTaskPlanningView& catalog) {
  auto profile = runtime.ProfileForAgent(agent_id);
  if (!profile) return std::unexpected(profile.error());
  auto base = runtime.Project().ProjectSkillReader(project_id, **profile);
  if (!base) return std::unexpected(base.error());
  return CombineTaskPlanningSkills(packages, std::move(*base), catalog);
}

}  // namespace talveron::agent::tasks
