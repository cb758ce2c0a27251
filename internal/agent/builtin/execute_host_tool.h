// "execute_host": runs a shell command ("/bin/sh -c") on the server's host,
// in the project's workspace folder, when both the server's switch and the
// conversation's policy allow it.
//
// The command runs as a process tree of its own that is killed as a whole
// on every way out of the call. Result {"output","exit_code","truncated",
// "workdir"}: the output is the standard output alone after exit status 0,
// else "command exited with non-zero code N\n[stdout]:\n…\n[stderr]:\n…";
// "truncated" tells that a stream went over its size limit. Refusals
// besides those of the arguments and the working folder:
// EXECUTION_SCOPE_MISSING, HOST_EXECUTION_DISABLED, EXECUTION_CANCELLED,
// EXECUTION_TIMEOUT, HOST_EXECUTE_FAILED; none is retryable.
#pragma once

#include <string>
#include <string_view>

#include "internal/tool/tool.h"

namespace talveron::agent::builtin {

class ExecuteHostTool final : public tool::Tool {
 public:
  // shell runs each command as "<shell> -c <command>".
  explicit ExecuteHostTool(std::string shell = "/bin/sh") : shell_(std::move(shell)) {}
  tool::Definition Def() const override;
  core::Result<std::string> Run(const core::Context& ctx, std::string_view args_json) override;

 private:
  const std::string shell_;
};

}  // namespace talveron::agent::builtin
