// The project records the use cases hand to the transports, named here so
// that the HTTP routes need no store name.
#pragma once

#include "internal/store/project_simulation.h"
#include "internal/store/projects.h"

namespace talveron::app {

using Project = store::Project;
using ProjectBindings = store::ProjectBindings;
using ProjectSceneReference = store::ProjectSceneReference;

}  // namespace talveron::app
