// talveron runtime: the simulation runtime installations of a local
// installation, one manifest each in the runtime manifests folder
// (runtimes.d) that talveron-server reads at its start. This header holds
// what the runtime sub-commands share; each sub-command family has a file
// of its own.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/talveron/commands.h"
#include "pkg/core/error.h"

namespace talveron::simulation {
struct RuntimeInstallation;
}  // namespace talveron::simulation

namespace talveron::cli {

// The sub-commands of this release: the arguments after the sub-command
// word in, the exit status out.
int RunRuntimeList(Args args);
int RunRuntimeCheck(Args args);
int RunRuntimeRegister(Args args);

// The runtime usage text, ending in a line break.
const std::string& RuntimeUsageText();

// The runtime manifests folder of the configuration at config_flag (the -c
// value; empty: $TALVERON_CONFIG, else the default path): its
// simulation.runtimes_dir, trimmed, made absolute and clean. Fails
// "解析配置路径失败: …", with the configuration's load error, or
// "simulation.runtimes_dir 未配置".
core::Result<std::string> RuntimeDirectory(std::string_view config_flag);

// Prints the check line of one installation on standard output; 1 when it
// failed, else 0.
int PrintRuntimeCheck(const simulation::RuntimeInstallation& installation);

// Writes a manifest in the manifests folder: a temporary
// ".runtime-manifest-*.tmp" of mode 0640 renamed over target.
core::Status WriteRuntimeManifest(const std::filesystem::path& target, std::string_view data);

// Whether target lies strictly inside root, compared lexically after
// cleaning: root itself, "..", or anything above or beside root is not;
// an absolute path is never inside a relative one, nor the other way.
bool PathInside(std::string_view root, std::string_view target);

// The texts trimmed, without empty ones and repeats, in byte order.
std::vector<std::string> NormalizedStrings(const std::vector<std::string>& texts);

}  // namespace talveron::cli
