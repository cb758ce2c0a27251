// talveron runtime install: the options of an installation, where an
// installation's pieces live, and the command itself. A runtime comes from a
// runtime pack (pack@version from the registry, or an offline archive) or,
// for the developers of the runtimes, straight from a source checkout
// (--dev-source, runtime_dev.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/talveron/commands.h"
#include "internal/simulation/catalog.h"
#include "internal/simulation/installation.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"

namespace talveron::config {
struct Config;
}  // namespace talveron::config

namespace talveron::cli {

// The options of runtime install (and of runtime upgrade, which parses the
// same flags under its own name). Every text flag defaults to empty.
struct RuntimeInstallOptions {
  std::string config_path;                     // -c
  std::string pack_archive;                    // --pack
  std::string dev_source;                      // --dev-source
  std::string profile_id;                      // --profile
  std::string installation_id;                 // --installation-id, --id
  std::string registry;                        // --registry
  std::string expected_sha256;                 // --sha256
  std::string asset_root;                      // --asset-root
  std::string model_root;                      // --model-root
  std::string libero_root;                     // --libero-root
  std::string libero_pro_root;                 // --libero-pro-root
  std::string scene_catalog;                   // --scene-catalog
  std::string endpoint;                        // --endpoint
  std::vector<std::string> accepted_licenses;  // --accept-license, trimmed, one per use
  bool replace = false;                        // --replace
  // No flag: runtime upgrade sets the profile id of the installation it
  // upgrades; the new pack must carry the same.
  std::string expected_profile_id;
};

struct ParsedRuntimeInstall {
  std::string reference;  // pack@version, or empty
  RuntimeInstallOptions options;
};

// A flag the flag set refused (or a help request); the flag set has already
// written its error and its flag listing to standard error.
extern const core::Error ErrRuntimeInstallFlags;

// Parses the arguments after the sub-command with the flag set named
// set_name ("runtime install", "runtime upgrade"). The first argument of
// the form pack_id@version is taken out as the reference before the flags
// are read, so it may stand anywhere; one argument left after the flags
// becomes the reference when there is none yet. Fails with
// ErrRuntimeInstallFlags, "最多只能提供一个 pack@version",
// "重复提供 pack@version", or, unless exactly one of the reference, --pack
// and --dev-source is given, "必须且只能选择 pack@version、--pack 或 --dev-source".
core::Result<ParsedRuntimeInstall> ParseRuntimeInstallOptions(std::string_view set_name,
                                                              const std::vector<std::string>& args);

// The version of a pack reference: before the first "-" (all of it without
// one) three dot-separated runs of digits, leading zeros allowed; what
// follows the "-" is not looked at.
bool RuntimeVersionValid(std::string_view version);

// 1 to 128 characters, the first a lower-case letter or a digit, the others
// lower-case letters, digits, ".", "_" or "-": installation and pack ids.
bool InstallationIDValid(std::string_view id);

// The folders of an installation, from its configuration.
struct RuntimeInstallLayout {
  std::string root;          // RuntimeRoot of the configuration path
  std::string runtimes_dir;  // simulation.runtimes_dir, absolute
  std::string catalog_dir;   // simulation.catalog_dir, absolute
  std::string packs_dir;     // <root>/runtime-packs
  std::string envs_dir;      // <root>/runtime-envs
  std::shared_ptr<const config::Config> config;
  std::string config_path;  // the resolved configuration file
  // Where installations assemble and set aside scene catalogs:
  // <parent of catalog_dir>/.<name of catalog_dir>.work. Outside the
  // catalogs folder, which the server and the runtime commands read whole.
  std::string work_dir;
};

// The layout of the configuration that config_flag (-c) names. The errors
// of resolving and loading the configuration, and of making the two
// simulation folders absolute, are returned unchanged.
core::Result<RuntimeInstallLayout> RuntimeInstallPaths(std::string_view config_flag);

// An installed runtime: its record, the catalog of the manifests folder it
// was found in, and the layout of the configuration.
struct InstalledRuntime {
  RuntimeInstallLayout layout;
  std::unique_ptr<simulation::RuntimeInstallationCatalog> catalog;
  simulation::RuntimeInstallation installation;
};

// The installation id of the configuration that config_flag (-c) names.
// The errors of RuntimeInstallPaths, of loading the manifests folder and of
// the catalog's look-up (ErrNotFound) are returned unchanged.
core::Result<InstalledRuntime> FindInstalledRuntime(std::string_view config_flag, const std::string& id);

// Makes the work folder (mode 0700) and removes what an interrupted
// installation left in it.
core::Status PrepareInstallWorkFolder(const RuntimeInstallLayout& layout);

// The deadline shared by the outside programs, downloads and smoke test of
// one installation.
inline constexpr core::Duration kInstallationDeadline = std::chrono::minutes(15);

// The context of one installation (or of one check of an installation): it
// ends after limit, or when talveron is interrupted (SIGINT, SIGTERM; then
// it stays running until this object goes), so that whatever the
// installation started is ended and cleaned up, never left running behind
// the command.
class InstallationContext {
 public:
  explicit InstallationContext(core::Duration limit = kInstallationDeadline);
  ~InstallationContext();
  InstallationContext(const InstallationContext&) = delete;
  InstallationContext& operator=(const InstallationContext&) = delete;

  const core::Context& ctx() const { return ctx_; }

 private:
  core::Context ctx_;
  core::CancelFunc cancel_;
  std::function<void()> stop_interrupts_;
};

// runtime install: the arguments after "install" in, the exit status out.
int RunRuntimeInstall(Args args);

// Installs from the parsed reference and options; prints the success lines
// itself.
core::Status InstallRuntimePack(const std::string& reference, const RuntimeInstallOptions& options);

}  // namespace talveron::cli
