/*
 * Turns a local artifact record into JSON through the field table in its header.
 */
#include "internal/pilot/artifacts/local_artifact.h"

#include "pkg/core/json.h"

namespace talveron::pilot::artifacts {

core::Json ToJson(const LocalArtifact& artifact) { return kLocalArtifactFields.ToJson(artifact); }

}  // namespace talveron::pilot::artifacts
