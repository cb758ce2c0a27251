/*
 * Defines one shared value for each refusal, so callers that get an error back can tell which it
 * is by comparing with core::Is.
 */
#include "internal/pilot/artifacts/errors.h"

namespace talveron::pilot::artifacts {

const core::Error ErrArtifactNotAuthorized = core::Error::New("Artifact 未授权给当前 Execution");
const core::Error ErrArtifactPathOutsideWorkspace = core::Error::New("发布文件不在当前 Execution workspace");
const core::Error ErrTransferURLForeign = core::Error::New("Transfer URL 不属于当前 Server");
const core::Error ErrLocalArtifactNotFound = core::Error::New("file does not exist");

}  // namespace talveron::pilot::artifacts
