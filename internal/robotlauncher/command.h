// The command line of talveron-robot-instance: the first argument names a
// command, the command parses its own flags (pkg/flags), does its work and
// prints a JSON result where it has one. Every failure becomes one line
// "talveron-robot-instance: <error>" on standard error and exit status 1; a
// missing or unknown command prints the usage line and exits with 2.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/timeutil.h"

namespace talveron::robotlauncher {

inline constexpr std::string_view kProgram = "talveron-robot-instance";
inline constexpr std::string_view kUsage =
    "用法: talveron-robot-instance <start|debug-stack|render|run|status|stop> [参数]";

// The flags of "start", one to one.
struct StartOptions {
  std::string deployment_path;   // --config: the operator's RobotDeployment YAML (required)
  std::string data_directory;    // --data-dir
  std::string bundle_directory;  // --bundle
  std::string join_code;         // --join-code (also TALVERON_JOIN_CODE; blanked from the command line)
  std::string server_http_url;   // --server-http
  std::string server_ws_url;     // --server-ws
};

// The flags of "render".
struct RenderFlags {
  std::string config;  // --config: the RobotInstance YAML
  std::string output;  // --output: the instance directory to create
};

// The flags of "stop".
struct StopFlags {
  std::string instance;      // --instance
  core::Duration timeout{};  // --timeout, 30s by default
};

// Each command's own flag parser (named after the command), given the
// arguments after the command name. A parse failure or a help request
// writes the parser's message and flag listing to err and is returned; a
// required flag that is empty fails with the command's text ("status 需要
// --instance"). Arguments after the first one that is not a flag are
// ignored.
core::Result<StartOptions> ParseStartFlags(std::span<char* const> args, std::ostream& err);
core::Result<RenderFlags> ParseRenderFlags(std::span<char* const> args, std::ostream& err);
core::Result<std::string> ParseRunFlags(std::span<char* const> args, std::ostream& err);
core::Result<std::string> ParseStatusFlags(std::span<char* const> args, std::ostream& err);
core::Result<StopFlags> ParseStopFlags(std::span<char* const> args, std::ostream& err);
core::Result<std::string> ParseDebugStackFlags(std::span<char* const> args, std::ostream& err);

// Writes value as one JSON document indented by two spaces ("<", ">" and "&"
// inside strings escaped) and a line break; a failed write is an error.
core::Status PrintJSON(std::ostream& out, const core::Json& value);

// "render --config i.yaml --output D": Render, then prints the state it
// returned.
core::Status RenderCommand(std::span<char* const> args, std::ostream& out, std::ostream& err, const core::Clock& clock);
// "status --instance D": prints the state as InspectStatus shows it.
core::Status StatusCommand(std::span<char* const> args, std::ostream& out, std::ostream& err);
// "stop --instance D [--timeout 30s]": Stop within the time limit.
core::Status StopCommand(std::span<char* const> args, std::ostream& out, std::ostream& err);

// The program: argv as main receives it; clock stamps what the commands
// write. Returns the exit status.
int Main(std::span<char* const> argv, std::ostream& out, std::ostream& err, const core::Clock& clock);

}  // namespace talveron::robotlauncher
