/*
 * Starts a command with its standard output on a pipe and collects one line bytewise.
 */
#include "internal/ports/process/process_testing.h"

#include <poll.h>
#include <unistd.h>

namespace talveron::ports::process {

core::Result<StartedWithLine> StartReadingFirstLine(Command cmd) {
  int fds[2];
  if (::pipe(fds) != 0) return core::Fail("pipe failed");
  cmd.stdout_fd = fds[1];
  // The parent's write end is closed right after this; held open, it would hide end-of-file from
  // the read loop.
  auto tree = Start(cmd);
  ::close(fds[1]);
  if (!tree) {
    ::close(fds[0]);
    return core::Fail(tree.error());
  }
  StartedWithLine started{*tree, ""};
  char c = 0;
  // The 30 s limit restarts for each byte.
  pollfd pfd{fds[0], POLLIN, 0};
  while (::poll(&pfd, 1, 30000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') started.first_line += c;
  ::close(fds[0]);
  return started;
}

}  // namespace talveron::ports::process
