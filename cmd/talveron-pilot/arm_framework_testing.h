// The fake ability framework's script for the tests that run the built
// talveron-pilot on the skill of pilot::skills::ValidSkillFiles: the arm
// ability serves the skill's move_arm@1 (physical) and stop_arm@2.
#pragma once

namespace talveron::pilot_testing {

inline constexpr const char* kArmFrameworkScript = R"({
  "manifests": {"arm/1.0.0": {"schema": {"config": {"openAPIV3Schema": {"type": "object"}}}, "tasks": [
    {"taskType": 1, "taskName": "Pick", "abilityRole": "arm", "actionType": "move_arm", "schemaVersion": 1,
     "physical": true},
    {"taskType": 2, "taskName": "Halt", "abilityRole": "arm", "actionType": "stop_arm", "schemaVersion": 2,
     "physical": false},
    {"taskType": 90, "taskName": "GetExecution"},
    {"taskType": 91, "taskName": "StopExecution"}]}},
  "instances": [{"instance_id": "inst-1", "ability_name": "arm", "version": "1.0.0", "state": "running"}]
})";

}  // namespace talveron::pilot_testing
