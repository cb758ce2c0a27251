// The files of an instance directory that the launcher writes: every file
// is replaced whole (readers in other processes see the old or the new file,
// never a part), the state and pid files with mode 0640.
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/robotinstance/state.h"

namespace talveron::robotlauncher {

// The pid files of the run folder.
std::string SupervisorPIDPath(std::string_view instance_directory);        // run/supervisor.pid
std::string AbilityFrameworkPIDPath(std::string_view instance_directory);  // run/ability-framework.pid
std::string PilotPIDPath(std::string_view instance_directory);             // run/pilot.pid

// Replaces the file at path with data: creates its folder (0750, parents
// included), writes a temporary file "." + name + "." + a random part beside
// it with mode, flushes it to disk and renames it over path. On failure the
// target is unchanged and no temporary file is left.
core::Status AtomicWrite(const std::string& path, std::string_view data, unsigned mode);

// Writes the decimal pid and a line break to path, mode 0640.
core::Status WritePID(const std::string& path, int pid);

// Raises state.revision by one, stamps state.updated_at with clock's time
// and writes run/state.json (mode 0640). The caller's record keeps the new
// revision and time, whether or not the write succeeds.
core::Status WriteState(std::string_view instance_directory, robotinstance::State& state, const core::Clock& clock);

}  // namespace talveron::robotlauncher
