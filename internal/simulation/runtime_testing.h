// Test helpers for runtimes the supervisor starts: manifests that run the
// fake simulation runtime as a process, or reach one as a remote runtime.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::simulation::testing {

// A loopback TCP port that was free a moment ago.
int FreeLoopbackPort();

// The program and arguments that run the fake runtime.
std::vector<std::string> FakeRuntimeCommand();

// A schema 1 process manifest (profile native-mujoco, mujoco, native, v1)
// whose command runs the fake runtime on port with args after it; extra
// YAML lines are appended.
std::string FakeRuntimeProcessManifest(std::string_view installation_id, int port, std::string_view workdir,
                                       const std::vector<std::string>& args, std::string_view extra = "");

// A schema 1 remote manifest of the same profile at endpoint.
std::string RemoteRuntimeManifest(std::string_view installation_id, std::string_view endpoint);

// A JSON file the fake runtime wrote (its pid file or environment dump).
core::Result<core::Json> ReadJsonFile(const std::string& path);

}  // namespace talveron::simulation::testing
