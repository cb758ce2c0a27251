#include "internal/agent/tasks/robot_catalog.h"

#include "internal/store/errors.h"

namespace talveron::agent::tasks {

core::Json ToJson(const RobotTaskRobotView&) { return core::Json::object(); }
core::Json ToJson(const RobotTaskSkillView&) { return core::Json::object(); }
core::Json ToJson(const RobotTaskPlanningView&) { return core::Json::object(); }

RobotApprovedScope DecodeRobotApprovedScope(const core::Json&) { return {}; }

bool MatchesOptional(const std::vector<std::string>& allowed, const std::string&) { return allowed.empty(); }

RobotDimensions RobotDimensionsOf(const store::RobotPilot&) { return {}; }

core::Result<RobotTaskPlanningView> RobotCatalog::Build(const store::Workflow&, const store::Task&) const {
  return std::unexpected(store::ErrInvalidState);
}

core::Result<std::string> RobotCatalog::SkillDocumentation(const std::string&, const std::string&) const {
  return std::unexpected(store::ErrInvalidState);
}

}  // namespace talveron::agent::tasks
