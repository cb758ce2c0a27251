// The caller's identity in the request context, put there by the
// authentication middleware.
#pragma once

#include <string>

#include "pkg/core/context.h"

namespace talveron::server::auth {

core::Context ContextWithUserID(const core::Context& ctx, std::string user_id);
// The authenticated user's id, or "" when none.
std::string UserIDFromContext(const core::Context& ctx);
core::Context ContextWithPilotID(const core::Context& ctx, std::string pilot_instance_id);
// The pilot instance id on the pilot transfer routes, or "".
std::string PilotIDFromContext(const core::Context& ctx);

}  // namespace talveron::server::auth
