// A child program in a process group of its own, with pipes to its standard
// streams.
//
// The group is set before the program runs, so nothing the child starts can
// leave the group before it exists. End gives the child a grace period to
// exit and then kills the whole group with SIGKILL; the group is killed even
// when the child exited by itself, so nothing it started stays behind. The
// child is reaped only after the group was killed: until then its process
// id, which is also the group id, stays reserved and the kill cannot hit an
// unrelated group.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/core/timeutil.h"
#include "pkg/core/unique_fd.h"

namespace talveron::mcp {

struct ChildSpec {
  // A path with a "/", or a bare name looked up on this process's PATH
  // (absolute entries only).
  std::string program;
  // The arguments after the program; the child sees program as argv[0].
  std::vector<std::string> args;
  // The whole environment of the child, "NAME=value" entries.
  std::vector<std::string> env;
  // Whether the child's standard error is a pipe read by this process; when
  // false the child writes to this process's standard error.
  bool pipe_stderr = false;
};

// This side's ends of the child's standard streams (close-on-exec). Closing
// stdin_fd gives the child end of file.
struct ChildPipes {
  core::UniqueFd stdin_fd;
  core::UniqueFd stdout_fd;
  core::UniqueFd stderr_fd;  // only with ChildSpec::pipe_stderr
};

class ChildProcess {
 public:
  // Starts the program with pipes for its standard input and output (and
  // standard error when asked), which are stored in pipes. A missing or
  // unusable program fails here, and then nothing is left running or open.
  static core::Result<std::unique_ptr<ChildProcess>> Start(const ChildSpec& child_def, ChildPipes& pipes);

  // Ends the child as End(0) does.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The child's process id, which is also its group id.
  pid_t Pid() const { return pid_; }

  // Waits up to grace for the child to exit, kills its group and reaps the
  // child. Returns how the child ended ("exit status 0", "signal: killed").
  // Later calls return the first result at once; calls from several threads
  // wait for the first one.
  std::string End(core::Duration grace) EXCLUDES(mu_);

  // Whether the child has exited (it may not be reaped yet). Never blocks.
  bool Exited() const;

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  const pid_t pid_;
  core::Mutex mu_;
  bool ended_ GUARDED_BY(mu_) = false;
  std::string exit_text_ GUARDED_BY(mu_);
};

}  // namespace talveron::mcp
