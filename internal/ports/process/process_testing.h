// Starting a stand-in program from a test: the stand-ins bind a free port
// and say where they listen on the first line of their standard output.
#pragma once

#include <memory>
#include <string>

#include "internal/ports/process/process.h"
#include "pkg/core/error.h"

namespace talveron::ports::process {

// A started program and the first line it wrote.
struct StartedWithLine {
  std::shared_ptr<Tree> tree;
  std::string first_line;  // without its newline
};

// Starts cmd (its standard output replaced by a pipe) and reads the first
// line the program writes there. The read gives up after 30 s without
// output, or at the end of the output; the line is then what came until
// then. Fails only when the pipe or the start fails.
core::Result<StartedWithLine> StartReadingFirstLine(Command cmd);

}  // namespace talveron::ports::process
