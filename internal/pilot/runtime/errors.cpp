#include "internal/pilot/runtime/errors.h"

namespace talveron::pilot::runtime {

const core::Error ErrArtifactServiceUnavailable = core::Error::New("artifact service is unavailable");
const core::Error ErrAgentGatewayMissing = core::Error::New("Agent Gateway 未装配");

}  // namespace talveron::pilot::runtime
