// talveron runtime uninstall and remove.
#include "cmd/talveron/runtime_uninstall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/talveron/app.h"
#include "cmd/talveron/listen_probe.h"
#include "cmd/talveron/output.h"
#include "cmd/talveron/runtime_files.h"
#include "cmd/talveron/runtime_install.h"
#include "internal/simulation/catalog.h"
#include "internal/simulation/install_rules.h"
#include "internal/simulation/installation.h"
#include "internal/store/project_simulation.h"
#include "internal/store/store.h"
#include "pkg/config/config.h"
#include "pkg/core/clock.h"
#include "pkg/core/files.h"
#include "pkg/core/paths.h"
#include "pkg/flags/flags.h"
#include "pkg/log/log.h"

namespace talveron::cli {

namespace runtime_uninstall_detail {
namespace {

// The store's log lines have no place in this command's output.
class DiscardWriter final : public log::Writer {
 public:
  void Write(std::string_view) override {}
};

std::string RealPathOrEmpty(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

// Whether another installation than the one removed uses its pack folder:
// the same path, or the same folder reached another way.
bool PackShared(const std::vector<simulation::RuntimeInstallation>& all,
                const simulation::RuntimeInstallation& removed) {
  const std::string path = core::CleanPath(removed.pack_path);
  const std::string real = RealPathOrEmpty(removed.pack_path);
  for (const auto& other : all) {
    if (other.installation_id == removed.installation_id || other.pack_path.empty()) continue;
    if (core::CleanPath(other.pack_path) == path) return true;
    if (!real.empty() && RealPathOrEmpty(other.pack_path) == real) return true;
  }
  return false;
}

}  // namespace
}  // namespace runtime_uninstall_detail

core::Result<int64_t> CountRuntimeProjectBindings(const std::string& driver, const std::string& database_path,
                                                  const std::string& installation_id) {
  using namespace runtime_uninstall_detail;
  struct stat st{};
  if (::stat(database_path.c_str(), &st) != 0 && errno == ENOENT) return int64_t{0};
  auto opened =
      store::Store::Open(driver, database_path, log::Logger::New(log::Level::kError, std::make_shared<DiscardWriter>()),
                         core::SystemClock());
  if (!opened) return core::Fail(opened.error());
  std::unique_ptr<store::Store> db = std::move(*opened);
  auto count = store::ProjectSimulation(*db).CountProjectsUsingRuntime(installation_id);
  (void)db->Close();  // only read: nothing to lose
  return count;
}

bool RuntimeEndpointOnline(std::string_view endpoint) {
  const auto url = simulation::ParseEndpointURL(endpoint);
  if (!url || !url->has_authority || url->port.empty()) return false;
  // An empty host is this machine, as a dial of ":port" would take it.
  const std::string host = url->host.empty() ? "localhost" : url->host;
  return ProbeConnect(host, url->port, kEndpointProbeLimit);
}

int RunRuntimeUninstall(Args args) {
  using namespace runtime_uninstall_detail;
  flags::FlagSet set("runtime uninstall");
  std::string config_path, id;
  set.String("c", "", "配置文件路径").Bind(&config_path);
  set.String("id", "", "installation_id").Bind(&id);
  if (auto parsed = set.ParseArgv(args); !parsed) return kExitUsage;
  if (!InstallationIDValid(id)) {
    Err("--id 必填且格式必须有效\n");
    return kExitUsage;
  }

  auto found = FindInstalledRuntime(config_path, id);
  if (!found) {
    Err(found.error().Message() + "\n");
    return kExitFailed;
  }
  const RuntimeInstallLayout& layout = found->layout;
  const simulation::RuntimeInstallation& installation = found->installation;

  const config::StoreConfig& store_config = layout.config->Store;
  auto bound = CountRuntimeProjectBindings(store_config.Driver, store_config.SQLitePath, id);
  if (!bound) {
    Err(bound.error().Message() + "\n");
    return kExitFailed;
  }
  if (*bound > 0) {
    Err(fmt::format("Runtime 被 {} 个 Project 永久绑定，拒绝卸载；可以停用并修复同一 installation_id\n", *bound));
    return kExitFailed;
  }
  if (RuntimeEndpointOnline(installation.endpoint)) {
    Err("Runtime 仍在线；请先退出 Project/停止 Server 后卸载\n");
    return kExitFailed;
  }

  // The manifest goes first: from here on the server no longer sees the
  // installation, whatever happens to its folders.
  const std::string manifest = layout.runtimes_dir + "/" + id + ".yaml";
  if (::unlink(manifest.c_str()) != 0) {
    Err(fmt::format("remove {}: {}\n", manifest, core::ErrnoText(errno)));
    return kExitFailed;
  }
  // Only folders of this program's own making are removed, each only when
  // it really lies inside its folder; a failure leaves the folder behind.
  if (!installation.scene_catalog_path.empty()) {
    const std::string folder = std::filesystem::path(installation.scene_catalog_path).parent_path().string();
    (void)RemoveFolderInside(layout.catalog_dir, folder);
  }
  if (!installation.environment_path.empty()) {
    (void)RemoveFolderInside(layout.envs_dir, installation.environment_path);
  }
  if (!installation.development && !installation.pack_path.empty() &&
      !PackShared(found->catalog->List(), installation)) {
    (void)RemoveFolderInside(layout.packs_dir, installation.pack_path);
  }

  Out(fmt::format("✓ Runtime {} 已卸载；外部资产、模型和 benchmark 数据未删除\n", id));
  return kExitOK;
}

}  // namespace talveron::cli
