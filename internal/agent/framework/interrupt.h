// Interrupts: a tool stops the run at its call, and reads the decision when
// the run is resumed.
//
// A tool returns Interrupt(ctx, info) as its error. The agent finishes the
// other calls of the same model turn, then stops; the runner saves the run
// under its checkpoint identifier and reports the interrupt points. Resume
// takes a map from interrupt identifier to resume data and runs every
// interrupted call again; there ToolResumeOf tells the tool that it is a
// re-run and whether the resume gave data for its point.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::agent::framework {

// Resume data by interrupt identifier.
using ResumeData = std::map<std::string, std::any>;

// The error a tool returns to stop the run at the current call, with info
// attached (reported with the interrupt point and kept in the checkpoint,
// so its type must be registered: checkpoint.h). A re-run call that
// interrupts again keeps its interrupt identifier.
core::Error Interrupt(const core::Context& ctx, std::any info);

// True when err is an interrupt signal (also one passed up from an agent
// run inside a tool, agent_tool.h).
bool IsInterrupt(const core::Error& err);

// What the current tool call knows about a resume.
struct ToolResume {
  bool was_interrupted = false;    // the call is a re-run of an interrupted call
  bool is_target = false;          // the resume gave data for its interrupt point
  const std::any* data = nullptr;  // that data; valid during the call
};

ToolResume ToolResumeOf(const core::Context& ctx);

}  // namespace talveron::agent::framework
