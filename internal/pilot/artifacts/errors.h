// The refusals of the pilot's artifact store, compared with core::Is.
#pragma once

#include "pkg/core/error.h"

namespace talveron::pilot::artifacts {

// "Artifact 未授权给当前 Execution": the reference was not granted to the
// execution.
extern const core::Error ErrArtifactNotAuthorized;
// "发布文件不在当前 Execution workspace": the file lies outside its root (the
// workspace, or the ability exchange folder for an import), is not a
// regular file, or an import has no exchange folder or an absolute path.
extern const core::Error ErrArtifactPathOutsideWorkspace;
// "Transfer URL 不属于当前 Server": a transfer address of another origin than
// the server's; nothing is sent there, least of all the credential.
extern const core::Error ErrTransferURLForeign;
// "file does not exist": an upload of a local artifact this process does
// not know.
extern const core::Error ErrLocalArtifactNotFound;

}  // namespace talveron::pilot::artifacts
