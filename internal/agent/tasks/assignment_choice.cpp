/*
 * Picks who carries out a task: a worker agent from the roster, or a robot when the role asks for
 * one. The robot path narrows the listed pilots by availability, reservation, approved scope, task
 * requirements and offered capabilities, in that order, so the skill lookup runs only for pilots
 * that passed the rest. Of the robots that fit, the one already assigned to the task wins,
 * otherwise the first listed. When nobody fits, both paths return ErrTaskWaitingResource, which
 * callers can tell from a store error.
 */
#include "internal/agent/tasks/assignment_choice.h"

#include <optional>
#include <set>
#include <string>

#include "internal/agent/tasks/lenient_json.h"
#include "internal/agent/tasks/robot_catalog.h"
#include "internal/store/assignment.h"
#include "internal/store/robot_pilots.h"
#include "internal/workflow/errors.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::agent::tasks {
namespace {

constexpr std::string_view kRobotTaskRole = "robot";
// Forms the agent id of a robot: robot id "r1" gives "robot:r1".
constexpr std::string_view kRobotAgentPrefix = "robot:";

struct RobotRequirements {
  std::vector<std::string> robot_ids;
  std::vector<std::string> robot_models;
  std::vector<std::string> backends;
};

// The lists are taken by index, so the key names here and the fields of RobotRequirements must
// keep the same order.
RobotRequirements DecodeRobotRequirements(const core::Json& requirements) {
  auto lists = ReadStringListObject(requirements, {"robot_ids", "robot_models", "backends"});
  return RobotRequirements{std::move(lists[0]), std::move(lists[1]), std::move(lists[2])};
}

std::vector<std::string> DecodeCapabilities(const core::Json& field) {
  std::vector<std::string> out;
  // Cleared on failure so that a partly read list is not returned.
  if (!ReadStringList(LenientValue(field), out)) out.clear();
  return out;
}

// All four conditions must hold; an online, idle robot that still has a current execution is not
// available.
bool PilotAvailable(const store::RobotPilot& pilot) {
  return pilot.status == "online" && pilot.robot_status == "idle" && pilot.current_execution_id.empty() &&
         pilot.ability_framework_status == "ready";
}

// Names are trimmed, and blanks and values that are not strings are skipped: " pick " is stored as
// "pick".
void AddCapability(std::set<std::string>& set, const core::Json& value) {
  if (!value.is_string()) return;
  std::string name = core::Trimmed(value.get<std::string>());
  if (!name.empty()) set.insert(std::move(name));
}

void AddCapabilities(std::set<std::string>& set, const core::Json& actions) {
  if (!actions.is_array()) return;
  for (const auto& action : actions) AddCapability(set, action);
}

// What the robot offers: the roles and actions of its healthy abilities and
// its installed, enabled skills within the approved scope. None when its
// skill list cannot be read.
std::optional<std::set<std::string>> OfferedCapabilities(store::RobotPilots& pilots, const store::RobotPilot& pilot,
                                                         const RobotApprovedScope& scope) {
  std::set<std::string> set;
  const core::Json abilities = LenientValue(pilot.abilities);
  if (abilities.is_array()) {
    for (const auto& ability : abilities) {
      if (!ability.is_object()) continue;
      auto healthy = ability.find("healthy");
      // Health must be stated as the boolean true; a missing flag or the string "true" leaves the
      // ability out.
      if (healthy == ability.end() || !healthy->is_boolean() || !healthy->get<bool>()) continue;
      if (auto role = ability.find("role"); role != ability.end()) AddCapability(set, *role);
      if (auto actions = ability.find("actions"); actions != ability.end()) AddCapabilities(set, *actions);
    }
  }
  auto skills = pilots.ListRobotPilotSkills(pilot.pilot_instance_id);
  // None differs from an empty set: an empty set can still serve a task that requires nothing,
  // while none makes the caller skip the pilot.
  if (!skills) return std::nullopt;
  for (const auto& skill : *skills) {
    // The approved scope narrows only the skills; roles and actions of abilities are added above
    // without it.
    if (MatchesOptional(scope.allowed_skills, skill.name) && skill.enabled && skill.status == "installed") {
      set.insert(skill.name);
    }
  }
  return set;
}

}  // namespace

core::Result<workflow::TaskAssignment> ChooseTaskAssignment(store::TaskAssignments& assignments,
                                                            store::RobotPilots& pilots,
                                                            const std::vector<runtime::AgentInfo>& roster,
                                                            const store::Workflow& workflow, const store::Task& task) {
  // Trimmed before both comparisons, so " robot " also takes the robot path.
  const std::string role = core::Trimmed(task.required_role);
  if (role == kRobotTaskRole) return ChooseRobotAssignment(assignments, pilots, workflow, task);
  for (const auto& agent : roster) {
    // The first match in roster order is taken. Any status except "stopped" qualifies, so a worker
    // need not be idle. The empty second field means no robot.
    if (agent.mode == "worker" && agent.role == role && agent.status != "stopped") {
      return workflow::TaskAssignment{agent.id, ""};
    }
  }
  return std::unexpected(workflow::ErrTaskWaitingResource);
}

core::Result<workflow::TaskAssignment> ChooseRobotAssignment(store::TaskAssignments& assignments,
                                                             store::RobotPilots& pilots,
                                                             const store::Workflow& workflow, const store::Task& task) {
  const std::vector<std::string> required = DecodeCapabilities(task.required_capabilities);
  const RobotRequirements requirements = DecodeRobotRequirements(task.resource_requirements);
  const RobotApprovedScope scope = DecodeRobotApprovedScope(workflow.approved_scope);

  auto listed = pilots.ListRobotPilots();
  if (!listed) return std::unexpected(listed.error());
  // The fallback, kept while the loop goes on looking for the robot already assigned.
  std::optional<workflow::TaskAssignment> first;
  for (const auto& pilot : *listed) {
    if (!PilotAvailable(pilot)) continue;
    // Asked only for available pilots. An error here ends the whole choice, whereas an unreadable
    // skill list below skips just that pilot.
    auto reserved = assignments.IsRobotTaskReserved(pilot.robot_id, task.id);
    if (!reserved) return std::unexpected(reserved.error());
    if (*reserved) continue;
    // The workflow's scope and the task's own requirements must both accept the robot; the backend
    // is checked against the requirements alone.
    if (!MatchesOptional(scope.robot_ids, pilot.robot_id) || !MatchesOptional(scope.robot_models, pilot.robot_model) ||
        !MatchesOptional(requirements.robot_ids, pilot.robot_id) ||
        !MatchesOptional(requirements.robot_models, pilot.robot_model) ||
        !MatchesOptional(requirements.backends, pilot.backend)) {
      continue;
    }
    auto offered = OfferedCapabilities(pilots, pilot, scope);
    if (!offered) continue;
    bool all = true;
    // With no required names this stays true, so any offered set will do.
    for (const auto& name : required) all = all && offered->contains(name);
    if (!all) continue;

    workflow::TaskAssignment candidate{std::string(kRobotAgentPrefix) + pilot.robot_id, pilot.robot_id};
    // Returned at once, ahead of an earlier match: if r1 and r2 both fit and the task is assigned
    // to r2, r1 is only remembered and r2 is chosen. The assigned robot gets here only after
    // passing the same checks as the others.
    if (pilot.robot_id == task.assigned_robot_id) return candidate;
    if (!first) first = std::move(candidate);
  }
  if (first) return *first;
  return std::unexpected(workflow::ErrTaskWaitingResource);
}

}  // namespace talveron::agent::tasks
