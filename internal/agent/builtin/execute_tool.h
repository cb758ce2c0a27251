// "execute": runs a shell command in a container sandbox of its own, in
// which the project's workspace folder is "/workspace".
//
// Result {"stdout","stderr","exit_code","workdir"} ("workdir" as passed); a
// command that exits with a status other than 0 is still a successful call.
// The container is removed on every way out of a call, also after a
// failure or cancellation. Refusals besides those of the arguments and the
// working folder: EXECUTION_SCOPE_MISSING, DOCKER_UNAVAILABLE,
// DOCKER_IMAGE_MISSING, DOCKER_CREATE_FAILED, EXECUTE_FAILED,
// EXECUTION_CANCELLED, EXECUTION_TIMEOUT.
#pragma once

#include <string>
#include <string_view>

#include "internal/agent/builtin/sandbox.h"
#include "internal/tool/tool.h"

namespace talveron::agent::builtin {

class ExecuteTool final : public tool::Tool {
 public:
  explicit ExecuteTool(SandboxFactory factory) : factory_(std::move(factory)) {}
  tool::Definition Def() const override;
  core::Result<std::string> Run(const core::Context& ctx, std::string_view args_json) override;

 private:
  SandboxFactory factory_;
};

}  // namespace talveron::agent::builtin
