// A project's active scene instance, looked up by its id for an operation
// on it: the record of the project's runtime state file and the binding of
// the runtime that runs the instance. Shared by the scene service and the
// viewer relay.
#pragma once

#include <string>

#include "internal/simulation/binding.h"
#include "internal/simulation/file_store.h"
#include "pkg/core/error.h"

namespace talveron::simulation {

class ProjectRuntimeLifecycle;
class RuntimeRegistry;

struct ActiveInstance {
  ProjectRuntimeState state;
  RuntimeBinding binding;
};

// Reads the project's state (as it is, without the state lock): ErrNotFound
// unless instance_id is its recorded instance. A state without an
// installation takes the one lifecycle names for its profile; the binding
// is the registry's of that installation. Every other error is returned as
// it is.
core::Result<ActiveInstance> FindActiveInstance(RuntimeStateStore& states, ProjectRuntimeLifecycle& lifecycle,
                                                const RuntimeRegistry& registry, const std::string& project_id,
                                                const std::string& instance_id);

}  // namespace talveron::simulation
