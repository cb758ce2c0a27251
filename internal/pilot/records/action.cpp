/*
 * Converts ActionRef, AbilityFeedback and ActionExecution to and from JSON through their field
 * tables, so key names, key order and omit rules are changed in the header alone.
 */
#include "internal/pilot/records/action.h"

#include <fmt/format.h>

namespace talveron::pilot::records {

// Nothing is checked here: an empty type with version 0 gives "@0".
std::string ActionRef::Key() const { return fmt::format("{}@{}", type, schema_version); }

core::Json ToJson(const ActionRef& rec) { return kActionRefFields.ToJson(rec); }
core::Status FromJson(const core::Json& value, ActionRef& out) { return kActionRefFields.FromJson(value, out); }

core::Json ToJson(const AbilityFeedback& rec) { return kAbilityFeedbackFields.ToJson(rec); }
core::Status FromJson(const core::Json& value, AbilityFeedback& out) {
  return kAbilityFeedbackFields.FromJson(value, out);
}

core::Json ToJson(const ActionExecution& rec) { return kActionExecutionFields.ToJson(rec); }
core::Status FromJson(const core::Json& value, ActionExecution& out) {
  return kActionExecutionFields.FromJson(value, out);
}

}  // namespace talveron::pilot::records
