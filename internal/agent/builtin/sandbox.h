// The isolated container one "execute" call runs its command in.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"

namespace talveron::agent::builtin {

inline constexpr const char* kSandboxImage = "python:3.9-slim";

struct SandboxConfig {
  std::string image = kSandboxImage;
  std::string workspace_root;  // bound read-write at /workspace
  std::string skills_root;     // bound read-only at /skills when set and present
  std::string workdir;         // the working folder inside the container
  core::Duration command_limit{};
};

struct SandboxOutput {
  std::string out;
  std::string err;
  int exit_code = 0;
};

class Sandbox {
 public:
  virtual ~Sandbox() = default;
  // Makes and starts the container.
  virtual core::Status Create(const core::Context& ctx) = 0;
  // Runs argv in the started container within the command limit; an
  // overrun fails with a text holding "timed out".
  virtual core::Result<SandboxOutput> RunCommand(const core::Context& ctx, const std::vector<std::string>& argv) = 0;
  // Stops and removes the container; a container that was never made is no
  // failure.
  virtual core::Status Cleanup(const core::Context& ctx) = 0;
};

// Makes the sandbox of one call; fails when the engine cannot be reached.
using SandboxFactory =
    std::function<core::Result<std::unique_ptr<Sandbox>>(const core::Context& ctx, const SandboxConfig& config)>;

}  // namespace talveron::agent::builtin
