// The simulation's view of the built-in templates the program carries.
#pragma once

#include "pkg/config/file_tree.h"

namespace talveron::simulation {

using config::FileTree;
using config::MemoryFileTree;

// The built-in template set, of which the simulation reads the runtime
// manifests (folder "runtimes.d") and the scene catalog (folder "scenes.d").
inline const FileTree& BuiltinTemplates() { return config::Templates(); }

}  // namespace talveron::simulation
