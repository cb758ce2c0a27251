// The supervisor of one managed robot instance as the launcher keeps it:
// its process tree and the one-shot report of its exit ("done"), which the
// readiness wait and the waiter task meet through.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "internal/ports/process/process.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::bootstrap {

class ManagedRobotProcess {
 public:
  explicit ManagedRobotProcess(std::shared_ptr<ports::process::Tree> command) : command_(std::move(command)) {}
  ManagedRobotProcess(const ManagedRobotProcess&) = delete;
  ManagedRobotProcess& operator=(const ManagedRobotProcess&) = delete;

  const std::shared_ptr<ports::process::Tree>& Command() const { return command_; }

  // The exit result, once: nothing inside for an exit with status 0, else
  // the exit's error. Ends every wait registered with OnExit. Returns true
  // when the exit is news for nobody's wait: the instance had been declared
  // ready and no stop asked the supervisor to end.
  bool SendExit(std::optional<core::Error> result) EXCLUDES(mu_);
  // The exit result once sent; nothing before.
  std::optional<std::optional<core::Error>> Done() const EXCLUDES(mu_);
  // Runs cancel at the exit (at once when it has happened).
  void OnExit(core::CancelFunc cancel) EXCLUDES(mu_);
  // Declares the instance ready; false (and nothing changes) when the
  // supervisor has already exited.
  bool MarkReady() EXCLUDES(mu_);
  // A stop asks the supervisor to end: its exit is expected from now on.
  void MarkStopping() EXCLUDES(mu_);

 private:
  const std::shared_ptr<ports::process::Tree> command_;
  mutable core::Mutex mu_;
  std::optional<std::optional<core::Error>> done_ GUARDED_BY(mu_);
  bool ready_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<core::CancelFunc> on_exit_ GUARDED_BY(mu_);
};

}  // namespace talveron::bootstrap
