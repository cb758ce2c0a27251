/*
 * Takes a robot from the operator's deployment document to a running instance. Start lets Prepare
 * do the work on disk and network and then passes on just the absolute data directory, so whatever
 * the run needs must be on disk by then. Prepare combines three sources: the deployment, the
 * server connection (loaded or claimed) and the bundle's root folder. InstanceConfigFromDeployment
 * merges them into one configuration, which is rendered on the first start and refreshed on later
 * ones. Each step returns its error at once, and the steps after it do not run.
 */
#include "internal/robotlauncher/start.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "internal/ports/stop/stop.h"
#include "internal/robotlauncher/data_directory_lock.h"
#include "internal/robotlauncher/discovery.h"
#include "internal/robotlauncher/files.h"
#include "internal/robotlauncher/render.h"
#include "internal/robotlauncher/supervisor.h"
#include "pkg/config/home.h"
#include "pkg/core/env.h"
#include "pkg/core/files.h"
#include "pkg/core/paths.h"
#include "pkg/core/text.h"
#include "pkg/dnssd/avahi_browser.h"
#include "pkg/robotinstance/api_version.h"
#include "pkg/robotinstance/common.h"

namespace talveron::robotlauncher {

namespace {
namespace start_detail {

constexpr int64_t kDefaultWorkerTimeoutSeconds = 30;
constexpr int64_t kDefaultHeartbeatIntervalSeconds = 2;
constexpr unsigned kDeploymentMode = 0640;
constexpr std::string_view kInitialDocumentPrefix = ".robot-instance-";
constexpr std::string_view kFakeBackend = "fake";

// The error number is passed in instead of read from errno here, so a caller can save it, clean up
// and still report the original failure.
core::Error SysError(std::string_view op, std::string_view path, int err) {
  return core::Error::New(fmt::format("{} {}: {}", op, path, core::ErrnoText(err)));
}

// Every occurrence of from in text replaced by to, left to right.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is not scanned again: "a...b"
  // with ".." to "_" gives "a_.b". from must not be empty, as an empty string is found at every
  // position and the loop would not end.
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// Whether path names an existing entry; a failure other than its absence is
// an error.
core::Result<bool> Exists(const std::string& path) {
  // stat follows symbolic links, so a link to a missing target counts as absent. A regular file in
  // the middle of the path gives ENOTDIR, which is returned as an error and not as false.
  struct stat info{};
  if (::stat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  return core::Fail(SysError("stat", path, errno));
}

// Step 7: what the start fills into the operator's deployment.
void Complete(robotdeploy::RobotDeployment& d, const std::string& data) {
  // The skill folder is overwritten whatever the operator wrote, while the two intervals are
  // filled in only when they are 0.
  d.pilot.robot_skill_directory = data + "/pilot/skills";
  if (d.pilot.worker_timeout_seconds == 0) d.pilot.worker_timeout_seconds = kDefaultWorkerTimeoutSeconds;
  if (d.pilot.heartbeat_interval_seconds == 0) d.pilot.heartbeat_interval_seconds = kDefaultHeartbeatIntervalSeconds;
  if (d.robot.backend == kFakeBackend) {
    // A null or other non-object value cannot take a key, so it gives way to an empty object
    // first. An existing object keeps its other options and only has state_path set.
    if (!d.robot.sdk.options.is_object()) d.robot.sdk.options = core::Json::object();
    d.robot.sdk.options["state_path"] = data + "/pilot/robot-state.sqlite";
  }
}

// Steps 3 to 11, under the data directory's lock; returns the absolute data
// directory to run.
core::Result<std::string> Prepare(const core::Context& ctx, StartOptions& options, const StartDependencies& deps,
                                  const core::Clock& clock) {
  // Loaded before the lock is taken, because the robot's id may decide which data directory to
  // lock.
  auto deployment = robotdeploy::LoadRobotDeployment(options.deployment_path);
  if (!deployment) return core::Fail(deployment.error());

  // The choice is written back into options, which is a reference, so the later calls that receive
  // options get the directory filled in.
  if (options.data_directory.empty()) {
    auto chosen = DefaultDataDirectory(deployment->robot.id);
    if (!chosen) return core::Fail(chosen.error());
    options.data_directory = *chosen;
  }
  auto absolute = robotinstance::AbsolutePath(options.data_directory);
  if (!absolute) return core::Fail(absolute.error());
  const std::string data = *absolute;
  // The lock is kept in this local until Prepare returns. The steps below look for a file and then
  // act on the answer; without the lock, two starts at once could both find no connection and both
  // try to claim one.
  auto lock = DataDirectoryLock::Acquire(data);
  if (!lock) return core::Fail(lock.error());

  const std::string connection_path = data + "/" + std::string(kConnectionFile);
  auto connected = Exists(connection_path);
  if (!connected) return core::Fail(connected.error());
  // Discovery runs only while there is no connection file, so a robot that has already joined does
  // not search the network again.
  if (!*connected) {
    // own_browser owns the default browser for the length of this block. A browser supplied
    // through deps is only borrowed and is not released here.
    std::unique_ptr<dnssd::Browser> own_browser;
    dnssd::Browser* browser = deps.browser;
    if (browser == nullptr) {
      own_browser = dnssd::NewAvahiBrowser();
      browser = own_browser.get();
    }
    if (auto found = ResolveServerByDiscovery(ctx, options, *browser); !found) return core::Fail(found.error());
  }

  auto connection = LoadOrClaimConnection(ctx, connection_path, deployment->pilot.id, options,
                                          ClaimOptions{.timeout = deps.claim_timeout}, clock);
  if (!connection) return core::Fail(connection.error());

  auto bundle_root = ResolveBundleRoot(options.bundle_directory);
  if (!bundle_root) return core::Fail(bundle_root.error());

  // Has to come before the configuration is built and before the deployment is encoded below: both
  // read the same object, and both need the filled-in values.
  Complete(*deployment, data);
  const robotinstance::Config config = InstanceConfigFromDeployment(*bundle_root, *deployment, *connection);

  // The presence of instance.yaml tells a first start from a later one: without it the whole
  // instance is rendered, with it only the configuration is refreshed.
  auto rendered = Exists(data + "/instance.yaml");
  if (!rendered) return core::Fail(rendered.error());
  if (!*rendered) {
    if (auto state = RenderInitialInstance(data, config, clock); !state) return core::Fail(state.error());
  } else if (auto refreshed = RefreshRenderedConfiguration(data, config, clock); !refreshed) {
    return core::Fail(refreshed.error());
  }

  // Written only after rendering has succeeded, so a failed render does not replace the deployment
  // of an earlier start. RuntimeEnvironment hands this path to the children as
  // TALVERON_ROBOT_CONFIG.
  auto text = robotdeploy::EncodeRobotDeployment(*deployment);
  if (!text) return core::Fail(text.error());
  if (auto written = AtomicWrite(data + "/robot-deployment.yaml", *text, kDeploymentMode); !written) {
    return core::Fail(written.error());
  }
  // This is the file tested at the top of the function; once it exists, the next start skips
  // discovery.
  if (auto saved = SaveConnection(connection_path, *connection); !saved) return core::Fail(saved.error());
  return data;
}

}  // namespace start_detail
}  // namespace

core::Status Start(const core::Context& ctx, StartOptions options, const StartDependencies& deps,
                   const core::Clock& clock) {
  if (options.deployment_path.empty()) return core::Fail("start 需要 --config");
  // options came in by value, so Prepare's changes to it do not reach the caller.
  auto data = start_detail::Prepare(ctx, options, deps, clock);
  if (!data) return core::Fail(data.error());
  // A run function in deps takes the place of the supervisor, which lets a caller exercise the
  // preparation without starting one.
  if (deps.run) return deps.run(ctx, *data);
  return Run(ctx, *data, RunOptions{}, clock, clock);
}

core::Result<std::string> DefaultDataDirectory(std::string_view robot_id) {
  // A blank XDG_STATE_HOME counts as unset. The fallback is the default that the XDG convention
  // gives for state files, below the home folder.
  std::string base(core::TrimUnicodeSpace(core::env::Get("XDG_STATE_HOME")));
  if (base.empty()) {
    auto home = config::HomeDir();
    if (!home) return core::Fail(core::Error::Wrap("确定 Robot 默认数据目录", home.error()));
    base = *home + "/.local/state";
  }
  std::string name(core::TrimUnicodeSpace(robot_id));
  // Parent references and both kinds of slash become underscores, so that an id does not add
  // folder levels: "../a" becomes "_/a" and then "__a".
  name = start_detail::ReplaceAll(std::move(name), "..", "_");
  name = start_detail::ReplaceAll(std::move(name), "/", "_");
  name = start_detail::ReplaceAll(std::move(name), "\\", "_");
  // Tested after trimming, so an id of blanks alone is refused too; without this, the path would
  // end at the folder shared by all robots.
  if (name.empty()) return core::Fail("Robot ID 不能为空");
  return core::CleanPath(base + "/talveron/robots/" + name);
}

core::Result<std::string> ResolveBundleRoot(const std::string& configured) {
  if (!configured.empty()) return robotinstance::AbsolutePath(configured);
  std::error_code ec;
  // On Linux this link names the running executable, so the result depends neither on the working
  // folder nor on how the program was called.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::Fail(fmt::format("确定 talveron-robot-instance 所在目录失败: {}", core::ErrnoText(ec.value())));
  // The executable is expected in a folder directly below the bundle's root: for "/b/bin/x" the
  // path is "/b/bin/..", which means "/b".
  return robotinstance::AbsolutePath(exe.parent_path().string() + "/..");
}

// Copies values without checking them. The pilot's timeout, heartbeat and skill folder are not
// part of this configuration; they reach the instance through robot-deployment.yaml, which Prepare
// writes.
robotinstance::Config InstanceConfigFromDeployment(const std::string& bundle_root,
                                                   const robotdeploy::RobotDeployment& d,
                                                   const ConnectionConfig& connection) {
  robotinstance::Config c;
  c.api_version = std::string(robotinstance::kManifestAPIVersion);
  c.kind = std::string(robotinstance::kConfigKind);
  c.metadata.name = d.robot.id;
  c.body.bundle = bundle_root;
  auto& robot = c.body.robot;
  robot.id = d.robot.id;
  robot.display_name = d.robot.display_name;
  robot.model = d.robot.model;
  robot.backend = d.robot.backend;
  robot.backend_profile = d.robot.sdk.backend_profile;
  robot.sdk_endpoint = d.robot.sdk.endpoint;
  robot.firmware_profile = d.robot.sdk.firmware_profile;
  robot.urdf_path = d.robot.kinematics.urdf_path;
  robot.package_directories = d.robot.kinematics.package_directories;
  robot.options = d.robot.sdk.options;
  robot.scene_instance_id = d.robot.sdk.scene_instance_id;
  for (const robotdeploy::Tool& t : d.robot.tools) {
    robot.tools.push_back(robotinstance::ToolConfig{.tool_ref = t.tool_ref,
                                                    .side = t.side,
                                                    .kind = t.kind,
                                                    .frame = t.frame,
                                                    .joint = t.joint,
                                                    .travel_m = t.travel_m,
                                                    .normal_force_n = t.normal_force_n,
                                                    .maximum_force_n = t.maximum_force_n});
  }
  c.body.ability_framework.endpoint = d.ability_framework.endpoint;
  c.body.ability_framework.managed = d.ability_framework.managed_by_instance;
  // The loopback address keeps the ability framework reachable from this machine only, whatever
  // endpoint the deployment names.
  c.body.ability_framework.listen_address = "127.0.0.1";
  c.body.talveron_server.websocket_url = connection.server_websocket_url;
  c.body.talveron_server.http_url = connection.server_http_url;
  // From here on the configuration contains a secret, so every file it is encoded into needs tight
  // permissions.
  c.body.talveron_server.access_token = connection.credential;
  c.body.pilot.id = d.pilot.id;
  return c;
}

// Render reads its document from a path, so the configuration goes through a temporary file that
// exists only for the length of this call. The parent of data_directory must already exist, as the
// file is created there.
core::Result<robotinstance::State> RenderInitialInstance(const std::string& data_directory,
                                                         const robotinstance::Config& config,
                                                         const core::Clock& clock) {
  auto document = robotinstance::EncodeConfig(config);
  if (!document) return core::Fail(document.error());
  std::string parent = std::filesystem::path(data_directory).parent_path().string();
  // A bare name such as "D" has no parent part; without the dot the path would start with "/" and
  // point at the file system's root.
  if (parent.empty()) parent = ".";
  // mkostemps replaces the six X in place, so path afterwards holds the real name. Its argument 5
  // is the length of ".yaml"; a different ending needs a different number.
  std::string path = parent + "/" + std::string(start_detail::kInitialDocumentPrefix) + "XXXXXX.yaml";
  // mkostemps creates the file with mode 0600: it holds the pilot's credential.
  const int fd = ::mkostemps(path.data(), 5, O_CLOEXEC);
  if (fd < 0) return core::Fail(start_detail::SysError("open", path, errno));
  // Declared once the file exists, so a failed open unlinks nothing. It holds a reference to path,
  // which must therefore not change, and it removes the file on every return below, after Render
  // has finished.
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{path};
  // One write may take only part of the data. Of 5000 bytes, a first write of 4096 leaves off at
  // 4096 and the next call offers the remaining 904. An interrupted call is repeated from the same
  // offset.
  for (std::size_t off = 0; off < document->size();) {
    const ssize_t n = ::write(fd, document->data() + off, document->size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return core::Fail(start_detail::SysError("write", path, err));
    }
    off += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts before Render is
  // given the file.
  if (::close(fd) != 0) return core::Fail(start_detail::SysError("close", path, errno));
  return Render(path, data_directory, clock);
}

core::Status StartCommand(std::span<char* const> args, std::ostream&, std::ostream& err, const core::Clock& clock) {
  auto options = ParseStartFlags(args, err);
  if (!options) return core::Fail(options.error());
  auto notify = ports::stop::NotifyContext(core::Context::Background());
  if (!notify) return core::Fail(notify.error());
  // The result is held in a variable so that stop runs after success and failure alike, and only
  // once Start no longer uses the context.
  core::Status result = Start(notify->ctx, std::move(*options), StartDependencies{}, clock);
  notify->stop();
  return result;
}

}  // namespace talveron::robotlauncher
