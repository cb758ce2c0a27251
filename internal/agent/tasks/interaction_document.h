// An answered interaction as a task-side prompt embeds it: every field of
// the record under its field name ("ID", "ProjectID", … "HandlingError"),
// times in RFC 3339 with nanoseconds and absent times as null.
#pragma once

#include "internal/store/interactions.h"
#include "pkg/core/json_fwd.h"

namespace talveron::agent::tasks {

core::Json InteractionAnswerDocument(const store::Interaction& interaction);

}  // namespace talveron::agent::tasks
