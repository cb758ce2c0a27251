/*
 * Passes JSON conversion of the task and execution records to their field tables, so a field added
 * to a table in the header needs no change here.
 */
#include "internal/pilot/ability/ability_client.h"

namespace talveron::pilot::ability {

core::Json ToJson(const AbilityTask& rec) { return kAbilityTaskFields.ToJson(rec); }
core::Status FromJson(const core::Json& value, AbilityTask& out) { return kAbilityTaskFields.FromJson(value, out); }

core::Json ToJson(const AbilityExecution& rec) { return kAbilityExecutionFields.ToJson(rec); }
core::Status FromJson(const core::Json& value, AbilityExecution& out) {
  return kAbilityExecutionFields.FromJson(value, out);
}

}  // namespace talveron::pilot::ability
