// An instance's configuration loaded with its bundle, and an instance
// directory opened to be brought up (by the supervisor or the debug stack):
// its instance lock held, its configuration and bundle loaded.
#pragma once

#include <string>
#include <string_view>

#include "internal/robotlauncher/instance_lock.h"
#include "pkg/core/error.h"
#include "pkg/robotinstance/config.h"
#include "pkg/robotinstance/manifest.h"

namespace talveron::robotlauncher {

struct ConfiguredBundle {
  robotinstance::Config config;
  robotinstance::Bundle bundle;  // the configuration's bundle
};

// Loads the instance configuration at config_path, opens the bundle it
// names and requires the bundle to support the configured robot (model,
// backend and backend profile). Each step's error is returned as it is.
core::Result<ConfiguredBundle> LoadConfiguredBundle(const std::string& config_path);

struct OpenedInstance {
  std::string dir;  // absolute
  InstanceLock lock;
  robotinstance::Config config;  // instance.yaml
  robotinstance::Bundle bundle;  // the configuration's bundle
};

// Makes instance_directory absolute, takes its instance lock, then
// LoadConfiguredBundle of its instance.yaml. Each step's error is returned
// as it is; the lock is let go on failure.
core::Result<OpenedInstance> OpenInstance(std::string_view instance_directory);

}  // namespace talveron::robotlauncher
