// The debug stack ("debug-stack"): the ability side of a rendered instance
// without a pilot, held up until the command is told to stop, so that a
// developer can work against the robot's abilities directly. It writes no
// state or pid file and starts no pilot; the instance lock keeps the
// supervisor and a second debug stack away meanwhile.
#pragma once

#include <iosfwd>
#include <span>
#include <string_view>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::robotlauncher {

// Takes the instance lock, loads instance.yaml and its bundle, starts the
// ability framework when the instance manages it (working folder
// <instance>/ability-framework, output appended to its log/debug-stack.log,
// the runtime environment without the framework's temporary-folder
// variables), waits for it, makes every ability of the bundle available
// and running in manifest order ("准备 Ability <role>: …", "启动 Ability
// <role>: …", "确认 Ability <role> heartbeat: …"), then writes the ready
// document to out (when given):
//   {"ability_framework": <the document's endpoint>,
//    "ability_instance_ids": [<ids in the bundle's ability order>],
//    "robot_deployment": "<instance>/robot-deployment.yaml",
//    "robot_id": <the document's robot id>, "status": "ready"}
// and holds until ctx ends (success) or the managed framework exits
// ("AbilityFramework 意外退出: …").
//
// On every way out once the client exists, the abilities activated so far
// are stopped from the last to the first, each confirmed before the next
// is asked, and a framework still held is ended, all within the bundle's
// shutdown time-out of their own; those failures are joined with "; " and
// given on a line after the run's own error.
// clock gives the deadlines of the framework client's waits.
core::Status RunDebugStack(const core::Context& ctx, std::string_view instance_directory, std::ostream* out,
                           const core::Clock& clock);

// "debug-stack --instance D": RunDebugStack under the stop context (an
// interrupt or the process's stop event), writing to out.
core::Status DebugStackCommand(std::span<char* const> args, std::ostream& out, std::ostream& err,
                               const core::Clock& clock);

}  // namespace talveron::robotlauncher
