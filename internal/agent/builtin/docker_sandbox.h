// The container sandbox driven through the docker command-line program.
//
// One container per call, named "sandbox_" and 8 random hexadecimal
// characters: made from the image without pulling it ("docker create
// --pull never"), with no network, host name "sandbox", 512 MiB of memory
// (no swap beyond it), one processor, this server's user and group, the
// workspace bound read-write at /workspace and the skills folder read-only
// at /skills; started with an idle process; each command runs through
// "docker exec"; the container is removed with "docker rm -f".
#pragma once

#include <string>
#include <vector>

#include "internal/agent/builtin/sandbox.h"

namespace talveron::agent::builtin {

// The factory of docker sandboxes run by program (a path, or a name looked
// up on PATH). Each sandbox is made only after "docker version" showed that
// the engine answers.
SandboxFactory DockerSandboxFactory(std::string program);

// The arguments of "docker create" for a container of that name (exposed
// for tests).
std::vector<std::string> DockerCreateArgs(const std::string& name, const SandboxConfig& config);

}  // namespace talveron::agent::builtin
