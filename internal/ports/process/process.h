// Child-process trees.
//
// Start runs a program as the leader of a new process group (the group is
// set before the program runs, so nothing it starts can escape the group
// before it exists). The Tree names that group: Kill ends every process of
// it, Alive tells whether any of them still runs. A process that moves itself
// into another group or session leaves the tree; there is no cgroup behind it.
//
// Exit results: the child is reaped by this package, never by the caller.
// While the tree is open the ended leader is kept as a zombie so that its
// group id cannot be reused by an unrelated group that Kill would then hit;
// Close (or destroying the Tree) releases it. Wait reports the leader's exit
// at any time, before or after Close.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::ports::process {

// A prepared program, not yet started.
struct Command {
  // The program: a path (absolute, or relative to dir), or a bare name looked
  // up on this process's PATH (absolute entries only).
  std::string path{};
  // The arguments after the program; the program receives path as argv[0].
  std::vector<std::string> args{};
  // Working folder; empty keeps this process's.
  std::string dir{};
  // "NAME=value" entries; unset means this process's whole environment.
  std::optional<std::vector<std::string>> env{};
  // Standard streams, as descriptors of this process that the child gets as
  // 0, 1 and 2; -1 means /dev/null. Start duplicates them and leaves the
  // caller's descriptors open. No other descriptor reaches the child.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// How the leader of a tree ended.
struct ExitState {
  int code = -1;   // exit status when it exited, else -1
  int signal = 0;  // the signal that ended it, else 0

  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 2", "signal: killed".
  std::string String() const;
  // Nothing for exit status 0, else an error with String() as its text that
  // carries this ExitState (err.As<ExitState>()).
  std::optional<core::Error> AsError() const;
};

extern const core::Error ErrTreeClosed;  // "process tree is closed"

class Tree;

// The program a bare name stands for: the first runnable file of that name
// in an absolute folder of PATH (relative entries are skipped). Fails
// "exec: \"<name>\": executable file not found in $PATH".
core::Result<std::string> LookPath(const std::string& name);

// Starts cmd as the leader of a new process group. A missing or unusable
// program, folder or stream fails here, synchronously, and then nothing is
// left running or open.
core::Result<std::shared_ptr<Tree>> Start(const Command& cmd);

class Tree {
 public:
  ~Tree();  // closes the tree; its processes keep running
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // The leader's process id, which is also the group id.
  pid_t Pid() const { return pid_; }

  // Kill, Terminate and Interrupt all send SIGKILL to every process of the
  // group. After Close: ErrTreeClosed.
  core::Status Kill() EXCLUDES(mu_);
  core::Status Terminate() { return Kill(); }
  core::Status Interrupt() { return Kill(); }

  // Whether any process of the group is still running (ended processes that
  // wait to be reaped do not count). After Close: false and ErrTreeClosed.
  core::Result<bool> Alive() EXCLUDES(mu_);

  // Forgets the group; the processes keep running. A second Close does
  // nothing and returns no error.
  core::Status Close() EXCLUDES(mu_);

  // Waits for the leader to exit. The result is kept, so every call (from any
  // thread, before or after Close) gets the same ExitState. Ends early with
  // the context's error; fails when the exit could not be collected.
  core::Result<ExitState> Wait(const core::Context& ctx) const;
  // The leader's exit when it has already been collected.
  std::optional<core::Result<ExitState>> Exited() const;

  struct Child;  // shared with the reaper

 private:
  friend core::Result<std::shared_ptr<Tree>> Start(const Command& cmd);
  Tree(pid_t pid, std::shared_ptr<Child> child, std::shared_ptr<void> reaper);

  // Held across Kill and Alive so that Close cannot release the leader (and
  // with it the group id) while they use the id; Close calls the reaper
  // after letting go of it.
  core::Mutex mu_;
  bool open_ GUARDED_BY(mu_) = true;
  const pid_t pid_;
  std::shared_ptr<Child> child_;
  std::shared_ptr<void> reaper_;  // outlives every tree, even at exit
};

// Whether pid names a running process: a process that exists but may not be
// signalled counts as running, an ended one waiting to be reaped does not.
// Ids of 0 or below are never running. Never fails.
bool Alive(pid_t pid);

}  // namespace talveron::ports::process
