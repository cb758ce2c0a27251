// talveron init: the installation's folders, the agent, team and skill
// files copied from the built-in templates (never over a user's copy), the
// upgrade of older default team and leader files, and the server's
// configuration written from the template with absolute paths, or an
// existing one completed with the simulation paths it lacks.
//
// Layout, from the configuration path <dir>/talveron-server.yaml:
//   <dir>/agents, <dir>/agents/teams, <dir>/skills   copied templates
//   <root>/data                                      the server's database and files
//   <root>/backups/data-<stamp>                      one per --reset-data
//   <root>/runtimes.d, <root>/content/scene-catalogs runtime manifests, scene catalogs
// where <root> is RuntimeRoot of the path. Folders are made with mode 0700,
// copied and written files with 0600.
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"

namespace talveron::cli {

// The installation root of a configuration path (absolute, clean): the
// parent of the configuration's folder when that folder is named "configs",
// else the configuration's folder itself. ~/.talveron for the default path.
std::string RuntimeRoot(const std::string& config_path);

// Moves <root>/data to <root>/backups/data-<now as YYYYMMDDTHHMMSS.nnnnnnnnnZ>
// and makes an empty data folder; returns the backup folder. Without a data
// folder it only makes one and returns "". Refused, with nothing moved, while
// a talveron-server holds the instance lock of a database in the data folder:
// "数据库 <path> 正被 talveron-server 使用，请先停止服务".
core::Result<std::string> ResetRuntimeData(const std::string& config_path, core::Time now);

struct InstallOutcome {
  bool config_changed = false;  // the configuration was written or completed
  int kept_files = 0;           // agent and skill files left as they were
};

// Makes the folders, copies the agent and skill templates, upgrades the
// legacy default team and leader files (printing a line for each), refuses
// teams that still name an observer role, then writes the configuration from
// the template when it is missing or force is set, or else completes its
// simulation paths. The configuration is touched last: a failure before
// leaves it as it was.
core::Result<InstallOutcome> InstallRuntime(const std::string& config_path, bool force);

// Whether two YAML texts hold the same values: both parse, and their
// mappings have the same keys, their sequences the same items in order and
// their scalars the same resolved values of the same types (12 is not 12.0,
// true is not "true"). Comments, key order and layout do not count.
bool YAMLEquivalent(std::string_view a, std::string_view b);

}  // namespace talveron::cli
