/*
 * Loads an instance's configuration with the bundle it names, and opens an instance directory
 * under its lock. OpenInstance takes the lock before it reads anything;
 * RefreshRenderedConfiguration holds the same lock while it replaces these files. An early return
 * destroys the lock object along with the other locals.
 */
#include "internal/robotlauncher/opened_instance.h"

#include <utility>

#include "pkg/robotinstance/common.h"

namespace talveron::robotlauncher {

core::Result<ConfiguredBundle> LoadConfiguredBundle(const std::string& config_path) {
  auto config = robotinstance::LoadConfig(config_path);
  if (!config) return core::Fail(config.error());
  auto bundle = robotinstance::OpenBundle(config->body.bundle);
  if (!bundle) return core::Fail(bundle.error());
  const auto& robot = config->body.robot;
  if (auto s = robotinstance::Supports(bundle->manifest, robot.model, robot.backend, robot.backend_profile); !s) {
    return core::Fail(s.error());
  }
  // robot refers into config, so the move has to come after its last use.
  return ConfiguredBundle{std::move(*config), std::move(*bundle)};
}

core::Result<OpenedInstance> OpenInstance(std::string_view instance_directory) {
  auto absolute = robotinstance::AbsolutePath(std::string(instance_directory));
  if (!absolute) return core::Fail(absolute.error());
  std::string dir = std::move(*absolute);
  auto lock = InstanceLock::Acquire(dir);
  if (!lock) return core::Fail(lock.error());
  auto loaded = LoadConfiguredBundle(dir + "/instance.yaml");
  if (!loaded) return core::Fail(loaded.error());
  return OpenedInstance{std::move(dir), std::move(*lock), std::move(loaded->config), std::move(loaded->bundle)};
}

}  // namespace talveron::robotlauncher
