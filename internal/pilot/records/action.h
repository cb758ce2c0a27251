// A robot action as skills name it, one feedback item of an ability, and
// the action runner's record of one action run.
//
// Copies of these records are deep: a copy never shares a value with the
// record it was made from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/json.h"  // records hold JSON values
#include "pkg/core/timeutil.h"

namespace talveron::pilot::records {

// One robot action: its type and the version of its schema. JSON keys
// "type" and "schema_version", wherever an action is named.
struct ActionRef {
  std::string type;
  int64_t schema_version = 0;

  // "<type>@<schema version>": two references name the same action exactly
  // when their keys are equal (types compare case-sensitively).
  std::string Key() const;
};
inline constexpr auto kActionRefFields = core::Fields<ActionRef>(
    "ActionRef", core::Field("type", &ActionRef::type), core::Field("schema_version", &ActionRef::schema_version));
core::Json ToJson(const ActionRef& rec);
core::Status FromJson(const core::Json& value, ActionRef& out);

// One feedback item of an action invocation, as the ability reports it.
struct AbilityFeedback {
  int64_t sequence = 0;
  std::string status;
  std::string phase;  // left out when empty
  double progress = 0;
  std::string message;
  std::string severity;                    // "error" and "critical" are never held back
  core::Json measurements;                 // object; left out when empty
  core::Json observations;                 // list of objects; left out when empty
  std::vector<std::string> evidence_refs;  // left out when empty
};
inline constexpr auto kAbilityFeedbackFields = core::Fields<AbilityFeedback>(
    "AbilityFeedback", core::Field("sequence", &AbilityFeedback::sequence),
    core::Field("status", &AbilityFeedback::status), core::Field("phase", &AbilityFeedback::phase).OmitEmpty(),
    core::Field("progress", &AbilityFeedback::progress), core::Field("message", &AbilityFeedback::message),
    core::Field("severity", &AbilityFeedback::severity),
    core::Field("measurements", &AbilityFeedback::measurements).Object().OmitEmpty(),
    core::Field("observations", &AbilityFeedback::observations).ObjectList().OmitEmpty(),
    core::Field("evidence_refs", &AbilityFeedback::evidence_refs).OmitEmpty());
core::Json ToJson(const AbilityFeedback& rec);
core::Status FromJson(const core::Json& value, AbilityFeedback& out);

// One action run of the action runner, as the action journal keeps it: a
// JSON object whose keys are the field names of the runner's record ("ID",
// "SkillExecutionID", ...), in this order.
struct ActionExecution {
  std::string id;                  // "action-" + UUID
  std::string skill_execution_id;  // from the request
  std::string key;                 // the skill's idempotency key
  std::string request_json;        // the normalised request
  std::string robot_id;
  ActionRef action;
  std::string ability_name;               // from the binding
  std::string task_name;                  // the ability task that performs the action
  std::string instance_id;                // the ability instance that runs it
  std::string invocation_id;              // "invocation-" + UUID
  std::string framework_task_id;          // empty until the task start succeeded
  bool physical = false;                  // needs the robot's foreground slot
  std::string status;                     // kAction* of status.h
  int64_t feedback_cursor = 0;            // highest feedback sequence received
  std::vector<AbilityFeedback> feedback;  // recorded items in arrival order
  core::Json observations;                // list of objects or null: the latest observations
  core::Json result;                      // object or null
  core::Json error;                       // object or null
  core::Time started_at;
  core::Time updated_at;
};
inline constexpr auto kActionExecutionFields = core::Fields<ActionExecution>(
    "ActionExecution", core::Field("ID", &ActionExecution::id),
    core::Field("SkillExecutionID", &ActionExecution::skill_execution_id), core::Field("Key", &ActionExecution::key),
    core::Field("RequestJSON", &ActionExecution::request_json), core::Field("RobotID", &ActionExecution::robot_id),
    core::Field("Action", &ActionExecution::action), core::Field("AbilityName", &ActionExecution::ability_name),
    core::Field("TaskName", &ActionExecution::task_name), core::Field("InstanceID", &ActionExecution::instance_id),
    core::Field("InvocationID", &ActionExecution::invocation_id),
    core::Field("FrameworkTaskID", &ActionExecution::framework_task_id),
    core::Field("Physical", &ActionExecution::physical), core::Field("Status", &ActionExecution::status),
    core::Field("FeedbackCursor", &ActionExecution::feedback_cursor),
    core::Field("Feedback", &ActionExecution::feedback),
    core::Field("Observations", &ActionExecution::observations).ObjectList(),
    core::Field("Result", &ActionExecution::result).Object(), core::Field("Error", &ActionExecution::error).Object(),
    core::Field("StartedAt", &ActionExecution::started_at), core::Field("UpdatedAt", &ActionExecution::updated_at));
core::Json ToJson(const ActionExecution& rec);
core::Status FromJson(const core::Json& value, ActionExecution& out);

}  // namespace talveron::pilot::records
