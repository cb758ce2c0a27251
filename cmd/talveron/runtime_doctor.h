// talveron runtime doctor and test-start: whether installed runtimes are in
// order (manifest, runner, content folders, pack), and on request whether
// the runtime really starts.
#pragma once

#include "cmd/talveron/commands.h"
#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"

namespace talveron::simulation {
struct RuntimeInstallation;
}  // namespace talveron::simulation

namespace talveron::cli {

// The limits of the checks of one installation.
inline constexpr core::Duration kDoctorContentLimit = std::chrono::seconds(30);
inline constexpr core::Duration kDoctorSmokeLimit = std::chrono::seconds(120);

// runtime doctor: the arguments after "doctor" in, the exit status out.
// smoke is set for runtime test-start, which is doctor with --smoke.
int RunRuntimeDoctor(Args args, bool smoke = false);

// Checks one installation, stopping at the first failure: enabled, no
// diagnostic from loading its manifest, with release neither development
// nor a pack version holding "-dev.", an existing runner executable that is
// no folder, every content folder a folder; for a pack installation the
// installed pack loads and its content requirements hold; with smoke the
// runtime passes its smoke test (the pack's request, or the development
// request of its profile). No error means it passed.
core::Status DiagnoseRuntimeInstallation(bool smoke, bool release, const simulation::RuntimeInstallation& installation);

}  // namespace talveron::cli
