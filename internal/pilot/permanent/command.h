// The permanent mode of talveron-pilot: reads the robot deployment
// document, opens the local store, builds every service of the pilot, holds
// the server link until the pilot is told to stop (SIGINT, SIGTERM or its
// stop event), then stops its work safely and writes its stop report.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

#include "internal/pilot/ticker/ticker.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::pilot::permanent {

// The values of the permanent mode's flags.
struct PermanentOptions {
  std::string python;
  std::string profile;
  std::string server_ws;
  std::string server_http;
  std::string access_token;  // never logged
  std::string pilot_id;
  std::string data_dir;
  std::string skill_storage;
  std::string skill_sdk_source;
  std::string skill_wheelhouse;
  std::string pilot_version;
};

// Parses the flags (args: every argument after the program name); the
// access token's value is blanked in the process's argument strings. An
// undefined flag or a missing value prints the complaint and the flag list
// to err and gives 2; -h gives 0 after the list; otherwise the mode runs
// and gives 0 after a confirmed safe stop, or 1 after printing
// "talveron-pilot 启动失败: <error>" to err.
// clock stamps every record and message of the run; wait_clock paces its
// monitors and discovery.
int RunPermanentCommand(std::span<char* const> args, std::ostream& err, const core::Clock& clock,
                        ticker::WaitClock& wait_clock);

// The start-up, the run and the shutdown under stop; the joined error of
// the run and of the shutdown.
core::Status RunPermanentContext(const core::Context& stop, const PermanentOptions& options, const core::Clock& clock,
                                 ticker::WaitClock& wait_clock);

}  // namespace talveron::pilot::permanent
