// The steps of talveron init shared by its two files: writing a file of the
// installation, and the upgrades of files a user already has.
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace talveron::cli::init {

// Replaces path with data (mode 0600) through a temporary file beside it.
// Errors: "写入临时配置失败: …", "安装配置文件失败: …" (the rename).
core::Status WriteInitFile(const std::string& path, std::string_view data);

// Replaces the default team, monitor and leader files of older template
// versions below config_dir with the current templates, printing a line for
// each, then refuses teams that name a role of mode observer. Does nothing
// when agents/teams/default.yaml is missing.
core::Status MigrateLegacyAgentResources(const std::string& config_dir);

// Completes an existing configuration: simulation.runtimes_dir and
// simulation.catalog_dir are set where missing or blank, every other byte of
// the file stays. True when the file was rewritten.
core::Result<bool> MigrateInstalledSimulationPaths(const std::string& config_path, const std::string& runtimes_dir,
                                                   const std::string& catalog_dir);

}  // namespace talveron::cli::init
