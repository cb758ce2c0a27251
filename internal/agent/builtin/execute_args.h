// What the two code execution tools ("execute" in the container sandbox,
// "execute_host" on the server's host) share: their arguments and the
// working folder a call runs in.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"

namespace talveron::agent::builtin {

// The limit of one call of either tool, over the command's own limit.
inline constexpr auto kExecuteToolTimeout = std::chrono::seconds(600);

// The JSON schema of the arguments of both tools.
std::string ExecuteParametersSchema();

struct ExecuteArgs {
  std::string command;  // trimmed of surrounding white space, never empty
  std::string workdir;  // exactly as passed ("" when left out)
  int64_t timeout_seconds = 0;
  core::Duration limit{};  // 30 s for a timeout of 0, else timeout_seconds
};

// Decodes the argument text. Refusals: BAD_ARGUMENTS (text that is not an
// arguments object, or a "command"/"workdir" holding a NUL character),
// EMPTY_COMMAND "command 不能为空", INVALID_TIMEOUT "timeout_seconds 必须在 1 到
// 600 之间".
core::Result<ExecuteArgs> ParseExecuteArgs(std::string_view args_json);

// The working folder of one call.
struct Workdir {
  std::string host_path;       // with every symbolic link resolved
  std::string container_path;  // "/workspace" or "/workspace/<relative>"
  std::string real_root;       // the workspace root with its links resolved
};

// Resolves requested ("" or "." for the root, a relative path, or a
// "/workspace" path) inside the workspace root, following it component by
// component: a missing folder is made (mode 0700), a symbolic link is
// resolved and must stay inside the workspace before anything below it is
// made, so nothing is ever made outside the workspace. A root that does not
// exist yet is made first. Refusals: WORKDIR_OUTSIDE_PROJECT (an absolute
// path, a path that climbs out, or a link that leads out),
// INVALID_WORKSPACE, INVALID_WORKDIR, WORKDIR_CREATE_FAILED.
core::Result<Workdir> ResolveWorkdir(std::string_view root, std::string_view requested);

}  // namespace talveron::agent::builtin
