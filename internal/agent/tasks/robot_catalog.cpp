/*
 * Assembles what a planner may know about the robot assigned to a task: its identity, its
 * dimensions and the skills it can use. Build reads the pilot and its reported skills, filters
 * them by the workflow's approved scope, and fills in each remaining skill from its published
 * package. The ToJson overloads write the resulting view and leave out optional values that are
 * empty or not positive. Skill documentation is fetched separately through SkillDocumentation, so
 * Build does not fill it in.
 */
#include "internal/agent/tasks/robot_catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "internal/agent/tasks/lenient_json.h"
#include "internal/robot/skill_detail.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/robot_skill_packages.h"
#include "internal/workflow/errors.h"
#include "pkg/core/casefold.h"
#include "pkg/core/text.h"

namespace talveron::agent::tasks {
namespace {

// Zero stands for an unknown dimension, so the key is left out instead of telling the reader that
// the robot measures 0 m.
void SetPositiveDimension(core::Json& object, const char* key, double value) {
  if (value > 0) object[key] = value;
}

// Tolerates malformed lists: a value that is not an array gives no actions, and entries that are
// not objects are skipped. For example, ["a", {"x": 1}] yields one action.
std::vector<core::Json> CatalogActionObjects(const core::Json& list) {
  std::vector<core::Json> out;
  const core::Json value = LenientValue(list);
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (item.is_object()) out.push_back(item);
  }
  return out;
}

// Missing, non-numeric, zero and negative values all become 0, which SetPositiveDimension later
// omits.
double PositiveDimension(const core::Json& options, const char* key) {
  auto it = options.find(key);
  if (it == options.end() || !it->is_number()) return 0;
  const double value = it->get<double>();
  return value > 0 ? value : 0;
}

// A string value of the "runtime" object of the SKILL.md front matter.
std::string SkillRuntimeText(const robot::SkillPackageDetail& detail, const char* key) {
  // Any missing or wrongly typed level gives an empty string instead of an error, and ToJson then
  // leaves the field out of the skill.
  if (!detail.extensions || !detail.extensions->is_object()) return "";
  auto runtime = detail.extensions->find("runtime");
  if (runtime == detail.extensions->end() || !runtime->is_object()) return "";
  auto it = runtime->find(key);
  return it != runtime->end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

core::Json ToJson(const RobotTaskRobotView& robot) {
  core::Json out = core::Json::object();
  out["id"] = robot.id;
  out["pilot_instance_id"] = robot.pilot_instance_id;
  out["model"] = robot.model;
  out["backend"] = robot.backend;
  out["status"] = robot.status;
  out["ability_framework_status"] = robot.ability_framework_status;
  if (!robot.current_execution_id.empty()) out["current_execution_id"] = robot.current_execution_id;
  SetPositiveDimension(out, "base_footprint_radius_m", robot.base_footprint_radius_m);
  SetPositiveDimension(out, "navigation_resolution_m", robot.navigation_resolution_m);
  SetPositiveDimension(out, "manipulation_work_distance_m", robot.manipulation_work_distance_m);
  return out;
}

core::Json ToJson(const RobotTaskSkillView& skill) {
  core::Json out = core::Json::object();
  out["name"] = skill.name;
  out["version"] = skill.version;
  out["description"] = skill.description;
  if (!skill.when_to_use.empty()) out["when_to_use"] = skill.when_to_use;
  if (!skill.input_model.empty()) out["input_model"] = skill.input_model;
  if (!skill.result_model.empty()) out["result_model"] = skill.result_model;
  if (!skill.required_actions.empty()) out["required_actions"] = skill.required_actions;
  if (!skill.stop_actions.empty()) out["stop_actions"] = skill.stop_actions;
  if (!skill.documentation.empty()) out["documentation"] = skill.documentation;
  return out;
}

core::Json ToJson(const RobotTaskPlanningView& view) {
  // Created as an array up front, so a view without skills is written as [] and not as null.
  core::Json skills = core::Json::array();
  for (const auto& skill : view.skills) skills.push_back(ToJson(skill));
  core::Json out = core::Json::object();
  out["robot"] = ToJson(view.robot);
  out["skills"] = std::move(skills);
  return out;
}

RobotApprovedScope DecodeRobotApprovedScope(const core::Json& approved_scope) {
  // The lists are taken by position, so the key order here must stay in step with the indexes
  // below and with the member order of RobotApprovedScope.
  auto lists = ReadStringListObject(approved_scope, {"robot_ids", "robot_models", "allowed_skills"});
  return RobotApprovedScope{std::move(lists[0]), std::move(lists[1]), std::move(lists[2])};
}

bool MatchesOptional(const std::vector<std::string>& allowed, const std::string& actual) {
  // An empty list means no restriction, not that nothing is allowed. Otherwise entries are trimmed
  // and compared with letter case: " grasp " matches "grasp", but "Grasp" does not.
  if (allowed.empty()) return true;
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const std::string& entry) { return core::TrimSpace(entry) == actual; });
}

