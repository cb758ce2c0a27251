// A robot task's unified execution catalog: the assigned robot's facts and
// the robot skills that are installed, enabled and allowed by the
// workflow's approved scope. Planning, execution, decision and recovery runs
// of the robot's tasks all see the robot through it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/store/robots.h"
#include "internal/store/workflows.h"
#include "pkg/core/error.h"
#include "pkg/core/json.h"

namespace talveron::store {
class RobotPilots;
class RobotSkillPackages;
}  // namespace talveron::store

namespace talveron::agent::tasks {

struct RobotTaskRobotView {
  std::string id;
  std::string pilot_instance_id;
  std::string model;
  std::string backend;
  std::string status;  // the pilot's robot status
  std::string ability_framework_status;
  std::string current_execution_id;  // left out when empty
  // Left out when not positive.
  double base_footprint_radius_m = 0;
  double navigation_resolution_m = 0;
  double manipulation_work_distance_m = 0;
};

struct RobotTaskSkillView {
  std::string name;
  std::string version;
  std::string description;
  // Each left out when empty.
  std::string when_to_use;
  std::string input_model;
  std::string result_model;
  std::vector<core::Json> required_actions;  // objects
  std::vector<core::Json> stop_actions;      // objects
  std::string documentation;                 // filled only for the current skill of an execution
};

struct RobotTaskPlanningView {
  RobotTaskRobotView robot;
  std::vector<RobotTaskSkillView> skills;  // by name, then version
};

core::Json ToJson(const RobotTaskRobotView& robot);
core::Json ToJson(const RobotTaskSkillView& skill);
core::Json ToJson(const RobotTaskPlanningView& view);

// The approved scope of a workflow and the robot requirements of a task,
// read leniently: anything missing or unreadable counts as no entries.
struct RobotApprovedScope {
  std::vector<std::string> robot_ids;
  std::vector<std::string> robot_models;
  std::vector<std::string> allowed_skills;
};
RobotApprovedScope DecodeRobotApprovedScope(const core::Json& approved_scope);

// True for an empty allowed list, or when an entry, trimmed, equals actual.
bool MatchesOptional(const std::vector<std::string>& allowed, const std::string& actual);

// The three dimensions of a pilot's configuration ("sdk" → "options"); a
// missing, non-numeric or non-positive value is 0.
struct RobotDimensions {
  double base_footprint_radius_m = 0;
  double navigation_resolution_m = 0;
  double manipulation_work_distance_m = 0;
};
RobotDimensions RobotDimensionsOf(const store::RobotPilot& pilot);

class RobotCatalog {
 public:
  // pilots and packages must outlive the catalog.
  RobotCatalog(store::RobotPilots& pilots, store::RobotSkillPackages& packages)
      : pilots_(pilots), packages_(packages) {}

  // The catalog of the task's assigned robot:
  //   "Robot Task 尚未分配 Robot: <ErrTaskWaitingResource>"
  //   "Robot <id> 的 Skill <name>@<version> 缺少 Server 发布记录: <cause>"
  //   "Robot <id> 没有已启用的 Robot Skill: <ErrTaskWaitingResource>"
  // and the store's and the package reader's errors unchanged.
  core::Result<RobotTaskPlanningView> Build(const store::Workflow& workflow, const store::Task& task) const;

  // The body of the published package's SKILL.md.
  core::Result<std::string> SkillDocumentation(const std::string& name, const std::string& version) const;

 private:
  store::RobotPilots& pilots_;
  store::RobotSkillPackages& packages_;
};

}  // namespace talveron::agent::tasks
