// Starting the process of a local simulation runtime and stopping it again.
//
// The runtime runs in a process tree of its own, so a stop also ends every
// process it started (uv starts the runtime as its child). Exits that a stop
// causes, and ends by an interrupt or a termination request, are not
// reported as failures.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/simulation/binding.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::ports::process {
class Tree;
struct ExitState;
}  // namespace talveron::ports::process

namespace talveron::simulation {

// A runtime process the supervisor holds.
class RuntimeProcess {
 public:
  virtual ~RuntimeProcess() = default;
  // True while any process of the runtime's tree runs.
  virtual bool Alive() = 0;
  // Ends the runtime's tree; ctx bounds the wait for it to end.
  virtual core::Status Stop(const core::Context& ctx) = 0;
};

class RuntimeLauncher {
 public:
  virtual ~RuntimeLauncher() = default;
  // Starts the runtime; the process outlives the call (ctx plays no part).
  virtual core::Result<std::shared_ptr<RuntimeProcess>> Start(const core::Context& ctx) = 0;
};

class ExecRuntimeProcess;

// Runs a launch plan's command in a new process tree, with the runtime
// environment of RuntimeProcessEnvironment, standard input empty and the
// server's own standard output and error.
class ExecLauncher final : public RuntimeLauncher {
 public:
  explicit ExecLauncher(RuntimeLaunchSpec plan) : plan_(std::move(plan)) {}

  core::Result<std::shared_ptr<RuntimeProcess>> Start(const core::Context& ctx) override;
  // The same, with the concrete process.
  core::Result<std::shared_ptr<ExecRuntimeProcess>> StartProcess() const;

 private:
  RuntimeLaunchSpec plan_;
};

class ExecRuntimeProcess final : public RuntimeProcess {
 public:
  explicit ExecRuntimeProcess(std::shared_ptr<ports::process::Tree> tree);
  ~ExecRuntimeProcess() override;

  // The leader's process id (also the group id).
  int Pid() const;

  // True while the started program runs, and after it has ended while
  // processes it left in its tree still run.
  bool Alive() override EXCLUDES(mu_);

  // Ends the tree (SIGKILL to its group) and waits until the program and
  // every process of its tree are gone. A program already gone reports its
  // own exit (clean for 0, 130, 143, SIGINT and SIGTERM); an exit caused by
  // the stop is clean. When ctx ends first the tree is ended once more and
  // given 1 s; after that the context's error is returned and the process
  // stays alive (a later Stop tries again).
  core::Status Stop(const core::Context& ctx) override EXCLUDES(mu_);

  // Waits for the program (the tree's leader) to exit; its normalised exit.
  core::Status Wait(const core::Context& ctx) const;

 private:
  // Waits until no process of the tree runs any more, polling; false when
  // ctx ended first.
  bool WaitTreeEmpty(const core::Context& ctx) const;
  void CloseTree() EXCLUDES(mu_);

  std::shared_ptr<ports::process::Tree> tree_;
  core::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
};

// A program's own exit: none for 0, for 130 and 143 (the codes of an end by
// an interrupt or a termination request) and for SIGINT and SIGTERM;
// otherwise an error naming the exit.
core::Status NormalizeRuntimeExit(const ports::process::ExitState& exit);
// An exit after the server ended the tree: an end by signal is clean;
// anything else as NormalizeRuntimeExit.
core::Status ControlledRuntimeExit(const ports::process::ExitState& exit);

// The executable a command names: a bare name searched on the server's PATH
// (absolute entries), a relative path taken from dir, an absolute path as
// is; the file must be a regular executable. Empty when there is none.
std::string ResolveRuntimeCommand(const std::string& command, const std::string& dir);

}  // namespace talveron::simulation
