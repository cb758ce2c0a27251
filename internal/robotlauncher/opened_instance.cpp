#include "internal/robotlauncher/opened_instance.h"

#include <utility>

#include "pkg/robotinstance/common.h"

namespace talveron::robotlauncher {

core::Result<OpenedInstance> OpenInstance(std::string_view instance_directory) {
  auto absolute = robotinstance::AbsolutePath(std::string(instance_directory));
  if (!absolute) return core::Fail(absolute.error());
  std::string dir = std::move(*absolute);
  auto lock = InstanceLock::Acquire(dir);
  if (!lock) return core::Fail(lock.error());
  auto config = robotinstance::LoadConfig(dir + "/instance.yaml");
  if (!config) return core::Fail(config.error());
  auto bundle = robotinstance::OpenBundle(config->body.bundle);
  if (!bundle) return core::Fail(bundle.error());
  const auto& robot = config->body.robot;
  if (auto s = robotinstance::Supports(bundle->manifest, robot.model, robot.backend, robot.backend_profile); !s) {
    return core::Fail(s.error());
  }
  return OpenedInstance{std::move(dir), std::move(*lock), std::move(*config), std::move(*bundle)};
}

}  // namespace talveron::robotlauncher
