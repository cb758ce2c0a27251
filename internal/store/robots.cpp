/*
 * Turns each robot record into JSON and back by handing it to the field table declared beside its
 * struct. The tables alone decide key names, order, omissions and type checks, so a change to a
 * record's form belongs there and both directions follow it. The overloads share the names ToJson
 * and FromJson, which lets code templated on the record type pick the right one by argument.
 * Readers fill the caller's record and pass on the table's status.
 */
#include "internal/store/robots.h"

namespace talveron::store {

// ---- JSON forms ----

core::Json ToJson(const RobotSkillPackage& p) { return kRobotSkillPackageFields.ToJson(p); }
core::Json ToJson(const RobotPilot& p) { return kRobotPilotFields.ToJson(p); }
core::Json ToJson(const RobotPilotSkill& s) { return kRobotPilotSkillFields.ToJson(s); }
core::Json ToJson(const RobotArtifactMapping& m) { return kRobotArtifactMappingFields.ToJson(m); }
core::Json ToJson(const RobotExecution& e) { return kRobotExecutionFields.ToJson(e); }
core::Json ToJson(const RobotExecutionEvent& e) { return kRobotExecutionEventFields.ToJson(e); }

core::Status FromJson(const core::Json& value, RobotSkillPackage& out) {
  return kRobotSkillPackageFields.FromJson(value, out);
}
core::Status FromJson(const core::Json& value, RobotPilot& out) { return kRobotPilotFields.FromJson(value, out); }
core::Status FromJson(const core::Json& value, RobotPilotSkill& out) {
  return kRobotPilotSkillFields.FromJson(value, out);
}
core::Status FromJson(const core::Json& value, RobotArtifactMapping& out) {
  return kRobotArtifactMappingFields.FromJson(value, out);
}
core::Status FromJson(const core::Json& value, RobotExecution& out) {
  return kRobotExecutionFields.FromJson(value, out);
}
core::Status FromJson(const core::Json& value, RobotExecutionEvent& out) {
  return kRobotExecutionEventFields.FromJson(value, out);
}

}  // namespace talveron::store
