// One skill execution of the pilot, as the skill runtime and the local store
// keep it: a JSON object whose keys are the record's field names ("ID",
// "ProjectID", ...), in this order.
//
// Copies are deep. FeedbackCursors is always an object: a record without
// cursors is written with {} and never with null.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/json.h"  // records hold JSON values
#include "pkg/core/timeutil.h"

namespace talveron::pilot::records {

// Per action key, the highest ability feedback sequence already reported.
using FeedbackCursors = std::map<std::string, int64_t>;

struct SkillExecution {
  std::string id;  // the server's id, or "skill-" + UUID
  std::string project_id;
  std::string task_id;
  std::string subtask_id;
  std::string robot_id;
  std::string skill_name;
  std::string skill_version;
  std::string status;     // kSkill* of status.h
  core::Json input;       // object or null: the start input
  core::Json checkpoint;  // object or null: the state the skill saved last
  FeedbackCursors feedback_cursors;
  core::Json result;        // object or null: the result once "completed"
  core::Json error;         // object or null: {"code", "message"} or the worker's error
  core::Json stop_outcome;  // object or null: holds at least "safe" when present
  core::Time created_at;
  core::Time updated_at;
};

// The JSON form of the cursors (an object of whole numbers) and back; null
// reads as no cursors.
core::Json FeedbackCursorsJson(const FeedbackCursors& cursors);
core::Status ReadFeedbackCursors(const core::Json& value, FeedbackCursors& out);

inline constexpr auto kSkillExecutionFields = core::Fields<SkillExecution>(
    "SkillExecution", core::Field("ID", &SkillExecution::id), core::Field("ProjectID", &SkillExecution::project_id),
    core::Field("TaskID", &SkillExecution::task_id), core::Field("SubtaskID", &SkillExecution::subtask_id),
    core::Field("RobotID", &SkillExecution::robot_id), core::Field("SkillName", &SkillExecution::skill_name),
    core::Field("SkillVersion", &SkillExecution::skill_version), core::Field("Status", &SkillExecution::status),
    core::Field("Input", &SkillExecution::input).Object(),
    core::Field("Checkpoint", &SkillExecution::checkpoint).Object(),
    core::Field("FeedbackCursors", &SkillExecution::feedback_cursors)
        .JsonHooks(&FeedbackCursorsJson, &ReadFeedbackCursors),
    core::Field("Result", &SkillExecution::result).Object(), core::Field("Error", &SkillExecution::error).Object(),
    core::Field("StopOutcome", &SkillExecution::stop_outcome).Object(),
    core::Field("CreatedAt", &SkillExecution::created_at), core::Field("UpdatedAt", &SkillExecution::updated_at));
core::Json ToJson(const SkillExecution& rec);
core::Status FromJson(const core::Json& value, SkillExecution& out);

}  // namespace talveron::pilot::records
