// Stop events: how one process of this system asks another to stop.
//
// Every long-running program listens on its own stop event, named after its
// process id and identity (the start time of the process), so that a request
// can never reach a later process that got the same id. On Linux the event
// is an abstract Unix datagram socket named "\0" + EventName(pid, identity);
// setting it means sending one datagram to that name (any content), which a
// script can do in two lines:
//
//   s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
//   s.sendto(b"1", "\0Ostrevane.Talveron.Stop.<pid>.<identity>")
//
// Only datagrams from the listener's own user (or root) count; others are
// dropped.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::ports::stop {

extern const core::Error ErrInvalidProcessID;  // "invalid process id"

// The identity of a running process: its start time (field 22 of
// /proc/<pid>/stat) as 16 lower-case hexadecimal digits. Ids of 0 or below
// fail with ErrInvalidProcessID; a missing process fails with the system
// error ("open /proc/<pid>/stat: No such file or directory").
core::Result<std::string> Identity(pid_t pid);

// "Ostrevane.Talveron.Stop.<pid>.<identity>": the name of a process's stop
// event (in the abstract socket name space, behind a leading NUL byte).
std::string EventName(pid_t pid, std::string_view identity);

// The stop function of NotifyContext: it cancels the context, stops catching
// SIGINT and SIGTERM and returns once the watcher has ended and the event is
// gone. Only the first call does this; every call returns after it is done.
using StopFunc = std::function<void()>;

struct Notify {
  core::Context ctx;
  StopFunc stop;
};

// Creates this process's stop event and returns a context that ends when the
// parent ends, when SIGINT or SIGTERM arrives (the console interrupt), or
// when another process sets the event; the error of that context is
// "context canceled". A watcher thread waits for the event while the context
// lives (looking at least every 50 ms) and ends at once when the context does,
// so stop returns without waiting out a poll step. Until stop is called,
// SIGINT and SIGTERM stay caught, so later ones do not end the process. A
// process holds one listener at a time: a second NotifyContext fails while
// the first one's stop has not run.
core::Result<Notify> NotifyContext(const core::Context& parent);

// Asks process pid, whose identity was recorded as identity, to stop, by
// setting its stop event. Refused, reaching no process, when the identity is
// empty ("missing Windows process creation identity; refusing stop"), cannot
// be read (the Identity error) or differs ("process identity changed;
// refusing stop"). A target that has no event yet is tried again every 20 ms
// for 2 s, then fails "graceful stop endpoint unavailable: <cause>". Does not
// wait for the target to react.
core::Status Request(pid_t pid, std::string_view identity);

// Request, trying a target without an event again for patience instead of
// 2 s.
core::Status Request(pid_t pid, std::string_view identity, core::Duration patience);

// Whether pid still names the process that was recorded with identity: it
// runs (process::Alive) and, when identity is not empty, Identity(pid) reads
// and equals it. With an empty identity only the id is checked.
bool Alive(pid_t pid, std::string_view identity);

}  // namespace talveron::ports::stop
