// talveron runtime upgrade: a newer runtime pack installed over an existing
// pack installation, keeping its id, profile, content folders, endpoint and
// accepted licences. The old installation stays as it was when the new one
// cannot be installed.
#pragma once

#include "cmd/talveron/commands.h"

namespace talveron::simulation {
struct RuntimeInstallation;
}  // namespace talveron::simulation

namespace talveron::cli {

struct RuntimeInstallOptions;

// runtime upgrade: the arguments after "upgrade" (the flags of runtime
// install) in, the exit status out.
int RunRuntimeUpgrade(Args args);

// Fills the options the user left blank from the installation: asset_root
// from content mujoco_assets, model_root from franka_model (r1pro_model
// when that is empty or absent), libero_root from libero_source,
// libero_pro_root from libero_pro_source, endpoint from its endpoint (a
// missing content gives an empty value); accepted_licenses is taken over
// only when no --accept-license was given.
void ApplyExistingRuntimeContent(RuntimeInstallOptions& options, const simulation::RuntimeInstallation& installation);

}  // namespace talveron::cli
