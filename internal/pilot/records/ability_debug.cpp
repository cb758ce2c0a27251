/*
 * Turns AbilityDebugExecution into JSON and back; both directions go through one field table, so
 * they cannot disagree on keys.
 */
#include "internal/pilot/records/ability_debug.h"

namespace talveron::pilot::records {

core::Json ToJson(const AbilityDebugExecution& rec) { return kAbilityDebugExecutionFields.ToJson(rec); }
core::Status FromJson(const core::Json& value, AbilityDebugExecution& out) {
  return kAbilityDebugExecutionFields.FromJson(value, out);
}

}  // namespace talveron::pilot::records
