/*
 * Defines the two shared error values and the active-state test, and converts instance records to
 * and from JSON through one field table.
 */
#include "internal/robotruntime/records/types.h"

#include "pkg/core/json.h"

namespace talveron::robotruntime {

const core::Error ErrInstanceNotFound = core::Error::New("Robot Runtime Instance 不存在");
const core::Error ErrPortUnavailable = core::Error::New("AbilityFramework 端口不可用");

// Matching is exact, so an unknown or differently cased text counts as inactive.
bool State::Active() const {
  return value_ == "starting" || value_ == "ready" || value_ == "degraded" || value_ == "stopping" ||
         value_ == "interrupted";
}

core::Json ToJson(const RuntimeInstance& inst) { return kRuntimeInstanceFields.ToJson(inst); }

core::Status FromJson(const core::Json& value, RuntimeInstance& out) {
  return kRuntimeInstanceFields.FromJson(value, out);
}

}  // namespace talveron::robotruntime
