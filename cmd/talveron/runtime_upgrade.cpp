// talveron runtime upgrade.
#include "cmd/talveron/runtime_upgrade.h"

#include <string>
#include <vector>

#include "cmd/talveron/app.h"
#include "cmd/talveron/output.h"
#include "cmd/talveron/runtime_install.h"
#include "internal/simulation/catalog.h"
#include "internal/simulation/installation.h"
#include "pkg/core/error.h"
#include "pkg/core/text.h"

namespace talveron::cli {

namespace {

// An absent key and an empty value both come back as an empty string, so callers need only one
// test for "nothing recorded".
std::string ContentOf(const simulation::RuntimeInstallation& installation, const std::string& key) {
  const auto it = installation.content_refs.find(key);
  return it == installation.content_refs.end() ? std::string() : it->second;
}

// An option holding nothing but spaces counts as blank and is overwritten; any other text is kept
// untouched, its outer spaces included.
void FillBlank(std::string& option, const std::string& value) {
  if (core::TrimUnicodeSpace(option).empty()) option = value;
}

}  // namespace

void ApplyExistingRuntimeContent(RuntimeInstallOptions& options, const simulation::RuntimeInstallation& installation) {
  FillBlank(options.asset_root, ContentOf(installation, "mujoco_assets"));
  std::string model = ContentOf(installation, "franka_model");
  if (model.empty()) model = ContentOf(installation, "r1pro_model");
  FillBlank(options.model_root, model);
  FillBlank(options.libero_root, ContentOf(installation, "libero_source"));
  FillBlank(options.libero_pro_root, ContentOf(installation, "libero_pro_source"));
  FillBlank(options.endpoint, installation.endpoint);
  // The list is taken over whole or not at all: licences given on the command line are not merged
  // with the recorded ones.
  if (options.accepted_licenses.empty()) options.accepted_licenses = installation.accepted_licenses;
}

int RunRuntimeUpgrade(Args args) {
  const std::vector<std::string> words(args.begin(), args.end());
  auto parsed = ParseRuntimeInstallOptions("runtime upgrade", words);
  if (!parsed) {
    // The flag set has written its own error and listing.
    if (!core::Is(parsed.error(), ErrRuntimeInstallFlags)) Err(parsed.error().Message() + "\n");
    return kExitUsage;
  }
  RuntimeInstallOptions& options = parsed->options;
  // The trimmed id serves the lookup and is written back to the options below, so the install
  // works on the very id that was found.
  const std::string id(core::TrimUnicodeSpace(options.installation_id));
  if (id.empty()) {
    Err("upgrade 必须提供 --id\n");
    return kExitUsage;
  }

  auto found = FindInstalledRuntime(options.config_path, id);
  if (!found) {
    Err(found.error().Message() + "\n");
    return kExitFailed;
  }
  const simulation::RuntimeInstallation& installation = found->installation;
  // Refused before any option is changed or a pack is installed.
  if (installation.development) {
    Err("development Runtime 不能使用正式 Pack upgrade；请用 install --dev-source --replace\n");
    return kExitFailed;
  }

  options.installation_id = id;
  // Set from the installation, whatever the parsed options held, so the install is told which
  // profile it has to keep.
  options.expected_profile_id = installation.profile.runtime_profile_id;
  // Runs after parsing, so that what the user typed wins over what the installation recorded.
  ApplyExistingRuntimeContent(options, installation);
  // Forced on whatever the flags said, since the lookup above has shown that the id is already
  // taken.
  options.replace = true;
  if (auto installed = InstallRuntimePack(parsed->reference, options); !installed) {
    Err("Runtime 升级失败，旧安装保持不变: " + installed.error().Message() + "\n");
    return kExitFailed;
  }
  return kExitOK;
}

}  // namespace talveron::cli
