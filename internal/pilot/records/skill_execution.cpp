/*
 * Converts SkillExecution through its field table, which calls the two cursor functions here for
 * the map of feedback cursors.
 */
#include "internal/pilot/records/skill_execution.h"

#include "pkg/core/jsondecode.h"

namespace talveron::pilot::records {

core::Json FeedbackCursorsJson(const FeedbackCursors& cursors) {
  // Starting from an object makes an empty map come out as {}.
  core::Json out = core::Json::object();
  for (const auto& [key, sequence] : cursors) out[key] = sequence;
  return out;
}

core::Status ReadFeedbackCursors(const core::Json& value, FeedbackCursors& out) {
  FeedbackCursors cursors;
  core::JsonFields f(value, "SkillExecution.FeedbackCursors");
  // Other types skip the loop and are left to Done() to report.
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) f.Int(key, cursors[key]);
  }
  if (auto done = f.Done(); !done) return done;
  // Replaces out only when every entry was read, so an error never leaves half the cursors.
  out = std::move(cursors);
  return core::Ok();
}

core::Json ToJson(const SkillExecution& rec) { return kSkillExecutionFields.ToJson(rec); }
core::Status FromJson(const core::Json& value, SkillExecution& out) {
  return kSkillExecutionFields.FromJson(value, out);
}

}  // namespace talveron::pilot::records