RobotDimensions RobotDimensionsOf(const store::RobotPilot& pilot) {
  // Dimensions are read from sdk.options of the configuration. If any level on that path is not an
  // object, all three stay at their defaults.
  const core::Json configuration = LenientValue(pilot.configuration);
  if (!configuration.is_object()) return {};
  auto sdk = configuration.find("sdk");
  if (sdk == configuration.end() || !sdk->is_object()) return {};
  auto options = sdk->find("options");
  if (options == sdk->end() || !options->is_object()) return {};
  return RobotDimensions{PositiveDimension(*options, "base_footprint_radius_m"),
                         PositiveDimension(*options, "navigation_resolution_m"),
                         PositiveDimension(*options, "manipulation_work_distance_m")};
}

core::Result<RobotTaskPlanningView> RobotCatalog::Build(const store::Workflow& workflow,
                                                        const store::Task& task) const {
  // A blank id counts as unassigned. The error wraps ErrTaskWaitingResource, which marks the task
  // as waiting for a resource, unlike the store errors that are passed on below.
  const std::string robot_id = core::Trimmed(task.assigned_robot_id);
  if (robot_id.empty()) {
    return std::unexpected(core::Error::Wrap("Robot Task 尚未分配 Robot", workflow::ErrTaskWaitingResource));
  }
  auto pilot = pilots_.GetActiveRobotPilot(robot_id);
  if (!pilot) return std::unexpected(pilot.error());
  auto reported = pilots_.ListRobotPilotSkills(pilot->pilot_instance_id);
  if (!reported) return std::unexpected(reported.error());
  const RobotApprovedScope scope = DecodeRobotApprovedScope(workflow.approved_scope);

  RobotTaskPlanningView view;
  const RobotDimensions dims = RobotDimensionsOf(*pilot);
  // Filled by position, so a member added to or moved within RobotTaskRobotView has to be matched
  // here.
  view.robot = RobotTaskRobotView{pilot->robot_id,
                                  pilot->pilot_instance_id,
                                  pilot->robot_model,
                                  pilot->backend,
                                  pilot->robot_status,
                                  pilot->ability_framework_status,
                                  pilot->current_execution_id,
                                  dims.base_footprint_radius_m,
                                  dims.navigation_resolution_m,
                                  dims.manipulation_work_distance_m};

  for (const auto& skill : *reported) {
    // Filtering comes before the package lookup, so a skill that is disabled, not installed or
    // outside the scope cannot fail the build by lacking a published record. The status is
    // compared without regard to letter case, so "Installed" passes.
    if (!MatchesOptional(scope.allowed_skills, skill.name) || !skill.enabled ||
        !core::EqualFold(skill.status, "installed")) {
      continue;
    }
    auto package = packages_.GetRobotSkillPackage(skill.name, skill.version);
    if (!package) {
      // One usable skill without a published record fails the whole catalog rather than being left
      // out of it.
      return std::unexpected(core::Error::Wrap(
          fmt::format("Robot {} 的 Skill {}@{} 缺少 Server 发布记录", robot_id, skill.name, skill.version),
          package.error()));
    }
    auto detail = robot::LoadSkillPackageDetail(*package);
    if (!detail) return std::unexpected(detail.error());
    RobotTaskSkillView entry;
    // Name, version and description come from the published package and not from the robot's own
    // report, which served to select the skill.
    entry.name = package->name;
    entry.version = package->version;
    entry.description = package->description;
    entry.when_to_use = detail->when_to_use;
    entry.input_model = SkillRuntimeText(*detail, "input_model");
    entry.result_model = SkillRuntimeText(*detail, "result_model");
    entry.required_actions = CatalogActionObjects(package->required_actions);
    entry.stop_actions = CatalogActionObjects(package->stop_actions);
    view.skills.push_back(std::move(entry));
  }
  // Gives the same order whatever order the robot reported the skills in. Versions compare as text
  // and not as numbers, so "1.10.0" sorts before "1.9.0".
  std::sort(view.skills.begin(), view.skills.end(), [](const RobotTaskSkillView& a, const RobotTaskSkillView& b) {
    return std::tie(a.name, a.version) < std::tie(b.name, b.version);
  });
  // Tested after filtering, so it covers a robot that reports no skills as well as one whose
  // skills were all filtered out. Both are treated as waiting for a resource, like a task without
  // a robot.
  if (view.skills.empty()) {
    return std::unexpected(core::Error::Wrap(fmt::format("Robot {} 没有已启用的 Robot Skill", robot_id),
                                             workflow::ErrTaskWaitingResource));
  }
  return view;
}

// Looks the package up by exact name and version without consulting the scope or the robot, so the
// caller chooses which skills to ask for. Lookup and loading errors are returned unwrapped.
core::Result<std::string> RobotCatalog::SkillDocumentation(const std::string& name, const std::string& version) const {
  auto package = packages_.GetRobotSkillPackage(name, version);
  if (!package) return std::unexpected(package.error());
  auto detail = robot::LoadSkillPackageDetail(*package);
  if (!detail) return std::unexpected(detail.error());
  return std::move(detail->body);
}

}  // namespace talveron::agent::tasks
