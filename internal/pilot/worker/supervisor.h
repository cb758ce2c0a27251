// Starting skill workers: the worker module of the robot skill SDK under the
// skill's prepared interpreter, with the skill's folders on PYTHONPATH.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/pilot/skills/definition.h"
#include "internal/pilot/skills/installer.h"
#include "internal/pilot/ticker/ticker.h"
#include "internal/pilot/worker/worker_process.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"

namespace talveron::pilot::worker {

// The module the worker runs as, started "<python> -m <module> --skill-dir
// <dir>".
inline constexpr const char* kWorkerModule = "talveron_robot_skill_sdk.worker";
// The pilot's credential in its own environment; never handed to a worker,
// whose skill code comes from packages.
inline constexpr const char* kPilotAccessTokenVariable = "TALVERON_PILOT_ACCESS_TOKEN";
// How long a new worker has to say "ready" and answer "worker.initialize".
inline constexpr core::Duration kDefaultReadyTimeout = std::chrono::seconds(30);

// The environment of a worker: the pilot's environment without its
// credential and its own PYTHONPATH, then "PYTHONPATH=" with the paths
// joined by ":". Names are compared exactly, as Linux does.
std::vector<std::string> WorkerEnvironment(const std::map<std::string, std::string>& pilot_environment,
                                           const std::vector<std::string>& python_paths);

// A plain value its owner copies into every start.
struct WorkerSupervisor {
  // clock measures the ready window; it must outlive every start.
  explicit WorkerSupervisor(ticker::WaitClock& clock) : clock(&clock) {}

  // Measures ready_timeout: the pilot's steady clock in the program.
  ticker::WaitClock* clock;
  // Prepares the skill's environment before every start; none means the
  // interpreter below and no prepared paths.
  std::shared_ptr<const skills::SkillInstaller> installer;
  // The interpreter without an installer; empty means "python".
  std::string python_executable;
  // Folders placed first on the worker's PYTHONPATH.
  std::vector<std::string> python_paths;
  // Receives each line of the worker's standard error.
  StderrLineHandler on_stderr_line;
  // The time a new worker has for "ready" and "worker.initialize" together,
  // on clock.
  core::Duration ready_timeout = kDefaultReadyTimeout;

  // Prepares the environment (its failure returned unchanged, nothing
  // started), starts the worker with PYTHONPATH = python_paths, the prepared
  // paths and the folder two levels above the skill folder (the packages
  // folder of an installed skill), waits for "ready" and calls
  // "worker.initialize" with the definition. The end of ctx terminates the
  // worker at any time.
  //
  // Failures: the start or pipe error; "worker exited before ready: %w";
  // "worker first message is %q, expected ready"; "initialize worker: %w"
  // (also "initialize worker: context deadline exceeded" when ready_timeout
  // passes first); ctx's error when it ends before "ready". Every failure
  // after the start leaves the worker killed.
  core::Result<std::shared_ptr<WorkerProcess>> Start(const core::Context& ctx,
                                                     const skills::SkillDefinition& definition) const;
};

}  // namespace talveron::pilot::worker
