// The smoke test of a runtime installation: no installation is activated
// before its real runtime process has started on its loopback endpoint,
// answered its health check, loaded a scene and stopped it again. The
// process is always torn down afterwards and its log deleted.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"

namespace talveron::core {
class Clock;
}  // namespace talveron::core

namespace talveron::ports::process {
class Tree;
}  // namespace talveron::ports::process

namespace talveron::simulation {
struct RuntimeInstallation;
struct RuntimePackManifest;
}  // namespace talveron::simulation

namespace talveron::cli {

// The fixed values of the test.
inline constexpr core::Duration kSmokePortProbe = std::chrono::milliseconds(250);
inline constexpr core::Duration kSmokeRequestLimit = std::chrono::seconds(3);
inline constexpr core::Duration kSmokeWindow = std::chrono::seconds(60);
inline constexpr core::Duration kSmokePause = std::chrono::milliseconds(200);
inline constexpr core::Duration kSmokeExitGrace = std::chrono::seconds(8);
inline constexpr size_t kSmokeLogTail = 4096;
// Runtime answers are read up to this size; an answer quoted in a message
// is cut to kSmokeQuotedAnswer bytes.
inline constexpr size_t kSmokeMaxAnswer = 1 << 20;
inline constexpr size_t kSmokeQuotedAnswer = 4096;

// How the test waits. The window of health, scene start and loading is
// measured on clock; pause waits between probes and polls and returns
// false when ctx ended first.
struct SmokeTiming {
  const core::Clock* clock = nullptr;                                     // null: the system clock
  std::function<bool(const core::Context& ctx, core::Duration d)> pause;  // empty: ctx.SleepFor(d)
  // Told each step of the test as it begins ("等待 healthz", …), for a
  // progress line.
  std::function<void(std::string_view step)> on_step;
};

// The runtime process's environment ("NAME=value", sorted): base without
// the server's secrets (TALVERON_ADMIN_PASSWORD, TALVERON_LLM_API_KEY_*) and
// TALVERON_RUNTIME_REGISTRY_TOKEN, then the content variables of the
// installation's content_refs (with MUJOCO_GL=glfw), PLUGIN_MUJOCO_HOST and
// PLUGIN_MUJOCO_PORT of its endpoint, TALVERON_SIM_PROFILE=<profile id> and
// PYTHONUNBUFFERED=1; a later entry of the same name wins. The content
// variables' error is returned unchanged.
core::Result<std::vector<std::string>> SmokeEnvironment(const std::map<std::string, std::string>& base,
                                                        const simulation::RuntimeInstallation& installation);

// Starts the installation's runner on its endpoint, waits for /healthz,
// starts scene_key with body, waits until the instance runs and stops it.
// Uses the installation's endpoint, environment_path, runner, content_refs
// and profile id only. No error means the test passed.
core::Status RunRuntimeSmoke(const core::Context& ctx, std::string_view scene_key, std::string_view body,
                             const simulation::RuntimeInstallation& installation, const SmokeTiming& timing = {});

// The smoke test of an installed pack: the request body is the pack's
// smoke request file (pack_dir joined with its path, read without following
// links; a read error is returned unchanged), the scene its smoke scene key.
core::Status RunInstalledRuntimeSmoke(const core::Context& ctx, std::string_view pack_dir,
                                      const simulation::RuntimeInstallation& installation,
                                      const simulation::RuntimePackManifest& manifest, const SmokeTiming& timing = {});

// Ends the runtime's whole process tree and waits for it: the runner's
// exit up to grace, then (killing again) without limit, and until no
// process of its group is left (bounded by grace again); then closes the
// tree. Nothing for a null tree.
void StopSmokeProcess(const std::shared_ptr<ports::process::Tree>& tree, core::Duration grace = kSmokeExitGrace);

}  // namespace talveron::cli
