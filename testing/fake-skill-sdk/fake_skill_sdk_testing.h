// The fake robot skill SDK (talveron_robot_skill_sdk/worker.py beside this
// file) for C++ tests and benchmarks: where it is, its script and its log.
// The script and log forms are described at the top of worker.py.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::fake_skill_sdk {

// The Python interpreter that runs the fake worker.
std::string Python();
// The folder holding the package talveron_robot_skill_sdk (for PYTHONPATH).
std::string SourceDirectory();
// The built wheel of the package.
std::string WheelPath();

// Writes the worker script (JSON text) into the skill folder.
core::Status WriteScript(const std::filesystem::path& skill_dir, std::string_view script_json);

// The entries of the worker log in the skill folder, oldest first; empty
// when there is none. A line that is not JSON is skipped.
std::vector<core::Json> ReadLog(const std::filesystem::path& skill_dir);
// The log entries of one kind ("start", "received", ...).
std::vector<core::Json> LogEvents(const std::filesystem::path& skill_dir, std::string_view event);
// The messages the workers logged as received, oldest first.
std::vector<core::Json> Received(const std::filesystem::path& skill_dir);

}  // namespace talveron::fake_skill_sdk
