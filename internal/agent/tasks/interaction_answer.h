// The answered question that a task-side run resumes with, as the JSON
// object its prompt embeds. The keys are the record's field names
// ("ID", "ProjectID", …, "HandlingError") in the record's order; times are
// RFC 3339 text with nanoseconds, and an unset time is null.
#pragma once

#include "pkg/core/json_fwd.h"

namespace talveron::store {
struct Interaction;
}

namespace talveron::agent::tasks {

core::Json InteractionAnswerJson(const store::Interaction& answer);

}  // namespace talveron::agent::tasks
