/*
 * Defines the runtime's own error values once, so all users of the header's extern declarations
 * share the same objects; the errors borrowed from actions need no definition here.
 */
#include "internal/pilot/runtime/errors.h"

namespace talveron::pilot::runtime {

const core::Error ErrArtifactServiceUnavailable = core::Error::New("artifact service is unavailable");
const core::Error ErrAgentGatewayMissing = core::Error::New("agent gateway is unavailable");
const core::Error ErrArtifactWorkspaceUnavailable = core::Error::New("artifact workspace is unavailable");
const core::Error ErrAgentReplyMismatch =
    core::Error::New("agent reply does not match execution, stage or decision revision");

}  // namespace talveron::pilot::runtime
