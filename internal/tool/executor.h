// Runs the tools of a registry on behalf of agents: refuses what a planning
// run may not use, gives every call a hard time limit, runs the calls of
// serial namespaces one at a time, runs each tool on a thread of its own so
// that an overrunning call returns on its limit, turns every failure into a
// result envelope, and logs each call.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tool/limiter.h"
#include "internal/tool/registry.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"

namespace talveron::core {
class Clock;
}
namespace talveron::log {
class Logger;
}

namespace talveron::tool {

struct ExecutorOptions {
  // Limit of a call whose definition gives none; zero or negative means 30 s.
  core::Duration default_timeout{0};
  // Namespaces whose calls run one at a time.
  std::vector<std::string> serial_namespaces{};
  // Copied; none means a logger that discards everything.
  const log::Logger* logger = nullptr;
  // Sets the hard limits; none means the system clock's limiter.
  std::shared_ptr<CallLimiter> limiter{};
};

struct Call {
  std::string name;
  std::string args_json;
};

struct CallResult {
  std::string name;
  std::string output;
};

class Executor {
 public:
  // clock measures call durations and must outlive the executor.
  Executor(std::shared_ptr<const Registry> registry, const core::Clock& clock, ExecutorOptions options = {});
  // Waits for tools that are still running after their call returned on its
  // limit (their contexts have ended).
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs one call. The result is the tool's own text, or an envelope for
  // every failure; the only errors are a cancellation returned by the tool
  // and the end of ctx while the tool runs.
  //
  // A call that passes its limit returns at once with a TIMEOUT envelope;
  // its tool sees its context ended, and the call's serial namespace stays
  // taken until the tool has really returned. A tool that throws is
  // answered with a TOOL_ERROR envelope carrying the exception's text.
  core::Result<std::string> ExecuteOne(const core::Context& ctx, std::string_view name, std::string_view args_json);

  // Runs the calls at the same time (calls of one serial namespace still one
  // after another) and returns one result per call in call order; a call
  // that ends with an error gets a TOOL_ERROR envelope with its text.
  std::vector<CallResult> Execute(const core::Context& ctx, const std::vector<Call>& calls);

  // The limit of a call whose definition gives none.
  core::Duration DefaultTimeout() const;
  // Tool threads not joined yet (those of calls still running or of tools
  // still running after their call returned on its limit).
  size_t ThreadCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talveron::tool
