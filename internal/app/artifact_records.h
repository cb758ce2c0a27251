// The artifact records the use cases hand to the transports, named here so
// that the HTTP routes need no store name.
#pragma once

#include "internal/store/artifacts.h"

namespace talveron::app {

using Artifact = store::Artifact;
using ArtifactFile = store::ArtifactFile;
using OpenedArtifact = store::OpenedArtifact;
using ArtifactWithContent = store::ArtifactWithContent;
using ByteSource = store::ByteSource;

}  // namespace talveron::app
